#!/usr/bin/env python3
"""What the top-level CMakeLists.txt makes of each kind of build.

    test_configure.py --source DIR --cxx COMPILER [--clang CLANG]

Configures the project (program only, no tests) in throwaway build directories
and reads back what a build would do: the compile command of one source file
(compile_commands.json), the program's link flags (build.ninja) and the
configure messages.  One row per kind of build: the packager's None with
and without an optimisation level, one whose flags set their own
_FORTIFY_SOURCE level, the package's build with the shared C++ runtime,
Debug with an option that cannot apply there, a sanitizer build, no build
type at all, and clang.

Exit status 77 when Ninja is not installed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
OPTIONS = None

HARDENING = ["-fstack-protector-strong", "-fstack-clash-protection", "-D_FORTIFY_SOURCE=2"]
# Patterns over the link flags: GCC passes "-Wl,-z,relro,-z,now", clang
# "-Xlinker -z -Xlinker now".
BIND_NOW = r"-z,now|-Xlinker now"
STATIC_RUNTIME = r"-static-libstdc\+\+"
# The optimised builds put every function in its own section and link the
# program with the fragment that orders the sections.
FUNCTION_SECTIONS = "-ffunction-sections"
HOT_TEXT = r"-T,\S*/src/app/hot_text\.ld|-Xlinker -T -Xlinker \S*/src/app/hot_text\.ld"
# With the static runtime the program is linked by lld where it is installed.
LEAN_LINK = r"-fuse-ld=lld"
# With it, the layout that places what the hot text's lld link leaves apart.
LLD_LAYOUT = r"-T,\S*/src/app/lld_layout\.ld|-Xlinker -T -Xlinker \S*/src/app/lld_layout\.ld"
HAVE_LLD = any(shutil.which(name) for name in ("ld.lld-19", "ld.lld"))
LEAN = [LEAN_LINK, LLD_LAYOUT] if HAVE_LLD else []


def configure(build_type, cxx, cxx_flags=None, extra=()):
    """(messages, compile command, program link flags, cache) of one configuration."""
    with tempfile.TemporaryDirectory(prefix="sq-configure-") as build:
        command = ["cmake", "-S", OPTIONS.source, "-B", build, "-G", "Ninja",
                   "-DCMAKE_CXX_COMPILER=" + cxx, "-DSQ_TESTS=OFF", "-DSQ_BENCH=OFF",
                   "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
        if build_type is not None:
            command.append("-DCMAKE_BUILD_TYPE=" + build_type)
        if cxx_flags is not None:
            command.append("-DCMAKE_CXX_FLAGS=" + cxx_flags)
        command += list(extra)
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode != 0:
            raise AssertionError("configure failed:\n" + done.stdout)
        with open(os.path.join(build, "compile_commands.json")) as f:
            entries = json.load(f)
        compile_command = next(e["command"] for e in entries
                               if e["file"].endswith("src/app/amount.cpp"))
        with open(os.path.join(build, "build.ninja")) as f:
            ninja = f.read()
        link = re.search(r"^build spotquote: .*?\n((?:  .*\n)*)", ninja, re.MULTILINE)
        link_flags = re.search(r"^  LINK_FLAGS = (.*)$", link.group(1), re.MULTILINE)
        cache = {}
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line)
                if m:
                    cache[m.group(1)] = m.group(2)
        return (done.stdout, compile_command.split(),
                link_flags.group(1) if link_flags else "", cache)


class BuildKinds(unittest.TestCase):
    def check(self, build_type, cxx, cxx_flags=None, extra=(), compiled=(), not_compiled=(),
              linked=(), not_linked=(), messages=(), cache=None):
        output, command, link, values = configure(build_type, cxx, cxx_flags, extra)
        for flag in compiled:
            self.assertIn(flag, command, output)
        for flag in not_compiled:
            self.assertNotIn(flag, command, output)
        for pattern in linked:
            self.assertRegex(link, pattern, output)
        for pattern in not_linked:
            self.assertNotRegex(link, pattern, output)
        for message in messages:
            self.assertRegex(output, message)
        for name, value in (cache or {}).items():
            self.assertEqual(values.get(name), value, output)

    def test_build_kinds(self):
        cxx = OPTIONS.cxx
        rows = [
            # Debian's debhelper: None, the distribution's flags in CMAKE_CXX_FLAGS.
            ("None with -O2", dict(
                build_type="None", cxx=cxx, cxx_flags="-g -O2",
                compiled=["-DNDEBUG", "-U_FORTIFY_SOURCE", FUNCTION_SECTIONS] + HARDENING,
                linked=[BIND_NOW, STATIC_RUNTIME, HOT_TEXT] + LEAN,
                messages=[] if HAVE_LLD else [r"SQ_LEAN_LINK not applied: lld is not installed"])),
            # The package: the archive's shared runtime, linked as the distribution links.
            ("None with the shared runtime", dict(
                build_type="None", cxx=cxx, cxx_flags="-g -O2",
                extra=["-DSQ_STATIC_CXX_RUNTIME=OFF"],
                linked=[BIND_NOW, HOT_TEXT], not_linked=[STATIC_RUNTIME, LEAN_LINK, LLD_LAYOUT],
                messages=[r"SQ_LEAN_LINK not applied: the program is not linked with the static"])),
            # FORTIFY needs optimisation; the rest of the hardening still applies.
            ("None without optimisation", dict(
                build_type="None", cxx=cxx, cxx_flags="-g",
                compiled=["-DNDEBUG", "-fstack-protector-strong"],
                not_compiled=["-D_FORTIFY_SOURCE=2"], linked=[BIND_NOW],
                messages=[r"_FORTIFY_SOURCE not set: the None build's flags"])),
            # A level the packager chose is theirs.
            ("None with its own FORTIFY level", dict(
                build_type="None", cxx=cxx, cxx_flags="-O2 -D_FORTIFY_SOURCE=3",
                compiled=["-D_FORTIFY_SOURCE=3", "-fstack-protector-strong"],
                not_compiled=["-D_FORTIFY_SOURCE=2", "-U_FORTIFY_SOURCE"])),
            ("Debug with the static runtime asked for", dict(
                build_type="Debug", cxx=cxx, extra=["-DSQ_STATIC_CXX_RUNTIME=ON"],
                not_compiled=["-DNDEBUG", FUNCTION_SECTIONS] + HARDENING,
                not_linked=[BIND_NOW, STATIC_RUNTIME, HOT_TEXT, LEAN_LINK, LLD_LAYOUT],
                messages=[r"SQ_STATIC_CXX_RUNTIME=ON has no effect: a Debug build",
                          r"SQ_HARDENING not applied: a Debug build"])),
            # The sanitizer presets: no FORTIFY, no hardening, the shared runtime.
            ("sanitizer", dict(
                build_type="RelWithDebInfo", cxx=OPTIONS.clang or cxx,
                cxx_flags="-fsanitize=address,undefined",
                compiled=["-DNDEBUG"],
                not_compiled=HARDENING + ["-U_FORTIFY_SOURCE", FUNCTION_SECTIONS],
                not_linked=[BIND_NOW, STATIC_RUNTIME, HOT_TEXT, LEAN_LINK, LLD_LAYOUT],
                messages=[r"SQ_HARDENING not applied: a sanitizer or fuzz build"])),
            ("no build type", dict(
                build_type=None, cxx=cxx, compiled=["-DNDEBUG", FUNCTION_SECTIONS] + HARDENING,
                linked=[BIND_NOW, HOT_TEXT], cache={"CMAKE_BUILD_TYPE": "Release"},
                messages=[r"No CMAKE_BUILD_TYPE given: building Release"])),
        ]
        if OPTIONS.clang:
            rows.append(("clang Release", dict(
                build_type="Release", cxx=OPTIONS.clang,
                compiled=["-DNDEBUG", FUNCTION_SECTIONS] + HARDENING,
                linked=[BIND_NOW, STATIC_RUNTIME, HOT_TEXT] + LEAN)))
        for name, row in rows:
            with self.subTest(name):
                self.check(**row)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--clang", default="")
    OPTIONS, rest = parser.parse_known_args()
    if shutil.which("ninja") is None:
        print("ninja is not installed", file=sys.stderr)
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
