#!/usr/bin/env bash
# Whole-process comparison of spotquote with `curl -s` and with two floor
# clients (bench/floor_client.c: one lookup, one connect, one verified
# handshake, one request, the body read whole; bench/threaded_floor_client.c:
# the same with spotquote's main, worker and lookup threads), all fetching the
# price document from a local nginx (TLS with a test CA) inside a private
# network and mount namespace whose hosts file maps the service host to
# loopback. Four configurations (one-certificate CA file, system bundle,
# system bundle behind a 20 ms-each-way relay, offline), then bodies of 1, 16
# and 60 MiB with a content-length and chunked; see bench/compare_clients.py.
# Prints the medians (and quartiles) of wall time, CPU time (user + sys), peak
# RSS, context switches and minor faults, and the ratios.
#
#   bench/compare_curl.sh [-n RUNS] [-c CONFIG]... [-x OTHER-SPOTQUOTE]... [-j JSON-OUT]
#                         [PATH-TO-SPOTQUOTE]
#   bench/compare_curl.sh -s [-n RUNS] [-b BODY-MIB] [-k] [-x OTHER-SPOTQUOTE]... [PATH]
#       instead: system calls (strace -c -f) and context switches of spotquote
#       and the floor clients, one-certificate CA file (bench/syscall_counts.py);
#       -b pads the body to that many MiB, -k sends it chunked.
#   make bench-compare          (the release build, then this script)
#
# Needs root (for the namespace), nginx, curl, openssl and a C compiler with
# the OpenSSL headers. Nothing leaves the machine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runs=
opts=()
syscalls=
sys_opts=()
extra=()
while getopts "n:c:x:j:sb:k" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    s) syscalls=1 ;;
    b) sys_opts+=(--body-mib "$OPTARG") ;;
    k) sys_opts+=(--chunked) ;;
    c) opts+=(--only "$OPTARG") ;;
    x) opts+=(--extra "$(realpath "$OPTARG")")
       extra+=("$(basename "$OPTARG")=$(realpath "$OPTARG")") ;;
    j) opts+=(--json "$(realpath "$OPTARG")") ;;
    *) echo "usage: $0 [-n RUNS] [-c CONFIG]... [-x OTHER-SPOTQUOTE]... [-j JSON-OUT]" \
            "[PATH-TO-SPOTQUOTE]" >&2
       echo "       $0 -s [-n RUNS] [-b BODY-MIB] [-k] [-x OTHER-SPOTQUOTE]... [PATH-TO-SPOTQUOTE]" >&2
       echo "  CONFIG: one-cert bundle delayed offline body-{1,16,60}m-{length,chunked}" >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))
binary="${1:-$here/../build/release/spotquote}"

if [[ $EUID -ne 0 ]]; then
  echo "compare_curl.sh: needs root for the private network namespace" >&2
  exit 1
fi
for tool in python3 curl cc openssl /usr/sbin/nginx ${syscalls:+strace}; do
  command -v "$tool" >/dev/null || { echo "compare_curl.sh: $tool is missing" >&2; exit 1; }
done
[[ -x "$binary" ]] || { echo "compare_curl.sh: no spotquote at $binary" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cc -O2 -Wall -Wextra -Werror -o "$scratch/rusage_spawn" "$here/rusage_spawn.c"
cc -O2 -Wall -Wextra -Werror -D_GNU_SOURCE -o "$scratch/floor_client" "$here/floor_client.c" \
  -lssl -lcrypto -lm
cc -O2 -Wall -Wextra -Werror -D_GNU_SOURCE -pthread -o "$scratch/threaded_floor_client" \
  "$here/threaded_floor_client.c" -lssl -lcrypto -lm

if [[ -n $syscalls ]]; then
  python3 "$here/syscall_counts.py" --e2e "$here/../tests/e2e" --spawn "$scratch/rusage_spawn" \
    --runs "${runs:-5}" "${sys_opts[@]}" "spotquote=$(realpath "$binary")" "${extra[@]}" \
    "floor=$scratch/floor_client" "threaded floor=$scratch/threaded_floor_client"
  exit
fi
python3 "$here/compare_clients.py" --e2e "$here/../tests/e2e" --spotquote "$(realpath "$binary")" \
  --floor "$scratch/floor_client" --threaded-floor "$scratch/threaded_floor_client" \
  --spawn "$scratch/rusage_spawn" --runs "${runs:-31}" "${opts[@]}"
