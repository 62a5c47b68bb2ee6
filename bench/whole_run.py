#!/usr/bin/env python3
"""Whole runs of spotquote against a local scripted peer, to weigh a parser's
cost at the program's level.

The peer is the e2e suite's CONNECT proxy that then acts as the price service
inside the tunnel (loopback only, test CA made on the spot). Each run answers
with the chosen response; the script reports the median wall time and the
median CPU time (user + sys) of the program's runs.

    bench/whole_run.py [--runs N] [--head-fields N] [--body-mib M] BINARY...

--head-fields adds that many 4000-byte fields to the response head beside
content-type and content-length (98 comes close to the largest head the
program accepts: 100 fields, 417792 bytes); --body-mib pads the
price document with an unknown member of mixed JSON up to M MiB (64 is the
largest body the program accepts); --filler texts makes that member long
texts instead. Several binaries are run in turn, run by
run, so that the machine's load falls on all of them alike.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from e2e_support import base_env, test_ca  # noqa: E402
from scripted_peer import ScriptedPeer, price_document, response, send, serve, tls  # noqa: E402

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def mixed_filler(size):
    record = (b'{"id":123456,"name":"Record with an \\"escaped\\" quote and caf\xc3\xa9",'
              b'"tags":["alpha","beta","gamma"],"values":[1.25,-3e5,0,42,true,false,null],'
              b'"nested":{"a":{"b":[[1,2],[3,[4,[5]]],{}]},"c":[]},"note":"' + b"n" * 200 + b'"}')
    count = max(1, size // (len(record) + 1))
    return b"[" + b",".join([record] * count) + b"]"


def text_filler(size):
    chunk = b'"' + b"x" * 4000 + b"\\n\\u20AC" + b"y" * 4000 + b'"'
    count = max(1, size // (len(chunk) + 1))
    return b"[" + b",".join([chunk] * count) + b"]"


def build_response(head_fields, body_mib, filler_kind):
    doc = price_document()
    if body_mib > 0:
        target = body_mib * 1024 * 1024 - 64
        make = text_filler if filler_kind == "texts" else mixed_filler
        filler = make(target - len(doc))
        doc = b'{"meta":' + filler + b"," + doc[1:]
    headers = [("content-type", "application/json"), ("content-length", str(len(doc)))]
    headers += [("x-filler-%d" % i, "v" * 4000) for i in range(head_fields)]
    return response(200, headers, doc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--head-fields", type=int, default=0)
    parser.add_argument("--body-mib", type=int, default=0)
    parser.add_argument("--filler", choices=("mixed", "texts"), default="mixed")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()

    answer = build_response(args.head_fields, args.body_mib, args.filler)

    def handler(head):
        if head.startswith(b"CONNECT "):
            return [send(ESTABLISHED), tls()]
        return answer

    wall = {b: [] for b in args.binaries}
    cpu = {b: [] for b in args.binaries}
    with ScriptedPeer([], identities=test_ca().identities,
                      extra_script=[serve(handler)]) as peer:
        env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % peer.port)
        for _ in range(args.runs):
            for binary in args.binaries:
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                started = time.monotonic()
                subprocess.run([binary], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               check=True, timeout=120)
                wall[binary].append(time.monotonic() - started)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[binary].append((after.ru_utime - before.ru_utime) +
                                   (after.ru_stime - before.ru_stime))
    print("response: %d bytes (head fields %d, body %d MiB of %s), %d runs each"
          % (len(answer), args.head_fields, args.body_mib, args.filler, args.runs))
    for binary in args.binaries:
        print("%-40s wall median %7.1f ms   cpu median %7.1f ms"
              % (binary, 1000 * statistics.median(wall[binary]),
                 1000 * statistics.median(cpu[binary])))


if __name__ == "__main__":
    main()
