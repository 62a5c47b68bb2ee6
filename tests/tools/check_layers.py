#!/usr/bin/env python3
"""The include graph of src/ against the layers.

    check_layers.py SRC_DIR

Every quoted include of every .h and .cpp file under SRC_DIR is checked:

- a file includes its own layer and the layers below it only
  (app -> client -> {http1, tls, url, document} -> net -> base, with url,
  document and the I/O-free HTTP code of sq_http1_wire on base alone);
- only tests (*_test.cpp) and a layer's testing/ library include testing/
  headers, and those of their own layer or one below;
- Asio appears only where the loop runs: never in base, url, document, the
  HTTP wire code or app.

A layer's testing/ library counts as its layer.  Prints one line per include
that breaks a rule and exits 1 if there is any, else prints nothing and
exits 0.
"""

import os
import re
import sys

# What each layer may include besides itself.
ALLOWED = {
    "base": set(),
    "net": {"base"},
    "url": {"base"},
    "document": {"base"},
    "http1": {"net", "base"},
    "tls": {"net", "base"},
    "client": {"http1", "tls", "url", "document", "net", "base"},
    "app": {"client", "http1", "tls", "url", "document", "net", "base"},
}
# The I/O-free HTTP code (the sources of sq_http1_wire, found in the http1
# CMakeLists.txt, their headers, and the http1 headers they reach) includes
# base alone.
WIRE_ALLOWED = {"base"}
NO_ASIO = {"base", "url", "document", "app"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(path):
    """(layer, in a testing/ library) of a path relative to src/, or None."""
    parts = path.split("/")
    if parts[0] == "retrieval":
        parts = parts[1:]
    if len(parts) < 2 or parts[0] not in ALLOWED:
        return None
    return parts[0], len(parts) > 2 and parts[1] == "testing"


def includes_of(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1) == "<", m.group(2)


def wire_files(root, files):
    """The files of the HTTP wire library and every http1 header they reach."""
    cmake = os.path.join(root, "retrieval", "http1", "CMakeLists.txt")
    if not os.path.exists(cmake):
        return set()
    text = open(cmake, encoding="utf-8").read()
    m = re.search(r"add_library\(\s*sq_http1_wire\s+([^)]*)\)", text)
    if not m:
        return set()
    todo = []
    for source in m.group(1).split():
        for name in (source, re.sub(r"\.cpp$", ".h", source)):
            rel = "retrieval/http1/" + name
            if rel in files:
                todo.append(rel)
    seen = set()
    while todo:
        rel = todo.pop()
        if rel in seen:
            continue
        seen.add(rel)
        for _, system, target in includes_of(root, rel):
            if not system and target.startswith("retrieval/http1/") and target in files:
                todo.append(target)
    return seen


def check(root):
    files = set()
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith((".h", ".cpp")):
                files.add(os.path.relpath(os.path.join(directory, name), root))
    wire = wire_files(root, files)
    problems = []
    for rel in sorted(files):
        own = layer_of(rel)
        if own is None:
            continue
        layer, in_testing = own
        is_test = rel.endswith("_test.cpp") or in_testing
        for number, system, target in includes_of(root, rel):
            where = "%s:%d: %s" % (rel, number, target)
            if system:
                if target.startswith("asio") and layer in NO_ASIO | ({"http1"} if rel in wire else set()):
                    problems.append(where + " (Asio in " + layer + ")")
                continue
            other = layer_of(target)
            if other is None:
                continue
            to_layer, to_testing = other
            if to_testing and not is_test:
                problems.append(where + " (a testing header outside the tests)")
            if rel in wire and to_layer != "http1" and to_layer not in WIRE_ALLOWED:
                problems.append(where + " (the HTTP wire code includes base only)")
            elif to_layer != layer and to_layer not in ALLOWED[layer]:
                problems.append(where + " (%s may not include %s)" % (layer, to_layer))
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
