#!/usr/bin/env python3
"""Checks that the installed binary is built with the distribution's hardening.

    check_hardening.py --binary PATH --inputs FILE...

Runs hardening-check (Debian devscripts) on the binary and requires every
line to pass.  Two lines need a second look, because the checker cannot see
what is there:

- "Stack clash protection": the checker only recognises the top-tested probe
  loop GCC emits for variable-sized stack allocations, and this program has
  none.  Its "unknown" is accepted when the disassembly shows the probes
  emitted for large fixed frames instead: page-sized steps, each page touched
  (GCC with "or", clang with "mov").
- "Control flow integrity": the linker marks the executable IBT+SHSTK only
  when every input carries the marking.  When the C library's own start files
  do not (Debian 12), the checker's "no" is accepted, provided every object
  file of ours that goes into the binary carries the marking.  The inputs are
  the binary's own object files and the static libraries it links (each
  member is checked), as the build names them, so objects that a reused build
  directory still holds from targets since removed play no part.

Checks that belong to another architecture are not asked for: "Branch
Protection" (AArch64's BTI and PAC) is switched off with
--nobranchprotection where the installed checker knows the option, and its
line is accepted for a binary of any other architecture.  The architecture is
the binary's own (its ELF header), not the build machine's.

Exit status 77 when hardening-check is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77
CET_NOTE = "x86 feature: IBT, SHSTK"
START_FILES = ("Scrt1.o", "crti.o", "crtn.o")

# ELF e_machine values of the architectures named below.
ELF_MACHINES = {62: "x86-64", 183: "aarch64"}
# Checks that apply to one architecture only, with the option that turns each off.
ARCHITECTURE_CHECKS = {"Branch Protection": ("aarch64", "--nobranchprotection")}


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


def has_cet_note(path):
    return CET_NOTE in run("readelf", "-n", path)


def marked_members(path):
    """(member, marked) for each object file in PATH, an object or an archive."""
    blocks = re.split(r"^File: (.*)$", run("readelf", "-n", path), flags=re.MULTILINE)
    if len(blocks) == 1:  # a single object: readelf names no member
        return [(path, CET_NOTE in blocks[0])]
    return [(blocks[i], CET_NOTE in blocks[i + 1]) for i in range(1, len(blocks), 2)]


def stack_clash_probe_loops(binary):
    """Count the page probes for large frames: sub rsp,0x1000 then or/mov [rsp],0."""
    lines = run("objdump", "-d", "--no-show-raw-insn", "-M", "intel", binary).splitlines()
    count = 0
    for first, second in zip(lines, lines[1:]):
        if re.search(r"\ssub\s+rsp,0x1000$", first) and re.search(
                r"\s(or|mov)\s+QWORD PTR \[rsp(\+0x[0-9a-f]+)?\],0x0$", second):
            count += 1
    return count


def elf_machine(path):
    """The architecture named in the ELF header of PATH ("machine N" when it is
    none of ELF_MACHINES), or None when PATH is no ELF file."""
    with open(path, "rb") as f:
        header = f.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    order = "little" if header[5] == 1 else "big"
    machine = int.from_bytes(header[18:20], order)
    return ELF_MACHINES.get(machine, "machine %d" % machine)


def options_not_applying(machine):
    """The checker's options that turn off the checks for other architectures,
    as far as the installed checker knows them."""
    known = run("hardening-check", "--help")
    return [option for name, (arch, option) in sorted(ARCHITECTURE_CHECKS.items())
            if arch != machine and option in known]


def unmarked_start_files():
    unmarked = []
    for name in START_FILES:
        path = run("gcc", "-print-file-name=" + name).strip()
        if os.path.isabs(path) and os.path.exists(path) and not has_cet_note(path):
            unmarked.append(path)
    return unmarked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--inputs", required=True, nargs="+",
                        help="our object files and static libraries linked into the binary")
    options = parser.parse_args()

    if shutil.which("hardening-check") is None:
        print("hardening-check (Debian devscripts) is not installed", file=sys.stderr)
        return SKIPPED

    machine = elf_machine(options.binary)
    if machine is None:
        print("%s is not an ELF file" % options.binary, file=sys.stderr)
        return 1
    report = run("hardening-check", *options_not_applying(machine), options.binary)
    print(report, end="")
    verdicts = {}
    for line in report.splitlines()[1:]:
        name, _, verdict = line.strip().partition(": ")
        verdicts[name] = verdict

    failures = []
    for name, verdict in verdicts.items():
        if verdict.startswith("yes"):
            continue
        if name in ARCHITECTURE_CHECKS and ARCHITECTURE_CHECKS[name][0] != machine:
            print("note: %s applies to %s only; this binary is %s"
                  % (name, ARCHITECTURE_CHECKS[name][0], machine))
            continue
        if name == "Stack clash protection" and verdict.startswith("unknown"):
            loops = stack_clash_probe_loops(options.binary)
            print("note: %d stack-clash page probe(s) for large frames in the disassembly"
                  % loops)
            if loops > 0:
                continue
        if name == "Control flow integrity" and verdict.startswith("no"):
            objects = [m for path in options.inputs for m in marked_members(path)]
            unmarked_ours = [name for name, marked in objects if not marked]
            unmarked_libc = unmarked_start_files()
            print("note: %d of our object files, %d unmarked; C library start files without "
                  "the marking: %s" % (len(objects), len(unmarked_ours),
                                       ", ".join(unmarked_libc) or "none"))
            for o in unmarked_ours:
                print("  not marked %s: %s" % (CET_NOTE, o))
            if objects and not unmarked_ours and unmarked_libc:
                continue
        failures.append("%s: %s" % (name, verdict))

    expected = {"Position Independent Executable", "Stack protected", "Fortify Source functions",
                "Read-only relocations", "Immediate binding", "Stack clash protection"}
    if machine == "x86-64":
        expected.add("Control flow integrity")  # IBT and SHSTK
    missing = expected - verdicts.keys()
    if missing:
        failures.append("hardening-check did not report: %s" % ", ".join(sorted(missing)))
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
