#!/usr/bin/env bash
# Whole-process comparison of spotquote with curl: both fetch the price
# document from a local nginx (TLS with a test CA) inside a private network
# and mount namespace whose hosts file maps the service host to loopback.
# Each client runs N times; the script reports wall time, CPU time
# (user + sys) and peak RSS per run, side by side.
#
#   bench/compare_curl.sh [-n RUNS] [PATH-TO-SPOTQUOTE]
#
# Needs root (for the namespace), nginx, curl and a C compiler.  Nothing leaves the machine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runs=50
while getopts "n:" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    *) echo "usage: $0 [-n RUNS] [PATH-TO-SPOTQUOTE]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
binary="${1:-$here/../build/release/spotquote}"

if [[ $EUID -ne 0 ]]; then
  echo "compare_curl.sh: needs root for the private network namespace" >&2
  exit 1
fi
for tool in python3 curl cc /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "compare_curl.sh: $tool is missing" >&2; exit 1; }
done
[[ -x "$binary" ]] || { echo "compare_curl.sh: no spotquote at $binary" >&2; exit 1; }

# The peak RSS that wait4 reports for a child includes the RSS of the process
# that forked it, so the children are started by a tiny C helper rather than
# by python (whose own 20-odd MiB would mask both clients' figures).
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/spawn.c" <<'C'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 126;
  clock_gettime(CLOCK_MONOTONIC, &b);
  double wall = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
  double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fprintf(stderr, "%.9f %.6f %ld %d\n", wall, cpu, ru.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
C
cc -O2 -o "$scratch/spawn" "$scratch/spawn.c"

python3 - "$here/../tests/e2e" "$(realpath "$binary")" "$runs" "$scratch/spawn" <<'PY'
import math
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
binary, runs, spawn = sys.argv[2], int(sys.argv[3]), sys.argv[4]

import e2e_support as support
isolation = support.enter_private_network()
if not isolation.direct:
    sys.exit("compare_curl.sh: " + isolation.reason)
import real_servers
from scripted_peer import price_document

support.service_hosts("127.0.0.1")
ca = support.test_ca().ca_cert
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": ca}
clients = [
    ("spotquote", [binary], b"68123\n"),
    ("curl -s", ["curl", "-s", "--cacert", ca, support.SPOT_URL], price_document()),
]


def run_once(command):
    """(wall seconds, cpu seconds, peak RSS KiB, stdout) of one process."""
    proc = subprocess.run([spawn, *command], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True)
    wall, cpu, rss, status = proc.stderr.decode().split("\n")[-2].split()
    if int(status) != 0:
        raise SystemExit("%s exited with %s" % (command[0], status))
    return float(wall), float(cpu), int(rss), proc.stdout


with real_servers.Nginx(price_document()):
    results = {}
    for name, command, expected in clients:
        first = run_once(command)  # warm-up, and a check that the fetch works
        if first[3] != expected:
            raise SystemExit("%s printed %r, expected %r" % (name, first[3], expected))
        samples = [run_once(command) for _ in range(runs)]
        results[name] = samples

print("%d runs each against nginx on loopback (TLS, test CA)" % runs)
print("%-10s %12s %12s %12s %12s %14s" % ("client", "wall med ms", "wall p90 ms", "cpu med ms",
                                          "cpu mean ms", "peak RSS KiB"))
for name, samples in results.items():
    wall = sorted(s[0] * 1000 for s in samples)
    cpu = [s[1] * 1000 for s in samples]
    rss = max(s[2] for s in samples)
    print("%-10s %12.2f %12.2f %12.2f %12.2f %14d" % (
        name, statistics.median(wall), wall[max(0, math.ceil(len(wall) * 0.9) - 1)],
        statistics.median(cpu), statistics.mean(cpu), rss))
PY
