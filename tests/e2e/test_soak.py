"""A bounded fault soak: a few hundred runs of the program, each against a
scripted peer that plays one fault drawn at random: a cut at a random offset
(close_notify, a bare FIN or a reset), garbage, flipped bits on the wire or in
the message, huge heads, a misbehaving proxy, a bad certificate, a slow peer,
or a peer that stalls.  Every run must keep the one-line rule and end within
its bound.

    SQ_SOAK_SEED=N     replay the soak with this seed (printed at the start)
    SQ_SOAK_RUN=I      replay only run I of that seed (repeatable: I,J,...)
    SQ_SOAK_RUNS=N     number of runs (default 300)
    SQ_SOAK_SECONDS=S  start no new run after S seconds (default 150)

Run I of a seed is always the same fault whatever the other settings.
"""

import concurrent.futures
import os
import random
import re
import sys
import threading
import time

from e2e_support import (ISOLATION, LOOPBACK_IP, OTHER_HOST, WRONG_HOST, E2eCase, base_env,
                         run_program, sanitized_binary, service_hosts, test_ca)
from scripted_peer import (ScriptedPeer, close, close_notify, flip_bits, hang, price_document,
                           recv_head, reset, response, send, sleep, tls, trickle)

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"

# The program's own limits: 30 s for the head (connect, tunnel, TLS included)
# and a fresh 30 s for the body.
STAGE_LIMIT = 30.0

SUCCESS_LINE = re.compile(rb"-?[0-9]+\n")
FAILURE_LINE = re.compile(rb"Error: [^\n]*\n")

AMOUNTS = ["68123.455", "-2.5", "0", "0.5", "1e3", "12345678901234.5", "99.4999", "-0.0",
           "9.99999999999999999999", "-9223372036854775808"]

# What a run must end with; None: either, the rule alone decides.
SUCCESS, FAILURE = "success", "failure"


class Plan:
    """One run: the route, the peer's steps, the environment, what must come out."""

    def __init__(self, index, route):
        self.index = index
        self.route = route        # "direct", "proxy" or "tls-proxy"
        self.fault = ""
        self.detail = ""
        self.pre = []             # steps up to the service's TLS, included
        self.service = []         # steps after the request head
        self.env = {}
        self.expect = None
        self.can_stall = False    # may meet one of the program's limits
        self.timed_out = False    # must end by a limit

    def script(self):
        if self.service is None:   # the run ends before the service's request
            return self.pre
        return self.pre + [recv_head()] + self.service

    def delay(self):
        """Seconds the peer spends sleeping or trickling."""
        total = 0.0
        for step in self.script():
            if step[0] == "sleep":
                total += step[1]
            elif step[0] == "trickle":
                total += len(step[1]) * step[2]
        return total

    def describe(self):
        return "run %d: %s %s (%s)" % (self.index, self.route, self.fault, self.detail)


# --- the service's answer ---------------------------------------------------

def service_answer(rng):
    """(bytes, head length, framing, where the last chunk's line ends) for a
    price document in one of the three framings."""
    body = price_document(rng.choice(AMOUNTS))
    framing = rng.choice(["length", "chunked", "close"])
    if framing == "length":
        head = response(200, [("content-type", "application/json"),
                              ("content-length", str(len(body)))])
        return head + body, len(head), framing
    if framing == "chunked":
        head = response(200, [("transfer-encoding", "chunked")])
        chunks, rest = b"", body
        while rest:
            size = rng.randint(1, len(rest))
            chunks += b"%x\r\n%s\r\n" % (size, rest[:size])
            rest = rest[size:]
        return head + chunks + b"0\r\n\r\n", len(head), framing
    head = response(200, [("content-type", "application/json"), ("connection", "close")])
    return head + body, len(head), framing


def ending(rng, framing):
    """How the peer ends a complete answer: None leaves it to the client."""
    if framing == "close":
        return [close_notify()]
    return rng.choice([[], [close_notify()], [sleep(0.1), close()]])


def cut_outcome(framing, cut, total, tail):
    """What a cut after `cut` of `total` bytes, then `tail`, must give."""
    if framing == "close":
        # Only close_notify ends a close-delimited body.
        return SUCCESS if cut == total and tail == "close_notify" else FAILURE
    if cut < total - (2 if framing == "chunked" else 0):
        return FAILURE
    if cut < total:
        return None  # the last chunk is in, its empty trailer line is not
    return None if tail == "reset" else SUCCESS


# --- the faults -------------------------------------------------------------

def fault_control(plan, rng):
    full, _, framing = service_answer(rng)
    plan.detail = framing
    plan.service = [send(full)] + ending(rng, framing)
    plan.expect = SUCCESS


def fault_cut(plan, rng):
    full, head_length, framing = service_answer(rng)
    cut = rng.choice([rng.randint(0, head_length), rng.randint(head_length, len(full)),
                      len(full)])
    tail = rng.choice(["close_notify", "close", "reset"])
    plan.detail = "%s, %d of %d bytes, then %s" % (framing, cut, len(full), tail)
    plan.service = [send(full[:cut]), sleep(rng.choice([0, 0.05, 0.2])),
                    {"close_notify": close_notify(), "close": close(), "reset": reset()}[tail]]
    plan.expect = cut_outcome(framing, cut, len(full), tail)


def garbage_bytes(rng):
    length = rng.choice([1, 7, rng.randint(1, 300), rng.randint(300, 20000)])
    if rng.random() < 0.5:
        return bytes(rng.getrandbits(8) for _ in range(length))
    alphabet = b"HTTP/1.1 200 OK:;,\r\n\r\n\t \x00\x7f\xff{}[]\"0123456789abcdef"
    return bytes(rng.choice(alphabet) for _ in range(length))


def fault_garbage(plan, rng):
    where = rng.choice(["before TLS", "as the head", "after a status line", "as the body",
                        "after the answer"])
    junk = garbage_bytes(rng)
    tail = [rng.choice([close_notify(), close(), reset()])]
    plan.detail = "%d bytes %s" % (len(junk), where)
    if where == "before TLS":
        # The service's first bytes are not a TLS server hello.
        plan.pre = plan.pre[:-1] + [send(junk), sleep(0.05), close()]
        plan.service = None
        plan.expect = FAILURE
        plan.can_stall = True  # junk can look like the start of a long record
    elif where == "as the head":
        plan.service = [send(junk)] + tail
        plan.expect = FAILURE
    elif where == "after a status line":
        plan.service = [send(b"HTTP/1.1 200 OK\r\n" + junk)] + tail
        plan.expect = FAILURE
    elif where == "as the body":
        plan.service = [send(response(200, [("content-length", str(len(junk)))]) + junk)] + tail
        plan.expect = FAILURE
    else:
        full, _, framing = service_answer(rng)
        plan.detail += ", " + framing
        plan.service = [send(full + junk)] + tail
        plan.expect = None


def fault_flip(plan, rng):
    full, _, framing = service_answer(rng)
    mask = 1 << rng.randrange(8)
    if rng.random() < 0.5:
        # On the wire: the TLS records, handshake included (a tunnel's plain
        # CONNECT answer comes first).  A whole exchange is about 1.6 KB, or
        # 3.1 KB with TLS to the proxy as well.
        offset = rng.randrange(3200 if plan.route == "tls-proxy" else 1700)
        plan.detail = "wire byte %d ^ 0x%02x, %s" % (offset, mask, framing)
        plan.pre = [flip_bits(offset, mask)] + plan.pre
        plan.can_stall = True  # a flipped length can leave both sides waiting
    else:
        offset = rng.randrange(len(full))
        plan.detail = "message byte %d ^ 0x%02x, %s" % (offset, mask, framing)
        full = full[:offset] + bytes([full[offset] ^ mask]) + full[offset + 1:]
    plan.service = [send(full), sleep(0.05), rng.choice([close_notify(), close(), reset()])]
    plan.expect = None


def fault_huge_head(plan, rng):
    if rng.random() < 0.5:
        fields = rng.randint(101, 400)
        head = response(200, [("x-f%d" % i, "v") for i in range(fields)]
                        + [("content-length", "2")]) + b"{}"
        plan.detail = "%d fields" % fields
    else:
        size = rng.randint(420 * 1024, 1024 * 1024)
        head = b"HTTP/1.1 200 OK\r\nx-pad: " + b"a" * size
        if rng.random() < 0.5:
            head += b"\r\ncontent-length: 2\r\n\r\n{}"
        plan.detail = "a %d-byte field" % size
    plan.service = [send(head), sleep(0.05), rng.choice([close_notify(), close(), reset()])]
    plan.expect = FAILURE


def fault_proxy(plan, rng):
    """The CONNECT exchange goes wrong (or oddly right)."""
    full, _, framing = service_answer(rng)
    rows = [
        ("closes", [close()], FAILURE),
        ("resets", [reset()], FAILURE),
        ("refuses", [send(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")], FAILURE),
        ("wants credentials", [send(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                    b"proxy-authenticate: Basic realm=\"p\"\r\n"
                                    b"content-length: 0\r\n\r\n")], FAILURE),
        ("bad gateway", [send(b"HTTP/1.1 502 Bad Gateway\r\n\r\n"), close()], FAILURE),
        ("answers garbage", [send(garbage_bytes(rng)), close()], FAILURE),
        ("head never ends", [send(b"HTTP/1.1 200 OK\r\nx-pad: " + b"a" * 9000)], FAILURE),
        ("cut in its head", [send(ESTABLISHED[:rng.randrange(len(ESTABLISHED))]),
                             rng.choice([close(), reset()])], FAILURE),
        ("stray bytes after 200", [send(ESTABLISHED + b"XYZ"), sleep(0.1), close()], FAILURE),
        ("HTTP/1.0 200", [send(b"HTTP/1.0 200 OK\r\nvia: soak\r\n\r\n"), tls()], SUCCESS),
        # The tunnel's answer is read once: a first read of fewer than 12
        # bytes cannot hold the status line, so a trickled 200 is refused.
        ("trickled 200", [trickle(ESTABLISHED, 0.02), tls()], FAILURE),
        ("late 200", [sleep(rng.uniform(0.1, 2.0)), send(ESTABLISHED), tls()], SUCCESS),
    ]
    name, answer, expect = rng.choice(rows)
    plan.detail = name
    prefix = plan.pre[:plan.pre.index(("recv_head",)) + 1]
    plan.pre = prefix + answer
    if expect == SUCCESS:
        plan.service = [send(full)] + ending(rng, framing)
    else:
        plan.service = None   # the script ends with the proxy's answer
    plan.expect = expect


def fault_certificate(plan, rng, foreign_store):
    full, _, framing = service_answer(rng)
    choice = rng.choice(["wrong host", "another host", "an address", "untrusted issuer",
                         "missing trust file"])
    plan.detail = choice
    identity = {"wrong host": WRONG_HOST, "another host": OTHER_HOST,
                "an address": LOOPBACK_IP}.get(choice)
    if identity is not None:
        plan.pre = plan.pre[:-1] + [tls(identity)]
    elif choice == "untrusted issuer":
        plan.env["SSL_CERT_FILE"] = foreign_store
    else:
        plan.env["SSL_CERT_FILE"] = os.path.join(test_ca().dir, "no-such-file.pem")
    plan.service = [send(full)] + ending(rng, framing)
    plan.expect = FAILURE


def fault_slow(plan, rng):
    full, _, framing = service_answer(rng)
    how = rng.choice(["late head", "trickled answer", "late body"])
    if how == "late head":
        plan.service = [sleep(rng.uniform(0.2, 3.0)), send(full)]
    elif how == "trickled answer":
        plan.service = [trickle(full, min(0.02, 2.5 / len(full)))]
    else:
        split = full.index(b"\r\n\r\n") + 4
        plan.service = [send(full[:split]), sleep(rng.uniform(0.2, 3.0)), send(full[split:])]
    plan.detail = "%s, %s" % (how, framing)
    plan.service += ending(rng, framing)
    plan.expect = SUCCESS


def fault_stall(plan, rng):
    full, _, framing = service_answer(rng)
    if plan.route != "direct" and rng.random() < 0.3:
        where = "before the tunnel"
        prefix = plan.pre[:plan.pre.index(("recv_head",)) + 1]
        plan.pre = prefix + [hang()]
        plan.service = None
    else:
        cut = rng.randrange(len(full))
        where = "after %d of %d bytes, %s" % (cut, len(full), framing)
        plan.service = [send(full[:cut]), hang()]
    plan.detail = where
    plan.expect = FAILURE
    plan.can_stall = True
    plan.timed_out = True


# Relative weights; stalls are rare since each costs the program's 30 s.
FAULTS = [(fault_control, 8), (fault_cut, 20), (fault_garbage, 12), (fault_flip, 14),
          (fault_huge_head, 6), (fault_proxy, 12), (fault_certificate, 8), (fault_slow, 10),
          (fault_stall, 2)]


def make_plan(seed, index, foreign_store):
    rng = random.Random("%d:%d" % (seed, index))
    route = rng.choice(["direct", "direct", "proxy", "proxy", "tls-proxy"])
    plan = Plan(index, route)
    faults = [f for f, _ in FAULTS]
    weights = [w for _, w in FAULTS]
    fault = rng.choices(faults, weights)[0]
    if fault is fault_proxy and route == "direct":
        plan.route = route = "proxy"
    if fault is fault_stall:
        plan.route = route = rng.choice(["proxy", "tls-proxy"])  # the direct peer is shared
    if route == "direct":
        plan.pre = [tls()]
    elif route == "proxy":
        plan.pre = [recv_head(), send(ESTABLISHED), tls()]
    else:
        plan.pre = [tls(LOOPBACK_IP), recv_head(), send(ESTABLISHED), tls()]
    plan.fault = fault.__name__[len("fault_"):]
    if fault is fault_certificate:
        fault(plan, rng, foreign_store)
    else:
        fault(plan, rng)
    return plan


class Soak(E2eCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.direct_lock = threading.Lock()
        if ISOLATION.direct:
            service_hosts("127.0.0.1")
        # A trust store that exists but does not hold the test CA.
        cls.foreign_store = os.path.join(test_ca().dir, "soak-foreign-store.pem")
        with open(test_ca().leaves[OTHER_HOST][0]) as source, open(cls.foreign_store, "w") as f:
            f.write(source.read())

    def run_plan(self, plan):
        """Run the program once against the plan's peer; a list of what went wrong."""
        margin = 30.0 if sanitized_binary() else 15.0
        bound = plan.delay() + margin + (STAGE_LIMIT if plan.can_stall else 0.0)
        if plan.route == "direct":
            peer = ScriptedPeer([plan.script()], identities=test_ca().identities,
                                host="127.0.0.1", port=443)
            env = base_env(**plan.env)
        else:
            peer = ScriptedPeer([plan.script()], identities=test_ca().identities)
            scheme = "https" if plan.route == "tls-proxy" else "http"
            env = base_env(HTTPS_PROXY="%s://127.0.0.1:%d" % (scheme, peer.port), **plan.env)
        with peer:
            try:
                outcome = run_program(env=env, timeout=bound)
            except AssertionError as error:
                return ["outlived its bound of %.0f s: %s" % (bound, error)], None
        problems = []
        if outcome.status == 0:
            if not SUCCESS_LINE.fullmatch(outcome.stdout) or outcome.stderr != b"":
                problems.append("exit 0 without exactly one integer line and an empty stderr")
            got = SUCCESS
        elif outcome.status == 1:
            if outcome.stdout != b"" or not FAILURE_LINE.fullmatch(outcome.stderr):
                problems.append("exit 1 without an empty stdout and exactly one Error: line")
            got = FAILURE
        else:
            problems.append("exit status %d" % outcome.status)
            got = None
        if plan.expect is not None and got is not None and got != plan.expect:
            problems.append("expected %s" % plan.expect)
        if plan.timed_out:
            if b"TimedOut" not in outcome.stderr:
                problems.append("a stalled peer must end by the time limit")
            elif outcome.elapsed < STAGE_LIMIT - 1.0:
                problems.append("the time limit fired after %.1f s" % outcome.elapsed)
        if problems:
            problems.append(repr(outcome))
        return problems, (got, outcome.elapsed)

    def run_one(self, plan):
        if plan.route == "direct":
            with self.direct_lock:
                return self.run_plan(plan)
        return self.run_plan(plan)

    def test_fault_soak(self):
        seed = int(os.environ.get("SQ_SOAK_SEED") or random.SystemRandom().randrange(2 ** 32))
        runs = int(os.environ.get("SQ_SOAK_RUNS") or 300)
        budget = float(os.environ.get("SQ_SOAK_SECONDS") or 150)
        only = os.environ.get("SQ_SOAK_RUN")
        indices = [int(i) for i in only.split(",")] if only else list(range(runs))
        print("\nsoak seed %d: %d runs (replay with SQ_SOAK_SEED=%d, one run with "
              "SQ_SOAK_RUN=I)" % (seed, len(indices), seed), file=sys.stderr, flush=True)

        plans = [make_plan(seed, i, self.foreign_store) for i in indices]
        if not ISOLATION.direct:
            print("note: %s; direct-route runs are skipped" % ISOLATION.reason, file=sys.stderr)
            plans = [p for p in plans if p.route != "direct"]
        started = time.monotonic()
        results = {}
        skipped = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            futures = {}
            for plan in plans:
                if time.monotonic() - started > budget:
                    skipped += 1
                    continue
                while len([f for f in futures if not f.done()]) >= 16:
                    time.sleep(0.02)
                futures[pool.submit(self.run_one, plan)] = plan
            for future, plan in futures.items():
                results[plan.index] = (plan, future.result())

        failures = []
        tally = {}
        for index in sorted(results):
            plan, (problems, seen) = results[index]
            counts = tally.setdefault(plan.fault, [0, 0, 0, 0.0])
            counts[0] += 1
            if seen is not None:
                counts[1 if seen[0] == SUCCESS else 2] += 1
                counts[3] = max(counts[3], seen[1])
            if problems:
                failures.append("%s\n    %s" % (plan.describe(), "\n    ".join(problems)))
            elif only:
                print("%s: exit %s after %.1f s" % (plan.describe(),
                      0 if seen[0] == SUCCESS else 1, seen[1]), file=sys.stderr)
        elapsed = time.monotonic() - started
        print("soak: %d runs in %.0f s%s" % (len(results), elapsed,
              ", %d not started (time budget)" % skipped if skipped else ""), file=sys.stderr)
        for fault, (count, good, bad, longest) in sorted(tally.items()):
            print("  %-12s %4d runs: %4d exit 0, %4d exit 1, longest %.1f s"
                  % (fault, count, good, bad, longest), file=sys.stderr)
        self.assertGreater(len(results), 0, "no run was started")
        self.assertEqual(failures, [], "seed %d:\n%s" % (seed, "\n".join(failures[:20])))
