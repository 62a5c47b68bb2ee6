#!/usr/bin/env bash
# Whole-process comparison of spotquote with curl: both fetch the price
# document from a local nginx (TLS with a test CA) inside a private network
# and mount namespace whose hosts file maps the service host to loopback.
# Each client runs N times; the script reports wall time, CPU time
# (user + sys) and peak RSS per run, side by side.
#
#   bench/compare_curl.sh [-n RUNS] [PATH-TO-SPOTQUOTE]
#
# Needs root (for the namespace), nginx and curl.  Nothing leaves the machine.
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
for tool in python3 curl /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "compare_curl.sh: $tool is missing" >&2; exit 1; }
done
[[ -x "$binary" ]] || { echo "compare_curl.sh: no spotquote at $binary" >&2; exit 1; }

exec python3 - "$here/../tests/e2e" "$(realpath "$binary")" "$runs" <<'PY'
import math
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
binary, runs = sys.argv[2], int(sys.argv[3])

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
    started = time.perf_counter()
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    if proc.returncode != 0:
        raise SystemExit("%s exited with %d" % (command[0], proc.returncode))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, out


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
