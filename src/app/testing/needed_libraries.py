#!/usr/bin/env python3
"""The shared libraries the program records as needed leave out libm.

    needed_libraries.py PROGRAM

For a program linked with the lean link (see SQ_LEAN_LINK in the top-level
CMakeLists.txt): the loader maps and relocates every library the program
names, and libm is one the program has no use for.  The list is read with
readelf; it must name the C library, so that a list that could not be read
fails rather than passes.  Exit status 77 when readelf is not installed.
"""

import re
import shutil
import subprocess
import sys


def main():
    if len(sys.argv) != 2:
        print("usage: needed_libraries.py PROGRAM", file=sys.stderr)
        return 2
    if shutil.which("readelf") is None:
        print("readelf is not installed", file=sys.stderr)
        return 77
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", sys.argv[1]],
                             capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    print("needed:", " ".join(needed))
    if not any(name.startswith("libc.so.") for name in needed):
        print("no C library among the needed ones: the list was not read", file=sys.stderr)
        return 1
    unwanted = [name for name in needed if name.startswith("libm.so.")]
    if unwanted:
        print("the program needs " + ", ".join(unwanted) +
              ": something the link keeps refers to the math library", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
