"""The example lines of docs/errors.md, each produced by the real program.

Every example in the catalogue is a fenced block preceded by a marker,

    <!-- example: connect-refused -->
    ```text
    Error: FetchError { ... }
    ```

and every marker names a scenario below, which sets up the failure (hosts
file, scripted peers, environment) and runs the program. A test fails when
the program prints anything else, when an example has no scenario or a
scenario no example. With SQ_REGENERATE_CATALOGUE=1 the blocks are rewritten
from what the program printed instead:

    SQ_REGENERATE_CATALOGUE=1 python3 tests/e2e/run_e2e.py \\
        --binary build/release/spotquote test_error_catalogue

Some parts of a line vary with things that are not the failure, and the
comparison masks them on both sides: the line and column in a runtime abort
report (they move with the source), and where OpenSSL raised each of its
error entries, that is the function (present or not), the file and the line,
which move with OpenSSL's releases. An entry's library and reason texts are
OpenSSL's too: the example's are replaced by what the installed OpenSSL says
for the entry's code, and the program's line must show exactly those.
"""

import os
import re
import socket
import unittest

import openssl_model
from e2e_support import (ISOLATION, OTHER_HOST, SERVICE_HOST, WRONG_HOST, DirectRouteCase,
                         SYS_EPOLL_CREATE1, LibraryHidden, base_env, binary_path, quote,
                         run_program, service_hosts, set_hosts, test_ca, with_failing_calls,
                         workdir)
from scripted_peer import (ScriptedPeer, close, close_notify, hang, json_response,
                           price_document, recv_head, reset, response, send, serve, sleep, tls,
                           trickle)

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CATALOGUE = os.path.join(SOURCE_DIR, "docs", "errors.md")
EXAMPLE = re.compile(r"<!-- example: (?P<name>[a-z0-9-]+) -->\n```text\n(?P<text>.*?)\n```",
                     re.S)
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


TEXT = r'"(?:[^"\\]|\\.)*"'
OPENSSL_ENTRY = re.compile(
    r"Error \{ code: (?P<code>\d+)(?:, library: (?P<library>%s))?(?:, function: %s)?"
    r"(?:, reason: (?P<reason>%s))?, file: %s, line: \d+(?P<data>, data: %s)? \}"
    % (TEXT, TEXT, TEXT, TEXT, TEXT))


def mask(text, installed_texts=False):
    """`text` with the parts that vary without the failure masked; with
    `installed_texts`, OpenSSL's library and reason texts as the installed
    OpenSSL gives them for each entry's code."""
    text = re.sub(r"(?m)^(thread '[^']*' aborted at [^:\n]+):\d+:\d+:$", r"\1:LINE:COL:", text)

    def entry(m):
        library, reason = m.group("library"), m.group("reason")
        if installed_texts:
            code = int(m.group("code"))
            library = openssl_model.library_text(code)
            reason = openssl_model.reason_text(code)
            library = quote(library) if library is not None else None
            reason = quote(reason) if reason is not None else None
        out = "Error { code: " + m.group("code")
        if library is not None:
            out += ", library: " + library
        out += ", function: F"
        if reason is not None:
            out += ", reason: " + reason
        return out + ", file: F, line: N" + (m.group("data") or "") + " }"
    return OPENSSL_ENTRY.sub(entry, text)


# --- the scenarios -----------------------------------------------------------

SCENARIOS = {}


def scenario(name, status=1):
    def register(function):
        SCENARIOS[name] = (function, status)
        return function
    return register


def service(scripts, **options):
    return ScriptedPeer(scripts, identities=test_ca().identities, port=443, tls_first=True,
                        **options)


def answered(data, **options):
    return service([[recv_head(), send(data)]], **options)


def run_served(steps, **options):
    """The program against the service, which reads the request head and then
    takes `steps`."""
    service_hosts("127.0.0.1")
    with service([[recv_head()] + steps], **options):
        return run_program()


def run_answered(data):
    return run_served([send(data)])


def run_with_proxy(answer):
    set_hosts()
    with ScriptedPeer([[recv_head()] + answer], identities=test_ca().identities) as proxy:
        return run_program(env=base_env(HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port))


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@scenario("thread-refused")
def _():
    # A worker stack larger than the address space: the thread cannot start.
    return run_program(env=base_env(SPOTQUOTE_MIN_STACK=str(1 << 60)))


@scenario("loop-descriptors")
def _():
    # As under ulimit -n 4 (which the sanitizer runtimes would not survive):
    # the event loop's epoll descriptor cannot be opened.
    return run_program(command=with_failing_calls([(SYS_EPOLL_CREATE1, {}, 24)], binary_path()))


@scenario("proxy-needs-icu")
def _():
    set_hosts()
    with LibraryHidden("libicuuc.so."):
        return run_program(env=base_env(HTTPS_PROXY="http://b\u00fccher.test:3128"))


@scenario("name-unknown")
def _():
    set_hosts()
    return run_program()


class ResolverThrough:
    """The namespace's host lookups go to the DNS server named, for a while."""

    def __init__(self, nameserver):
        self.nameserver = nameserver
        self.nsswitch = os.path.join(workdir(), "etc", "nsswitch.conf")

    def __enter__(self):
        import ctypes
        from e2e_support import _bind_file, _libc
        with open(self.nsswitch) as f:
            self.saved = f.read()
        with open(self.nsswitch, "r+") as f:
            f.truncate(0)
            f.write(self.saved.replace("hosts: files\n", "hosts: files dns\n"))
        resolv = os.path.join(workdir(), "etc", "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % self.nameserver)
        self.libc = _libc()
        _bind_file(self.libc, resolv, os.path.realpath("/etc/resolv.conf"))
        self.ctypes = ctypes
        return self

    def __exit__(self, *exc):
        self.libc.umount2(os.path.realpath("/etc/resolv.conf").encode(), 0)
        with open(self.nsswitch, "r+") as f:
            f.truncate(0)
            f.write(self.saved)


@scenario("no-dns-server")
def _():
    # Offline: the name server in resolv.conf cannot be reached.
    set_hosts()
    with ResolverThrough("127.0.0.1"):
        return run_program()


@scenario("connect-refused")
def _():
    service_hosts("127.0.0.1")
    return run_program()


@scenario("network-unreachable")
def _():
    # Only loopback is up in the namespace: no route to anywhere else.
    set_hosts(("192.0.2.1", SERVICE_HOST))
    return run_program()


@scenario("tls-untrusted")
def _():
    # A trust store that exists but does not hold the CA that signed the service.
    service_hosts("127.0.0.1")
    other = os.path.join(test_ca().dir, "catalogue-store.pem")
    with open(test_ca().leaves[OTHER_HOST][0]) as source, open(other, "w") as f:
        f.write(source.read())
    with service([[recv_head()]]):
        return run_program(env=base_env(SSL_CERT_FILE=other))


@scenario("tls-wrong-host")
def _():
    return run_served([], forced_identity=WRONG_HOST)


@scenario("tls-not-tls")
def _():
    # Something on port 443 that answers in plain HTTP.
    service_hosts("127.0.0.1")
    with ScriptedPeer([[send(response(400, [("content-length", "0")])), sleep(0.5), close()]],
                      port=443):
        return run_program()


@scenario("tls-closed")
def _():
    # The connection is closed before the handshake completes.
    service_hosts("127.0.0.1")
    with ScriptedPeer([[close()]], port=443):
        return run_program()


@scenario("proxy-refused")
def _():
    set_hosts()
    return run_program(env=base_env(HTTPS_PROXY="http://127.0.0.1:%d" % unused_port()))


@scenario("tunnel-refused")
def _():
    return run_with_proxy([send(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")])


@scenario("tunnel-auth")
def _():
    return run_with_proxy([send(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                b"proxy-authenticate: Basic realm=\"proxy\"\r\n"
                                b"content-length: 0\r\n\r\n")])


@scenario("tunnel-eof")
def _():
    return run_with_proxy([close()])


@scenario("tunnel-too-long")
def _():
    return run_with_proxy([send(b"HTTP/1.1 200 OK\r\nx-pad: " + b"a" * 9000)])


@scenario("closed-before-head")
def _():
    return run_served([close_notify()])


@scenario("closed-unclean")
def _():
    return run_served([close()])


@scenario("reset-before-head")
def _():
    return run_served([reset()])


@scenario("not-http1")
def _():
    return run_answered(b"HTTP/2 200 OK\r\n\r\n")


@scenario("bad-header")
def _():
    return run_answered(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello")


@scenario("head-timeout")
def _():
    return run_served([hang()])


def always(data):
    return lambda _head: data


@scenario("too-many-redirects")
def _():
    service_hosts("127.0.0.1")
    loop = response(302, [("location", "/v2/prices/spot?currency=USD"), ("content-length", "0")])
    with service([], extra_script=[serve(always(loop))]):
        return run_program()


@scenario("redirect-bad-scheme")
def _():
    return run_answered(response(301, [("location", "ftp://api.coinbase.com/spot"),
                                       ("content-length", "0")]))


@scenario("body-cut-short")
def _():
    doc = price_document()
    return run_served([send(response(200, [("content-length", str(len(doc) + 40))]) + doc[:20]),
                       sleep(0.3), close_notify()])


@scenario("body-bad-chunk")
def _():
    return run_answered(response(200, [("transfer-encoding", "chunked")]) + b"zz\r\n")


@scenario("body-too-large")
def _():
    # More than the 64 MiB that the program collects at most, announced up front.
    return run_answered(response(200, [("content-length", str(64 * 1024 * 1024 + 1))]) + b"{")


@scenario("body-timeout")
def _():
    doc = price_document()
    return run_served([send(response(200, [("content-length", str(len(doc) + 1000))])),
                       trickle(doc + b" " * 1000, 0.1)])


@scenario("document-html")
def _():
    return run_answered(response(503, [("content-type", "text/html"), ("content-length", "46")],
                                 b"<html><body>Service Unavailable</body></html>\n"))


@scenario("document-error-object")
def _():
    return run_answered(json_response(
        b'{"errors":[{"id":"not_found","message":"Not Found"}]}', status=404))


@scenario("document-empty")
def _():
    return run_answered(response(200, [("content-length", "0")]))


@scenario("document-amount-number")
def _():
    return run_answered(json_response(b'{"data":{"amount":68123.455,"currency":"USD"}}'))


@scenario("document-cut")
def _():
    return run_answered(json_response(b'{"data":{"amount":"68123.455"'))


@scenario("amount-empty")
def _():
    return run_answered(json_response(price_document("")))


@scenario("amount-invalid")
def _():
    return run_answered(json_response(price_document("68,123.45")))


@scenario("amount-out-of-range")
def _():
    return run_answered(json_response(price_document("NaN")))


@scenario("stdout-gone", status=101)
def _():
    service_hosts("127.0.0.1")
    reader, writer = os.pipe()
    os.close(reader)
    try:
        with answered(json_response(price_document())):
            return run_program(stdout=writer)
    finally:
        os.close(writer)


# --- the catalogue -------------------------------------------------------------

def read_catalogue():
    with open(CATALOGUE, encoding="utf-8") as f:
        return f.read()


def regenerating():
    return os.environ.get("SQ_REGENERATE_CATALOGUE") == "1"


class CatalogueCase(DirectRouteCase):
    names = ()

    def run_scenario(self, name):
        function, status = SCENARIOS[name]
        outcome = function()
        text = outcome.stderr.decode("utf-8", "replace")
        self.assertEqual((outcome.status, outcome.stdout), (status, b""), outcome)
        self.assertTrue(text.endswith("\n"), outcome)
        return text[:-1]

    def check(self):
        examples = {m.group("name"): m.group("text") for m in EXAMPLE.finditer(read_catalogue())}
        produced = {}
        for name in self.names:
            with self.subTest(name):
                self.assertIn(name, examples, "no example for this scenario in docs/errors.md")
                produced[name] = self.run_scenario(name)
                if not regenerating():
                    self.assertEqual(mask(examples[name], installed_texts=True),
                                     mask(produced[name]))
        if regenerating():
            text = EXAMPLE.sub(lambda m: "<!-- example: %s -->\n```text\n%s\n```" % (
                m.group("name"), produced.get(m.group("name"), m.group("text"))),
                read_catalogue())
            with open(CATALOGUE, "w", encoding="utf-8") as f:
                f.write(text)


SLOW = ("head-timeout", "body-timeout")


class Catalogue(CatalogueCase):
    names = tuple(n for n in SCENARIOS if n not in SLOW)

    def test_examples_are_what_the_program_prints(self):
        self.check()

    def test_every_example_has_a_scenario_and_every_scenario_an_example(self):
        examples = [m.group("name") for m in EXAMPLE.finditer(read_catalogue())]
        self.assertEqual(len(examples), len(set(examples)), "an example appears twice")
        self.assertEqual(sorted(examples), sorted(SCENARIOS))

    def test_no_example_line_leaves_the_marker_behind(self):
        # A block the pattern does not match (a typo in the marker or fence)
        # would escape the check.
        text = read_catalogue()
        self.assertEqual(text.count("<!-- example:"), len(list(EXAMPLE.finditer(text))))
        self.assertEqual(len(re.findall(r"(?m)^Error: ", text)),
                         len([m for m in EXAMPLE.finditer(text)
                              if m.group("text").startswith("Error: ")]))


# --- the manual page -----------------------------------------------------------

MANUAL = os.path.join(SOURCE_DIR, "doc", "spotquote.1")
# A form of DIAGNOSTICS: a tagged paragraph whose tag is the bold form.
MANUAL_FORM = re.compile(r'^\.(?:TP|TQ)\n\.B "(?P<form>[^"\n]*(?:Error|\.\.\.)[^"\n]*)"$', re.M)
ROFF = [("\\(dq", '"'), ("\\(aq", "'"), ("\\-", "-"), ("\\e", "\\")]


def manual_section(name):
    with open(MANUAL, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n.SH %s\n" % name)
    end = text.find("\n.SH ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def form_pattern(form):
    """A DIAGNOSTICS form as a pattern over whole lines: "..." stands for any
    text, an italic placeholder (\\fIN\\fP) for any text without a line break."""
    parts = re.split(r"(\.\.\.|\\fI[^\\]*\\fP)", form)
    out = ""
    for part in parts:
        if part == "...":
            out += ".*"
        elif part.startswith("\\fI"):
            out += ".+?"
        else:
            for roff, plain in ROFF:
                part = part.replace(roff, plain)
            out += re.escape(part)
    return re.compile(out)


class ManualPage(unittest.TestCase):
    """DIAGNOSTICS of the manual page lists the lines the program prints: every
    form it shows is the form of an example of docs/errors.md (which the
    scenarios above check against the program), and every example's line has
    its form there. Its abort report is the catalogue's."""

    def forms(self):
        forms = [m.group("form") for m in MANUAL_FORM.finditer(manual_section("DIAGNOSTICS"))]
        self.assertGreater(len(forms), 10)
        return forms

    def test_every_form_is_printed_and_every_line_has_a_form(self):
        examples = {m.group("name"): m.group("text") for m in EXAMPLE.finditer(read_catalogue())}
        lines = {name: text for name, text in examples.items() if text.startswith("Error: ")}
        patterns = {form: form_pattern(form) for form in self.forms()}
        for form, pattern in patterns.items():
            with self.subTest(form=form):
                self.assertTrue(any(pattern.fullmatch(t) for t in lines.values()),
                                "no example in docs/errors.md has this form")
        for name, text in lines.items():
            with self.subTest(example=name):
                self.assertTrue(any(p.fullmatch(text) for p in patterns.values()),
                                "the manual page's DIAGNOSTICS has no form for " + text)

    def test_the_abort_report_is_the_catalogue_s(self):
        block = re.search(r"\.EX\n(thread .*?)\n\.EE", manual_section("EXIT STATUS"), re.S)
        self.assertIsNotNone(block)
        text = block.group(1)
        for roff, plain in ROFF + [("\\fILINE\\fP", "LINE"), ("\\fICOL\\fP", "COL")]:
            text = text.replace(roff, plain)
        examples = {m.group("name"): m.group("text") for m in EXAMPLE.finditer(read_catalogue())}
        self.assertEqual(text, mask(examples["stdout-gone"]))

    def test_a_form_matches_only_its_lines(self):
        # The placeholders and elisions of a form, and what they do not let by.
        form = '... source: ExchangeError(Connect, \\(dqunsuccessful tunnel\\(dq) }'
        pattern = form_pattern(form)
        self.assertTrue(pattern.fullmatch(
            'Error: FetchError { kind: Request, url: Url { x }, source: '
            'ExchangeError(Connect, "unsuccessful tunnel") }'))
        self.assertFalse(pattern.fullmatch(
            'Error: FetchError { kind: Request, source: ExchangeError(Connect, "other") }'))
        placeholder = form_pattern("Error: ParseFloatError { kind: \\fIK\\fP }")
        self.assertTrue(placeholder.fullmatch("Error: ParseFloatError { kind: Empty }"))
        self.assertFalse(placeholder.fullmatch("Error: ParseFloatError { kind: }"))


def entry(code, function, file_, line, library='"SSL routines"', reason=None):
    out = "Error { code: %d, library: %s" % (code, library)
    if function is not None:
        out += ", function: " + quote(function)
    if reason is None:
        reason = quote(openssl_model.reason_text(code))
    return out + ", reason: %s, file: %s, line: %d }" % (reason, quote(file_), line)


class Masking(unittest.TestCase):
    """What the comparison of the examples lets vary, and what it does not."""

    def test_only_where_openssl_raised_an_entry_may_differ(self):
        eof, version = 167772454, 167772427
        line = "Error: X(Ssl(ErrorStack([%s])))"
        example = line % entry(eof, "ssl3_read_n", "../ssl/record/rec_layer_s3.c", 318)
        rows = [
            # name, the program's line, equal after masking
            ("same origin", example, True),
            ("another function, file and line", line % entry(
                eof, "tls_get_more_records", "../ssl/record/methods/tls_common.c", 1019), True),
            ("no function", line % entry(eof, None, "../ssl/record/methods/tls_common.c", 1019),
             True),
            ("another code", line % entry(version, "ssl3_read_n",
                                          "../ssl/record/rec_layer_s3.c", 318), False),
            ("another reason text", line % entry(eof, "ssl3_read_n",
                                                 "../ssl/record/rec_layer_s3.c", 318,
                                                 reason='"eof"'), False),
            ("another library text", line % entry(eof, "ssl3_read_n",
                                                  "../ssl/record/rec_layer_s3.c", 318,
                                                  library='"SSL"'), False),
            ("one more entry", line % (entry(eof, None, "a.c", 1) + ", " + entry(eof, None, "a.c",
                                                                                   1)), False),
            ("no file", example.replace('file: "../ssl/record/rec_layer_s3.c", ', ""), False),
        ]
        for name, produced, equal in rows:
            with self.subTest(name):
                self.assertEqual(mask(example, installed_texts=True) == mask(produced), equal,
                                 (mask(example, installed_texts=True), mask(produced)))

    def test_the_example_texts_are_the_installed_openssl_s(self):
        # An example written with another OpenSSL's texts compares with the
        # texts of the installed one.
        eof = 167772454
        written = entry(eof, None, "a.c", 1, reason='"some older text"')
        self.assertEqual(mask(written, installed_texts=True), mask(entry(eof, None, "a.c", 1)))


class HeadTimeout(CatalogueCase):
    names = ("head-timeout",)

    def test_example(self):
        self.check()


class BodyTimeout(CatalogueCase):
    names = ("body-timeout",)

    def test_example(self):
        self.check()


if __name__ == "__main__":
    unittest.main()
