"""A service that ends the connection right after the TLS handshake, before
any request could have been answered: a TLS 1.3 server that requires a
client certificate (the alert comes once the client's handshake is already
complete), a close without close_notify and a reset, on the direct route.

Whenever the failure arrives, before or after the request has gone out, the
run must end with the same one line carrying the failure itself. Each case
runs many times, so that a timing-dependent outcome shows as a second line."""

import collections
import ssl

import openssl_model
from e2e_support import (DirectRouteCase, os_error, request_failure, run_program,
                         service_hosts, test_ca)
from scripted_peer import ScriptedPeer, half_close, recv_head, reset

RUNS = 50


def tls13_client_certificate_required(ctx):
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(test_ca().ca_cert)


def tls12_only(ctx):
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2


def tls13_only(ctx):
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3


class FailureRightAfterTheHandshake(DirectRouteCase):
    def setUp(self):
        service_hosts("127.0.0.1")

    def runs(self, script, tls_setup):
        """Every distinct report of RUNS runs, with how often it came."""
        seen = collections.Counter()
        for _ in range(RUNS):
            with ScriptedPeer([script], identities=test_ca().identities, port=443,
                              tls_first=True, tls_setup=tls_setup):
                outcome = run_program()
            seen[(outcome.status, outcome.stdout, outcome.stderr.decode("utf-8", "replace"))] += 1
        return seen

    def test_one_line_with_the_cause(self):
        rows = [
            # The peer's handshake refuses the missing certificate with an alert
            # and closes.
            ("TLS 1.3 alert, client certificate required", [],
             tls13_client_certificate_required, "tlsv13 alert certificate required"),
            ("TLS 1.2 close without close_notify", [half_close()], tls12_only,
             "unexpected eof while reading"),
            ("TLS 1.3 close without close_notify", [half_close()], tls13_only,
             "unexpected eof while reading"),
            # The reset often comes before the request has gone out; the
            # program then reports it as the read meets it.
            ("TLS 1.2 reset", [reset()], tls12_only, None),
            ("TLS 1.3 reset", [reset()], tls13_only, None),
        ]
        for name, script, tls_setup, reason in rows:
            with self.subTest(name):
                # The texts come from the linked OpenSSL: a client set up like
                # the program's, sending the request right after its handshake,
                # reads the same bytes.
                if reason is None:
                    derived = openssl_model.probe_read(test_ca().identities,
                                                       [recv_head(), *script],
                                                       tls_setup=tls_setup)
                    self.assertEqual(derived, os_error(104))
                else:
                    derived = openssl_model.probe_read(test_ca().identities, script,
                                                       tls_setup=tls_setup)
                    self.assertIn('reason: "%s"' % reason, derived or "")
                expected = (1, b"", request_failure("ExchangeError(Io, %s)" % derived))
                seen = self.runs(script, tls_setup)
                self.assertEqual(seen, {expected: RUNS},
                                 "\n".join("%d x %r" % (n, k[2]) for k, n in seen.items()))
