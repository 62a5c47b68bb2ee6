"""A scripted TCP/TLS peer for the end-to-end tests.

A peer listens on one address and plays one script per accepted connection.
A script is a list of steps (tuples built by the helpers below); the peer
records every byte it received so that tests can assert the exact request
bytes.  The same peer serves as the price service on a direct connection
(TLS from the first byte) and as a CONNECT proxy (plain first, then TLS
inside the tunnel after a `tls()` step).

TLS runs over memory BIOs so that the peer decides exactly what goes on the
wire: a close_notify alert or none, a FIN or a reset.
"""

import select
import socket
import ssl
import struct
import threading
import time

# How long any single blocking step may wait for the client before the peer
# gives up on the connection.  Longer than the program's 30-second limits so
# that the program, not the peer, decides when a slow case ends.
STEP_LIMIT = 75.0


# --- steps -----------------------------------------------------------------

def recv_head():
    """Read one message head (up to and including the empty line) and record it."""
    return ("recv_head",)


def send(data):
    """Send bytes (on the TLS layer once TLS has started)."""
    return ("send", data)


def sleep(seconds):
    return ("sleep", seconds)


def trickle(data, interval):
    """Send `data` one byte at a time, `interval` seconds apart."""
    return ("trickle", data, interval)


def tls(identity=None):
    """Run the server side of a TLS handshake on the connection as it stands."""
    return ("tls", identity)


def close_notify():
    """Send a TLS close_notify alert, then close the socket (FIN)."""
    return ("close_notify",)


def close():
    """Close the socket without a close_notify alert (a plain FIN)."""
    return ("close",)


def half_close():
    """Send a FIN without close_notify, then read and drop what the client
    sends until it closes too, so that no reset follows the FIN."""
    return ("half_close",)


def reset():
    """Abort the connection with a TCP reset (SO_LINGER with a zero timeout)."""
    return ("reset",)


def hang():
    """Never answer: keep reading until the client goes away."""
    return ("hang",)


def flip_bits(offset, mask):
    """XOR `mask` into the byte at `offset` of what this connection puts on the
    wire from now on, counted from the connection's first byte sent: TLS
    records (handshake included) as they leave, not the bytes inside them."""
    return ("flip_bits", offset, mask)


def serve(handler):
    """Answer requests until the client closes the connection.

    handler(head) gives the bytes to send, a list of steps to play (for
    example [send(b"HTTP/1.1 200 ..."), tls()] after a CONNECT head), or
    None to stop serving.  Every head is recorded.
    """
    return ("serve", handler)


def response(status, headers=(), body=b"", reason=None):
    """The bytes of an HTTP/1.1 response head plus body, headers as given."""
    reasons = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
               307: "Temporary Redirect", 308: "Permanent Redirect", 403: "Forbidden",
               404: "Not Found", 407: "Proxy Authentication Required",
               500: "Internal Server Error"}
    if reason is None:
        reason = reasons.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "\r\n"
    return head.encode("latin-1") + body


def json_response(body, status=200, extra_headers=()):
    """A response with a content-length body."""
    headers = [("content-type", "application/json"), ("content-length", str(len(body)))]
    headers.extend(extra_headers)
    return response(status, headers, body)


def price_document(amount="68123.455"):
    return ('{"data":{"amount":"%s","base":"BTC","currency":"USD"}}' % amount).encode()


# --- identities ------------------------------------------------------------

class TlsIdentities:
    """Server certificates by name, chosen by the client's server name (SNI)."""

    def __init__(self, chains, default):
        # chains: name -> (cert_path, key_path); default: the chain used when the
        # client sends no server name or one that is not known.
        self.chains = dict(chains)
        self._contexts = {}
        for name, (cert, key) in self.chains.items():
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self._contexts[name] = ctx
        self.default = default

    def server_context(self, forced=None, on_sni=None, setup=None):
        """A fresh context for one handshake: the chain named by SNI, or `forced`.
        `setup(ctx)`, when given, adjusts every context the handshake may use
        (protocol versions, a required client certificate)."""
        first = forced or self.default
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self.chains[first])
        contexts = self._contexts
        if setup is not None:
            setup(ctx)
            contexts = {}
            for name, chain in self.chains.items():
                contexts[name] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                contexts[name].load_cert_chain(*chain)
                setup(contexts[name])

        def pick(sslobj, server_name, _ctx):
            if on_sni is not None:
                on_sni(server_name)
            if forced is None and server_name in contexts:
                sslobj.context = contexts[server_name]
            return None

        ctx.sni_callback = pick
        return ctx


# --- connection I/O --------------------------------------------------------

class PeerGone(Exception):
    """The client closed or reset the connection while the peer waited for it."""


class _RawLayer:
    """The accepted socket itself."""

    def __init__(self, sock, stop):
        self.sock = sock
        self.stop = stop
        self.sent = 0     # bytes put on the wire so far
        self.flips = {}   # offset on the wire -> XOR mask, for flip_bits()

    def recv(self, deadline):
        while True:
            if self.stop.is_set():
                raise PeerGone("peer stopped")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("client sent nothing in time")
            ready, _, _ = select.select([self.sock], [], [], min(left, 0.25))
            if ready:
                try:
                    return self.sock.recv(65536)
                except ConnectionResetError:
                    raise PeerGone("client reset the connection")

    def send(self, data):
        end = self.sent + len(data)
        hits = [offset for offset in self.flips if self.sent <= offset < end]
        if hits:
            data = bytearray(data)
            for offset in hits:
                data[offset - self.sent] ^= self.flips.pop(offset)
            data = bytes(data)
        self.sent = end
        self.sock.sendall(data)


class _TlsLayer:
    """A TLS server session over memory BIOs on top of a lower layer, which
    may itself be TLS (a tunnel through a TLS proxy)."""

    def __init__(self, lower, context, early_bytes, deadline):
        self.lower = lower
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.session = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        if early_bytes:
            # Bytes the client sent after a plain head belong to the handshake.
            self.incoming.write(early_bytes)
        while True:
            try:
                self.session.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError:
                # The alert that ends a refused handshake goes out before the close.
                self._flush()
                raise
            self._flush()
            data = self.lower.recv(deadline)
            if not data:
                self.incoming.write_eof()
                raise PeerGone("client closed during the handshake")
            self.incoming.write(data)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.lower.send(data)

    def recv(self, deadline):
        while True:
            try:
                return self.session.read(65536)
            except ssl.SSLWantReadError:
                self._flush()
                data = self.lower.recv(deadline)
                if not data:
                    self.incoming.write_eof()
                    return b""
                self.incoming.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def send(self, data):
        self.session.write(data)
        self._flush()

    def close_notify(self):
        try:
            self.session.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError):
            pass
        self._flush()


class _Io:
    """Byte I/O on one accepted connection through its current top layer."""

    def __init__(self, sock, stop):
        self.sock = sock
        self.raw = _RawLayer(sock, stop)
        self.top = self.raw
        self.buffer = b""
        self.closed = False

    def start_tls(self, context):
        early, self.buffer = self.buffer, b""
        self.top = _TlsLayer(self.top, context, early, time.monotonic() + STEP_LIMIT)

    def recv(self, deadline):
        """Some bytes, or b"" at the client's end of stream."""
        return self.top.recv(deadline)

    def send(self, data):
        self.top.send(data)

    def close_notify(self):
        """close_notify on every TLS layer, innermost first, then FIN."""
        layer = self.top
        while isinstance(layer, _TlsLayer):
            layer.close_notify()
            layer = layer.lower
        self.close()

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def reset(self):
        if not self.closed:
            self.closed = True
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()


class ConnectionRecord:
    """What one accepted connection saw."""

    def __init__(self, index, address):
        self.index = index
        self.address = address
        self.accepted_at = time.monotonic()
        self.heads = []          # every head read by recv_head(), in order
        self.server_names = []   # SNI values seen by TLS handshakes
        self.error = None        # why the script stopped early, if it did
        self.done = threading.Event()


class ScriptedPeer:
    """Listens on (host, port) and plays scripts[i] on the i-th connection.

    identities: TlsIdentities; when `tls_first` is set every connection starts
    with a TLS handshake (the price service on a direct route, or a TLS
    proxy), with the chain `forced_identity` if given, else the one named by
    the client's server name; `tls_setup(ctx)` adjusts every server context
    (see TlsIdentities.server_context).  Connections
    beyond the scripts get `extra_script` (by default: closed at once).
    """

    def __init__(self, scripts, identities=None, host="127.0.0.1", port=0, tls_first=False,
                 forced_identity=None, extra_script=None, tls_setup=None):
        self.scripts = list(scripts)
        self.identities = identities
        self.tls_first = tls_first
        self.forced_identity = forced_identity
        self.tls_setup = tls_setup
        self.extra_script = extra_script if extra_script is not None else [close()]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.listener.bind((host, port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.host = host
        self.connections = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    # lifecycle
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        try:
            self.listener.close()
        except OSError:
            pass
        self._acceptor.join(5)
        for thread in self._threads:
            thread.join(5)

    # inspection
    def wait_connections(self, count, timeout=10.0):
        """Wait until `count` connections have finished their scripts."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            records = list(self.connections[:count])
        for record in records:
            record.done.wait(max(0.0, deadline - time.monotonic()))
        return records

    @property
    def heads(self):
        """Every recorded head over all connections, in order of connection."""
        with self._lock:
            return [head for record in self.connections for head in record.heads]

    # internals
    def _accept_loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.1)
            if not ready:
                continue
            try:
                sock, address = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._changed:
                index = len(self.connections)
                record = ConnectionRecord(index, address)
                self.connections.append(record)
                self._changed.notify_all()
            script = self.scripts[index] if index < len(self.scripts) else self.extra_script
            thread = threading.Thread(target=self._serve, args=(sock, record, script),
                                      daemon=True)
            self._threads.append(thread)
            thread.start()

    def _tls_context(self, identity, record):
        return self.identities.server_context(forced=identity,
                                              on_sni=record.server_names.append,
                                              setup=self.tls_setup)

    def _serve(self, sock, record, script):
        io = _Io(sock, self._stop)
        try:
            if self.tls_first:
                io.start_tls(self._tls_context(self.forced_identity, record))
            for step in script:
                self._play(io, record, step)
                if io.closed:
                    break
            if not io.closed:
                # Let the client decide when the connection ends (it may pool it).
                self._drain(io)
                io.close()
        except Exception as error:  # noqa: BLE001 - recorded for the test to inspect
            record.error = error
            io.close()
        finally:
            record.done.set()

    def _read_until(self, io, marker):
        deadline = time.monotonic() + STEP_LIMIT
        while marker not in io.buffer:
            data = io.recv(deadline)
            if not data:
                raise PeerGone("client closed before %r" % marker)
            io.buffer += data
        end = io.buffer.index(marker) + len(marker)
        head, io.buffer = io.buffer[:end], io.buffer[end:]
        return head

    def _drain(self, io):
        deadline = time.monotonic() + STEP_LIMIT
        try:
            while True:
                data = io.recv(deadline)
                if not data:
                    return
                io.buffer += data
        except (PeerGone, TimeoutError, OSError):
            return

    def _play(self, io, record, step):
        op = step[0]
        if op == "recv_head":
            record.heads.append(self._read_until(io, b"\r\n\r\n"))
        elif op == "send":
            io.send(step[1])
        elif op == "sleep":
            self._stop.wait(step[1])
        elif op == "trickle":
            data, interval = step[1], step[2]
            for i in range(len(data)):
                io.send(data[i:i + 1])
                if self._stop.wait(interval):
                    return
        elif op == "tls":
            io.start_tls(self._tls_context(step[1], record))
        elif op == "close_notify":
            io.close_notify()
        elif op == "close":
            io.close()
        elif op == "half_close":
            io.sock.shutdown(socket.SHUT_WR)
            try:
                while io.raw.recv(time.monotonic() + STEP_LIMIT):
                    pass
            except (PeerGone, TimeoutError, OSError):
                pass
            io.close()
        elif op == "reset":
            io.reset()
        elif op == "serve":
            handler = step[1]
            deadline = time.monotonic() + STEP_LIMIT
            while not io.closed:
                while b"\r\n\r\n" not in io.buffer:
                    data = io.recv(deadline)
                    if not data:
                        io.close()
                        return
                    io.buffer += data
                end = io.buffer.index(b"\r\n\r\n") + 4
                head, io.buffer = io.buffer[:end], io.buffer[end:]
                record.heads.append(head)
                answer = handler(head)
                if answer is None:
                    return
                if isinstance(answer, (bytes, bytearray)):
                    io.send(bytes(answer))
                else:
                    for inner in answer:
                        self._play(io, record, inner)
                        if io.closed:
                            return
        elif op == "hang":
            self._drain(io)
        elif op == "flip_bits":
            io.raw.flips[step[1]] = step[2]
        else:
            raise ValueError("unknown step %r" % (op,))


class Blackhole:
    """A listening address whose SYNs go unanswered.

    The listener's accept queue is filled and never drained; Linux then drops
    further SYNs, so a connect() to it neither succeeds nor fails until the
    client gives up.  Used to make one address family hang.
    """

    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.listener.bind((host, port))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(8):
            filler = socket.socket(family, socket.SOCK_STREAM)
            filler.settimeout(0.3)
            try:
                filler.connect((host, port))
                self.fillers.append(filler)
            except (socket.timeout, TimeoutError):
                filler.close()
                return
        raise RuntimeError("could not fill the accept queue of %s port %d" % (host, port))

    def close(self):
        for filler in self.fillers:
            filler.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
