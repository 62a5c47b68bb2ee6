"""check_hardening.py against a stand-in hardening-check: which checks it asks
for on which architecture, and which report lines fail it."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_hardening.py")

COMMON = ["Position Independent Executable: yes", "Stack protected: yes",
          "Fortify Source functions: yes (some protected functions found)",
          "Read-only relocations: yes", "Immediate binding: yes",
          "Stack clash protection: yes"]
CFI = "Control flow integrity: yes"
NO_BRANCH = "Branch Protection: no, not found!"

# A stand-in that records its arguments, answers --help with the options it
# was given to know, and prints the report it was given for the binary.
STAND_IN = """#!/bin/sh
echo "$*" >> "$SQ_FAKE_DIR/calls"
if [ "$1" = "--help" ]; then cat "$SQ_FAKE_DIR/help"; exit 0; fi
for last; do :; done
echo "$last:"
cat "$SQ_FAKE_DIR/report"
"""


def elf_header(machine):
    """The first bytes of a little-endian 64-bit ELF executable for `machine`."""
    return (b"\x7fELF\x02\x01\x01" + b"\0" * 9 + (3).to_bytes(2, "little")
            + machine.to_bytes(2, "little") + b"\0" * 44)


class CheckHardening(unittest.TestCase):
    def run_checker(self, machine, report, knows_branch_option):
        with tempfile.TemporaryDirectory() as d:
            tool = os.path.join(d, "hardening-check")
            with open(tool, "w") as f:
                f.write(STAND_IN)
            os.chmod(tool, stat.S_IRWXU)
            with open(os.path.join(d, "help"), "w") as f:
                f.write("    --nocfprotection, -b\n")
                if knows_branch_option:
                    f.write("    --nobranchprotection\n")
            with open(os.path.join(d, "report"), "w") as f:
                f.write("".join(" %s\n" % line for line in report))
            binary = os.path.join(d, "spotquote")
            with open(binary, "wb") as f:
                f.write(elf_header(machine))
            env = dict(os.environ, PATH=d + os.pathsep + os.environ.get("PATH", ""),
                       SQ_FAKE_DIR=d)
            done = subprocess.run([sys.executable, CHECKER, "--binary", binary,
                                   "--inputs", binary], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            with open(os.path.join(d, "calls")) as f:
                checked = [c.split() for c in f.read().splitlines() if c != "--help"]
        self.assertEqual(len(checked), 1, done.stdout)
        return done.returncode, checked[0][:-1], done.stdout

    def test_architecture_decides_what_is_asked_for(self):
        x86, arm = 62, 183
        rows = [
            # name, machine, report, checker knows --nobranchprotection,
            # exit status, options passed
            ("x86-64, newer checker", x86, COMMON + [CFI, NO_BRANCH], True, 0,
             ["--nobranchprotection"]),
            ("x86-64, newer checker without the option", x86, COMMON + [CFI, NO_BRANCH], False,
             0, []),
            ("x86-64, older checker", x86, COMMON + [CFI], False, 0, []),
            ("x86-64 needs control flow integrity", x86, COMMON, False, 1, []),
            ("aarch64 needs branch protection", arm, COMMON + [NO_BRANCH], True, 1, []),
            ("aarch64 with branch protection", arm,
             COMMON + ["Branch Protection: yes"], True, 0, []),
            ("a line that applies everywhere still fails", x86,
             COMMON + [CFI, "Stack protected: no, not found!"], True, 1,
             ["--nobranchprotection"]),
            ("an unknown failing line fails", x86, COMMON + [CFI, "Some new check: no"], False,
             1, []),
        ]
        for name, machine, report, knows, status, options in rows:
            with self.subTest(name):
                got_status, got_options, output = self.run_checker(machine, report, knows)
                self.assertEqual((got_status, got_options), (status, options), output)

    def test_not_an_elf_file_fails(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"#!/bin/sh\n")
            f.flush()
            done = subprocess.run([sys.executable, CHECKER, "--binary", f.name, "--inputs",
                                   f.name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=dict(os.environ, PATH="/usr/bin:/bin"))
        if done.returncode == 77:
            self.skipTest("hardening-check is not installed")
        self.assertEqual(done.returncode, 1, done.stdout)


if __name__ == "__main__":
    unittest.main()
