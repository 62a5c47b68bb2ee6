"""The scripts in examples/, run with the real program against a scripted
CONNECT peer (HTTPS_PROXY), which needs no special rights. Each script runs as
cron runs a crontab line: `/bin/sh -c LINE` in an environment of only cron's
own variables (PATH=/usr/bin:/bin) and those the crontab sets, SPOTQUOTE among
them to tell the script where the program is."""

import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e_support import CONNECT_REQUEST, SPOT_REQUEST, binary_path, sanitizer_env, test_ca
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
HTML_PAGE = [recv_head(), send(ESTABLISHED), tls(), recv_head(),
             send(json_response(b"<html></html>"))]
PROXY_AUTH = [recv_head(), send(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                b"proxy-authenticate: Basic realm=\"proxy\"\r\n"
                                b"content-length: 0\r\n\r\n")]
AMOUNT_NAN = [recv_head(), send(ESTABLISHED), tls(), recv_head(),
              send(json_response(price_document("NaN")))]


def proxy(scripts):
    """The peer plays scripts[i] on the i-th connection; later ones are refused."""
    return ScriptedPeer(scripts, identities=test_ca().identities, extra_script=REFUSED)


def cron_env(**crontab):
    """What cron gives a job: its own few variables, then the crontab's (None leaves
    one out). The test CA stands in for the system's trust store."""
    env = {"PATH": "/usr/bin:/bin", "SHELL": "/bin/sh", "HOME": tempfile.gettempdir(),
           "LOGNAME": pwd.getpwuid(os.getuid()).pw_name, "SSL_CERT_FILE": test_ca().ca_cert}
    env.update(sanitizer_env())
    env.update({k: v for k, v in crontab.items() if v is not None})
    return env


def cron_line(name, *args):
    return " ".join(shlex.quote(a) for a in [os.path.join(EXAMPLES, name), *args])


def run_example(name, peer, *args, stdout=subprocess.PIPE, **crontab):
    """Runs examples/NAME as a crontab line; SPOTQUOTE names the program unless the
    crontab gives it (None: not set)."""
    crontab.setdefault("SPOTQUOTE", binary_path())
    environment = cron_env(HTTPS_PROXY="http://127.0.0.1:%d" % peer.port, **crontab)
    started = time.monotonic()
    r = subprocess.run(["/bin/sh", "-c", cron_line(name, *args)], env=environment,
                       stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                       text=True, timeout=120)
    r.elapsed = time.monotonic() - started
    return r


def program_on_crons_path():
    return shutil.which("spotquote", path="/usr/bin:/bin") is not None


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
                r = run_example("retry-with-backoff.sh", peer, stdout=writer, FIRST_WAIT="0.1")
        finally:
            os.close(writer)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertEqual(len(peer.connections), 1)
        self.assertIn("failed printing to stdout: Broken pipe (os error 32)", r.stderr)
        self.assertNotIn("retry-with-backoff:", r.stderr)

    def test_permanent_failures_are_not_retried(self):
        rows = [("amount is not a number", AMOUNT_INVALID, "amount: not a decimal number"),
                ("an HTML page", HTML_PAGE, "document: expected value at line 1, column 1"),
                ("proxy wants credentials", PROXY_AUTH, "proxy: proxy authentication required")]
        for name, script, reason in rows:
            with self.subTest(name), proxy([script, PRICE]) as peer:
                r = run_example("retry-with-backoff.sh", peer, ATTEMPTS="3", FIRST_WAIT="0.1")
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertEqual(len(peer.connections), 1)
                self.assertEqual(r.stderr.count("Error: "), 1, r.stderr)
                self.assertIn("retry-with-backoff: run 1 of 3 failed for good (%s); not retried"
                              % reason, r.stderr)

    def test_a_program_that_is_not_found_is_not_retried(self):
        if program_on_crons_path():
            self.skipTest("a spotquote is installed on cron's PATH")
        with proxy([]) as peer:
            r = run_example("retry-with-backoff.sh", peer, SPOTQUOTE=None, FIRST_WAIT="0.1")
        self.assertEqual(r.returncode, 127, r.stderr)
        self.assertIn("not found", r.stderr)
        self.assertEqual(peer.connections, [])


class StatusBar(unittest.TestCase):
    def test_price_and_failure(self):
        rows = [("price", [PRICE], "BTC 68123\n"),
                ("proxy refuses", [REFUSED], "BTC n/a (proxy)\n"),
                ("amount is not a number", [AMOUNT_INVALID], "BTC n/a (amount)\n")]
        for name, scripts, line in rows:
            with self.subTest(name), proxy(scripts) as peer:
                r = run_example("status-bar.sh", peer)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, line, ""))

    def test_needs_no_temporary_file(self):
        # Neither a shared nor a private temporary directory is needed.
        tmp = tempfile.mkdtemp(prefix="sq-status-")
        self.addCleanup(shutil.rmtree, tmp)
        rows = [("price", [PRICE], tmp, "BTC 68123\n"),
                ("failure", [REFUSED], tmp, "BTC n/a (proxy)\n"),
                ("no temporary directory", [PRICE], os.path.join(tmp, "missing"),
                 "BTC 68123\n")]
        for name, scripts, tmpdir, line in rows:
            with self.subTest(name), proxy(scripts) as peer:
                r = run_example("status-bar.sh", peer, TMPDIR=tmpdir)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, line, ""))
                self.assertEqual(os.listdir(tmp), [])

    def test_program_not_found(self):
        if program_on_crons_path():
            self.skipTest("a spotquote is installed on cron's PATH")
        with proxy([]) as peer:
            r = run_example("status-bar.sh", peer, SPOTQUOTE=None)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "BTC n/a (other)\n", ""))


class NodeExporterTextfile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sq-textfile-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.file = os.path.join(self.dir, "spotquote.prom")

    UP = ("# HELP spotquote_up Whether the last spotquote run printed a price.\n"
          "# TYPE spotquote_up gauge\n"
          "spotquote_up 1\n"
          "# HELP spotquote_price_usd Bitcoin spot price in US dollars, rounded to a whole "
          "dollar.\n"
          "# TYPE spotquote_price_usd gauge\n"
          "spotquote_price_usd 68123\n")
    DOWN = ("# HELP spotquote_up Whether the last spotquote run printed a price.\n"
            "# TYPE spotquote_up gauge\n"
            "spotquote_up 0\n")

    def collect(self, scripts, files, **crontab):
        with proxy(scripts) as peer:
            r = run_example("node-exporter-textfile.sh", peer, self.dir, **crontab)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(sorted(os.listdir(self.dir)), files, "a temporary file was left")
        with open(self.file) as f:
            return f.read()

    def last_error(self):
        with open(os.path.join(self.dir, "spotquote.last-error")) as f:
            return f.read()

    def test_price_then_failure_then_price(self):
        self.assertEqual(self.collect([PRICE], ["spotquote.prom"]), self.UP)
        # A failure replaces the file: the stale price is not kept, and the error
        # line is kept beside it.
        both = ["spotquote.last-error", "spotquote.prom"]
        self.assertEqual(self.collect([REFUSED], both), self.DOWN)
        error = self.last_error()
        self.assertRegex(error, r'^Error: FetchError \{ .*"unsuccessful tunnel"\) \}\n$')
        # The next price leaves the last error as it was.
        self.assertEqual(self.collect([PRICE], both), self.UP)
        self.assertEqual(self.last_error(), error)

    def test_program_not_found_is_visible(self):
        # make install PREFIX=/usr/local and a crontab line without SPOTQUOTE.
        if program_on_crons_path():
            self.skipTest("a spotquote is installed on cron's PATH")
        files = ["spotquote.last-error", "spotquote.prom"]
        self.assertEqual(self.collect([PRICE], files, SPOTQUOTE=None), self.DOWN)
        self.assertRegex(self.last_error(), r"^.*spotquote: (command )?not found\n$")

    def test_an_amount_that_is_no_price_is_a_failure(self):
        # Not a price of 0: the scrape sees the run as failed.
        files = ["spotquote.last-error", "spotquote.prom"]
        self.assertEqual(self.collect([AMOUNT_NAN], files), self.DOWN)
        self.assertEqual(self.last_error(), "Error: AmountOutOfRange { value: nan }\n")

    def test_needs_a_directory(self):
        with proxy([]) as peer:
            r = run_example("node-exporter-textfile.sh", peer)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("usage", r.stderr)
        self.assertEqual(peer.connections, [])


# A crontab line: five time fields, then the command.
CRON_LINE = re.compile(r"^(?:#\s*)?(?:[0-9*/,-]+\s+){5}(?P<command>\S.*)$", re.M)


class CronLines(unittest.TestCase):
    def test_every_cron_line_names_its_programs_by_absolute_path(self):
        # cron's PATH is /usr/bin:/bin, which has neither an installed example nor
        # the program after make install PREFIX=/usr/local.
        sources = {name: os.path.join(SOURCE_DIR, name)
                   for name in ["README.md", "doc/spotquote.1"]}
        sources.update({"examples/" + n: os.path.join(EXAMPLES, n)
                        for n in sorted(os.listdir(EXAMPLES))})
        found = set()
        for name, path in sources.items():
            with open(path) as f:
                text = f.read().replace("\\-", "-")
            for match in CRON_LINE.finditer(text):
                found.add(name)
                words = shlex.split(match.group("command"), comments=False)
                with self.subTest(name, line=match.group(0)):
                    while words and re.match(r"[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                        variable, value = words.pop(0).split("=", 1)
                        if variable == "SPOTQUOTE":
                            self.assertTrue(value.startswith("/"), value)
                    self.assertTrue(words and words[0].startswith("/"), words)
        self.assertLessEqual({"README.md", "doc/spotquote.1"}, found)


# The class each catalogue example is given, by its name in docs/errors.md, and
# whether another run may succeed (T, transient) or would fail the same way (P).
T, P = "transient", "permanent"
CLASSES = {
    "thread-refused": ("other", P), "loop-descriptors": ("other", P),
    "name-unknown": ("network", T), "proxy-needs-icu": ("proxy", P),
    "no-dns-server": ("network", T), "connect-refused": ("network", T),
    "network-unreachable": ("network", T), "tls-untrusted": ("TLS", P),
    "tls-wrong-host": ("TLS", P), "tls-not-tls": ("TLS", T), "tls-closed": ("TLS", T),
    "proxy-refused": ("network", T), "tunnel-refused": ("proxy", T),
    "tunnel-auth": ("proxy", P), "tunnel-eof": ("proxy", T), "tunnel-too-long": ("proxy", T),
    "closed-before-head": ("HTTP", T), "closed-unclean": ("HTTP", T),
    "reset-before-head": ("HTTP", T), "not-http1": ("HTTP", P), "bad-header": ("HTTP", P),
    "head-timeout": ("network", T), "too-many-redirects": ("HTTP", P),
    "redirect-bad-scheme": ("HTTP", P), "body-cut-short": ("HTTP", T),
    "body-bad-chunk": ("HTTP", T), "body-too-large": ("HTTP", P),
    "body-timeout": ("network", T), "document-html": ("document", P),
    "document-error-object": ("document", P), "document-empty": ("document", P),
    "document-amount-number": ("document", P), "document-cut": ("document", P),
    "amount-empty": ("amount", P), "amount-invalid": ("amount", P),
    "amount-out-of-range": ("amount", P), "stdout-gone": ("other", P),
}


def run_classifier(line, *args):
    return subprocess.run([os.path.join(EXAMPLES, "classify-error.sh"), *args], input=line,
                          capture_output=True, text=True, timeout=30, env=cron_env())


class ClassifyError(unittest.TestCase):
    def classify(self, line):
        r = run_classifier(line)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout.count("\n"), 1, r.stdout)
        return r.stdout[:-1]

    def lasting(self, line):
        r = run_classifier(line, "--transient")
        self.assertEqual((r.stdout, r.stderr), ("", ""))
        self.assertIn(r.returncode, (0, 1))
        return T if r.returncode == 0 else P

    def test_every_catalogue_line_gets_its_class(self):
        with open(CATALOGUE) as f:
            text = f.read()
        examples = dict(re.findall(r"<!-- example: ([a-z0-9-]+) -->\n```text\n(.*?)\n```", text,
                                   re.S))
        self.assertEqual(sorted(examples), sorted(CLASSES))
        for name, line in examples.items():
            with self.subTest(name):
                first = line.split("\n")[0] + "\n"
                reason = self.classify(first)
                self.assertEqual((reason.split(":")[0], self.lasting(first)), CLASSES[name],
                                 reason)
                self.assertLessEqual(len(reason), 100, reason)

    def test_unknown_lines_are_permanent_and_options_checked(self):
        self.assertEqual(self.lasting("Error: SomethingNew\n"), P)
        self.assertEqual(self.lasting(""), P)
        r = run_classifier("", "--retry")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("usage", r.stderr)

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
            ("Error: AmountOutOfRange { value: -9.3e+18 }", "amount: not a price: -9.3e+18"),
            ("", "other: "),
        ]
        for line, reason in rows:
            with self.subTest(reason):
                self.assertEqual(self.classify(line + "\n"), reason)

    def test_a_live_failure(self):
        with proxy([AMOUNT_INVALID]) as peer:
            environment = cron_env(HTTPS_PROXY="http://127.0.0.1:%d" % peer.port)
            run = subprocess.run([binary_path()], env=environment, capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(self.classify(run.stderr), "amount: not a decimal number")


if __name__ == "__main__":
    unittest.main()
