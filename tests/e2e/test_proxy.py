"""The program through a scripted CONNECT proxy (HTTPS_PROXY) that then acts
as the price service inside the tunnel.  Needs no special rights."""

import threading

import unittest

from e2e_support import (CONNECT_REQUEST, ISOLATION, LOOPBACK_IP, OTHER_HOST, REDIRECT_LIMIT,
                         SERVICE_HOST, SPOT_REQUEST, SPOT_URL_DEBUG, E2eCase, base_env,
                         connect_head, decode_failure, document_error, os_error, request_failure,
                         request_head, run_program, test_ca)
from scripted_peer import (ScriptedPeer, close, json_response, price_document, recv_head,
                           response, send, serve, sleep, tls)

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


class ProxyAndService:
    """A serve() handler: answers CONNECT heads by opening the tunnel and TLS
    (the certificate chosen by the server name), and every other head with
    route(target) -> response bytes."""

    def __init__(self, route):
        self.route = route
        self.lock = threading.Lock()
        self.connects = []
        self.requests = []

    def __call__(self, head):
        if head.startswith(b"CONNECT "):
            with self.lock:
                self.connects.append(head)
            return [send(ESTABLISHED), tls()]
        target = head.split(b" ", 2)[1].decode()
        with self.lock:
            self.requests.append(head)
        return self.route(target)


def proxy_peer(handler):
    return ScriptedPeer([], identities=test_ca().identities, extra_script=[serve(handler)])


def proxy_env(port, **extra):
    return base_env(HTTPS_PROXY="http://127.0.0.1:%d" % port, **extra)


def price_route(_target):
    return json_response(price_document())


def redirect(status, location):
    return response(status, [("location", location), ("content-length", "0")])


def redirect_failure():
    return "Error: FetchError { kind: Redirect, url: %s, source: TooManyRedirects }\n" % (
        SPOT_URL_DEBUG)


class Tunnel(E2eCase):
    def test_connect_request_and_price(self):
        scripts = [[recv_head(), send(ESTABLISHED), tls(), recv_head(),
                    send(json_response(price_document()))]]
        with ScriptedPeer(scripts, identities=test_ca().identities) as proxy:
            self.assertSuccess(run_program(env=proxy_env(proxy.port)))
            record = proxy.wait_connections(1)[0]
        self.assertEqual(record.heads, [CONNECT_REQUEST, SPOT_REQUEST])
        self.assertEqual(record.server_names, [SERVICE_HOST])
        self.assertEqual(len(proxy.connections), 1)

    def test_tls_proxy(self):
        # TLS with the proxy (named by address: no server name, the certificate
        # names the IP), the CONNECT inside it, then TLS with the service.
        scripts = [[recv_head(), send(ESTABLISHED), tls(), recv_head(),
                    send(json_response(price_document()))]]
        with ScriptedPeer(scripts, identities=test_ca().identities, tls_first=True,
                          forced_identity=LOOPBACK_IP) as proxy:
            env = base_env(HTTPS_PROXY="https://127.0.0.1:%d" % proxy.port)
            self.assertSuccess(run_program(env=env))
            record = proxy.wait_connections(1)[0]
        self.assertEqual(record.heads, [CONNECT_REQUEST, SPOT_REQUEST])
        self.assertEqual(record.server_names, [None, SERVICE_HOST])

    def test_tunnel_answers(self):
        rows = [
            ("HTTP/1.0 200 in one read", [send(b"HTTP/1.0 200 OK\r\nvia: test\r\n\r\n")], None),
            ("closed before any answer", [close()], "unexpected eof while tunneling"),
            ("refused", [send(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")],
             "unsuccessful tunnel"),
            ("407 on HTTP/1.1",
             [send(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                   b"proxy-authenticate: Basic realm=\"p\"\r\ncontent-length: 0\r\n\r\n")],
             "proxy authentication required"),
            ("407 on HTTP/1.0", [send(b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")],
             "unsuccessful tunnel"),
            ("first read shorter than 12 bytes",
             [send(b"HTTP/1.1 2"), sleep(0.5), send(b"00 OK\r\n\r\n")], "unsuccessful tunnel"),
            ("200 head that never ends",
             [send(b"HTTP/1.1 200 OK\r\nx-pad: " + b"a" * 9000)],
             "proxy headers too long for tunnel"),
            ("200 followed by stray bytes, then closed",
             [send(b"HTTP/1.1 200 OK\r\n\r\nXYZ"), sleep(0.3), close()],
             "unexpected eof while tunneling"),
        ]
        for name, answer, message in rows:
            script = [recv_head()] + answer
            if message is None:
                script += [tls(), recv_head(), send(json_response(price_document()))]
            with self.subTest(name), ScriptedPeer([script], identities=test_ca().identities) as p:
                outcome = run_program(env=proxy_env(p.port))
                if message is None:
                    self.assertSuccess(outcome)
                else:
                    self.assertFailure(outcome, request_failure(
                        'ExchangeError(Connect, "%s")' % message))
                self.assertEqual(p.wait_connections(1)[0].heads[0], CONNECT_REQUEST)
                self.assertEqual(len(p.connections), 1)

    def test_credentials_go_on_the_connect_request_only(self):
        rows = [
            ("user and password", "user:pa%20ss@", b"user:pa ss"),
            ("empty user", ":secret@", b":secret"),
            ("user only", "user@", None),
        ]
        for name, userinfo, credentials in rows:
            handler = ProxyAndService(price_route)
            with self.subTest(name), proxy_peer(handler) as proxy:
                env = base_env(HTTPS_PROXY="http://%s127.0.0.1:%d" % (userinfo, proxy.port))
                self.assertSuccess(run_program(env=env))
                proxy.wait_connections(1)
                self.assertEqual(handler.connects, [connect_head(credentials=credentials)])
                self.assertEqual(handler.requests, [SPOT_REQUEST])

    def test_proxy_variables(self):
        rows = [
            ("lower-case https_proxy", lambda good, bad: {"https_proxy": good}),
            ("value without a scheme", lambda good, bad: {"HTTPS_PROXY": good[len("http://"):]}),
            ("ALL_PROXY before HTTPS_PROXY", lambda good, bad: {"ALL_PROXY": good,
                                                                "HTTPS_PROXY": bad}),
            ("all_proxy before HTTPS_PROXY", lambda good, bad: {"all_proxy": good,
                                                                "HTTPS_PROXY": bad}),
            ("socks5 ALL_PROXY is skipped", lambda good, bad: {
                "ALL_PROXY": "socks5://" + bad[len("http://"):], "HTTPS_PROXY": good}),
            ("blank HTTPS_PROXY is skipped", lambda good, bad: {"HTTPS_PROXY": "  ",
                                                                "https_proxy": good}),
            ("REQUEST_METHOD leaves https alone", lambda good, bad: {"REQUEST_METHOD": "",
                                                                     "HTTPS_PROXY": good}),
        ]
        for name, variables in rows:
            good_handler = ProxyAndService(price_route)
            bad_handler = ProxyAndService(price_route)
            with self.subTest(name), proxy_peer(good_handler) as good, proxy_peer(
                    bad_handler) as bad:
                env = base_env(**variables("http://127.0.0.1:%d" % good.port,
                                           "http://127.0.0.1:%d" % bad.port))
                self.assertSuccess(run_program(env=env))
                good.wait_connections(1)
                self.assertEqual(good_handler.connects, [CONNECT_REQUEST])
                self.assertEqual(bad.connections, [])


class RedirectsThroughTheTunnel(E2eCase):
    def chain(self, length, final=None):
        """A route: the spot URL and /r1../r{length-1} redirect to the next,
        /r{length} answers with the price (or `final`)."""
        statuses = [301, 302, 303, 307, 308]

        def route(target):
            step = 0 if target.startswith("/v2/") else int(target[2:])
            if step < length:
                return redirect(statuses[step % len(statuses)], "/r%d" % (step + 1))
            return final if final is not None else json_response(price_document())
        return route

    def test_longest_chain_then_the_price(self):
        handler = ProxyAndService(self.chain(REDIRECT_LIMIT - 1))
        with proxy_peer(handler) as proxy:
            self.assertSuccess(run_program(env=proxy_env(proxy.port)))
        self.assertEqual(len(handler.requests), REDIRECT_LIMIT)
        self.assertEqual(handler.requests[0], SPOT_REQUEST)
        self.assertEqual(handler.requests[1], request_head(
            "/r1", referer="https://api.coinbase.com/v2/prices/spot?currency=USD"))
        for i in range(2, REDIRECT_LIMIT):
            self.assertEqual(handler.requests[i], request_head(
                "/r%d" % i, referer="https://api.coinbase.com/r%d" % (i - 1)))
        self.assertTrue(all(c == CONNECT_REQUEST for c in handler.connects), handler.connects)

    def test_redirects_reuse_the_tunnel(self):
        # A redirect whose body is complete with its head leaves its
        # connection idle before the next hop asks the pool for one: the whole
        # chain goes over the first tunnel, with no second CONNECT or TLS
        # session started and dropped.
        # A body dropped by the redirect step that is all at hand is read off
        # in one go, past the read pacing, and the connection too is
        # reused.
        moved = b"moved"
        large = b"m" * 70000
        rows = [("content-length 0", lambda target: redirect(302, target)),
                ("short body in the same write",
                 lambda target: response(301, [("location", target),
                                               ("content-length", str(len(moved)))], moved)),
                ("70000-byte body in the same write",
                 lambda target: response(302, [("location", target),
                                               ("content-length", str(len(large)))], large))]
        for name, answer in rows:
            def route(target, answer=answer):
                step = 0 if target.startswith("/v2/") else int(target[2:])
                return answer("/r%d" % (step + 1)) if step < 3 else json_response(price_document())
            handler = ProxyAndService(route)
            with self.subTest(name), proxy_peer(handler) as proxy:
                self.assertSuccess(run_program(env=proxy_env(proxy.port)))
                # Whatever the program connected has been accepted within this wait.
                records = proxy.wait_connections(2, timeout=1.0)
                self.assertEqual([head.split(b" ")[1] for head in handler.requests],
                                 [b"/v2/prices/spot?currency=USD", b"/r1", b"/r2", b"/r3"])
                self.assertEqual(handler.connects, [CONNECT_REQUEST])
                self.assertEqual([r.server_names for r in records], [[SERVICE_HOST]])

    def test_one_redirect_past_the_limit_fails(self):
        handler = ProxyAndService(self.chain(REDIRECT_LIMIT))
        with proxy_peer(handler) as proxy:
            self.assertFailure(run_program(env=proxy_env(proxy.port)), redirect_failure())
        targets = [head.split(b" ")[1] for head in handler.requests]
        self.assertEqual(targets, [b"/v2/prices/spot?currency=USD"] +
                         [b"/r%d" % i for i in range(1, REDIRECT_LIMIT)])

    def test_redirect_loop(self):
        handler = ProxyAndService(lambda target: redirect(302, "/v2/prices/spot?currency=USD"))
        with proxy_peer(handler) as proxy:
            self.assertFailure(run_program(env=proxy_env(proxy.port)), redirect_failure())
        self.assertEqual(len(handler.requests), REDIRECT_LIMIT)
        self.assertEqual(handler.requests[1], request_head(
            "/v2/prices/spot?currency=USD",
            referer="https://api.coinbase.com/v2/prices/spot?currency=USD"))

    def test_redirect_to_ftp(self):
        handler = ProxyAndService(lambda target: redirect(301, "ftp://api.coinbase.com/spot"))
        with proxy_peer(handler) as proxy:
            self.assertFailure(run_program(env=proxy_env(proxy.port)),
                               "Error: FetchError { kind: Builder, url: %s, source: BadScheme }\n"
                               % SPOT_URL_DEBUG)
        self.assertEqual(handler.requests, [SPOT_REQUEST])

    def test_redirect_without_location_is_final(self):
        handler = ProxyAndService(lambda target: response(302, [("content-length", "0")]))
        with proxy_peer(handler) as proxy:
            self.assertFailure(run_program(env=proxy_env(proxy.port)), decode_failure(
                document_error("EOF while parsing a value", 1, 0)))
        self.assertEqual(handler.requests, [SPOT_REQUEST])

    def test_redirect_to_another_host(self):
        def route(target):
            if len(handler.requests) == 1:
                return redirect(302, "https://%s/v2/prices/spot?currency=USD" % OTHER_HOST)
            return json_response(price_document())
        handler = ProxyAndService(route)
        with proxy_peer(handler) as proxy:
            self.assertSuccess(run_program(env=proxy_env(proxy.port)))
            records = proxy.wait_connections(2)
        self.assertEqual(handler.connects, [CONNECT_REQUEST, connect_head(OTHER_HOST)])
        self.assertEqual([r.server_names for r in records], [[SERVICE_HOST], [OTHER_HOST]])
        self.assertEqual(handler.requests, [SPOT_REQUEST, request_head(
            "/v2/prices/spot?currency=USD", host=OTHER_HOST,
            referer="https://api.coinbase.com/v2/prices/spot?currency=USD")])

    def test_redirect_to_http_through_http_proxy(self):
        rows = [("port named", "http://plain.example:8080/plain/spot?x=1",
                 "http://plain.example:8080/plain/spot?x=1", "plain.example:8080"),
                ("default port", "http://plain.example:80/plain",
                 "http://plain.example/plain", "plain.example")]
        for name, location, absolute, host in rows:
            def route(target, location=location):
                if target.startswith("/v2/"):
                    return redirect(307, location)
                return json_response(price_document())
            handler = ProxyAndService(route)
            with self.subTest(name), proxy_peer(handler) as proxy:
                url = "http://127.0.0.1:%d" % proxy.port
                self.assertSuccess(run_program(env=base_env(HTTPS_PROXY=url, HTTP_PROXY=url)))
                proxy.wait_connections(2)
                # Absolute form through the plain proxy; no referer from https to http.
                self.assertEqual(handler.requests, [SPOT_REQUEST, request_head(absolute, host=host)])
                self.assertEqual(handler.connects, [CONNECT_REQUEST])


class ConnectFailingAtOnce(E2eCase):
    """A connect that connect() itself refuses (a multicast address: ENETUNREACH
    before anything is sent) is reported at once, not as a timeout after 30 s."""

    UNREACHABLE = 'ExchangeError(Connect, ConnectError("tcp connect error", %s))' % os_error(101)

    @classmethod
    def setUpClass(cls):
        if not ISOLATION.isolated:
            raise unittest.SkipTest("needs a private network namespace")
        super().setUpClass()

    def test_proxy_address(self):
        outcome = run_program(env=base_env(HTTPS_PROXY="http://224.0.0.1:3128"))
        self.assertFailure(outcome, request_failure(self.UNREACHABLE))

    def test_redirect_target(self):
        rows = [("https, excluded from the proxy", "https://224.0.0.1/x"),
                ("plain http, no proxy for it", "http://[ff0e::1]/x")]
        for name, location in rows:
            handler = ProxyAndService(lambda target, location=location: redirect(302, location))
            with self.subTest(name), proxy_peer(handler) as proxy:
                env = proxy_env(proxy.port, NO_PROXY="224.0.0.1")
                self.assertFailure(run_program(env=env), request_failure(self.UNREACHABLE))
                self.assertEqual(handler.requests, [SPOT_REQUEST])
                self.assertEqual(handler.connects, [CONNECT_REQUEST])
