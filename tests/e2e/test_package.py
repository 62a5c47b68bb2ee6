"""What a user and a packager get: the manual page, make install and make
uninstall, and the Debian package as scripts/build-package (make package)
builds it through debian/: built twice in two directories, checked with
lintian, installed with dpkg into a throwaway root, run against a local
CONNECT peer and removed again.

The build tree for make install comes from SQ_BUILD_DIR, the sources from this
file's place in the tree. What the package must depend on is asked of the
build machine: dpkg-shlibdeps for the linked libraries, the built program for
the ICU it opens."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from e2e_support import CONNECT_REQUEST, SPOT_REQUEST, E2eCase, base_env, run_program, test_ca
from scripted_peer import ScriptedPeer, json_response, price_document, recv_head, send, tls

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(SOURCE_DIR, "doc", "spotquote.1")
CATALOGUE = os.path.join(SOURCE_DIR, "docs", "errors.md")
EXAMPLES = sorted(os.listdir(os.path.join(SOURCE_DIR, "examples")))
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

    def test_points_to_the_installed_catalogue_and_examples(self):
        with open(MAN_PAGE) as f:
            page = f.read().replace("\\-", "-")
        self.assertIn("/usr/share/doc/spotquote/errors.md", page)
        self.assertIn("/usr/share/doc/spotquote/examples/", page)
        self.assertNotIn("in the source", page)

    def test_changelogs_name_the_project_version(self):
        version = project_version()
        r = run([tool("dpkg-parsechangelog"), "-l", os.path.join(SOURCE_DIR, "debian", "changelog"),
                 "-S", "Version"])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, version), r.stderr)
        with open(os.path.join(SOURCE_DIR, "CHANGELOG.md")) as f:
            headings = re.findall(r"(?m)^## \[?([0-9][^\] ]*)", f.read())
        self.assertEqual(headings[0], version)


def installed_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


def section_names(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run(["readelf", "-SW", path]).stdout, re.M))


def same_bytes(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


class BuildTree(unittest.TestCase):
    def test_the_program_names_its_sources_relative_to_the_tree(self):
        # The abort report's source location and the debug information: a
        # checkout elsewhere builds the same bytes.
        with open(os.path.join(build_dir(), "spotquote"), "rb") as f:
            program = f.read()
        self.assertIn(b"src/app/price_line.cpp\0", program)
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            sanitized = re.search(r"^CMAKE_CXX_FLAGS:\w+=.*-fsanitize=", f.read(), re.M)
        if sanitized:
            # UBSan's check records keep the path the compiler was given,
            # which the prefix map does not reach; no such build is shipped.
            self.skipTest("a sanitizer build keeps absolute paths in its check records")
        self.assertNotIn(SOURCE_DIR.encode() + b"/src/", program)


class Install(E2eCase):
    def make(self, *args):
        return run(["make", "--no-print-directory", "-C", SOURCE_DIR, "BUILD_DIR=" + build_dir(),
                    *args])

    def test_make_install_installs_no_packages(self):
        r = self.make("-n", "install", "PREFIX=/nowhere")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cmake --install", r.stdout)
        self.assertNotIn("install-deps", r.stdout)
        self.assertNotIn("apt", r.stdout)

    def test_make_install_then_uninstall(self):
        prefix = scratch(self)
        r = self.make("install", "PREFIX=" + prefix)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        doc = "share/doc/spotquote/"
        self.assertEqual(installed_files(prefix), sorted(
            ["bin/spotquote", "share/man/man1/spotquote.1", doc + "errors.md"] +
            [doc + "examples/" + name for name in EXAMPLES]))
        self.assertTrue(same_bytes(MAN_PAGE, os.path.join(prefix, "share/man/man1/spotquote.1")))
        self.assertTrue(same_bytes(CATALOGUE, os.path.join(prefix, doc, "errors.md")))
        for name in EXAMPLES:
            self.assertTrue(os.access(os.path.join(prefix, doc, "examples", name), os.X_OK), name)
        installed = os.path.join(prefix, "bin", "spotquote")
        self.assertTrue(os.access(installed, os.X_OK))
        self.assertNotIn(".symtab", section_names(installed))
        with ThroughProxy() as proxy:
            self.assertSuccess(run_program(env=proxy.env(), command=[installed]))
        # The installed example finds the installed program.
        with ThroughProxy() as proxy:
            env = proxy.env()
            env["SPOTQUOTE"] = installed
            bar = run([os.path.join(prefix, doc, "examples", "status-bar.sh")], env=env)
        self.assertEqual((bar.returncode, bar.stdout), (0, "BTC 68123\n"), bar.stderr)

        r = self.make("uninstall")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(installed_files(prefix), [])
        self.assertFalse(os.path.exists(os.path.join(prefix, doc)))
        r = self.make("uninstall")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("nothing installed", r.stderr)


def build_package(out):
    """scripts/build-package into `out`; the .changes file it made."""
    r = run([os.path.join(SOURCE_DIR, "scripts", "build-package"), out])
    if r.returncode != 0:
        raise AssertionError("scripts/build-package %s failed:\n%s%s"
                             % (out, r.stdout[-4000:], r.stderr[-4000:]))
    changes = glob.glob(os.path.join(out, "*.changes"))
    if len(changes) != 1:
        raise AssertionError("scripts/build-package made %r" % os.listdir(out))
    return changes[0]


def dependency_names(field):
    return sorted(re.match(r"\s*([^\s(]+)", d).group(1) for d in field.split(",") if d.strip())


class DebianPackage(E2eCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Two builds at once, in directories of different names and depths.
        cls.scratch = tempfile.mkdtemp(prefix="sq-deb-")
        cls.outs = [os.path.join(cls.scratch, "one"),
                    os.path.join(cls.scratch, "second", "build-place")]
        try:
            with ThreadPoolExecutor(2) as pool:
                cls.changes = list(pool.map(build_package, cls.outs))
        except BaseException:
            shutil.rmtree(cls.scratch, True)
            raise
        cls.out = cls.outs[0]
        cls.deb = glob.glob(os.path.join(cls.out, "spotquote_*.deb"))[0]
        cls.dbgsym = glob.glob(os.path.join(cls.out, "spotquote-dbgsym_*.deb"))[0]
        cls.tree = os.path.join(cls.scratch, "unpacked")
        for deb in [cls.deb, cls.dbgsym]:
            subprocess.run(["dpkg-deb", "-x", deb, cls.tree], check=True)
        cls.program = os.path.join(cls.tree, "usr", "bin", "spotquote")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, True)
        super().tearDownClass()

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_the_two_builds_are_identical(self):
        names = sorted(f for f in os.listdir(self.outs[0]) if f.endswith(".deb"))
        self.assertEqual(names, sorted(os.path.basename(p) for p in [self.deb, self.dbgsym]))
        self.assertEqual(sorted(f for f in os.listdir(self.outs[1]) if f.endswith(".deb")), names)
        for name in names:
            with self.subTest(name):
                self.assertTrue(same_bytes(*(os.path.join(out, name) for out in self.outs)))

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "spotquote")
        self.assertEqual(self.field("Version"), project_version())
        # The linked libraries as dpkg-shlibdeps on this machine names them,
        # the C++ runtime among them (the package uses the archive's), ICU by
        # the major version the program opens, and the CA certificates.
        needed = run(["readelf", "-d", self.program]).stdout
        self.assertIn("[libstdc++.so.6]", needed)
        work = scratch(self)
        os.makedirs(os.path.join(work, "debian"))
        open(os.path.join(work, "debian", "control"), "w").close()
        r = run([tool("dpkg-shlibdeps"), "-O", "-e" + self.program], cwd=work)
        self.assertEqual(r.returncode, 0, r.stderr)
        linked = re.match(r"shlibs:Depends=(.*)", r.stdout).group(1)
        with open(self.program, "rb") as f:
            icu = re.findall(rb"libicuuc\.so\.(\d+)\0", f.read())
        self.assertEqual(len(set(icu)), 1, icu)
        expected = dependency_names(linked) + ["ca-certificates", "libicu" + icu[0].decode()]
        depends = self.field("Depends")
        self.assertEqual(dependency_names(depends), sorted(expected), depends)
        self.assertIn("libstdc++6", dependency_names(depends))
        self.assertRegex(depends, r"libicu%s \(>= [^)]+\)" % icu[0].decode())

    def test_contents(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines()
                       if not line.startswith("d"))
        doc = "./usr/share/doc/spotquote/"
        self.assertEqual(files, sorted(
            ["./usr/bin/spotquote", doc + "changelog.gz", doc + "copyright", doc + "errors.md",
             "./usr/share/man/man1/spotquote.1.gz"] +
            [doc + "examples/" + name for name in EXAMPLES]))
        modes = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
        for name in EXAMPLES:
            self.assertEqual(modes[doc + "examples/" + name], "-rwxr-xr-x", name)
        self.assertTrue(same_bytes(CATALOGUE, os.path.join(self.tree, doc, "errors.md")))

    def test_stripped_program_and_its_debug_symbols(self):
        sections = section_names(self.program)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)
        build_id = re.search(r"Build ID: ([0-9a-f]+)",
                             run(["readelf", "-n", self.program]).stdout).group(1)
        debug = os.path.join(self.tree, "usr/lib/debug/.build-id", build_id[:2],
                             build_id[2:] + ".debug")
        self.assertTrue(os.path.exists(debug), run(["dpkg-deb", "-c", self.dbgsym]).stdout)
        self.assertIn(".debug_info", section_names(debug))
        self.assertNotIn(SOURCE_DIR.encode(), open(debug, "rb").read())

    def test_abort_report_names_the_source_relative_to_the_tree(self):
        with ThroughProxy() as proxy, open("/dev/full", "wb") as full:
            outcome = run_program(env=proxy.env(), command=[self.program], stdout=full)
        self.assertEqual(outcome.status, 101, outcome.stderr)
        self.assertRegex(outcome.stderr.decode(),
                         r"^thread 'main' aborted at src/app/price_line\.cpp:\d+:\d+:\n"
                         r"failed printing to stdout: No space left on device \(os error 28\)\n")

    def test_lintian_reports_no_error_or_warning(self):
        r = run([tool("lintian"), "--fail-on", "error,warning", "--tag-display-limit", "0",
                 self.changes[0]])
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
        examples = os.path.join(root, "usr/share/doc/spotquote/examples")
        self.assertEqual(sorted(os.listdir(examples)), EXAMPLES)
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
