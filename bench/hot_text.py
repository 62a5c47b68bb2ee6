"""Writes src/app/hot_text.ld: the linker-script fragment that puts the code
ordinary runs execute at the front of the program's text, so that the few
64 KiB windows the kernel maps around each text fault hold that code and not
the error paths, the unused parts of the C++ runtime and the rest.

The build directory is an optimised build of this tree (-ffunction-sections,
which CMakeLists.txt adds).  Its spotquote is linked with an empty fragment
and run under callgrind in the bench namespace, as compare_curl.sh runs it:
the one-certificate configuration, the system bundle, a chunked response and
the offline one (the lookup fails).  Every function that ran becomes an
input-section line, the one-certificate run's first, each group sorted by
name.  The section names are looked up in the build's objects and the static
C++ runtime, so a function's constructor or destructor alias, a part GCC
split off as cold, or a function GCC placed with the start-up or the unlikely
code is named by the section it is in.  Then rounds of native runs (perf's
page-fault event with the address) against the program linked with the
fragment so far add each function whose code faulted outside it: code that
with the real timing runs where the slow callgrind run took the other side
of a race.  The last fragment stays in the tree and the build is linked with
it.

    sudo python3 bench/hot_text.py [--build build/release]

Needs root (for the namespace), valgrind, perf, nginx and binutils.  The build
never runs this: the fragment is a plain file in the tree, and a line whose
section no longer exists matches nothing, so that function stays where the
default layout puts it.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
               help="the build directory: its spotquote and its objects")
p.add_argument("--cxx", default="g++", help="the compiler whose static runtime is linked in")
p.add_argument("--rounds", type=int, default=10, help="rounds of native runs at most")
p.add_argument("--native-runs", type=int, default=5,
               help="native runs of each configuration in a round")
ARGS = p.parse_args()
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import e2e_support as support  # noqa: E402

ISOLATION = support.enter_private_network()
if not ISOLATION.direct:
    sys.exit("hot_text.py: " + ISOLATION.reason)

import real_servers  # noqa: E402
from bench_servers import BodyNginx, hashed_bundle_dir  # noqa: E402
from scripted_peer import price_document  # noqa: E402

BINARY = os.path.realpath(os.path.join(ARGS.build, "spotquote"))
# The fragment the build links with: the one in this tree.
OUTPUT = os.path.join(ROOT, "src", "app", "hot_text.ld")
with open(os.path.join(ARGS.build, "CMakeCache.txt")) as cache:
    if "CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % ROOT not in cache.read():
        sys.exit("hot_text.py: %s is not a build of %s" % (ARGS.build, ROOT))


def executed(env, status):
    """The names of the binary's functions one run under callgrind executed."""
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        run = subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no",
                              "--callgrind-out-file=" + out.name, BINARY],
                             env=env, stdin=subprocess.DEVNULL, capture_output=True)
        if run.returncode != status:
            sys.exit("hot_text.py: spotquote exited %d, not %d: %r" % (
                run.returncode, status, (run.stdout + run.stderr)[-500:]))
        return functions_of(out.name)


def functions_of(path):
    """Callgrind's names compress to "(id) name" on first use and "(id)" after;
    a function's own cost follows its fn= line, under the last ob= line."""
    objects, functions = {}, {}

    def name(table, rest):
        m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
        if not m:
            return rest
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table[m.group(1)]
    found, current = set(), None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("ob="):
            current = name(objects, line[3:])
        elif line.startswith("cob="):
            name(objects, line[4:])
        elif line.startswith("cfn="):
            name(functions, line[4:])
        elif line.startswith("fn="):
            f = name(functions, line[3:])
            if current == BINARY:
                found.add(re.sub(r"'\d+$", "", f))  # callgrind's mark of recursion
    return found


def aliases():
    """{name: every function name at its address}: a constructor runs under one
    name (C1) while its section is named after another (C2)."""
    by_address = {}
    for line in subprocess.run(["nm", "--defined-only", BINARY], capture_output=True,
                               text=True, check=True).stdout.splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[1] in "tTwWi":
            by_address.setdefault(fields[0], []).append(fields[2])
    return {n: names for names in by_address.values() for n in names}


def section_names():
    """The code section names of every object in the build directory and of
    the static C++ runtime."""
    files = []
    for top, _, names in os.walk(ARGS.build):
        files += [os.path.join(top, n) for n in names if n.endswith((".o", ".a"))]
    for lib in ("libstdc++.a", "libgcc.a", "libgcc_eh.a"):
        path = subprocess.run([ARGS.cxx, "-print-file-name=" + lib], capture_output=True,
                              text=True, check=True).stdout.strip()
        if os.path.isabs(path):
            files.append(path)
    found = set()
    for i in range(0, len(files), 200):
        listing = subprocess.run(["readelf", "-SW", *files[i:i + 200]], capture_output=True,
                                 text=True).stdout
        found.update(re.findall(r"\] (\.text\.\S+)", listing))
    return found


def sections_of(name, alias, present):
    """The input sections that hold function `name` (or its other names)."""
    chosen = []
    for a in alias.get(name, [name]):
        if a.endswith(".cold"):  # the unlikely part of a function that ran
            candidates = [".text.unlikely." + a[:-len(".cold")]]
        elif ".text." + a in present:
            candidates = [".text." + a]
        else:  # all of it placed with the start-up, hot or unlikely code
            candidates = [".text.%s.%s" % (kind, a) for kind in ("startup", "hot", "unlikely")]
        chosen += [c for c in candidates if c in present and c not in chosen]
    return chosen


def faulted(env, status, placed_names):
    """The functions of the binary whose code took a page fault in one native
    run (perf's page-fault event with the address) and that are not placed
    yet: code a run under callgrind did not reach, because with the real
    timing another side of a race wins."""
    with tempfile.NamedTemporaryFile(suffix=".perf") as out:
        run = subprocess.run(["perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d",
                              "-o", out.name, BINARY], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True)
        if run.returncode != status:
            sys.exit("hot_text.py: spotquote exited %d under perf, not %d" % (run.returncode,
                                                                            status))
        listing = subprocess.run(["perf", "script", "--no-demangle", "-i", out.name, "-F",
                                  "ip,addr,sym,dso"], capture_output=True, text=True).stdout
    found = set()
    for line in listing.splitlines():
        fields = line.split()
        # address, its symbol, (object), the faulting instruction, its symbol, (object)
        if (len(fields) == 6 and fields[0] == fields[3] and fields[5] == "(%s)" % BINARY
                and fields[4] not in placed_names):
            found.add(fields[4])
    return found


def fragment(groups, runtime=True):
    """The fragment placing `groups` ([(title, [section])]), and first the C
    runtime's start-up code unless `runtime` is false: with nothing to place
    the linker drops the output section and the layout is the default one."""
    lines = []
    for title, group in groups:
        lines.append("    /* %s: %d sections */" % (title, len(group)))
        lines += ["    *(%s)" % s for s in group]
    return """\
/* Generated by bench/hot_text.py; run it again after larger changes:
       sudo python3 bench/hot_text.py --build build/release
   The code sections that ordinary runs execute, placed together before the
   rest of the text; a section that no longer exists matches nothing. */
SECTIONS
{
  .text.hot :
  {
%s
  }
}
INSERT BEFORE .text;
""" % "\n".join(([RUNTIME] if runtime else []) + lines)


RUNTIME = """\
    /* the program's entry and the C runtime's start-up code, and the exit
       code (.fini: the start in crti.o, the end in crtn.o, in link order as
       in the default layout), which would otherwise take a window of its
       own at the end of the text */
    *crt1.o(.text)
    *crti.o(.text)
    *crtbegin*.o(.text)
    KEEP (*(SORT_NONE(.fini)))"""


def link(text):
    """Writes the fragment and links the build's spotquote with it."""
    with open(OUTPUT, "w") as f:
        f.write(text)
    subprocess.run(["cmake", "--build", ARGS.build, "--target", "spotquote"], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    ca = support.test_ca().ca_cert
    bundle, cert_dir, _ = hashed_bundle_dir(ca, support.workdir())
    path = os.environ.get("PATH", "/usr/bin:/bin")
    one_cert = {"PATH": path, "SSL_CERT_FILE": ca}
    system = {"PATH": path, "SSL_CERT_FILE": bundle, "SSL_CERT_DIR": cert_dir}
    # (title, environment, exit status, server: None, plain or chunked)
    configs = [("one-certificate CA file", one_cert, 0, "plain"),
               ("system bundle", system, 0, "plain"),
               ("chunked response", one_cert, 0, "chunked"),
               ("offline", one_cert, 1, None)]

    def each_config(action):
        results = []
        for title, env, status, server in configs:
            if server is None:
                support.set_hosts()
                results.append((title, action(env, status)))
                continue
            support.service_hosts("127.0.0.1")
            with (real_servers.Nginx(price_document()) if server == "plain"
                  else BodyNginx(price_document(), True)):
                results.append((title, action(env, status)))
        return results

    placed = set()
    groups = []

    def add(title, functions):
        group = []
        for f in sorted(functions):
            group += [s for s in sections_of(f, alias, present) if s not in placed]
            placed.update(group)
        groups.append((title, group))
    # Valgrind reads no function names from a program whose text is split
    # into two sections: the runs under callgrind take the default layout.
    link(fragment([], runtime=False))
    alias, present = aliases(), section_names()
    for title, functions in each_config(executed):
        add(title, functions)
    # Then rounds of native runs against the binary linked with the fragment
    # so far: a function found outside it joins, until a round finds none.
    for round_ in range(1, ARGS.rounds + 1):
        link(fragment(groups))
        placed_names = {a for f in alias for a in alias[f]
                        if any(s in placed for s in sections_of(f, alias, present))}
        found = set()
        for _ in range(ARGS.native_runs):
            for _, functions in each_config(lambda env, status: faulted(env, status,
                                                                        placed_names)):
                found |= functions
        before = len(placed)
        add("native runs, round %d" % round_, found)
        if len(placed) == before:
            groups.pop()
            break
    link(fragment(groups))
    print("%s: %d sections" % (OUTPUT, len(placed)))


main()
