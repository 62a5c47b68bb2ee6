"""What a user and a packager get: the manual page, `cmake --install`, and the
Debian package, installed with dpkg into a throwaway root, run against a
local CONNECT peer and removed again.

The build tree comes from SQ_BUILD_DIR (its CPackConfig.cmake and install
rules), the sources from this file's place in the tree."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import CONNECT_REQUEST, SPOT_REQUEST, E2eCase, base_env, run_program, test_ca
from scripted_peer import ScriptedPeer, json_response, price_document, recv_head, send, tls

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(SOURCE_DIR, "doc", "spotquote.1")
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def build_dir():
    path = os.environ.get("SQ_BUILD_DIR", "")
    if not os.path.exists(os.path.join(path, "cmake_install.cmake")):
        raise AssertionError("SQ_BUILD_DIR does not name a configured build tree: %r" % path)
    return path


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(spotquote VERSION (\S+)", f.read()).group(1)


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is not installed (scripts/install-deps test installs it)" % name)
    return path


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def scratch(test):
    path = tempfile.mkdtemp(prefix="sq-package-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


class ThroughProxy:
    """A scripted CONNECT peer that acts as the service inside the tunnel."""

    def __init__(self):
        scripts = [[recv_head(), send(ESTABLISHED), tls(), recv_head(),
                    send(json_response(price_document()))]]
        self.peer = ScriptedPeer(scripts, identities=test_ca().identities)

    def __enter__(self):
        self.peer.__enter__()
        return self

    def __exit__(self, *exc):
        return self.peer.__exit__(*exc)

    def env(self):
        return base_env(HTTPS_PROXY="http://127.0.0.1:%d" % self.peer.port)


class ManualPage(unittest.TestCase):
    def test_mandoc_lint_is_clean(self):
        r = run([tool("mandoc"), "-T", "lint", MAN_PAGE])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_man_renders_without_warnings(self):
        r = run([tool("man"), "--warnings", "-l", MAN_PAGE],
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MANWIDTH": "80",
                     "MAN_KEEP_FORMATTING": "", "LANG": "C.UTF-8"})
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS",
                        "ENVIRONMENT", "FILES", "DIAGNOSTICS", "EXAMPLES"]:
            self.assertRegex(r.stdout, r"(?m)^%s$" % section)

    def test_every_variable_the_program_reads_is_described(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        sources = run(["grep", "-rhoE", r'"(SPOTQUOTE_[A-Z_]+)"', os.path.join(SOURCE_DIR, "src")])
        read_by_program = set(re.findall(r"SPOTQUOTE_[A-Z_]+", sources.stdout))
        self.assertTrue(read_by_program)
        names = read_by_program | {
            "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
            "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"}
        for name in sorted(names):
            self.assertIn(".B %s" % name, page.replace(".BR ", ".B "), name)

    def test_changelogs_name_the_project_version(self):
        version = project_version()
        with open(os.path.join(SOURCE_DIR, "packaging", "changelog")) as f:
            self.assertTrue(f.readline().startswith("spotquote (%s) " % version))
        with open(os.path.join(SOURCE_DIR, "CHANGELOG.md")) as f:
            headings = re.findall(r"(?m)^## \[?([0-9][^\] ]*)", f.read())
        self.assertEqual(headings[0], version)


class Install(E2eCase):
    def test_cmake_install_puts_the_program_and_the_manual_page(self):
        prefix = scratch(self)
        r = run(["cmake", "--install", build_dir(), "--prefix", prefix])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        files = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, names in os.walk(prefix) for f in names)
        self.assertEqual(files, ["bin/spotquote", "share/man/man1/spotquote.1"])
        with open(MAN_PAGE, "rb") as a, open(os.path.join(prefix, files[1]), "rb") as b:
            self.assertEqual(a.read(), b.read())
        installed = os.path.join(prefix, "bin", "spotquote")
        self.assertTrue(os.access(installed, os.X_OK))
        with ThroughProxy() as proxy:
            self.assertSuccess(run_program(env=proxy.env(), command=[installed]))


class DebianPackage(E2eCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.out = tempfile.mkdtemp(prefix="sq-deb-")
        r = run([tool("cpack"), "-G", "DEB", "--config",
                 os.path.join(build_dir(), "CPackConfig.cmake"), "-B", cls.out])
        if r.returncode != 0:
            shutil.rmtree(cls.out, True)
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = glob.glob(os.path.join(cls.out, "*.deb"))
        if len(debs) != 1:
            shutil.rmtree(cls.out, True)
            raise AssertionError("cpack made %r" % debs)
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)
        super().tearDownClass()

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "spotquote")
        self.assertEqual(self.field("Version"), project_version())
        depends = self.field("Depends")
        # From dpkg-shlibdeps, with the CA certificates the program checks
        # against and ICU, which the program opens at first need.
        for library in ["libc6 (", "libssl3 (", "libicu72 ("]:
            self.assertIn(library, depends)
        self.assertIn("ca-certificates", depends)
        # libstdc++ exactly when the program links it dynamically (see
        # SQ_STATIC_CXX_RUNTIME).
        dynamic = run(["readelf", "-d", os.path.join(build_dir(), "spotquote")]).stdout
        if "[libstdc++.so.6]" in dynamic:
            self.assertIn("libstdc++6 (", depends)
        else:
            self.assertNotIn("libstdc++6", depends)

    def test_contents(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["./usr/bin/spotquote",
                                 "./usr/share/doc/spotquote/changelog.gz",
                                 "./usr/share/doc/spotquote/copyright",
                                 "./usr/share/man/man1/spotquote.1.gz"])

    def test_lintian_reports_no_error_or_warning(self):
        r = run([tool("lintian"), "--fail-on", "error,warning", "--no-tag-display-limit",
                 self.deb])
        tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((r.returncode, tags), (0, []), r.stdout + r.stderr)

    def test_dpkg_installs_runs_and_removes_in_a_throwaway_root(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg installs only as root, even into a throwaway root")
        root = scratch(self)
        admin = os.path.join(root, "var", "lib", "dpkg")
        for d in ["info", "updates", "triggers"]:
            os.makedirs(os.path.join(admin, d))
        for f in ["status", "available"]:
            open(os.path.join(admin, f), "w").close()
        # The libraries come from this machine; the empty root has no record of them.
        dpkg = [tool("dpkg"), "--root=" + root, "--force-depends", "--log=/dev/null"]
        r = run(dpkg + ["-i", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        installed = os.path.join(root, "usr", "bin", "spotquote")
        self.assertTrue(os.access(installed, os.X_OK))
        with gzip.open(os.path.join(root, "usr/share/man/man1/spotquote.1.gz"), "rb") as page, \
                open(MAN_PAGE, "rb") as source:
            self.assertEqual(page.read(), source.read())
        with ThroughProxy() as proxy:
            self.assertSuccess(run_program(env=proxy.env(), command=[installed]))
            record = proxy.peer.wait_connections(1)[0]
        self.assertEqual(record.heads, [CONNECT_REQUEST, SPOT_REQUEST])
        r = run(dpkg + ["--purge", "spotquote"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        left = [os.path.join(d, f) for d, _, names in os.walk(os.path.join(root, "usr"))
                for f in names]
        self.assertEqual(left, [])
        status = run([tool("dpkg-query"), "--admindir=" + admin, "-W", "spotquote"])
        self.assertNotEqual(status.returncode, 0)
