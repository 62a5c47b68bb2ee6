"""System calls and context switches of one fetch, per client: spotquote and
the floor clients against nginx in the bench namespace (one-certificate CA
file), run by bench/compare_curl.sh -s.  Each client runs --runs times under
`strace -c -f` (every thread) and --runs times under rusage_spawn alone
(strace's own stops would count as context switches); the table shows the
median count of each call and of the switches.

    bench/compare_curl.sh -s [-n RUNS] [-b MIB] [-k]   (-k: chunked)
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

p = argparse.ArgumentParser()
p.add_argument("--e2e", required=True)
p.add_argument("--spawn", required=True)
p.add_argument("--runs", type=int, default=5)
p.add_argument("--body-mib", type=int, default=0, help="0: the plain price document")
p.add_argument("--chunked", action="store_true")
p.add_argument("clients", nargs="+", help="NAME=PATH")
ARGS = p.parse_args()
sys.path.insert(0, ARGS.e2e)

import e2e_support as support  # noqa: E402

ISOLATION = support.enter_private_network()
if not ISOLATION.direct:
    sys.exit("syscall_counts.py: " + ISOLATION.reason)

from bench_servers import BodyNginx, padded_document  # noqa: E402
from scripted_peer import price_document  # noqa: E402

# The calls of the event loops and the hand-offs, shown first.
FIRST = ["epoll_ctl", "epoll_wait", "epoll_pwait", "poll", "ppoll", "timerfd_create",
         "timerfd_settime", "eventfd2", "futex", "read", "write", "recvfrom", "sendto",
         "clone3", "clone", "mprotect", "mmap", "munmap"]


def strace_counts(command, env):
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        run = subprocess.run(["strace", "-f", "-c", "-U", "calls,name", "-o", out.name, *command],
                             env=env, stdin=subprocess.DEVNULL, capture_output=True)
        if run.returncode != 0 or run.stdout != b"68123\n":
            sys.exit("%s: status %d, printed %r" % (command[0], run.returncode, run.stdout[:200]))
        counts = {}
        for line in open(out.name):
            fields = line.split()
            if len(fields) == 2 and fields[0].isdigit() and fields[1] != "total":
                counts[fields[1]] = int(fields[0])
        return counts


def switches(command, env):
    run = subprocess.run([ARGS.spawn, *command], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True)
    fields = run.stderr.decode().split("\n")[-2].split()
    return int(fields[4]) + int(fields[5])


def main():
    clients = [c.split("=", 1) for c in ARGS.clients]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "SSL_CERT_FILE": support.test_ca().ca_cert}
    support.service_hosts("127.0.0.1")
    size = ARGS.body_mib << 20
    document = padded_document(size) if size else price_document()
    counts = {name: [] for name, _ in clients}
    csw = {name: [] for name, _ in clients}
    with BodyNginx(document, ARGS.chunked):
        for _ in range(ARGS.runs):
            for name, path in clients:
                counts[name].append(strace_counts([path], env))
                csw[name].append(switches([path], env))
    names = [n for n, _ in clients]
    seen = set().union(*(c.keys() for rows in counts.values() for c in rows))
    order = [c for c in FIRST if c in seen] + sorted(seen - set(FIRST))
    print("body: %s, %s; medians of %d runs each" % (
        "%d MiB" % ARGS.body_mib if size else "the price document",
        "chunked" if ARGS.chunked else "content-length", ARGS.runs))
    print("%-18s" % "call" + "".join("%16s" % n for n in names))
    med = lambda rows, call: statistics.median(r.get(call, 0) for r in rows)  # noqa: E731
    for call in order:
        print("%-18s" % call + "".join("%16g" % med(counts[n], call) for n in names))
    print("%-18s" % "total" + "".join(
        "%16g" % statistics.median(sum(r.values()) for r in counts[n]) for n in names))
    print("%-18s" % "context switches" + "".join(
        "%16g" % statistics.median(csw[n]) for n in names))


main()
