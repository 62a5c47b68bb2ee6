"""A small TLS client on the system libssl, set up the way the program sets
up its own (context options, mode, cipher list, verification, a BIO that
answers FLUSH, DGRAM_QUERY_MTU and EOF), used to work out what the linked
OpenSSL reports in cases whose texts come from OpenSSL at run time: an
unclean close by the peer, a reset, a certificate for the wrong host.

The BIO answers EOF truthfully (1 once the socket has reported its end): with
OpenSSL 3 that turns a close without close_notify into SSL_ERROR_SSL
"unexpected eof while reading", so a truncated stream is reported instead of
being taken as a complete body.  A BIO answering 0 would make the same close
look like a clean end of stream (SSL_ERROR_SYSCALL with an empty queue).

Each probe returns the debug rendering that the program's own record would
give of the outcome, by the program's classification of a failed call:
SSL_ERROR_SSL carries the drained error queue; SSL_ERROR_SYSCALL the queue
if non-empty, else the transport's last failure, else nothing.
"""

import ctypes
import errno
import socket

from e2e_support import os_error, quote

_ssl = ctypes.CDLL("libssl.so.3")
_crypto = ctypes.CDLL("libcrypto.so.3")

_P = ctypes.c_void_p
_ssl.OPENSSL_init_ssl.argtypes = [ctypes.c_uint64, _P]
_ssl.TLS_method.restype = _P
_ssl.SSL_CTX_new.restype = _P
_ssl.SSL_CTX_new.argtypes = [_P]
_ssl.SSL_CTX_set_options.restype = ctypes.c_uint64
_ssl.SSL_CTX_set_options.argtypes = [_P, ctypes.c_uint64]
_ssl.SSL_CTX_ctrl.restype = ctypes.c_long
_ssl.SSL_CTX_ctrl.argtypes = [_P, ctypes.c_int, ctypes.c_long, _P]
_ssl.SSL_CTX_set_cipher_list.argtypes = [_P, ctypes.c_char_p]
_ssl.SSL_CTX_load_verify_locations.argtypes = [_P, ctypes.c_char_p, ctypes.c_char_p]
_ssl.SSL_CTX_set_verify.argtypes = [_P, ctypes.c_int, _P]
_ssl.SSL_CTX_free.argtypes = [_P]
_ssl.SSL_new.restype = _P
_ssl.SSL_new.argtypes = [_P]
_ssl.SSL_free.argtypes = [_P]
_ssl.SSL_ctrl.restype = ctypes.c_long
_ssl.SSL_ctrl.argtypes = [_P, ctypes.c_int, ctypes.c_long, _P]
_ssl.SSL_get0_param.restype = _P
_ssl.SSL_get0_param.argtypes = [_P]
_ssl.SSL_set_bio.argtypes = [_P, _P, _P]
_ssl.SSL_connect.argtypes = [_P]
_ssl.SSL_get_error.argtypes = [_P, ctypes.c_int]
_ssl.SSL_get_verify_result.restype = ctypes.c_long
_ssl.SSL_get_verify_result.argtypes = [_P]
_ssl.SSL_read_ex.argtypes = [_P, _P, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_ssl.SSL_write_ex.argtypes = [_P, _P, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_crypto.X509_VERIFY_PARAM_set_hostflags.argtypes = [_P, ctypes.c_uint]
_crypto.X509_VERIFY_PARAM_set1_host.argtypes = [_P, ctypes.c_char_p, ctypes.c_size_t]
_crypto.X509_verify_cert_error_string.restype = ctypes.c_char_p
_crypto.X509_verify_cert_error_string.argtypes = [ctypes.c_long]
_crypto.ERR_get_error_all.restype = ctypes.c_ulong
_crypto.ERR_get_error_all.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(ctypes.c_char_p),
                                      ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_int)]
_crypto.ERR_clear_error.argtypes = []
_crypto.ERR_new.argtypes = []
_crypto.ERR_set_debug.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
_crypto.ERR_set_error.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
_crypto.ERR_lib_error_string.restype = ctypes.c_char_p
_crypto.ERR_lib_error_string.argtypes = [ctypes.c_ulong]
_crypto.ERR_reason_error_string.restype = ctypes.c_char_p
_crypto.ERR_reason_error_string.argtypes = [ctypes.c_ulong]
_crypto.BIO_meth_new.restype = _P
_crypto.BIO_meth_new.argtypes = [ctypes.c_int, ctypes.c_char_p]
_crypto.BIO_new.restype = _P
_crypto.BIO_new.argtypes = [_P]
_crypto.BIO_set_init.argtypes = [_P, ctypes.c_int]
_crypto.BIO_set_flags.argtypes = [_P, ctypes.c_int]
_crypto.BIO_clear_flags.argtypes = [_P, ctypes.c_int]

_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, _P, _P, ctypes.c_int)
_READ = ctypes.CFUNCTYPE(ctypes.c_int, _P, _P, ctypes.c_int)
_PUTS = ctypes.CFUNCTYPE(ctypes.c_int, _P, ctypes.c_char_p)
_CTRL = ctypes.CFUNCTYPE(ctypes.c_long, _P, ctypes.c_int, ctypes.c_long, _P)
_CREATE = ctypes.CFUNCTYPE(ctypes.c_int, _P)
for _name, _type in (("write", _WRITE), ("read", _READ), ("puts", _PUTS), ("ctrl", _CTRL),
                     ("create", _CREATE), ("destroy", _CREATE)):
    getattr(_crypto, "BIO_meth_set_" + _name).argtypes = [_P, _type]

SSL_ERROR_SSL, SSL_ERROR_WANT_READ, SSL_ERROR_WANT_WRITE = 1, 2, 3
SSL_ERROR_SYSCALL, SSL_ERROR_ZERO_RETURN = 5, 6
ERR_TXT_STRING = 0x02
# ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING): OpenSSL 3's
# code for a stream that ended without close_notify.
UNEXPECTED_EOF = (20 << 23) | 294


def _text(value):
    return value.decode("utf-8", "replace") if value is not None else None


def drain_error_stack():
    """The error queue as the program renders an ErrorStack."""
    entries = []
    while True:
        file_, line, func, data, flags = (ctypes.c_char_p(), ctypes.c_int(), ctypes.c_char_p(),
                                          ctypes.c_char_p(), ctypes.c_int())
        code = _crypto.ERR_get_error_all(ctypes.byref(file_), ctypes.byref(line),
                                         ctypes.byref(func), ctypes.byref(data),
                                         ctypes.byref(flags))
        if code == 0:
            break
        fields = ["code: %d" % code]
        library = library_text(code)
        if library is not None:
            fields.append("library: " + quote(library))
        # OpenSSL 3's ERR_get_error_all hands out "" for an entry that records
        # no function (3.5 does so for the unexpected-EOF entry): an empty
        # text is an absent function, as the program reads it.
        if func.value:
            fields.append("function: " + quote(_text(func.value)))
        reason = reason_text(code)
        if reason is not None:
            fields.append("reason: " + quote(reason))
        fields.append("file: " + quote(_text(file_.value) or ""))
        fields.append("line: %d" % line.value)
        if flags.value & ERR_TXT_STRING and data.value is not None:
            fields.append("data: " + quote(_text(data.value)))
        entries.append("Error { " + ", ".join(fields) + " }")
    return "ErrorStack([" + ", ".join(entries) + "])"


def _load_texts():
    # OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, as the program does.
    _ssl.OPENSSL_init_ssl(0x280000, None)


def library_text(code):
    """The installed OpenSSL's library text for an error code, or None."""
    _load_texts()
    return _text(_crypto.ERR_lib_error_string(code))


def reason_text(code):
    """The installed OpenSSL's reason text for an error code, or None."""
    _load_texts()
    return _text(_crypto.ERR_reason_error_string(code))


def raise_entry(library, reason, file_, line, function):
    """Queue one error entry on this thread, as OpenSSL's ERR_raise does,
    with the given origin (`function` None: none recorded)."""
    _crypto.ERR_new()
    _crypto.ERR_set_debug(file_.encode(), line,
                          function.encode() if function is not None else None)
    _crypto.ERR_set_error(library, reason, None)


def verify_result(code):
    return "X509VerifyResult { code: %d, error: %s }" % (
        code, quote(_text(_crypto.X509_verify_cert_error_string(code))))


class _Bridge:
    """The BIO over a blocking socket, keeping the last transport failure."""

    def __init__(self, sock):
        self.sock = sock
        self.last_failure = None
        self.at_end = False
        self.method = _crypto.BIO_meth_new(0, b"e2e model")
        # Keep the callbacks alive as long as the BIO.
        self._callbacks = [_WRITE(self._write), _READ(self._read), _PUTS(self._puts),
                           _CTRL(self._ctrl), _CREATE(self._create), _CREATE(self._destroy)]
        for name, callback in zip(("write", "read", "puts", "ctrl", "create", "destroy"),
                                  self._callbacks):
            getattr(_crypto, "BIO_meth_set_" + name)(self.method, callback)
        self.bio = _crypto.BIO_new(self.method)
        _crypto.BIO_set_init(self.bio, 1)

    def _write(self, bio, buf, n):
        _crypto.BIO_clear_flags(bio, 0x0F)
        try:
            return self.sock.send(ctypes.string_at(buf, n))
        except OSError as error:
            self.last_failure = os_error(error.errno)
            return -1

    def _read(self, bio, buf, n):
        _crypto.BIO_clear_flags(bio, 0x0F)
        try:
            data = self.sock.recv(n)
        except OSError as error:
            self.last_failure = os_error(error.errno or errno.EIO)
            return -1
        if not data and n > 0:
            self.at_end = True
        ctypes.memmove(buf, data, len(data))
        return len(data)

    def _puts(self, bio, text):
        return self._write(bio, ctypes.cast(text, _P), len(text))

    def _ctrl(self, bio, cmd, larg, parg):
        if cmd == 11:       # BIO_CTRL_FLUSH
            return 1
        if cmd == 2:        # BIO_CTRL_EOF
            return 1 if self.at_end else 0
        return 0            # BIO_CTRL_DGRAM_QUERY_MTU (0) and everything else

    def _create(self, bio):
        return 1

    def _destroy(self, bio):
        return 1


class ModelClient:
    """One TLS connection configured like the program's."""

    def __init__(self, address, host, ca_file=None):
        _crypto.ERR_clear_error()
        self.ctx = _ssl.SSL_CTX_new(_ssl.TLS_method())
        _ssl.SSL_CTX_set_options(self.ctx, 0x82020050)
        _ssl.SSL_CTX_ctrl(self.ctx, 33, 0x17, None)
        if ca_file is not None:
            _ssl.SSL_CTX_load_verify_locations(self.ctx, ca_file.encode(), None)
        _ssl.SSL_CTX_set_cipher_list(
            self.ctx, b"DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK")
        _ssl.SSL_CTX_set_verify(self.ctx, 1, None)
        _ssl.SSL_CTX_ctrl(self.ctx, 123, 0x0301, None)
        _ssl.SSL_CTX_ctrl(self.ctx, 124, 0, None)
        self.ssl = _ssl.SSL_new(self.ctx)
        self._host = ctypes.c_char_p(host.encode())
        _ssl.SSL_ctrl(self.ssl, 55, 0, ctypes.cast(self._host, _P))
        param = _ssl.SSL_get0_param(self.ssl)
        _crypto.X509_VERIFY_PARAM_set_hostflags(param, 4)
        _crypto.X509_VERIFY_PARAM_set1_host(param, host.encode(), len(host))
        self.sock = socket.create_connection(address, timeout=20)
        self.bridge = _Bridge(self.sock)
        _ssl.SSL_set_bio(self.ssl, self.bridge.bio, self.bridge.bio)

    def classify(self, ret):
        """(code, rendering of the cause or None) for a failed call."""
        code = _ssl.SSL_get_error(self.ssl, ret)
        cause = None
        if code == SSL_ERROR_SSL:
            cause = "Ssl(%s)" % drain_error_stack()
        elif code == SSL_ERROR_SYSCALL:
            stack = drain_error_stack()
            if stack != "ErrorStack([])":
                cause = "Ssl(%s)" % stack
            elif self.bridge.last_failure is not None:
                cause = "Io(%s)" % self.bridge.last_failure
        elif code in (SSL_ERROR_WANT_READ, SSL_ERROR_WANT_WRITE):
            if self.bridge.last_failure is not None:
                cause = "Io(%s)" % self.bridge.last_failure
        self.bridge.last_failure = None
        return code, cause

    @staticmethod
    def call_error(code, cause):
        return "Error { code: ErrorCode(%d), cause: %s }" % (
            code, "Some(%s)" % cause if cause is not None else "None")

    def handshake(self):
        """None on success, else the rendering of the TlsError."""
        ret = _ssl.SSL_connect(self.ssl)
        if ret > 0:
            return None
        code, cause = self.classify(ret)
        return "Ssl(%s, %s)" % (self.call_error(code, cause),
                                verify_result(_ssl.SSL_get_verify_result(self.ssl)))

    def write(self, data):
        written = ctypes.c_size_t()
        buf = ctypes.create_string_buffer(data, len(data))
        if _ssl.SSL_write_ex(self.ssl, buf, len(data), ctypes.byref(written)) <= 0:
            raise RuntimeError("model write failed")

    def read_to_end(self):
        """Read until the stream ends: (bytes, None) at an end of stream, or
        (bytes, IoError rendering) when the read fails, as the program's
        SecureStream would report it."""
        received = b""
        buf = ctypes.create_string_buffer(16384)
        count = ctypes.c_size_t()
        while True:
            ret = _ssl.SSL_read_ex(self.ssl, buf, 16384, ctypes.byref(count))
            if ret > 0:
                received += buf.raw[:count.value]
                continue
            code, cause = self.classify(ret)
            if code == SSL_ERROR_ZERO_RETURN or (code == SSL_ERROR_SYSCALL and cause is None):
                return received, None
            if code == SSL_ERROR_WANT_READ and cause is None:
                continue
            if cause is not None and cause.startswith("Io("):
                return received, cause[3:-1]
            return received, "Custom { kind: Other, error: %s }" % self.call_error(code, cause)

    def close(self):
        _ssl.SSL_free(self.ssl)
        _ssl.SSL_CTX_free(self.ctx)
        self.sock.close()


def probe_read(identities, script, host="api.coinbase.com", ca_file=None, **peer_options):
    """Play `script` (steps after the handshake) against the model client after
    it sent the program's request; give what its reads ended with: None for
    an end of stream, else the IoError rendering. `peer_options` go to the
    ScriptedPeer (such as `tls_setup`)."""
    from scripted_peer import ScriptedPeer
    from e2e_support import SPOT_REQUEST, test_ca
    ca_file = ca_file or test_ca().ca_cert
    with ScriptedPeer([script], identities=identities, tls_first=True, **peer_options) as peer:
        client = ModelClient(("127.0.0.1", peer.port), host, ca_file)
        try:
            failure = client.handshake()
            if failure is not None:
                raise RuntimeError("model handshake failed: " + failure)
            client.write(SPOT_REQUEST)
            return client.read_to_end()[1]
        finally:
            client.close()


def probe_handshake(identities, forced_identity, host="api.coinbase.com", ca_file=None):
    """The TlsError rendering of a handshake against a peer that presents the
    chain `forced_identity`, or None when the handshake succeeds."""
    from scripted_peer import ScriptedPeer
    from e2e_support import test_ca
    ca_file = ca_file or test_ca().ca_cert
    with ScriptedPeer([[]], identities=identities, tls_first=True,
                      forced_identity=forced_identity) as peer:
        client = ModelClient(("127.0.0.1", peer.port), host, ca_file)
        try:
            return client.handshake()
        finally:
            client.close()
