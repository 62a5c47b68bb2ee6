"""The trust store as the program builds it, against a system-sized CA file:
the system bundle with the test CA appended, a hashed directory, a variable
that names a missing file, and leaves that must be refused (expired,
self-signed).  Where a handshake fails, the expected rendering comes from a
client on the system libssl that loads the same CA file the ordinary,
eager way (SSL_CTX_load_verify_locations)."""

import os
import subprocess

import openssl_model
from e2e_support import (SERVICE_HOST, DirectRouteCase, base_env, request_failure, run_program,
                         service_hosts, test_ca, workdir)
from scripted_peer import (ScriptedPeer, TlsIdentities, json_response, price_document, recv_head,
                           send)

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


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
        work = os.path.join(self.dir, "expired-ca")
        os.makedirs(os.path.join(work, "new"))
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write("1000\n")
        config = os.path.join(work, "ca.cnf")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca = test\n"
                    "[test]\ndatabase = index.txt\nnew_certs_dir = new\nserial = serial\n"
                    "default_md = sha256\npolicy = any\nunique_subject = no\n"
                    "[any]\ncommonName = supplied\n"
                    "[leaf]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = DNS:%s\n" % SERVICE_HOST)
        key = os.path.join(self.dir, "expired.key")
        csr = os.path.join(self.dir, "expired.csr")
        cert = os.path.join(self.dir, "expired.pem")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + SERVICE_HOST)
        openssl("ca", "-batch", "-config", config, "-cert", ca.ca_cert, "-keyfile", ca.ca_key,
                "-in", csr, "-out", cert, "-extensions", "leaf", "-notext",
                "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", cwd=work)
        return cert, key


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
