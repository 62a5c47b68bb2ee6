"""The program against real peers that no one here wrote: nginx as the price
service, tinyproxy and squid as CONNECT proxies in front of a scripted
service on the direct route."""

import unittest

import real_servers
from e2e_support import SPOT_REQUEST, DirectRouteCase, base_env, run_program, service_hosts, test_ca
from scripted_peer import ScriptedPeer, json_response, price_document, recv_head, send


class Nginx(DirectRouteCase):
    def setUp(self):
        reason = real_servers.missing(real_servers.NGINX)
        if reason:
            self.skipTest(reason)
        service_hosts("127.0.0.1", "::1")

    def test_price_from_a_static_document(self):
        with real_servers.Nginx(price_document()) as nginx:
            self.assertSuccess(run_program())
            self.assertIn('"GET /v2/prices/spot?currency=USD HTTP/1.1" 200', nginx.log_tail())


class RealProxies(DirectRouteCase):
    """Each proxy resolves the service host through the namespace's hosts
    file and tunnels to the scripted service on 127.0.0.1:443."""

    def setUp(self):
        service_hosts("127.0.0.1")

    def check_proxy(self, server_class, path):
        reason = real_servers.missing(path)
        if reason:
            self.skipTest(reason)
        with ScriptedPeer([[recv_head(), send(json_response(price_document()))]],
                          identities=test_ca().identities, port=443, tls_first=True) as peer, \
                server_class() as proxy:
            self.assertSuccess(run_program(env=base_env(
                HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port)))
            record = peer.wait_connections(1)[0]
        # The request reaches the service unchanged through the tunnel.
        self.assertEqual(record.heads, [SPOT_REQUEST])
        self.assertEqual(record.server_names, ["api.coinbase.com"])

    def test_tinyproxy(self):
        self.check_proxy(real_servers.Tinyproxy, real_servers.TINYPROXY)

    def test_squid(self):
        self.check_proxy(real_servers.Squid, real_servers.SQUID)


if __name__ == "__main__":
    unittest.main()
