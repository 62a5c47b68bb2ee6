"""Whole-process comparison of spotquote, `curl -s` and the two floor clients
(bench/floor_client.c: the least work in one thread; bench/threaded_floor_client.c:
the same work with spotquote's threads), run by bench/compare_curl.sh inside a
private network and mount namespace.  Nothing leaves the machine.

Configurations:
  one-cert   nginx on loopback; SSL_CERT_FILE names a file with the test CA only.
  bundle     the same nginx; SSL_CERT_FILE names Debian's system bundle with the
             test CA appended, SSL_CERT_DIR a hashed directory holding the system
             certificates and the test CA (what update-ca-certificates makes).
  delayed    the bundle configuration through a relay on loopback that holds
             every piece of data 20 ms in each direction.
  offline    the service host is not in the hosts file: the lookup fails.
  body-1m, body-16m, body-60m, each -length and -chunked
             the one-cert configuration with a price document padded to 1, 16 or
             60 MiB by a long text member (which spotquote reads and skips),
             sent with a content-length or chunked (nginx's SSI filter, which
             drops the length).  curl writes the body to /dev/null.

Within a configuration the clients take turns run by run (the order rotating
each round), so load changes on a shared machine hit all of them alike.  The
table shows medians over the runs with the quartiles of wall and CPU time, the
context switches (voluntary + involuntary, all threads) and the minor page
faults; the ratios divide spotquote's medians by the other clients'.  --json
writes every sample.
"""

import argparse
import json
import os
import queue
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--e2e", required=True, help="tests/e2e, for the namespace and the test CA")
    p.add_argument("--spotquote", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--threaded-floor", required=True)
    p.add_argument("--spawn", required=True)
    p.add_argument("--runs", type=int, default=31)
    p.add_argument("--delay-ms", type=float, default=20.0)
    p.add_argument("--only", action="append", default=[],
                   help="run only this configuration (repeatable)")
    p.add_argument("--extra", action="append", default=[],
                   help="another spotquote build to run alongside, shown by its file name")
    p.add_argument("--json", help="write every sample to this file")
    return p.parse_args()


ARGS = parse_args()
sys.path.insert(0, ARGS.e2e)

import e2e_support as support  # noqa: E402

ISOLATION = support.enter_private_network()
if not ISOLATION.direct:
    sys.exit("compare_curl.sh: " + ISOLATION.reason)

import real_servers  # noqa: E402
from bench_servers import BodyNginx, hashed_bundle_dir, padded_document  # noqa: E402
from scripted_peer import price_document  # noqa: E402

RELAY_ADDRESS = "127.0.0.2"


class DelayRelay:
    """Listens on (RELAY_ADDRESS, 443) and forwards every connection to
    (target, port), holding each piece of data `delay` seconds in each
    direction.  An end of stream is passed on after the same delay."""

    def __init__(self, target, port, delay):
        self.target, self.port, self.delay = target, port, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((RELAY_ADDRESS, 443))
        self.listener.listen(64)
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection((self.target, self.port))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = [2]
            lock = threading.Lock()

            def done(a=client, b=upstream):
                with lock:
                    pending[0] -= 1
                    if pending[0] == 0:
                        a.close()
                        b.close()
            self._pipe(client, upstream, done)
            self._pipe(upstream, client, done)

    def _pipe(self, src, dst, done):
        held = queue.Queue()

        def reader():
            while True:
                try:
                    data = src.recv(65536)
                except OSError:
                    data = b""
                held.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        def writer():
            while True:
                due, data = held.get()
                left = due - time.monotonic()
                if left > 0:
                    time.sleep(left)
                try:
                    if data:
                        dst.sendall(data)
                        continue
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                done()
                return

        threading.Thread(target=reader, daemon=True).start()
        threading.Thread(target=writer, daemon=True).start()

    def close(self):
        self.stop.set()
        self.listener.close()


def run_once(command, env):
    """((wall s, cpu s, peak RSS KiB, context switches, minor faults), status,
    stdout) of one process."""
    proc = subprocess.run([ARGS.spawn, *command], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True)
    wall, cpu, rss, status, vcsw, ivcsw, minflt = proc.stderr.decode().split("\n")[-2].split()
    return ((float(wall), float(cpu), int(rss), int(vcsw) + int(ivcsw), int(minflt)),
            int(status), proc.stdout)


def measure(clients, env, runs):
    """Interleaved runs: {name: [(wall, cpu, rss, switches, faults), ...]}."""
    samples = {name: [] for name, _, _ in clients}
    for name, command, check in clients:  # warm-up, and a check that each one works
        for _ in range(3):
            r = run_once(command, env)
            if not check(r[1], r[2]):
                raise SystemExit("%s: status %d, printed %r" % (name, r[1], r[2][:200]))
    for i in range(runs):
        order = clients[i % len(clients):] + clients[:i % len(clients)]
        for name, command, check in order:
            r = run_once(command, env)
            if not check(r[1], r[2]):
                raise SystemExit("%s: status %d, printed %r" % (name, r[1], r[2][:200]))
            samples[name].append(r[0])
    return samples


RESULTS = []


def report(title, samples):
    def quartiles(values):
        m = statistics.median(values)
        q = statistics.quantiles(values, n=4) if len(values) > 1 else (m, m, m)
        return q[0], m, q[2]
    med = {}
    print()
    print("%s: medians of %d interleaved runs [quartiles]" % (
        title, len(next(iter(samples.values())))))
    print("  %-16s %24s %24s %8s %7s %7s" % ("client", "wall ms", "CPU ms", "RSS MiB",
                                            "ctxsw", "minflt"))
    for name, rows in samples.items():
        w = quartiles([r[0] * 1000 for r in rows])
        c = quartiles([r[1] * 1000 for r in rows])
        rss = statistics.median(r[2] / 1024 for r in rows)
        sw = statistics.median(r[3] for r in rows)
        flt = statistics.median(r[4] for r in rows)
        med[name] = (w[1], c[1], rss, sw, flt)
        print("  %-16s %8.2f [%6.2f-%6.2f] %8.2f [%6.2f-%6.2f] %8.2f %7.0f %7.0f" % (
            name, w[1], w[0], w[2], c[1], c[0], c[2], rss, sw, flt))

    def ratio(label, a, b):
        print("  %-16s %8.2fx %15s %8.2fx %15s %7.2fx %6.2fx %6.2fx" % (
            label, a[0] / b[0], "", a[1] / b[1], "", a[2] / b[2],
            a[3] / b[3] if b[3] else float("nan"), a[4] / b[4]))
    s = med["spotquote"]
    for other in ("curl -s", "floor", "threaded floor"):
        if other in med:
            ratio("/ " + other, s, med[other])
    if "threaded floor" in med and "floor" in med:
        ratio("threaded / floor", med["threaded floor"], med["floor"])
    for path in ARGS.extra:
        name = os.path.basename(path)
        ratio("%s / spotquote" % name, med[name], s)
    sys.stdout.flush()
    RESULTS.append({"title": title, "samples": samples})
    return med


def main():
    ca = support.test_ca().ca_cert
    bundle, cert_dir, count = hashed_bundle_dir(ca, support.workdir())
    url = support.SPOT_URL
    host = support.SERVICE_HOST
    expected = b"68123\n"
    ok = lambda status, out: status == 0 and out == expected  # noqa: E731
    path = os.environ.get("PATH", "/usr/bin:/bin")

    one_cert = {"PATH": path, "SSL_CERT_FILE": ca}
    system = {"PATH": path, "SSL_CERT_FILE": bundle, "SSL_CERT_DIR": cert_dir}

    def builds(check):
        return [("spotquote", [ARGS.spotquote], check)] + [
            (os.path.basename(path), [path], check) for path in ARGS.extra]

    def fetching(curl_ca):
        return builds(ok) + [
            ("curl -s", ["curl", "-s", *curl_ca, url], lambda s, o: s == 0 and o != b""),
            ("floor", [ARGS.floor, host], ok),
            ("threaded floor", [ARGS.threaded_floor, host], ok)]

    def fetching_body(size):
        whole = lambda s, o: s == 0 and o == b"%d" % size  # noqa: E731
        return builds(ok) + [
            ("curl -s", ["curl", "-s", "--cacert", ca, "-o", "/dev/null", "-w",
                         "%{size_download}", url], whole),
            ("floor", [ARGS.floor, host], ok),
            ("threaded floor", [ARGS.threaded_floor, host], ok)]

    configs = [
        ("one-cert", "one-certificate CA file", "127.0.0.1", one_cert,
         fetching(["--cacert", ca])),
        ("bundle", "system bundle + test CA (%d certificates), hashed directory" % count,
         "127.0.0.1", system, fetching(["--cacert", bundle, "--capath", cert_dir])),
        ("delayed", "system bundle, %g ms each way through a relay" % ARGS.delay_ms,
         RELAY_ADDRESS, system, fetching(["--cacert", bundle, "--capath", cert_dir])),
        ("offline", "offline: the lookup fails (one-certificate CA file)", None, one_cert,
         builds(lambda s, o: s == 1) + [
          ("curl -s", ["curl", "-s", "--cacert", ca, url], lambda s, o: s == 6),
          ("floor", [ARGS.floor, host], lambda s, o: s == 1),
          ("threaded floor", [ARGS.threaded_floor, host], lambda s, o: s == 1)]),
    ]
    bodies = [("body-%dm-%s" % (mib, framing), mib << 20, framing == "chunked")
              for mib in (1, 16, 60) for framing in ("length", "chunked")]
    print("spotquote %s; %s; %s" % (ARGS.spotquote, subprocess.run(
        ["curl", "--version"], capture_output=True, text=True).stdout.split("\n")[0],
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))

    with real_servers.Nginx(price_document()) as nginx:
        relay = DelayRelay("127.0.0.1", nginx.port, ARGS.delay_ms / 1000)
        try:
            for key, title, address, env, clients in configs:
                if ARGS.only and key not in ARGS.only:
                    continue
                if address is None:
                    support.set_hosts()
                else:
                    support.service_hosts(address)
                report(title, measure(clients, env, ARGS.runs))
        finally:
            relay.close()
    for key, size, chunked in bodies:
        if ARGS.only and key not in ARGS.only:
            continue
        support.service_hosts("127.0.0.1")
        with BodyNginx(padded_document(size), chunked):
            report("%d MiB body, %s (one-certificate CA file)" % (
                size >> 20, "chunked" if chunked else "content-length"),
                measure(fetching_body(size), one_cert, ARGS.runs))
    if ARGS.json:
        with open(ARGS.json, "w") as f:
            json.dump({"spotquote": ARGS.spotquote, "results": RESULTS}, f)
    print()
    print("load average at end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


main()
