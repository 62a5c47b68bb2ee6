"""The trust store as the program builds it, against a system-sized CA file:
the system bundle with the test CA appended, a hashed directory, a variable
that names a missing file, and leaves that must be refused (expired,
self-signed).  Where a handshake fails, the expected rendering comes from a
client on the system libssl that loads the same CA file the ordinary,
eager way (SSL_CTX_load_verify_locations)."""

import os
import subprocess
import tempfile
import threading

import openssl_model
from e2e_support import (SERVICE_HOST, DirectRouteCase, base_env, binary_path, request_failure,
                         run_program, service_hosts, test_ca, workdir)
from scripted_peer import (ScriptedPeer, TlsIdentities, json_response, price_document, recv_head,
                           send)

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# Extension sections for `openssl ca -extensions`.
LEAF_SECTION = ("[leaf]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                "subjectAltName = DNS:%s\n" % SERVICE_HOST)
ROOT_SECTION = ("[root]\nbasicConstraints = critical,CA:TRUE\n"
                "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n")


def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, cwd=cwd, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)


def answer():
    return [recv_head(), send(json_response(price_document()))]


class TrustFiles:
    """The files the cases share, made once per process."""

    def __init__(self):
        ca = test_ca()
        self.dir = os.path.join(workdir(), "trust")
        os.makedirs(self.dir)
        # The system bundle with the test CA at its end.
        self.bundle = os.path.join(self.dir, "bundle.pem")
        with open(self.bundle, "w") as out:
            out.write(open(SYSTEM_BUNDLE).read() + open(ca.ca_cert).read())
        # A hashed directory that holds only the test CA.
        self.hashed = os.path.join(self.dir, "hashed")
        os.makedirs(self.hashed)
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca.ca_cert],
                                      check=True, capture_output=True).stdout.decode().strip()
        os.symlink(ca.ca_cert, os.path.join(self.hashed, subject_hash + ".0"))
        self.self_signed = self._self_signed()
        self.expired = self._expired()
        self.hidden = self._hidden_root()

    def _self_signed(self):
        cert = os.path.join(self.dir, "self-signed.pem")
        key = os.path.join(self.dir, "self-signed.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                "/CN=" + SERVICE_HOST, "-addext", "subjectAltName=DNS:" + SERVICE_HOST)
        return cert, key

    def _expired(self):
        """A leaf for the service host from the test CA, valid for one day in 2020."""
        ca = test_ca()
        work, config = self._ca_dir("expired-ca", "1000", LEAF_SECTION)
        key = os.path.join(self.dir, "expired.key")
        csr = os.path.join(self.dir, "expired.csr")
        cert = os.path.join(self.dir, "expired.pem")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + SERVICE_HOST)
        openssl("ca", "-batch", "-config", config, "-cert", ca.ca_cert, "-keyfile", ca.ca_key,
                "-in", csr, "-out", cert, "-extensions", "leaf", "-notext",
                "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", cwd=work)
        return cert, key

    def _ca_dir(self, name, serial, sections):
        """A working directory for `openssl ca` under the test's directory, with
        its database, serial file and a configuration holding `sections`."""
        work = os.path.join(self.dir, name)
        os.makedirs(os.path.join(work, "new"))
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write(serial + "\n")
        config = os.path.join(work, "ca.cnf")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca = test\n"
                    "[test]\ndatabase = index.txt\nnew_certs_dir = new\nserial = serial\n"
                    "default_md = sha256\npolicy = any\nunique_subject = no\n"
                    "[any]\ncommonName = supplied\n" + sections)
        return work, config

    def _hidden_root(self):
        """A root S valid now, a copy of S with the same key that expired in
        2020, an intermediate U under S and a leaf for the service host under
        U; a hashed directory whose entry for U holds U and the expired S."""
        work, config = self._ca_dir("hidden", "2000", ROOT_SECTION + LEAF_SECTION)

        def path(name):
            return os.path.join(work, name)

        def request(name, subject):
            openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                    "-subj", subject)

        request("s", "/CN=spotquote hidden root S")
        openssl("ca", "-batch", "-config", config, "-selfsign", "-keyfile", path("s.key"),
                "-in", path("s.csr"), "-out", path("s.pem"), "-extensions", "root", "-notext",
                "-days", "30", cwd=work)
        openssl("ca", "-batch", "-config", config, "-selfsign", "-keyfile", path("s.key"),
                "-in", path("s.csr"), "-out", path("s-expired.pem"), "-extensions", "root",
                "-notext", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
                cwd=work)
        request("u", "/CN=spotquote hidden intermediate U")
        openssl("ca", "-batch", "-config", config, "-cert", path("s.pem"), "-keyfile",
                path("s.key"), "-in", path("u.csr"), "-out", path("u.pem"), "-extensions", "root",
                "-notext", "-days", "30", cwd=work)
        request("leaf", "/CN=" + SERVICE_HOST)
        openssl("ca", "-batch", "-config", config, "-cert", path("u.pem"), "-keyfile",
                path("u.key"), "-in", path("leaf.csr"), "-out", path("leaf.pem"), "-extensions",
                "leaf", "-notext", "-days", "30", cwd=work)
        hashed = path("hashed")
        os.makedirs(hashed)
        u_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", path("u.pem")],
                                check=True, capture_output=True).stdout.decode().strip()
        with open(os.path.join(hashed, u_hash + ".0"), "w") as out:
            out.write(open(path("u.pem")).read() + open(path("s-expired.pem")).read())
        return {"root": path("s.pem"), "dir": hashed, "leaf": (path("leaf.pem"), path("leaf.key"))}


_files = {}


def trust_files():
    if "files" not in _files:
        _files["files"] = TrustFiles()
    return _files["files"]


def peer(identities=None):
    return ScriptedPeer([answer()], identities=identities or test_ca().identities,
                        host="127.0.0.1", port=443, tls_first=True)


class TrustStore(DirectRouteCase):
    def setUp(self):
        if not os.path.exists(SYSTEM_BUNDLE):
            self.skipTest("no system CA bundle at " + SYSTEM_BUNDLE)
        service_hosts("127.0.0.1")

    def test_test_ca_at_the_end_of_the_system_bundle(self):
        with peer():
            self.assertSuccess(run_program(env=base_env(SSL_CERT_FILE=trust_files().bundle)))

    def test_hashed_directory_only(self):
        # The probe puts a system bundle in SSL_CERT_FILE; the test CA is only
        # in the directory.
        env = base_env(SSL_CERT_DIR=trust_files().hashed)
        del env["SSL_CERT_FILE"]
        with peer():
            self.assertSuccess(run_program(env=env))

    def test_missing_file_is_replaced_by_the_system_bundle(self):
        derived = openssl_model.probe_handshake(test_ca().identities, None, ca_file=SYSTEM_BUNDLE)
        self.assertIn('X509VerifyResult { code: 20, error: "unable to get local issuer '
                      'certificate" }', derived)
        missing = os.path.join(trust_files().dir, "no-such-file.pem")
        with peer():
            self.assertFailure(run_program(env=base_env(SSL_CERT_FILE=missing)),
                               request_failure("ExchangeError(Connect, %s)" % derived))

    def test_refused_leaves(self):
        files = trust_files()
        cases = [("self-signed", files.self_signed, 18), ("expired", files.expired, 10)]
        for name, chain, code in cases:
            with self.subTest(name):
                identities = TlsIdentities({SERVICE_HOST: chain}, default=SERVICE_HOST)
                derived = openssl_model.probe_handshake(identities, None, ca_file=files.bundle)
                self.assertIn("X509VerifyResult { code: %d, " % code, derived)
                with peer(identities):
                    self.assertFailure(run_program(env=base_env(SSL_CERT_FILE=files.bundle)),
                                       request_failure("ExchangeError(Connect, %s)" % derived))

    def test_a_line_that_starts_with_nul_ends_the_ca_file(self):
        # The eager load reads lines with fgets: a NUL at the start of a read
        # is the end of the file, so the test CA after it is not trusted.
        files = trust_files()
        cut = os.path.join(files.dir, "nul-line.pem")
        with open(cut, "wb") as out:
            out.write(open(files.self_signed[0], "rb").read() + b"\0\n" +
                      open(test_ca().ca_cert, "rb").read())
        derived = openssl_model.probe_handshake(test_ca().identities, None, ca_file=cut)
        self.assertIn("X509VerifyResult { code: 20, ", derived)
        with peer():
            self.assertFailure(run_program(env=base_env(SSL_CERT_FILE=cut, SSL_CERT_DIR="/nonexistent")),
                               request_failure("ExchangeError(Connect, %s)" % derived))

    def test_a_ca_file_that_is_a_pipe(self):
        # SSL_CERT_FILE=<(cat ...) of a file with CR LF line ends.
        files = trust_files()
        crlf = os.path.join(files.dir, "crlf.pem")
        with open(crlf, "wb") as out:
            out.write(open(test_ca().ca_cert, "rb").read().replace(b"\n", b"\r\n"))
        env = base_env(SSL_CERT_DIR="/nonexistent")
        del env["SSL_CERT_FILE"]
        command = ["bash", "-c", 'SSL_CERT_FILE=<(cat "$1") exec "$0"', binary_path(), crlf]
        with peer():
            self.assertSuccess(run_program(env=env, command=command))

    def test_a_fifo_without_a_writer_is_an_empty_ca_file(self):
        fifo = os.path.join(tempfile.mkdtemp(dir=trust_files().dir), "fifo")
        os.mkfifo(fifo)
        empty = os.path.join(trust_files().dir, "empty.pem")
        open(empty, "w").close()
        derived = openssl_model.probe_handshake(test_ca().identities, None, ca_file=empty)
        self.assertIn("X509VerifyResult { code: 20, ", derived)
        with peer():
            self.assertFailure(
                run_program(env=base_env(SSL_CERT_FILE=fifo, SSL_CERT_DIR="/nonexistent")),
                request_failure("ExchangeError(Connect, %s)" % derived))

    def test_the_directory_does_not_hide_the_files_root(self):
        # The hashed entry for U brings an expired copy of the file's root S;
        # the eager store holds the valid S from the start.
        hidden = trust_files().hidden
        verified = subprocess.run(["openssl", "verify", "-CAfile", hidden["root"], "-CApath",
                                   hidden["dir"], hidden["leaf"][0]], capture_output=True)
        self.assertEqual(verified.returncode, 0, verified)
        identities = TlsIdentities({SERVICE_HOST: hidden["leaf"]}, default=SERVICE_HOST)
        with peer(identities):
            self.assertSuccess(run_program(env=base_env(SSL_CERT_FILE=hidden["root"],
                                                        SSL_CERT_DIR=hidden["dir"])))

    def test_a_small_worker_stack_reads_the_system_sized_bundle(self):
        # The CA file is read into the heap, not through a buffer on the
        # worker's stack.
        with peer():
            self.assertSuccess(run_program(env=base_env(SSL_CERT_FILE=trust_files().bundle,
                                                        SPOTQUOTE_MIN_STACK="65536")))


class StalledCaStream(DirectRouteCase):
    """A CA file that is a FIFO whose writer never writes: the client is not
    built once the 30 seconds for reading it have passed."""

    def test_stalled_fifo(self):
        fifo = os.path.join(tempfile.mkdtemp(dir=workdir()), "fifo")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)  # a write end that stays silent
        try:
            outcome = run_program(env=base_env(SSL_CERT_FILE=fifo))
        finally:
            os.close(writer)
        self.assertFailure(outcome, "Error: FetchError { kind: Builder, source: Kind(TimedOut) }\n")
