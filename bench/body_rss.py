#!/usr/bin/env python3
"""Peak RSS of the whole spotquote process while it collects bodies of given
sizes from a local scripted peer on the direct route (private network and
mount namespace, service host mapped to loopback, TLS with a test CA).

    bench/body_rss.py [--binary PATH] [--sizes MIB,...] [--framing length|chunked|both]

The body is the price document padded with an ignored member up to the size.
Peak RSS is what /usr/bin/time -v reports for the program alone. Needs root
and /usr/bin/time; nothing leaves the machine.
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def document(total):
    head, tail = b'{"data":{"amount":"1.5"},"pad":"', b'"}'
    return head + b"x" * max(0, total - len(head) - len(tail)) + tail


def wire(body, framing):
    from scripted_peer import response
    if framing == "length":
        return response(200, [("content-length", str(len(body)))]) + body
    parts = [response(200, [("transfer-encoding", "chunked")])]
    for at in range(0, len(body), 16000):
        piece = body[at:at + 16000]
        parts.append(b"%x\r\n%s\r\n" % (len(piece), piece))
    parts.append(b"0\r\n\r\n")
    return b"".join(parts)


def peak_rss_kib(binary, body, framing):
    import e2e_support
    from scripted_peer import ScriptedPeer, recv_head, send
    peer = ScriptedPeer([[recv_head(), send(wire(body, framing))]],
                        identities=e2e_support.test_ca().identities, port=443, tls_first=True)
    with peer:
        # Through /usr/bin/time: a child forked from this interpreter, which
        # holds the body, would count the interpreter's pages in its own peak.
        run = subprocess.run(["/usr/bin/time", "-v", binary], env=e2e_support.base_env(),
                             capture_output=True)
    found = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
    return run.returncode, int(found.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release",
                                                         "spotquote"))
    parser.add_argument("--sizes", default="0,1,16,33,60", help="body sizes in MiB (0: 100 bytes)")
    parser.add_argument("--framing", default="both", choices=["length", "chunked", "both"])
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("body_rss.py: needs root for the private network namespace")
    import e2e_support
    isolation = e2e_support.enter_private_network()
    if not isolation.direct:
        sys.exit("body_rss.py: %s" % isolation.reason)
    e2e_support.service_hosts("127.0.0.1")
    framings = ["length", "chunked"] if options.framing == "both" else [options.framing]
    print("%-8s %10s %6s %14s" % ("framing", "body MiB", "exit", "peak RSS MiB"))
    for framing in framings:
        for mib in (float(x) for x in options.sizes.split(",")):
            size = int(mib * 1048576) if mib > 0 else 100
            status, kib = peak_rss_kib(os.path.abspath(options.binary), document(size), framing)
            print("%-8s %10.1f %6d %14.1f" % (framing, size / 1048576, status, kib / 1024),
                  flush=True)


if __name__ == "__main__":
    main()
