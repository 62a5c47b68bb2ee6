#!/usr/bin/env python3
"""The layer check on the project's own src/ and on small trees of known faults.

    test_check_layers.py --source DIR
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layers.py")
SOURCE = None

WIRE_CMAKE = "add_library(sq_http1_wire\n  head_parser.cpp)\nadd_library(sq_http1_driver driver.cpp)\n"

# A small tree that keeps every rule: (path under src/, text).
CLEAN = {
    "base/failure.h": "#pragma once\n",
    "retrieval/net/transport.h": '#include "base/failure.h"\n#include <asio/awaitable.hpp>\n',
    "retrieval/net/testing/memory.h": '#include "retrieval/net/transport.h"\n',
    "retrieval/http1/CMakeLists.txt": WIRE_CMAKE,
    "retrieval/http1/message.h": '#include "base/failure.h"\n',
    "retrieval/http1/head_parser.h": '#include "retrieval/http1/message.h"\n',
    "retrieval/http1/head_parser.cpp": '#include "retrieval/http1/head_parser.h"\n',
    "retrieval/http1/driver.cpp": '#include "retrieval/http1/message.h"\n'
                                  '#include "retrieval/net/transport.h"\n',
    "retrieval/http1/driver_test.cpp": '#include "retrieval/net/testing/memory.h"\n',
    "retrieval/url/url.h": '#include "base/failure.h"\n',
    "retrieval/client/fetch.h": '#include "retrieval/url/url.h"\n'
                                '#include "retrieval/http1/message.h"\n',
    "app/main.cpp": '#include "retrieval/client/fetch.h"\n',
}


def run_check(tree):
    with tempfile.TemporaryDirectory(prefix="sq-layers-") as root:
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class LayerCheckTest(unittest.TestCase):
    def test_the_projects_tree_keeps_the_layers(self):
        r = subprocess.run([sys.executable, CHECK, os.path.join(SOURCE, "src")],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_a_clean_tree_passes(self):
        self.assertEqual(run_check(CLEAN), (0, ""))

    def test_each_fault_is_named(self):
        # (name, the file added or replaced, its text, the report's line)
        cases = [
            ("include_up_a_layer", "retrieval/net/socket.h",
             '#include "retrieval/client/fetch.h"\n',
             "retrieval/net/socket.h:1: retrieval/client/fetch.h (net may not include client)"),
            ("include_into_a_peer_layer", "retrieval/url/host.cpp",
             '#include "base/failure.h"\n#include "retrieval/net/transport.h"\n',
             "retrieval/url/host.cpp:2: retrieval/net/transport.h (url may not include net)"),
            ("wire_code_on_net", "retrieval/http1/head_parser.cpp",
             '#include "retrieval/net/transport.h"\n',
             "retrieval/http1/head_parser.cpp:1: retrieval/net/transport.h "
             "(the HTTP wire code includes base only)"),
            ("wire_header_reaching_the_driver_side", "retrieval/http1/message.h",
             '#include "retrieval/http1/driver.h"\n',
             None),
            ("testing_header_in_production", "retrieval/net/socket.cpp",
             '#include "retrieval/net/testing/memory.h"\n',
             "retrieval/net/socket.cpp:1: retrieval/net/testing/memory.h "
             "(a testing header outside the tests)"),
            ("test_using_a_higher_testing_library", "retrieval/net/socket_test.cpp",
             '#include "retrieval/client/testing/conn.h"\n',
             "retrieval/net/socket_test.cpp:1: retrieval/client/testing/conn.h "
             "(net may not include client)"),
            ("asio_in_url", "retrieval/url/url.cpp", "#include <asio/post.hpp>\n",
             "retrieval/url/url.cpp:1: asio/post.hpp (Asio in url)"),
            ("asio_in_wire_code", "retrieval/http1/head_parser.h",
             "#include <asio/awaitable.hpp>\n",
             "retrieval/http1/head_parser.h:1: asio/awaitable.hpp (Asio in http1)"),
        ]
        for name, rel, text, line in cases:
            with self.subTest(name):
                tree = dict(CLEAN)
                tree[rel] = text
                if line is None:
                    # The driver's header joins the wire code through message.h,
                    # and with it its own include of net.
                    tree["retrieval/http1/driver.h"] = '#include "retrieval/net/transport.h"\n'
                    line = ("retrieval/http1/driver.h:1: retrieval/net/transport.h "
                            "(the HTTP wire code includes base only)")
                self.assertEqual(run_check(tree), (1, line + "\n"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    SOURCE = args.source
    unittest.main(argv=[sys.argv[0]] + rest)
