"""debian/dlopen-depends against a stand-in dpkg-query that knows a few
made-up packages: the dependency comes from the shlibs entry of the package
that holds the library, else from its symbols file at the installed upstream
version, and a library nobody has fails the build."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "debian", "dlopen-depends")
ARCH = "x86_64-linux-gnu"

# package -> (installed version, shlibs text or None, symbols text or None, files)
PACKAGES = {
    "libfoo7:amd64": ("7.2-1", "udeb: libfoo 7 libfoo7-udeb (>= 7.0)\nlibfoo 7 libfoo7 (>= 7.1~rc-1~)\n",
                      None, ["/usr/lib/%s/libfoo.so.7" % ARCH]),
    "libbar2:amd64": ("1:2.5.3-4", None, "libbar.so.2 libbar2 #MINVER#\n bar_open@Base 2.0\n",
                      ["/lib/%s/libbar.so.2" % ARCH]),
    "libbare1:amd64": ("1.0-1", "libother 1 libbare1\n", None, ["/usr/lib/%s/libbare.so.1" % ARCH]),
}


class DlopenDepends(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sq-dlopen-")
        self.addCleanup(shutil.rmtree, self.dir)
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        lines = ["#!/bin/sh", 'case "$1" in']
        search = []
        control = []
        versions = []
        for package, (version, shlibs, symbols, files) in PACKAGES.items():
            for path in files:
                search.append('    %s) echo "%s: %s"; exit 0 ;;' % (path, package, path))
            for kind, text in [("shlibs", shlibs), ("symbols", symbols)]:
                if text is None:
                    continue
                path = os.path.join(self.dir, "%s.%s" % (package, kind))
                with open(path, "w") as f:
                    f.write(text)
                control.append('    "%s %s") echo %s; exit 0 ;;' % (package, kind, path))
            versions.append('    %s) echo -n "%s"; exit 0 ;;' % (package, version))
        lines += ["  -S)", '    case "$2" in'] + search + ["    esac; exit 1 ;;",
                  "  --control-path)", '    case "$2 $3" in'] + control + ["    esac; exit 1 ;;",
                  "  -W)", '    case "$4" in'] + versions + ["    esac; exit 1 ;;", "esac", "exit 2"]
        fake = os.path.join(bindir, "dpkg-query")
        with open(fake, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(fake, 0o755)
        self.env = dict(os.environ, PATH=bindir + ":/usr/bin:/bin")

    def run_script(self, *sonames):
        libraries = os.path.join(self.dir, "dlopen-libraries")
        with open(libraries, "w") as f:
            f.write("".join(s + "\n" for s in sonames))
        return subprocess.run([SCRIPT, libraries, ARCH], capture_output=True, text=True,
                              env=self.env, timeout=30)

    def test_dependencies(self):
        rows = [
            ("from the shlibs entry", ["libfoo.so.7"], "libfoo7 (>= 7.1~rc-1~)"),
            ("from the symbols file, the version without its revision", ["libbar.so.2"], "libbar2 (>= 1:2.5.3)"),
            ("several, blank lines skipped", ["libfoo.so.7", "", "libbar.so.2"],
             "libfoo7 (>= 7.1~rc-1~), libbar2 (>= 1:2.5.3)"),
            ("none", [], ""),
        ]
        for name, sonames, depends in rows:
            with self.subTest(name):
                r = self.run_script(*sonames)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, "dlopen:Depends=%s\n" % depends, ""))

    def test_a_library_that_cannot_be_named_fails(self):
        rows = [("no package has it", "libnone.so.3", "no installed package has libnone.so.3"),
                ("its package has no entry for it", "libbare.so.1",
                 "libbare1:amd64 has no shlibs or symbols entry for libbare.so.1")]
        for name, soname, message in rows:
            with self.subTest(name):
                r = self.run_script("libfoo.so.7", soname)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
