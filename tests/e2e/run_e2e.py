#!/usr/bin/env python3
"""Runs end-to-end tests of the real spotquote binary.

    run_e2e.py --binary PATH [unittest names...]

Names are unittest names such as `test_direct` or
`test_direct.Timeouts.test_head_never_comes`.  Before anything else the
process moves itself into a private network namespace (and, as root, a mount
namespace with its own /etc/hosts), so nothing it starts can reach another
machine.  Exit status 77 means every selected test was skipped.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)

SKIPPED_ALL = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="path of the spotquote binary")
    parser.add_argument("names", nargs="*", help="unittest names to run")
    options = parser.parse_args()
    os.environ["SQ_E2E_BINARY"] = os.path.abspath(options.binary)

    # Must happen while the process is still single-threaded.
    import e2e_support
    isolation = e2e_support.enter_private_network()
    if not isolation.direct:
        print("note: %s; direct-route tests will be skipped" % isolation.reason, file=sys.stderr)
    if not isolation.isolated:
        print("note: no private network namespace; proxy tests use the host's loopback",
              file=sys.stderr)

    import unittest
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(options.names or ["test_harness", "test_direct",
                                                        "test_proxy", "test_real_peers"])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass shows as one skip that is not a test run.
    skipped_tests = [t for t, _ in result.skipped if isinstance(t, unittest.TestCase)]
    if result.skipped and result.testsRun == len(skipped_tests):
        return SKIPPED_ALL
    return 0


if __name__ == "__main__":
    sys.exit(main())
