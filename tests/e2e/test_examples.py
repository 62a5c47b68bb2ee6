"""The scripts in examples/, run with the real program against a scripted
CONNECT peer (HTTPS_PROXY), which needs no special rights. SPOTQUOTE tells
each script where the program is."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e_support import CONNECT_REQUEST, SPOT_REQUEST, base_env, binary_path, test_ca
from scripted_peer import (ScriptedPeer, close, json_response, price_document, recv_head, send,
                           tls)

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
CATALOGUE = os.path.join(SOURCE_DIR, "docs", "errors.md")
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"

PRICE = [recv_head(), send(ESTABLISHED), tls(), recv_head(),
         send(json_response(price_document()))]
REFUSED = [recv_head(), send(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")]
AMOUNT_INVALID = [recv_head(), send(ESTABLISHED), tls(), recv_head(),
                  send(json_response(price_document("n/a")))]


def proxy(scripts):
    """The peer plays scripts[i] on the i-th connection; later ones are refused."""
    return ScriptedPeer(scripts, identities=test_ca().identities, extra_script=REFUSED)


def run_example(name, peer, *args, stdin=None, **env):
    environment = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % peer.port,
                           SPOTQUOTE=binary_path(), **env)
    started = time.monotonic()
    r = subprocess.run([os.path.join(EXAMPLES, name), *args], env=environment, input=stdin,
                       capture_output=True, text=True, timeout=120)
    r.elapsed = time.monotonic() - started
    return r


class RetryWithBackoff(unittest.TestCase):
    def test_retries_failures_until_a_price_comes(self):
        with proxy([REFUSED, REFUSED, PRICE]) as peer:
            r = run_example("retry-with-backoff.sh", peer, ATTEMPTS="5", FIRST_WAIT="0.2")
            records = peer.wait_connections(3)
        self.assertEqual((r.returncode, r.stdout), (0, "68123\n"), r.stderr)
        self.assertEqual(len(records), 3)
        self.assertEqual(records[2].heads, [CONNECT_REQUEST, SPOT_REQUEST])
        self.assertEqual(r.stderr.count("Error: "), 2)
        self.assertIn("run 1 of 5 failed; next in 0.2s", r.stderr)
        self.assertIn("run 2 of 5 failed; next in 0.4s", r.stderr)
        # The waits double: 0.2 s, then 0.4 s.
        self.assertGreaterEqual(r.elapsed, 0.6)

    def test_gives_up_after_the_last_attempt(self):
        with proxy([]) as peer:
            r = run_example("retry-with-backoff.sh", peer, ATTEMPTS="3", FIRST_WAIT="0.1")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(len(peer.connections), 3)
        self.assertEqual(r.stderr.count("Error: "), 3)
        self.assertNotIn("run 3 of 3 failed", r.stderr)

    def test_other_statuses_are_not_retried(self):
        # A runtime abort (101: standard output is a pipe without a reader).
        reader, writer = os.pipe()
        os.close(reader)
        try:
            with proxy([PRICE, PRICE]) as peer:
                environment = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % peer.port,
                                       SPOTQUOTE=binary_path(), FIRST_WAIT="0.1")
                r = subprocess.run([os.path.join(EXAMPLES, "retry-with-backoff.sh")],
                                   env=environment, stdout=writer, stderr=subprocess.PIPE,
                                   text=True, timeout=60)
        finally:
            os.close(writer)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertEqual(len(peer.connections), 1)
        self.assertNotIn("retry-with-backoff:", r.stderr)


class StatusBar(unittest.TestCase):
    def test_price_and_failure(self):
        rows = [("price", [PRICE], "BTC 68123\n"),
                ("proxy refuses", [REFUSED], "BTC n/a (proxy)\n"),
                ("amount is not a number", [AMOUNT_INVALID], "BTC n/a (amount)\n")]
        for name, scripts, line in rows:
            with self.subTest(name), proxy(scripts) as peer:
                r = run_example("status-bar.sh", peer)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, line, ""))


class NodeExporterTextfile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sq-textfile-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.file = os.path.join(self.dir, "spotquote.prom")

    def collect(self, scripts):
        with proxy(scripts) as peer:
            r = run_example("node-exporter-textfile.sh", peer, self.dir)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(os.listdir(self.dir), ["spotquote.prom"], "a temporary file was left")
        with open(self.file) as f:
            return f.read()

    def test_price_then_failure(self):
        self.assertEqual(self.collect([PRICE]), (
            "# HELP spotquote_up Whether the last spotquote run printed a price.\n"
            "# TYPE spotquote_up gauge\n"
            "spotquote_up 1\n"
            "# HELP spotquote_price_usd Bitcoin spot price in US dollars, rounded to a whole "
            "dollar.\n"
            "# TYPE spotquote_price_usd gauge\n"
            "spotquote_price_usd 68123\n"))
        # A failure replaces the file: the stale price is not kept.
        self.assertEqual(self.collect([REFUSED]), (
            "# HELP spotquote_up Whether the last spotquote run printed a price.\n"
            "# TYPE spotquote_up gauge\n"
            "spotquote_up 0\n"))

    def test_needs_a_directory(self):
        with proxy([]) as peer:
            r = run_example("node-exporter-textfile.sh", peer)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("usage", r.stderr)
        self.assertEqual(peer.connections, [])


# The class each catalogue example is given, by its name in docs/errors.md.
CLASSES = {
    "thread-refused": "other", "name-unknown": "network", "no-dns-server": "network",
    "connect-refused": "network", "network-unreachable": "network", "tls-untrusted": "TLS",
    "tls-wrong-host": "TLS", "tls-not-tls": "TLS", "tls-closed": "TLS",
    "proxy-refused": "network", "tunnel-refused": "proxy", "tunnel-auth": "proxy",
    "tunnel-eof": "proxy", "tunnel-too-long": "proxy", "closed-before-head": "HTTP",
    "closed-unclean": "HTTP", "reset-before-head": "HTTP", "not-http1": "HTTP",
    "bad-header": "HTTP", "head-timeout": "network", "too-many-redirects": "HTTP",
    "redirect-bad-scheme": "HTTP", "body-cut-short": "HTTP", "body-bad-chunk": "HTTP", "body-too-large": "HTTP",
    "body-timeout": "network", "document-html": "document", "document-error-object": "document",
    "document-empty": "document", "document-amount-number": "document",
    "document-cut": "document", "amount-empty": "amount", "amount-invalid": "amount",
    "stdout-gone": "other",
}


class ClassifyError(unittest.TestCase):
    def classify(self, line):
        r = subprocess.run([os.path.join(EXAMPLES, "classify-error.sh")], input=line,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout.count("\n"), 1, r.stdout)
        return r.stdout[:-1]

    def test_every_catalogue_line_gets_its_class(self):
        with open(CATALOGUE) as f:
            text = f.read()
        examples = dict(re.findall(r"<!-- example: ([a-z0-9-]+) -->\n```text\n(.*?)\n```", text,
                                   re.S))
        self.assertEqual(sorted(examples), sorted(CLASSES))
        for name, line in examples.items():
            with self.subTest(name):
                reason = self.classify(line.split("\n")[0] + "\n")
                self.assertEqual(reason.split(":")[0], CLASSES[name], reason)
                self.assertLessEqual(len(reason), 100, reason)

    def test_reasons_name_the_cause(self):
        rows = [
            ('... source: ExchangeError(Connect, ConnectError("dns error", Custom { kind: '
             'Uncategorized, error: "failed to lookup address information: Temporary failure in '
             'name resolution" })) }',
             "network: name lookup failed: Temporary failure in name resolution"),
            ('Error: FetchError { kind: Decode, source: Error("expected value", line: 1, '
             'column: 1) }', "document: expected value at line 1, column 1"),
            ('Error: FetchError { kind: Request, url: Url { }, source: ExchangeError(Connect, '
             '"proxy authentication required") }', "proxy: proxy authentication required"),
            ("", "other: "),
        ]
        for line, reason in rows:
            with self.subTest(reason):
                self.assertEqual(self.classify(line + "\n"), reason)

    def test_a_live_failure(self):
        with proxy([AMOUNT_INVALID]) as peer:
            environment = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % peer.port)
            run = subprocess.run([binary_path()], env=environment, capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(self.classify(run.stderr), "amount: not a decimal number")


if __name__ == "__main__":
    unittest.main()
