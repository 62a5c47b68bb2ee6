#!/usr/bin/env bash
# Whole-process comparison of two spotquote builds with a system-sized trust
# store: each fetches the price document from a local nginx (TLS, test CA)
# inside a private network and mount namespace whose hosts file maps the
# service host to loopback, with SSL_CERT_FILE naming the system bundle with
# the test CA appended. The runs alternate between the builds; the script
# reports wall time and CPU time (user + sys) per run, side by side.
#
#   bench/compare_trust_store.sh [-n RUNS] BEFORE AFTER
#
# Needs root (for the namespace), nginx and a C compiler.  Nothing leaves the machine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runs=100
while getopts "n:" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    *) echo "usage: $0 [-n RUNS] BEFORE AFTER" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 2 ]] || { echo "usage: $0 [-n RUNS] BEFORE AFTER" >&2; exit 2; }
for b in "$@"; do
  [[ -x "$b" ]] || { echo "compare_trust_store.sh: no spotquote at $b" >&2; exit 1; }
done
if [[ $EUID -ne 0 ]]; then
  echo "compare_trust_store.sh: needs root for the private network namespace" >&2
  exit 1
fi
bundle=/etc/ssl/certs/ca-certificates.crt
[[ -r "$bundle" ]] || { echo "compare_trust_store.sh: no $bundle" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cc -O2 -Wall -Wextra -Werror -o "$scratch/rusage_spawn" "$here/rusage_spawn.c"

python3 - "$here/../tests/e2e" "$runs" "$scratch" "$bundle" "$(realpath "$1")" "$(realpath "$2")" <<'PY'
import os
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
runs, scratch, bundle = int(sys.argv[2]), sys.argv[3], sys.argv[4]
builds = [("before", sys.argv[5]), ("after", sys.argv[6])]

import e2e_support as support
isolation = support.enter_private_network()
if not isolation.direct:
    sys.exit("compare_trust_store.sh: " + isolation.reason)
import real_servers
from scripted_peer import price_document

support.service_hosts("127.0.0.1")
store = os.path.join(scratch, "bundle.pem")
with open(store, "w") as out:
    out.write(open(bundle).read() + open(support.test_ca().ca_cert).read())
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": store,
       "SSL_CERT_DIR": os.path.dirname(bundle)}


def run_once(binary):
    proc = subprocess.run([os.path.join(scratch, "rusage_spawn"), binary], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True)
    wall, cpu, _peak_rss, status = proc.stderr.decode().split("\n")[-2].split()[:4]
    if int(status) != 0 or proc.stdout != b"68123\n":
        raise SystemExit("%s: status %s, printed %r" % (binary, status, proc.stdout))
    return float(wall) * 1000, float(cpu) * 1000


with real_servers.Nginx(price_document()):
    samples = {name: [] for name, _ in builds}
    for _, binary in builds:
        run_once(binary)  # warm-up, and a check that the fetch works
    for _ in range(runs):
        for name, binary in builds:
            samples[name].append(run_once(binary))

print("%d runs each against nginx on loopback; SSL_CERT_FILE: %s + the test CA" % (runs, bundle))
print("%-8s %12s %12s %12s %12s" % ("build", "wall med ms", "wall mean ms", "cpu med ms",
                                    "cpu mean ms"))
for name, _ in builds:
    wall = [s[0] for s in samples[name]]
    cpu = [s[1] for s in samples[name]]
    print("%-8s %12.2f %12.2f %12.2f %12.2f" % (name, statistics.median(wall),
                                                statistics.mean(wall), statistics.median(cpu),
                                                statistics.mean(cpu)))
PY
