"""Real peers started by the tests with their own configuration in a
temporary directory: nginx as the price service, tinyproxy and squid as
CONNECT proxies.  Each is a context manager; leaving it stops the process."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from e2e_support import SERVICE_HOST, test_ca, workdir

NGINX = "/usr/sbin/nginx"
TINYPROXY = "/usr/bin/tinyproxy"
SQUID = "/usr/sbin/squid"


def missing(path):
    """Why a peer cannot be used, or None."""
    if not os.access(path, os.X_OK):
        return "%s is not installed" % path
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Server:
    name = "server"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix=self.name + "-", dir=workdir())
        os.chmod(self.dir, 0o755)
        self.proc = None

    def log_tail(self):
        text = ""
        for entry in sorted(os.listdir(self.dir)):
            path = os.path.join(self.dir, entry)
            if entry.endswith(".log") and os.path.isfile(path):
                with open(path, errors="replace") as f:
                    text += "--- %s\n%s" % (entry, f.read()[-3000:])
        return text

    def _wait_listening(self, host, port, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                out = self.proc.stdout.read().decode(errors="replace") if self.proc.stdout else ""
                raise RuntimeError("%s exited with %s: %s\n%s" % (self.name, self.proc.returncode,
                                                                   out, self.log_tail()))
            try:
                with socket.create_connection((host, port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("%s is not listening on %s port %d\n%s" % (self.name, host, port,
                                                                      self.log_tail()))

    def _start(self, command, host, port):
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self._wait_listening(host, port)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Nginx(_Server):
    """nginx serving a static price document over TLS on port 443."""

    name = "nginx"

    def __init__(self, document, port=443):
        super().__init__()
        self.port = port
        www = os.path.join(self.dir, "www", "v2", "prices")
        os.makedirs(www)
        with open(os.path.join(www, "spot"), "wb") as f:
            f.write(document)
        cert, key = test_ca().leaves[SERVICE_HOST]
        d = self.dir
        config = f"""
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    types {{ application/json json; }}
    server {{
        listen 127.0.0.1:{port} ssl;
        listen [::1]:{port} ssl;
        server_name {SERVICE_HOST};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {d}/www;
        location = /v2/prices/spot {{ default_type application/json; }}
    }}
}}
"""
        self.config = os.path.join(d, "nginx.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self._start([NGINX, "-p", d, "-e", d + "/error.log", "-c", self.config],
                    "127.0.0.1", port)


class Tinyproxy(_Server):
    """tinyproxy as a CONNECT proxy on loopback."""

    name = "tinyproxy"

    def __init__(self):
        super().__init__()
        self.port = free_port()
        d = self.dir
        user = "nobody"
        group = "nogroup"
        entry = pwd.getpwnam(user) if os.geteuid() == 0 else None
        config = f"""
Port {self.port}
Listen 127.0.0.1
Timeout 60
MaxClients 16
LogFile "{d}/tinyproxy.log"
LogLevel Info
PidFile "{d}/tinyproxy.pid"
ConnectPort 443
DisableViaHeader Yes
"""
        if entry is not None:
            config += "User %s\nGroup %s\n" % (user, group)
            os.chown(d, entry.pw_uid, entry.pw_gid)
        self.config = os.path.join(d, "tinyproxy.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self._start([TINYPROXY, "-d", "-c", self.config], "127.0.0.1", self.port)


class Squid(_Server):
    """squid as a CONNECT proxy on loopback, resolving through /etc/hosts."""

    name = "squid"

    def __init__(self):
        super().__init__()
        self.port = free_port()
        d = self.dir
        user = None
        if os.geteuid() == 0:
            for candidate in ("proxy", "nobody"):
                try:
                    entry = pwd.getpwnam(candidate)
                except KeyError:
                    continue
                user = candidate
                os.chown(d, entry.pw_uid, entry.pw_gid)
                break
        config = f"""
http_port 127.0.0.1:{self.port}
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
cache_store_log none
coredump_dir {d}
cache deny all
cache_mem 8 MB
hosts_file /etc/hosts
dns_nameservers 127.0.0.1
netdb_filename none
pinger_enable off
shutdown_lifetime 0 seconds
logfile_rotate 0
acl SSL_ports port 443
acl CONNECT method CONNECT
acl local src 127.0.0.1/32
http_access deny CONNECT !SSL_ports
http_access allow local
http_access deny all
"""
        if user is not None:
            config += "cache_effective_user %s\n" % user
        self.config = os.path.join(d, "squid.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self._start([SQUID, "-N", "-f", self.config], "127.0.0.1", self.port)


def has_curl():
    return shutil.which("curl") is not None
