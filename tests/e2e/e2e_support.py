"""Shared pieces of the end-to-end tests: the test CA, the private network
namespace, the hosts file, running the program, and the expected renderings.
"""

import base64
import ctypes
import ctypes.util
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from scripted_peer import TlsIdentities

SERVICE_HOST = "api.coinbase.com"
SPOT_PATH = "/v2/prices/spot?currency=USD"
SPOT_URL = "https://api.coinbase.com/v2/prices/spot?currency=USD"

# The debug rendering of the spot-price URL as every fetch failure shows it.
SPOT_URL_DEBUG = ('Url { scheme: "https", cannot_be_a_base: false, username: "", password: None, '
                  'host: Some(Domain("api.coinbase.com")), port: None, path: "/v2/prices/spot", '
                  'query: Some("currency=USD"), fragment: None }')

# The program follows redirects until the tenth URL of a chain answers with
# one: at most nine are followed.
REDIRECT_LIMIT = 10


def request_head(target=SPOT_PATH, host=SERVICE_HOST, referer=None):
    """A GET head as the program writes it, byte for byte."""
    head = b"GET %s HTTP/1.1\r\naccept: */*\r\n" % target.encode()
    if referer is not None:
        head += b"referer: %s\r\n" % referer.encode()
    return head + b"host: %s\r\n\r\n" % host.encode()


def connect_head(host=SERVICE_HOST, port=443, credentials=None):
    """A CONNECT head as the program writes it; `credentials` are the user:password bytes."""
    authority = b"%s:%d" % (host.encode(), port)
    head = b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (authority, authority)
    if credentials is not None:
        head += b"Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials)
    return head + b"\r\n"


# The program's one request, and its tunnel through a proxy.
SPOT_REQUEST = request_head()
CONNECT_REQUEST = connect_head()

# Names besides the service that the test CA issues certificates for.
OTHER_HOST = "prices.example"
WRONG_HOST = "wrong.example"
LOOPBACK_IP = "127.0.0.1"   # a TLS proxy on loopback, named by address


def request_failure(source):
    """The report of a fetch that failed with `source` as the cause."""
    return "Error: FetchError { kind: Request, url: %s, source: %s }\n" % (SPOT_URL_DEBUG, source)


def body_failure(source):
    return "Error: FetchError { kind: Body, source: %s }\n" % source


def decode_failure(source):
    return "Error: FetchError { kind: Decode, source: %s }\n" % source


def document_error(message, line, column):
    return 'Error(%s, line: %d, column: %d)' % (quote(message), line, column)


def quote(text):
    """A text rendered between double quotes with the program's escapes (ASCII subset)."""
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\0":
            out.append("\\0")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def os_error(code):
    """The rendering of an IoError of the Os form, with libc's message."""
    kinds = {1: "PermissionDenied", 2: "NotFound", 32: "BrokenPipe", 104: "ConnectionReset",
             110: "TimedOut", 111: "ConnectionRefused", 113: "HostUnreachable",
             101: "NetworkUnreachable"}
    return "Os { code: %d, kind: %s, message: %s }" % (code, kinds.get(code, "Uncategorized"),
                                                       quote(os.strerror(code)))


# --- the test CA -----------------------------------------------------------

class TestCa:
    """A CA made with the openssl CLI at test time, and leaf certificates."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.ca_key = os.path.join(directory, "ca.key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "2",
                      "-subj", "/CN=spotquote e2e test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.leaves = {}
        for name in (SERVICE_HOST, OTHER_HOST, WRONG_HOST, LOOPBACK_IP):
            self.leaves[name] = self._leaf(name)
        self.identities = TlsIdentities(self.leaves, default=SERVICE_HOST)

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def _leaf(self, name):
        key = os.path.join(self.dir, name + ".key")
        csr = os.path.join(self.dir, name + ".csr")
        cert = os.path.join(self.dir, name + ".pem")
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s:%s\n" % ("IP" if name[0].isdigit() else "DNS", name))
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                      "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert)
        return cert, key


_state = {}


def workdir():
    """A temporary directory for this test process, removed at exit."""
    if "workdir" not in _state:
        _state["workdir"] = tempfile.mkdtemp(prefix="sq-e2e-")
        os.chmod(_state["workdir"], 0o755)
        import atexit
        atexit.register(shutil.rmtree, _state["workdir"], True)
    return _state["workdir"]


def test_ca():
    if "ca" not in _state:
        directory = os.path.join(workdir(), "ca")
        os.makedirs(directory)
        _state["ca"] = TestCa(directory)
    return _state["ca"]


# --- the private network namespace ------------------------------------------

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18


class Isolation:
    """What the test process could set up for itself.

    direct:   own network and mount namespaces with our hosts file: the
              program's lookup of the service host reaches loopback peers.
    isolated: own network namespace at least; nothing leaves the machine.
    reason:   why the direct route is unavailable.
    """
    direct = False
    isolated = False
    reason = "the namespace was not set up"
    hosts_path = None


ISOLATION = Isolation()


def _libc():
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_void_p]
    return libc


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def _loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sh14x", b"lo", 0)
        flags = struct.unpack("16sh14x", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", flags | IFF_UP))


def _bind_file(libc, source, target):
    _check(libc.mount(source.encode(), target.encode(), None, MS_BIND, None),
           "bind-mount %s on %s" % (source, target))


def enter_private_network():
    """Move this (still single-threaded) process into new namespaces.

    As root: network + mount namespace, loopback up, our own /etc/hosts and an
    nsswitch.conf that resolves host names through files only.  As another
    user: a user + network namespace when the kernel allows it, so that the
    proxy tests still cannot reach anything outside.
    """
    libc = _libc()
    if os.geteuid() != 0:
        uid, gid = os.geteuid(), os.getegid()
        # A user namespace cannot be left again: try it in a child first, so
        # that a half-made one (a network without loopback) never stays.
        if _works_in_child(lambda: _user_network_namespace(libc, uid, gid)):
            try:
                _user_network_namespace(libc, uid, gid)
                ISOLATION.isolated = True
            except OSError:
                pass
        ISOLATION.reason = ("the direct route needs root (a private network and mount "
                            "namespace with its own /etc/hosts); running as uid %d" % uid)
        return ISOLATION
    original_network = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _check(libc.unshare(CLONE_NEWNET | CLONE_NEWNS), "unshare")
        # The process is now in a network namespace of its own, with loopback
        # down: without loopback it goes back to the network it came from.
        try:
            _loopback_up()
        except OSError:
            _check(libc.setns(original_network, CLONE_NEWNET), "return to the host's network")
            raise
    except OSError as error:
        ISOLATION.reason = "could not set up the private network namespace: %s" % error
        return ISOLATION
    finally:
        os.close(original_network)
    ISOLATION.isolated = True
    try:
        # Keep our mounts out of the parent's namespace; without that no file
        # may be bound over (a chroot whose root is not a mount point).
        _make_mounts_private(libc)
    except OSError as error:
        ISOLATION.reason = ("the direct route needs its own /etc/hosts, but the mounts cannot "
                            "be kept private: %s" % error)
        return ISOLATION
    try:
        etc = os.path.join(workdir(), "etc")
        os.makedirs(etc)
        hosts = os.path.join(etc, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
        nsswitch = os.path.join(etc, "nsswitch.conf")
        lines = []
        if os.path.exists("/etc/nsswitch.conf"):
            with open("/etc/nsswitch.conf") as f:
                lines = [line for line in f if not line.lstrip().startswith("hosts:")]
        lines.append("hosts: files\n")
        with open(nsswitch, "w") as f:
            f.writelines(lines)
        _bind_file(libc, hosts, "/etc/hosts")
        _bind_file(libc, nsswitch, "/etc/nsswitch.conf")
        ISOLATION.hosts_path = hosts
        ISOLATION.direct = True
    except OSError as error:
        ISOLATION.reason = "could not give the private namespace its own hosts file: %s" % error
    return ISOLATION


def _works_in_child(setup):
    """Whether `setup` completes in a forked child (which then ends)."""
    pid = os.fork()
    if pid == 0:
        try:
            setup()
            os._exit(0)
        except BaseException:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0


def _user_network_namespace(libc, uid, gid):
    _check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNET), "unshare")
    with open("/proc/self/setgroups", "w") as f:
        f.write("deny")
    with open("/proc/self/uid_map", "w") as f:
        f.write("%d %d 1" % (uid, uid))
    with open("/proc/self/gid_map", "w") as f:
        f.write("%d %d 1" % (gid, gid))
    _loopback_up()


def _make_mounts_private(libc):
    _check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")


def set_hosts(*entries):
    """Rewrite the namespace's /etc/hosts in place: entries are (address, name) pairs."""
    text = "127.0.0.1 localhost\n"
    for address, name in entries:
        text += "%s %s\n" % (address, name)
    # Same inode, so the bind mount keeps showing it.
    with open(ISOLATION.hosts_path, "r+") as f:
        f.truncate(0)
        f.write(text)


def service_hosts(*addresses, extra=()):
    """The service host (and OTHER_HOST) mapped to the given addresses, in order."""
    entries = [(address, SERVICE_HOST) for address in addresses]
    for name in (OTHER_HOST,) + tuple(extra):
        entries.extend((address, name) for address in addresses)
    set_hosts(*entries)


class LookupPrefersIpv4:
    """Within the block, lookups in this namespace rank IPv4 before IPv6 (an
    /etc/gai.conf with a high IPv4 precedence bound over the system's) and
    224.0.0.0/4 has a route on loopback, so a multicast address counts as
    usable and ranks first.  connect() still refuses it at once."""

    def __enter__(self):
        if not ISOLATION.direct:
            raise unittest.SkipTest(ISOLATION.reason)
        if not os.path.exists("/etc/gai.conf"):
            raise unittest.SkipTest("no /etc/gai.conf to bind a ranking over")
        self._libc = _libc()
        conf = os.path.join(workdir(), "etc", "gai.conf")
        with open(conf, "w") as f:
            f.write("precedence ::ffff:0:0/96 100\n")
        _bind_file(self._libc, conf, "/etc/gai.conf")
        subprocess.run(["ip", "route", "replace", "224.0.0.0/4", "dev", "lo"], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "route", "del", "224.0.0.0/4", "dev", "lo"], check=False)
        MNT_DETACH = 2
        self._libc.umount2(b"/etc/gai.conf", MNT_DETACH)


class LibraryHidden:
    """Within the block, every installed file of the shared library whose
    name starts with `prefix` (for example "libicuuc.so.") is an empty file
    in this namespace (bind-mounted over it), so opening it fails."""

    LIBRARY_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                    "/lib", "/usr/lib")

    def __init__(self, prefix):
        self.prefix = prefix
        self.hidden = []

    def __enter__(self):
        if not ISOLATION.direct:
            raise unittest.SkipTest(ISOLATION.reason)
        files = set()
        for directory in self.LIBRARY_DIRS:
            if os.path.isdir(directory):
                for entry in os.listdir(directory):
                    if entry.startswith(self.prefix):
                        files.add(os.path.realpath(os.path.join(directory, entry)))
        if not files:
            raise unittest.SkipTest("no %s* installed" % self.prefix)
        self._libc = _libc()
        empty = os.path.join(workdir(), "empty-library")
        open(empty, "wb").close()
        for path in sorted(files):
            _bind_file(self._libc, empty, path)
            self.hidden.append(path)
        return self

    def __exit__(self, *exc):
        MNT_DETACH = 2
        for path in self.hidden:
            self._libc.umount2(path.encode(), MNT_DETACH)


# A launcher that makes chosen system calls fail with a seccomp filter, then
# runs the unmodified program.  Each rule is (system call number, {argument
# index: value of its low 32 bits}, errno): a call whose arguments all match
# fails with that errno without reaching the kernel.
_SECCOMP_LAUNCHER = r"""
import ctypes, os, struct, sys
code = bytes.fromhex(sys.argv[1])
buf = ctypes.create_string_buffer(code, len(code))
prog = struct.pack("HxxxxxxQ", len(code) // 8, ctypes.addressof(buf))
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_ulong]
if libc.prctl(38, 1, None, 0, 0) != 0 or libc.prctl(22, 2, prog, 0, 0) != 0:
    sys.exit("cannot install the seccomp filter: " + os.strerror(ctypes.get_errno()))
os.execv(sys.argv[2], sys.argv[2:])
"""

# x86-64 system call numbers of the calls the tests make fail.
SYS_WRITE, SYS_SOCKET, SYS_EPOLL_WAIT, SYS_EPOLL_CTL, SYS_TIMERFD_SETTIME = 1, 41, 232, 233, 286
SYS_EPOLL_CREATE1 = 291


def _seccomp_filter(rules):
    def stmt(code, k):
        return struct.pack("HBBI", code, 0, 0, k)

    def jeq(k, jt, jf):
        return struct.pack("HBBI", 0x15, jt, jf, k)

    LD, RET, ALLOW, ERRNO = 0x20, 0x06, 0x7fff0000, 0x00050000
    out = [stmt(LD, 4), jeq(0xc000003e, 1, 0), stmt(RET, ALLOW)]  # x86-64 only
    for number, args, errno in rules:
        # Each block: load the number, compare, then each argument; a mismatch
        # jumps past the block's final return.
        checks = [(0, number)] + [(16 + 8 * index, value & 0xffffffff)
                                  for index, value in sorted(args.items())]
        block = []
        for position, (offset, value) in enumerate(checks):
            remaining = 2 * (len(checks) - position - 1)   # the loads and tests still to come
            block += [stmt(LD, offset), jeq(value, 0, remaining + 1)]
        block.append(stmt(RET, ERRNO | errno))
        out += block
    out.append(stmt(RET, ALLOW))
    return b"".join(out)


def with_failing_calls(rules, *command):
    """`command` run so that the system calls the rules name fail."""
    return [sys.executable, "-c", _SECCOMP_LAUNCHER, _seccomp_filter(rules).hex(), *command]


def without_ipv6_sockets(*command):
    """`command` run so that creating an IPv6 socket fails (EAFNOSUPPORT, as on
    a kernel without IPv6)."""
    return with_failing_calls([(SYS_SOCKET, {0: socket.AF_INET6}, 97)], *command)


# --- running the program ----------------------------------------------------

class Outcome:
    def __init__(self, status, stdout, stderr, started, ended):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.started = started
        self.elapsed = ended - started

    def __repr__(self):
        return "Outcome(status=%r, stdout=%r, stderr=%r, elapsed=%.2fs)" % (
            self.status, self.stdout, self.stderr, self.elapsed)


def binary_path():
    """The program under test; fails the test when it has not been built."""
    path = os.environ.get("SQ_E2E_BINARY", "")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError("spotquote binary not found or not executable at %r "
                             "(build the spotquote target first)" % path)
    return path


# With a sanitizer build under test, its runtime must leave fault signals and
# failed allocations to the program's own frame (the stack-overflow report,
# "memory allocation of N bytes failed"); what the suite's runner sets comes
# after these and wins.
SANITIZER_FRAME_OPTIONS = {
    "ASAN_OPTIONS": "handle_segv=0:handle_sigbus=0:allocator_may_return_null=1",
    "UBSAN_OPTIONS": "",
}


def sanitizer_env():
    """The sanitizer option variables of the runner's environment, for the program."""
    env = {}
    for name, frame_options in SANITIZER_FRAME_OPTIONS.items():
        if name in os.environ:
            env[name] = ":".join(o for o in (frame_options, os.environ[name]) if o)
    return env


def sanitized_binary():
    """The sanitizer the program under test was built with ("address", "thread"), or None."""
    if "sanitizer" not in _state:
        found = None
        try:
            with open(binary_path(), "rb") as f:
                image = f.read()
            if b"__asan_init" in image:
                found = "address"
            elif b"__tsan_init" in image:
                found = "thread"
        except (OSError, AssertionError):
            pass
        _state["sanitizer"] = found
    return _state["sanitizer"]


def base_env(**extra):
    """A clean environment: no proxy variables unless the test adds them."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": test_ca().ca_cert}
    env.update(sanitizer_env())
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def run_program(env=None, args=(), stdout=subprocess.PIPE, timeout=100, command=None):
    """Run the program (or `command`) to its end and collect what it printed."""
    if command is None:
        command = [binary_path(), *args]
    started = time.monotonic()
    proc = subprocess.Popen(command, env=env if env is not None else base_env(),
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("the program did not end within %d s; stderr so far: %r"
                             % (timeout, err))
    return Outcome(proc.returncode, out if out is not None else b"", err, started,
                   time.monotonic())


class E2eCase(unittest.TestCase):
    """Assertions on one run of the program."""

    maxDiff = None

    def assertSuccess(self, outcome, stdout=b"68123\n"):
        stderr = outcome.stderr.decode("utf-8", "replace")
        self.assertEqual((outcome.status, outcome.stdout, stderr), (0, stdout, ""), outcome)

    def assertFailure(self, outcome, stderr):
        actual = outcome.stderr.decode("utf-8", "replace")
        self.assertEqual((outcome.status, outcome.stdout, actual), (1, b"", stderr), outcome)


class DirectRouteCase(E2eCase):
    """A test that needs the service host to resolve to loopback peers."""

    @classmethod
    def setUpClass(cls):
        if not ISOLATION.direct:
            raise unittest.SkipTest(ISOLATION.reason)
        super().setUpClass()
