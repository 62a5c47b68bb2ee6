"""The program against scripted peers on the direct route: the service host
resolves through the namespace's hosts file to loopback, and the peer
listens on port 443 as the price service."""

import os
import shutil
import socket
import subprocess
import sys

import openssl_model
from e2e_support import (OTHER_HOST, SERVICE_HOST, SPOT_REQUEST, SPOT_URL_DEBUG, WRONG_HOST,
                         DirectRouteCase, LibraryHidden, LookupPrefersIpv4, base_env, binary_path, body_failure,
                         decode_failure, document_error, os_error, quote, request_failure,
                         request_head, run_program, sanitized_binary, service_hosts, set_hosts,
                         test_ca, with_failing_calls, without_ipv6_sockets, workdir,
                         SYS_EPOLL_CREATE1, SYS_EPOLL_CTL, SYS_EPOLL_WAIT, SYS_TIMERFD_SETTIME,
                         SYS_WRITE)
from scripted_peer import (Blackhole, ScriptedPeer, close, close_notify, hang, json_response,
                           price_document, recv_head, reset, response, send, sleep, trickle)

INCOMPLETE_BODY = "ExchangeError(Body, Custom { kind: UnexpectedEof, error: IncompleteBody })"


def service_peer(scripts, host="127.0.0.1", **options):
    return ScriptedPeer(scripts, identities=test_ca().identities, host=host, port=443,
                        tls_first=True, **options)


def answer(body_bytes):
    return [recv_head(), send(body_bytes)]


class Exchange(DirectRouteCase):
    def setUp(self):
        service_hosts("127.0.0.1")

    def test_price_printed_and_request_exact(self):
        with service_peer([answer(json_response(price_document()))]) as peer:
            outcome = run_program()
            self.assertSuccess(outcome, b"68123\n")
            record = peer.wait_connections(1)[0]
        self.assertEqual(record.heads, [SPOT_REQUEST])
        self.assertEqual(record.server_names, [SERVICE_HOST])
        self.assertEqual(len(peer.connections), 1)

    def test_arguments_are_ignored(self):
        for args in (["--help"], ["-v", "extra", ""], ["https://example.invalid/"]):
            with self.subTest(args=args), service_peer(
                    [answer(json_response(price_document()))]) as peer:
                self.assertSuccess(run_program(args=args))
                self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])

    def test_amount_conversion_end_to_end(self):
        rows = [
            ("halves away from zero", "-2.5", b"-3\n", None),
            # The ends of the signed 64-bit range print; past them, no price.
            ("largest below 2^63", "9223372036854774784", b"9223372036854774784\n", None),
            ("-2^63", "-9223372036854775808", b"-9223372036854775808\n", None),
            ("2^63", "9223372036854775807", None,
             "Error: AmountOutOfRange { value: 9.223372036854776e+18 }\n"),
            ("too large for binary64", "1e400", None, "Error: AmountOutOfRange { value: inf }\n"),
            ("below -2^63", "-9.3e18", None, "Error: AmountOutOfRange { value: -9.3e+18 }\n"),
            ("not a number", "-NaN", None, "Error: AmountOutOfRange { value: -nan }\n"),
            # Exactly 1 and exactly 5: a long run of zeros and an exponent
            # of the same size cancel.
            ("long integer, long exponent", "1" + "0" * 700000 + "e-700000", b"1\n", None),
            ("long fraction, long exponent", "0." + "0" * 700000 + "5e700001", b"5\n", None),
            ("empty amount", "", None, "Error: ParseFloatError { kind: Empty }\n"),
            ("group separator", "1_000", None, "Error: ParseFloatError { kind: Invalid }\n"),
        ]
        for name, amount, stdout, stderr in rows:
            with self.subTest(name), service_peer(
                    [answer(json_response(price_document(amount)))]):
                outcome = run_program()
                if stdout is not None:
                    self.assertSuccess(outcome, stdout)
                else:
                    self.assertFailure(outcome, stderr)

    def test_error_statuses_are_decoded_like_any_other(self):
        not_found = (b'{\n  "errors": [\n    {"id": "not_found", "message": "Not Found"}\n'
                     b'  ]\n}\n')
        rows = [
            # The root object closes with the "}" at the start of line 5: the
            # failure sits just after it, column 1.
            ("404 json without data", 404, not_found,
             document_error("missing field `data`", 5, 1)),
            ("500 html page", 500, b"<html><body>oops</body></html>",
             document_error("expected value", 1, 1)),
            ("404 data is not a record", 404, b'{"data":"abc"}',
             document_error('invalid type: string "abc", expected struct PriceData', 1, 13)),
            ("500 with a price", 500, price_document("7.5"), None),
        ]
        for name, status, body, failure in rows:
            with self.subTest(name), service_peer(
                    [answer(json_response(body, status=status))]):
                outcome = run_program()
                if failure is None:
                    self.assertSuccess(outcome, b"8\n")
                else:
                    self.assertFailure(outcome, decode_failure(failure))

    def test_body_framings(self):
        doc = price_document()
        rows = [
            ("chunked in pieces", [
                recv_head(),
                send(response(200, [("transfer-encoding", "chunked")])),
                send(b"%x\r\n%s\r\n" % (10, doc[:10])), sleep(0.1),
                send(b"%x;ext=1\r\n%s\r\n" % (len(doc) - 10, doc[10:])), sleep(0.1),
                send(b"0\r\ntrailer: x\r\n\r\n")]),
            ("close-delimited, closed with close_notify", [
                recv_head(),
                send(response(200, [("connection", "close")])), sleep(0.1),
                send(doc[:5]), sleep(0.1), send(doc[5:]), sleep(0.1), close_notify()]),
            ("length, head and body in separate writes", [
                recv_head(),
                send(response(200, [("content-length", str(len(doc)))])), sleep(0.1),
                send(doc)]),
            ("informational response first", [
                recv_head(), send(b"HTTP/1.1 100 Continue\r\n\r\n"),
                send(json_response(doc))]),
        ]
        for name, script in rows:
            with self.subTest(name), service_peer([script]) as peer:
                self.assertSuccess(run_program())
                self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])

    def derive_close(self, script, tail):
        """What the read that meets `tail` yields: None for an end of stream,
        else the rendering of the failure. Whether an unclean close is an end of
        stream or a failure, and its text, comes from the linked OpenSSL; the
        model client, set up like the program's TLS client, reads the same bytes."""
        derived = openssl_model.probe_read(test_ca().identities, script)
        if tail == close_notify():
            self.assertIsNone(derived, "a close_notify is an end of stream")
        elif tail == reset():
            self.assertEqual(derived, os_error(104))
        else:
            self.assertIn("code: %d, " % openssl_model.UNEXPECTED_EOF, derived or "")
        return derived

    def test_body_cut_short(self):
        doc = price_document()
        with_length = response(200, [("content-length", str(len(doc) + 40))]) + doc[:20]
        close_delimited = response(200, []) + doc[:20]
        rows = [
            ("length, close_notify", with_length, close_notify()),
            ("length, close without close_notify", with_length, close()),
            ("length, reset", with_length, reset()),
            # Only close_notify ends a close-delimited body; a bare FIN is a
            # truncation and must not pass as the whole document.
            ("close-delimited, close without close_notify", close_delimited, close()),
        ]
        for name, sent, tail in rows:
            script = [recv_head(), send(sent), sleep(0.3), tail]
            with self.subTest(name):
                derived = self.derive_close(script, tail)
                expected = (INCOMPLETE_BODY if derived is None
                            else "ExchangeError(Body, %s)" % derived)
                with service_peer([script]):
                    self.assertFailure(run_program(), body_failure(expected))

    def test_peer_closes_before_the_head(self):
        for name, tail in (("close_notify", close_notify()),
                           ("close without close_notify", close()), ("reset", reset())):
            script = [recv_head(), tail]
            with self.subTest(name):
                derived = self.derive_close(script, tail)
                expected = ("ExchangeError(IncompleteMessage)" if derived is None
                            else "ExchangeError(Io, %s)" % derived)
                with service_peer([script]) as peer:
                    self.assertFailure(run_program(), request_failure(expected))
                    self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])

    def test_malformed_heads(self):
        rows = [
            ("HTTP/2 status line", b"HTTP/2 200 OK\r\n\r\n", "ExchangeError(Parse(Version))"),
            ("status with a letter", b"HTTP/1.1 20x OK\r\n\r\n", "ExchangeError(Parse(Status))"),
            ("conflicting lengths",
             b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello",
             "ExchangeError(Parse(Header(ContentLengthInvalid)))"),
        ]
        for name, head, source in rows:
            with self.subTest(name), service_peer([[recv_head(), send(head), sleep(0.5)]]):
                self.assertFailure(run_program(), request_failure(source))


class StandardStreams(DirectRouteCase):
    def setUp(self):
        service_hosts("127.0.0.1")

    def test_closed_stdout(self):
        with service_peer([answer(json_response(price_document()))]) as peer:
            outcome = run_program(command=["/bin/sh", "-c", 'exec "$0" >&-',
                                           binary_path()])
            self.assertEqual((outcome.status, outcome.stderr), (0, b""), outcome)
            self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])

    def test_closed_stderr_on_a_failing_run(self):
        # Nothing listens on 443: the report goes to /dev/null, the status stays.
        outcome = run_program(command=["/bin/sh", "-c", 'exec "$0" 2>&-', binary_path()])
        self.assertEqual((outcome.status, outcome.stdout, outcome.stderr), (1, b"", b""), outcome)

    def test_pipe_without_reader(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            with service_peer([answer(json_response(price_document()))]):
                outcome = run_program(stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(outcome.status, 101, outcome)
        lines = outcome.stderr.decode().split("\n")
        self.assertIn("failed printing to stdout: Broken pipe (os error 32)", lines, outcome)
        # The abort report: the thread and location, the message, the note.
        self.assertEqual(len(lines), 4, outcome)
        self.assertIn("'main'", lines[0])
        self.assertTrue(lines[0].endswith(":"), lines[0])
        self.assertEqual(lines[1], "failed printing to stdout: Broken pipe (os error 32)")
        self.assertEqual(lines[3], "")


# Preloaded into the unmodified program: the named call (socket() for a TCP
# stream, made on the client's worker thread; getaddrinfo(), made on a lookup
# thread) recurses without end instead, in frames of SQ_OVERFLOW_FRAME bytes.
# Built with stack-clash probes, so a frame larger than the guard page still
# touches the guard first.
_OVERFLOW_SHIM = r"""
#define _GNU_SOURCE
#include <alloca.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int deeper(size_t frame_bytes, int depth) {
  volatile char *frame = alloca(frame_bytes);
  frame[0] = (char)depth;
  frame[frame_bytes - 1] = (char)depth;
  int (*volatile self)(size_t, int) = deeper;
  return self(frame_bytes, depth + 1) + frame[0] + frame[frame_bytes - 1];
}

static void overflow_in(const char *call) {
  const char *chosen = getenv("SQ_OVERFLOW_IN");
  const char *frame = getenv("SQ_OVERFLOW_FRAME");
  if (chosen != NULL && strcmp(chosen, call) == 0) {
    (void)deeper(frame != NULL ? strtoul(frame, NULL, 10) : 512, 0);
  }
}

int socket(int domain, int type, int protocol) {
  if ((domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM) {
    overflow_in("socket");
  }
  int (*real)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real(domain, type, protocol);
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  overflow_in("getaddrinfo");
  int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **) =
      (int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **))dlsym(
          RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
"""


def overflow_shim():
    """The shim above, built once; None without a C compiler."""
    path = os.path.join(workdir(), "overflow_shim.so")
    if not os.path.exists(path):
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if compiler is None:
            return None
        source = os.path.join(workdir(), "overflow_shim.c")
        with open(source, "w") as f:
            f.write(_OVERFLOW_SHIM)
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-fstack-clash-protection",
                        "-o", path, source, "-ldl"], check=True)
    return path


class StackOverflow(DirectRouteCase):
    """An overflow on a thread the program started is reported as one on the
    main thread is, naming the thread, and ends the process by SIGABRT,
    whatever the frames that overflow."""

    def test_overflow_on_the_programs_threads(self):
        shim = overflow_shim()
        if shim is None:
            self.skipTest("no C compiler to build the preloaded shim")
        rows = [
            # (name, overflowing call, frame bytes, worker stack, thread named)
            ("worker, small stack", "socket", 512, "65536", "spotquote-rt"),
            ("worker, frames beyond the guard page", "socket", 65536, None, "spotquote-rt"),
            ("lookup thread", "getaddrinfo", 512, None, "<unnamed>"),
        ]
        service_hosts("127.0.0.1")
        for name, call, frame, stack, thread in rows:
            with self.subTest(name):
                outcome = run_program(env=base_env(
                    LD_PRELOAD=shim, SQ_OVERFLOW_IN=call, SQ_OVERFLOW_FRAME=str(frame),
                    SPOTQUOTE_MIN_STACK=stack))
                self.assertEqual(
                    (outcome.status, outcome.stdout, outcome.stderr.decode()),
                    (-6, b"", "\nthread '%s' has overflowed its stack\n"
                              "fatal runtime error: stack overflow\n" % thread), outcome)


class WithoutIcu(DirectRouteCase):
    """The program opens ICU only for a host or a text that is not ASCII. With
    libicuuc hidden (an empty file bind-mounted over it) it starts and fetches
    the price all the same, and the rare paths that need ICU fail with one line
    or escape instead of crashing; with ICU there, the same paths use it."""

    # The UTF-8 bytes of "bücher.example", as the latin-1 text that response() encodes.
    IDN_HOST = "b\xc3\xbccher.example"

    def setUp(self):
        service_hosts("127.0.0.1")

    def rows(self):
        """(name, answer, outcome with ICU, outcome without): None for the price."""
        try:
            socket.getaddrinfo("xn--bcher-kva.example", None, type=socket.SOCK_STREAM)
            self.fail("the mapped host must not resolve")
        except socket.gaierror as error:
            gai_text = error.strerror
        lookup_failed = request_failure(
            'ExchangeError(Connect, ConnectError("dns error", Custom { kind: Uncategorized, '
            'error: %s }))' % quote("failed to lookup address information: " + gai_text))
        document = 'Error("invalid type: string \\"%s\\", expected struct PriceData", ' \
                   'line: 1, column: 12)'
        return [
            ("the price", json_response(price_document()), None, None),
            ("non-ASCII text in a report", json_response('{"data":"\u00e9"}'.encode()),
             decode_failure(document % "\u00e9"), decode_failure(document % "\\\\u{e9}")),
            # Without the mapping the location cannot be resolved, so the redirect
            # is the final response and its empty body the document.
            ("redirect to a host that needs the mapping",
             response(302, [("location", "https://%s/" % self.IDN_HOST), ("content-length", "0")]),
             lookup_failed, decode_failure(document_error("EOF while parsing a value", 1, 0))),
        ]

    def check(self, rows, pick):
        for row in rows:
            name, answer_bytes, expected = row[0], row[1], pick(row)
            with self.subTest(name), service_peer([answer(answer_bytes)]):
                outcome = run_program()
                if expected is None:
                    self.assertSuccess(outcome)
                else:
                    self.assertFailure(outcome, expected)

    def test_with_icu(self):
        self.check(self.rows(), lambda row: row[2])

    def test_without_icu(self):
        rows = self.rows()
        with LibraryHidden("libicuuc.so."):
            self.check(rows, lambda row: row[3])

    def test_proxy_host_that_needs_the_mapping_is_never_bypassed(self):
        """With ICU the proxy's host is mapped and looked up (it does not
        resolve here); without it the host cannot be processed, and the run
        fails instead of going to the service directly."""
        mapped = "xn--bcher-kva.test"
        try:
            socket.getaddrinfo(mapped, None, type=socket.SOCK_STREAM)
            self.fail("the mapped host must not resolve")
        except socket.gaierror as error:
            gai_text = error.strerror
        looked_up = request_failure(
            'ExchangeError(Connect, ConnectError("dns error", Custom { kind: Uncategorized, '
            'error: %s }))' % quote("failed to lookup address information: " + gai_text))
        not_processed = request_failure(
            'ExchangeError(Connect, "the proxy\'s host could not be processed without the '
            'ICU library")')
        env = base_env(HTTPS_PROXY="http://b\u00fccher.test:3128")
        for hidden, expected in ((False, looked_up), (True, not_processed)):
            with self.subTest(icu_hidden=hidden), service_peer(
                    [answer(json_response(price_document()))]) as peer:
                if hidden:
                    with LibraryHidden("libicuuc.so."):
                        outcome = run_program(env=env)
                else:
                    outcome = run_program(env=env)
                self.assertFailure(outcome, expected)
                self.assertEqual(len(peer.connections), 0)


def limited(resource_name, limit, *command, uid=None):
    """`command` run with the resource limit set (and as `uid` when given)."""
    script = ("import os, resource, sys\n"
              "limit = int(sys.argv[2])\n"
              "resource.setrlimit(getattr(resource, sys.argv[1]), (limit, limit))\n"
              "if sys.argv[3] != '-':\n"
              "    os.setgid(int(sys.argv[3])); os.setuid(int(sys.argv[3]))\n"
              "os.execv(sys.argv[4], sys.argv[4:])\n")
    return [sys.executable, "-c", script, resource_name, str(limit),
            "-" if uid is None else str(uid), *command]


def os_rendering(code, kind):
    return "Os { code: %d, kind: %s, message: %s }" % (code, kind, quote(os.strerror(code)))


class EventLoopFaults(DirectRouteCase):
    """The event loop that cannot be built, woken or waited on, and a lookup
    thread that cannot start: each run ends at once with one line naming the
    system call's failure, where the service would otherwise answer."""

    # An id that owns no process here, so that a thread limit counts this run alone.
    UNUSED_UID = 54321

    def setUp(self):
        service_hosts("127.0.0.1")

    def check(self, rows, connects=False):
        for name, command, expected in rows:
            with self.subTest(name), service_peer(
                    [answer(json_response(price_document()))]) as peer:
                self.assertFailure(run_program(command=command), expected)
                if not connects:
                    self.assertEqual(len(peer.connections), 0)

    def test_loop_that_cannot_be_built_or_woken_fails_to_open(self):
        binary = binary_path()
        builder = "Error: FetchError { kind: Builder, source: %s }\n"
        rows = [
            ("epoll_create1 fails", with_failing_calls([(SYS_EPOLL_CREATE1, {}, 24)], binary),
             builder % os_rendering(24, "Uncategorized")),
            # Every registration fails: the reactor's own ones (which Asio does
            # not check) and that of the loop's wake-up descriptor.
            ("epoll_ctl fails with ENOSPC",
             with_failing_calls([(SYS_EPOLL_CTL, {1: 1}, 28)], binary),
             builder % os_rendering(28, "StorageFull")),
            ("epoll_ctl fails with ENOMEM",
             with_failing_calls([(SYS_EPOLL_CTL, {1: 1}, 12)], binary),
             builder % os_rendering(12, "OutOfMemory")),
            # Asio does not look at either outcome: the start-up checks do.
            ("timers cannot be armed", with_failing_calls([(SYS_TIMERFD_SETTIME, {}, 22)], binary),
             builder % 'Error { kind: Other, message: "a due timer did not fire on the event loop" }'),
            ("eventfd writes fail", with_failing_calls([(SYS_WRITE, {2: 8}, 5)], binary),
             builder % os_rendering(5, "Uncategorized")),
        ]
        if sanitized_binary() is None:
            # The sanitizer runtimes need descriptors of their own.
            rows.append(("four descriptors", limited("RLIMIT_NOFILE", 4, binary),
                         builder % os_rendering(24, "Uncategorized")))
        self.check(rows)

    def test_failing_wait_ends_the_request(self):
        # The start-up checks poll without blocking; the first wait that
        # blocks (timeout -1) fails, by then the connection may have started.
        self.check([("epoll_wait fails",
                     with_failing_calls([(SYS_EPOLL_WAIT, {3: -1}, 22)], binary_path()),
                     request_failure(os_rendering(22, "InvalidInput")))], connects=True)

    def test_lookup_thread_that_cannot_start(self):
        if sanitized_binary() is not None:
            self.skipTest("the sanitizer runtimes start threads of their own")
        # The limit lets the main thread start the worker, not a lookup thread.
        self.check([("thread limit", limited("RLIMIT_NPROC", 2, binary_path(),
                                             uid=self.UNUSED_UID),
                     request_failure('ExchangeError(Connect, ConnectError("dns error", %s))'
                                     % os_rendering(11, "WouldBlock")))])


class Connecting(DirectRouteCase):
    def test_falls_back_when_the_preferred_family_refuses(self):
        set_hosts(("::1", SERVICE_HOST), ("127.0.0.1", SERVICE_HOST))
        first = socket.getaddrinfo(SERVICE_HOST, None, type=socket.SOCK_STREAM)[0]
        self.assertEqual(first[0], socket.AF_INET6, "the lookup must list ::1 first")
        with service_peer([answer(json_response(price_document()))], host="127.0.0.1") as peer:
            self.assertSuccess(run_program())
            self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])

    def test_falls_back_after_300ms_when_the_preferred_family_hangs(self):
        set_hosts(("::1", SERVICE_HOST), ("127.0.0.1", SERVICE_HOST))
        with Blackhole("::1", 443), service_peer(
                [answer(json_response(price_document()))], host="127.0.0.1") as peer:
            outcome = run_program()
            self.assertSuccess(outcome)
            record = peer.wait_connections(1)[0]
        self.assertEqual(record.heads, [SPOT_REQUEST])
        # The IPv4 attempt may only start once the IPv6 one has had 300 ms.
        self.assertGreaterEqual(record.accepted_at - outcome.started, 0.3)

    # connect() refuses the multicast address inside the call, before anything
    # waits: the other family must start at once, not after 300 ms.  With the
    # delay every run takes 0.3 s or more before IPv6 is tried; without it a run
    # takes a few milliseconds, so the fastest of three stays below 0.3 s even
    # on a busy machine.
    def test_preferred_address_failing_at_once_starts_the_fallback_at_once(self):
        set_hosts(("224.0.0.1", SERVICE_HOST), ("::1", SERVICE_HOST))
        with LookupPrefersIpv4():
            # A fresh process: this one may keep the ranking it read before.
            ranked = subprocess.run(["getent", "ahosts", SERVICE_HOST], check=True,
                                    capture_output=True, text=True).stdout.split()
            self.assertEqual(ranked[:1], ["224.0.0.1"], "the lookup must list 224.0.0.1 first")
            runs = 3
            with service_peer([answer(json_response(price_document()))] * runs,
                              host="::1") as peer:
                starts = []
                for _ in range(runs):
                    outcome = run_program()
                    self.assertSuccess(outcome)
                    starts.append(outcome.started)
                records = peer.wait_connections(runs)
        waited = [r.accepted_at - started for r, started in zip(records, starts)]
        self.assertLess(min(waited), 0.3, "IPv6 waited for the fallback delay: %r" % waited)

    def test_both_families_failing_at_once_end_at_once(self):
        # IPv6 sockets cannot be created: the lookup ranks 224.0.0.1 first
        # (::1 has no source address), connect() refuses it, and the IPv6
        # sequence ends in socket() at once; its failure, the last, is reported.
        set_hosts(("224.0.0.1", SERVICE_HOST), ("::1", SERVICE_HOST))
        expected = request_failure(
            'ExchangeError(Connect, ConnectError("tcp open error", %s))' % os_error(97))
        with LookupPrefersIpv4():
            elapsed = []
            for _ in range(3):
                outcome = run_program(command=without_ipv6_sockets(binary_path()))
                self.assertFailure(outcome, expected)
                elapsed.append(outcome.elapsed)
        self.assertLess(min(elapsed), 0.3, "IPv6 waited for the fallback delay: %r" % elapsed)

    def test_every_address_refuses(self):
        service_hosts("127.0.0.1")
        self.assertFailure(run_program(), request_failure(
            'ExchangeError(Connect, ConnectError("tcp connect error", %s))' % os_error(111)))

    def test_name_not_in_hosts(self):
        set_hosts()
        try:
            socket.getaddrinfo(SERVICE_HOST, None, type=socket.SOCK_STREAM)
            self.fail("the service host must not resolve")
        except socket.gaierror as error:
            gai_text = error.strerror
        self.assertFailure(run_program(), request_failure(
            'ExchangeError(Connect, ConnectError("dns error", Custom { kind: Uncategorized, '
            'error: %s }))' % quote("failed to lookup address information: " + gai_text)))

    def test_certificate_for_another_host(self):
        service_hosts("127.0.0.1")
        derived = openssl_model.probe_handshake(test_ca().identities, WRONG_HOST,
                                                ca_file=test_ca().ca_cert)
        self.assertIsNotNone(derived)
        with service_peer([[recv_head()]], forced_identity=WRONG_HOST) as peer:
            outcome = run_program()
            record = peer.wait_connections(1)[0]
        stderr = outcome.stderr.decode()
        self.assertEqual((outcome.status, outcome.stdout), (1, b""), outcome)
        self.assertTrue(stderr.startswith(
            "Error: FetchError { kind: Request, url: %s, source: ExchangeError(Connect, Ssl(Error "
            "{ code: ErrorCode(1), cause: Some(Ssl(ErrorStack([Error { " % SPOT_URL_DEBUG), stderr)
        self.assertTrue(stderr.endswith(
            "]))) }, %s)) }\n" % openssl_model.verify_result(62)), stderr)
        self.assertEqual(stderr, request_failure("ExchangeError(Connect, %s)" % derived))
        self.assertEqual(record.heads, [], "no request may go out before verification")
        self.assertEqual(record.server_names, [SERVICE_HOST])

    def test_untrusted_issuer(self):
        service_hosts("127.0.0.1")
        # A trust store that exists but does not hold the test CA.
        other = os.path.join(test_ca().dir, "foreign-store.pem")
        with open(other, "w") as f:
            f.write(open(test_ca().leaves[OTHER_HOST][0]).read())
        derived = openssl_model.probe_handshake(test_ca().identities, None, ca_file=other)
        self.assertIn(openssl_model.verify_result(20), derived)
        with service_peer([[recv_head()]]):
            self.assertFailure(run_program(env=base_env(SSL_CERT_FILE=other)),
                               request_failure("ExchangeError(Connect, %s)" % derived))


class Redirects(DirectRouteCase):
    def setUp(self):
        service_hosts("127.0.0.1")

    def test_redirect_to_another_host(self):
        target = "https://%s/v2/prices/spot?currency=USD" % OTHER_HOST
        scripts = [
            answer(response(302, [("location", target), ("content-length", "0")])),
            answer(json_response(price_document())),
        ]
        with service_peer(scripts) as peer:
            self.assertSuccess(run_program())
            records = peer.wait_connections(2)
        self.assertEqual(records[0].heads, [SPOT_REQUEST])
        self.assertEqual(records[1].server_names, [OTHER_HOST])
        self.assertEqual(records[1].heads, [request_head(
            host=OTHER_HOST, referer="https://api.coinbase.com/v2/prices/spot?currency=USD")])

    def test_redirect_to_plain_http(self):
        with service_peer([answer(response(301, [
                ("location", "http://api.coinbase.com:8080/plain/spot?x=1"),
                ("content-length", "0")]))]), \
                ScriptedPeer([answer(json_response(price_document()))], port=8080) as plain:
            self.assertSuccess(run_program())
            # https to http: no referer; a port that is not the default is named.
            self.assertEqual(plain.wait_connections(1)[0].heads, [
                request_head("/plain/spot?x=1", host=SERVICE_HOST + ":8080")])

    def test_redirect_target_refuses(self):
        with service_peer([answer(response(302, [("location", "https://api.coinbase.com:8443/"),
                                                  ("content-length", "0")]))]):
            # The report names the spot-price URL, not the redirect target.
            self.assertFailure(run_program(), request_failure(
                'ExchangeError(Connect, ConnectError("tcp connect error", %s))' % os_error(111)))


class ProxyExclusions(DirectRouteCase):
    """NO_PROXY sends the request direct, which only the namespace can serve."""

    def setUp(self):
        service_hosts("127.0.0.1")

    def test_no_proxy_names_the_service(self):
        rows = [("exact host", "NO_PROXY", SERVICE_HOST),
                ("domain suffix", "NO_PROXY", ".coinbase.com"),
                ("lower-case variable", "no_proxy", "example.org, coinbase.com"),
                ("everything", "NO_PROXY", "*")]
        for name, variable, value in rows:
            with self.subTest(name), ScriptedPeer([[recv_head(), send(
                    response(403, [("content-length", "0")]))]]) as proxy, service_peer(
                        [answer(json_response(price_document()))]) as peer:
                env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port, **{variable: value})
                self.assertSuccess(run_program(env=env))
                self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])
                self.assertEqual(proxy.connections, [])

    def test_no_proxy_that_does_not_match(self):
        # Letter case matters and a bare suffix must end at a dot.
        for value in ("API.COINBASE.COM", "base.com", ""):
            with self.subTest(value=value), ScriptedPeer([[recv_head(), send(
                    response(403, [("content-length", "0")]))]]) as proxy:
                env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port, NO_PROXY=value)
                self.assertFailure(run_program(env=env), request_failure(
                    'ExchangeError(Connect, "unsuccessful tunnel")'))
                self.assertEqual(len(proxy.connections), 1)


BODY_TOO_LARGE = ('ExchangeError(Body, Custom { kind: InvalidData, error: '
                  '"response body larger than 67108864 bytes" })')


class BodyLimit(DirectRouteCase):
    """At most 64 MiB of body is collected, whatever the peer sends or announces."""

    LIMIT = 64 * 1024 * 1024
    noted_sanitizer = False

    def setUp(self):
        service_hosts("127.0.0.1")

    def under_address_space_limit(self):
        # The program's own start-up fits well within 600000 KiB; a body
        # collected without bound would not.  A sanitizer build reserves
        # terabytes of shadow address space at start-up and cannot run under
        # such a limit: there the run checks the limit's logic, not the memory.
        if sanitized_binary() is not None:
            if not BodyLimit.noted_sanitizer:
                BodyLimit.noted_sanitizer = True
                print("\nnote: BodyLimit runs the %s-sanitizer build without the address-space "
                      "limit (its shadow memory does not fit one)" % sanitized_binary(),
                      file=sys.stderr)
            return run_program()
        return run_program(command=["/bin/sh", "-c", 'ulimit -v 600000 && exec "$0"',
                                    binary_path()])

    def test_announced_length_over_the_limit(self):
        for length in (self.LIMIT + 1, 400 * 1000 * 1000):
            head = response(200, [("content-length", str(length))])
            # The body never comes: the announced length alone ends the run.
            with self.subTest(length=length), service_peer([[recv_head(), send(head),
                                                             sleep(20.0)]]):
                outcome = self.under_address_space_limit()
                self.assertFailure(outcome, body_failure(BODY_TOO_LARGE))
                self.assertLess(outcome.elapsed, 15.0)

    def test_body_that_grows_past_the_limit(self):
        block = b"x" * (1024 * 1024)
        rows = [
            ("chunked", response(200, [("transfer-encoding", "chunked")]),
             b"%x\r\n%s\r\n" % (len(block), block)),
            ("close-delimited", response(200, [("connection", "close")]), block),
        ]
        for name, head, piece in rows:
            # 400 MiB on offer; the run ends once 64 MiB have come.
            script = [recv_head(), send(head)] + [send(piece)] * 400
            with self.subTest(name), service_peer([script]):
                self.assertFailure(self.under_address_space_limit(), body_failure(BODY_TOO_LARGE))

    def test_body_of_exactly_the_limit_is_decoded(self):
        doc = price_document()
        body = doc[:-1] + b',"pad":"' + b"p" * (self.LIMIT - len(doc) - 9) + b'"}'
        self.assertEqual(len(body), self.LIMIT)
        with service_peer([answer(json_response(body))]):
            self.assertSuccess(self.under_address_space_limit())


class LargeBodies(DirectRouteCase):
    """A large body ends with its last byte, not with the connection: the peer
    keeps the connection open after it.  The body comes in two sends with a
    pause between, so that the program has read all of the first and waits for
    the rest: a reader that expected more than the rest, or waited for a
    batch that does not come, would wait for ever."""

    def setUp(self):
        service_hosts("127.0.0.1")

    def test_body_ends_on_a_connection_left_open(self):
        doc = price_document()
        # 3 MiB: past the size from which a chunked body is read in batches.
        body = doc[:-1] + b',"pad":"' + b"p" * (3 * 1024 * 1024 - len(doc) - 9) + b'"}'
        framings = [
            ("length", json_response(body)),
            ("one chunk", response(200, [("transfer-encoding", "chunked")]) +
             b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)),
        ]
        # The rest after the pause: short, and just under the sizes at which
        # a wait starts to ask for a quarter MiB at once (with and without the
        # most that a TLS record holding part of it may account for).
        quarter = 256 * 1024
        for name, wire in framings:
            for rest in (100000, quarter - 10000, quarter + 18437 - 1):
                script = [recv_head(), send(wire[:-rest]), sleep(0.3), send(wire[-rest:]),
                          sleep(60.0)]
                with self.subTest(name, rest=rest), service_peer([script]):
                    self.assertSuccess(run_program())


class Timeouts(DirectRouteCase):
    """The 30-second limits.  Each case is registered as its own test run so
    that they run side by side."""

    def setUp(self):
        service_hosts("127.0.0.1")

    def test_head_never_comes(self):
        with service_peer([[recv_head(), hang()]]) as peer:
            outcome = run_program()
            self.assertEqual(peer.wait_connections(1)[0].heads, [SPOT_REQUEST])
        self.assertFailure(outcome, request_failure("TimedOut"))
        self.assertGreaterEqual(outcome.elapsed, 30.0)
        self.assertLess(outcome.elapsed, 50.0)

    def test_body_trickles(self):
        doc = price_document()
        # The head comes 4 s late; the body stage still gets its own 30 s.
        script = [recv_head(), sleep(4.0),
                  send(response(200, [("content-length", str(len(doc) + 1000))])),
                  trickle(doc + b" " * 1000, 0.1)]
        with service_peer([script]):
            outcome = run_program()
        self.assertFailure(outcome, decode_failure("TimedOut"))
        self.assertGreaterEqual(outcome.elapsed, 34.0)
        self.assertLess(outcome.elapsed, 55.0)
