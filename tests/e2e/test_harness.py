"""Checks of the harness itself, independent of the program: curl fetches
through the same peers, the blackhole hangs, the model client behaves.  When
these pass and a program test fails, the fault is the program's."""

import json
import os
import socket
import subprocess
import sys
import unittest

import openssl_model
import real_servers
from e2e_support import (CONNECT_REQUEST, ISOLATION, SERVICE_HOST, SPOT_URL, DirectRouteCase,
                         E2eCase, service_hosts, set_hosts, test_ca)
from scripted_peer import (Blackhole, ScriptedPeer, close_notify, json_response, price_document,
                           recv_head, send, serve)
from test_proxy import ProxyAndService, price_route

DOCUMENT = price_document()


def curl(*options):
    if not real_servers.has_curl():
        raise unittest.SkipTest("curl is not installed")
    return subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", test_ca().ca_cert,
                           *options, SPOT_URL], capture_output=True,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, timeout=30)


class CurlThroughTheProxyPeer(E2eCase):
    def test_curl_through_the_connect_peer(self):
        handler = ProxyAndService(price_route)
        with ScriptedPeer([], identities=test_ca().identities,
                          extra_script=[serve(handler)]) as proxy:
            result = curl("-x", "http://127.0.0.1:%d" % proxy.port)
            proxy.wait_connections(1)
        self.assertEqual((result.returncode, result.stdout), (0, DOCUMENT), result.stderr)
        self.assertTrue(handler.connects[0].startswith(
            b"CONNECT api.coinbase.com:443 HTTP/1.1\r\nHost: api.coinbase.com:443\r\n"))
        self.assertTrue(handler.requests[0].startswith(
            b"GET /v2/prices/spot?currency=USD HTTP/1.1\r\n"), handler.requests)
        self.assertEqual(CONNECT_REQUEST.count(b"\r\n"), 3)


class CurlOnTheDirectRoute(DirectRouteCase):
    def setUp(self):
        service_hosts("127.0.0.1")

    def scripted_service(self):
        return ScriptedPeer([[recv_head(), send(json_response(DOCUMENT)), close_notify()]],
                            identities=test_ca().identities, port=443, tls_first=True)

    def test_hosts_file_and_scripted_service(self):
        with self.scripted_service() as peer:
            result = curl()
            record = peer.wait_connections(1)[0]
        self.assertEqual((result.returncode, result.stdout), (0, DOCUMENT), result.stderr)
        self.assertEqual(record.server_names, [SERVICE_HOST])
        self.assertTrue(record.heads[0].startswith(b"GET /v2/prices/spot?currency=USD HTTP/1.1"))

    def test_nginx(self):
        reason = real_servers.missing(real_servers.NGINX)
        if reason:
            self.skipTest(reason)
        with real_servers.Nginx(DOCUMENT):
            result = curl()
        self.assertEqual((result.returncode, result.stdout), (0, DOCUMENT), result.stderr)

    def test_real_proxies(self):
        for server_class, path in ((real_servers.Tinyproxy, real_servers.TINYPROXY),
                                   (real_servers.Squid, real_servers.SQUID)):
            with self.subTest(server_class.name):
                reason = real_servers.missing(path)
                if reason:
                    self.skipTest(reason)
                with self.scripted_service() as peer, server_class() as proxy:
                    result = curl("-x", "http://127.0.0.1:%d" % proxy.port)
                    peer.wait_connections(1)
                self.assertEqual((result.returncode, result.stdout), (0, DOCUMENT),
                                 result.stderr)

    def test_blackhole_never_answers(self):
        with Blackhole("::1", 443):
            probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            probe.settimeout(1.0)
            with self.assertRaises((socket.timeout, TimeoutError)):
                probe.connect(("::1", 443))
            probe.close()

    def test_lookup_order_follows_the_test_setup(self):
        set_hosts(("::1", SERVICE_HOST), ("127.0.0.1", SERVICE_HOST))
        families = [entry[0] for entry in socket.getaddrinfo(SERVICE_HOST, None,
                                                             type=socket.SOCK_STREAM)]
        self.assertEqual(families, [socket.AF_INET6, socket.AF_INET])
        set_hosts()
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(SERVICE_HOST, None, type=socket.SOCK_STREAM)
        self.assertTrue(ISOLATION.isolated)


# Sets up the namespaces in a fresh process with one step made to fail, and
# prints what the harness then believes and what actually works.
ISOLATION_PROBE = r"""
import json, os, socket, sys
sys.path.insert(0, sys.argv[1])
import e2e_support
step = sys.argv[2]
def fail(*args):
    raise OSError(22, "made to fail")
if step:
    setattr(e2e_support, step, fail)
before = os.readlink("/proc/self/ns/net")
isolation = e2e_support.enter_private_network()
try:
    with socket.socket() as server, socket.socket() as client:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        client.connect(server.getsockname())
    loopback = True
except OSError:
    loopback = False
print(json.dumps({"direct": isolation.direct, "isolated": isolation.isolated,
                  "own_network": os.readlink("/proc/self/ns/net") != before,
                  "loopback": loopback, "reason": isolation.reason}))
"""


class IsolationIsWholeOrSays(unittest.TestCase):
    """Each part of the isolation either works or is reported as missing,
    with loopback usable wherever the process ends up."""

    def test_a_failing_step_leaves_a_usable_network_and_a_reason(self):
        if os.geteuid() != 0:
            self.skipTest("the namespaces of the direct route need root")
        rows = [
            # step made to fail, direct, isolated, in a network of its own
            ("", True, True, True),
            ("_make_mounts_private", False, True, True),
            ("_loopback_up", False, False, False),
        ]
        here = os.path.dirname(os.path.abspath(__file__))
        for step, direct, isolated, own_network in rows:
            with self.subTest(step or "nothing fails"):
                done = subprocess.run([sys.executable, "-c", ISOLATION_PROBE, here, step],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                seen = json.loads(done.stdout.splitlines()[-1])
                self.assertEqual((seen["direct"], seen["isolated"], seen["own_network"],
                                  seen["loopback"]), (direct, isolated, own_network, True), seen)
                if not direct:
                    self.assertIn("made to fail", seen["reason"])


class ModelErrorEntries(unittest.TestCase):
    def test_function_shown_only_when_the_entry_names_one(self):
        ssl_library, unexpected_eof = 20, 294
        rows = [
            # function recorded, rendering of that field
            (None, None),
            ("", None),
            ("tls_read_record", 'function: "tls_read_record", '),
        ]
        for function, field in rows:
            with self.subTest(function=function):
                openssl_model.raise_entry(ssl_library, unexpected_eof, "x.c", 7, function)
                stack = openssl_model.drain_error_stack()
                self.assertEqual(openssl_model.drain_error_stack(), "ErrorStack([])")
                self.assertTrue(stack.startswith("ErrorStack([Error { code: "), stack)
                self.assertTrue(stack.endswith('file: "x.c", line: 7 }])'), stack)
                self.assertEqual(stack.count("function: "), 1 if field else 0, stack)
                if field:
                    self.assertIn(field, stack)


class ModelClient(E2eCase):
    def test_close_notify_is_an_end_of_stream(self):
        script = [recv_head(), send(b"HTTP/1.1 200 OK\r\n\r\n"), close_notify()]
        self.assertIsNone(openssl_model.probe_read(test_ca().identities, script))

    def test_trusted_handshake_succeeds(self):
        self.assertIsNone(openssl_model.probe_handshake(test_ca().identities, None,
                                                        ca_file=test_ca().ca_cert))


if __name__ == "__main__":
    unittest.main()
