#!/usr/bin/env python3
"""Tests of scripts/install-deps with stand-ins for the Debian tools.

The script runs with a PATH whose apt-get, dpkg-query, id and service tools are
small recorders, and with SQ_POLICY_RC_D pointing into a temporary folder, so
nothing on this machine is installed, started, enabled or stopped.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join(HERE, "..", "..")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "install-deps")

# Every tool the script may call on the way to a system change.
RECORDERS = ["apt-get", "deb-systemd-helper", "update-rc.d", "systemctl", "service",
             "invoke-rc.d"]


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sq-install-deps-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.dir, "calls")
        self.policy = os.path.join(self.dir, "policy-rc.d")
        open(self.log, "w").close()
        for tool in RECORDERS:
            # Each call is logged with whether policy-rc.d exists and what it answers.
            self.tool(tool, """
                state=absent
                if [ -x "$SQ_POLICY_RC_D" ]; then "$SQ_POLICY_RC_D" nginx start; state="answers $?"; fi
                echo "$(basename "$0") $* [policy-rc.d $state]" >> "%s"
                if [ "$(basename "$0")" = apt-get ] && [ "$1" = install ]; then
                  exit "${FAKE_APT_STATUS:-0}"
                fi
                exit 0
            """ % self.log)
        # dpkg-query: the packages named in FAKE_INSTALLED are installed.
        self.tool("dpkg-query", """
            for p in $FAKE_INSTALLED; do
              if [ "$p" = "$3" ]; then printf 'install ok installed'; exit 0; fi
            done
            exit 1
        """)
        self.tool("id", 'echo "${FAKE_UID:-0}"')

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + "\n".join(l.strip() for l in body.splitlines()) + "\n")
        os.chmod(path, 0o755)

    def run_script(self, *args, installed="", apt_status=0, uid=0):
        env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "SQ_POLICY_RC_D": self.policy,
            "FAKE_INSTALLED": installed,
            "FAKE_APT_STATUS": str(apt_status),
            "FAKE_UID": str(uid),
        }
        return subprocess.run(["bash", SCRIPT, *args], env=env, capture_output=True, text=True)

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def listed(self, *args):
        r = self.run_script("--list", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_build_part_holds_only_what_the_program_needs(self):
        build = self.listed()
        self.assertIn("libssl-dev", build)
        self.assertIn("libicu-dev", build)
        self.assertIn("libasio-dev", build)
        for p in ["clang-19", "nginx-light", "squid", "tinyproxy", "libgtest-dev",
                  "libbenchmark-dev", "build-essential", "lintian"]:
            self.assertNotIn(p, build)
        test = self.listed("test")
        self.assertTrue(set(build) < set(test))
        for p in ["clang-19", "nginx-light", "squid", "tinyproxy", "libgtest-dev", "lintian",
                  "mandoc", "dpkg-dev", "debhelper"]:
            self.assertIn(p, test)

    def test_package_part_is_the_build_dependencies_and_the_packaging_tools(self):
        build, package, test = self.listed(), self.listed("package"), self.listed("test")
        # build-essential: dpkg-checkbuilddeps requires it of every package build.
        self.assertEqual(sorted(set(package) - set(build)),
                         ["build-essential", "debhelper", "dpkg-dev", "lintian"])
        self.assertTrue(set(package) < set(test))
        # Every build dependency of debian/control, by package name.
        with open(os.path.join(SOURCE_DIR, "debian", "control")) as f:
            control = f.read()
        field = re.search(r"(?ms)^Build-Depends:(.*?)^\S", control).group(1)
        names = {re.match(r"\s*([a-z0-9.+-]+)", d).group(1) for d in field.split(",")
                 if d.strip()}
        names.discard("debhelper-compat")  # debhelper itself
        self.assertTrue(names)
        self.assertLessEqual(names, set(build))

    def test_nothing_missing_changes_nothing(self):
        r = self.run_script("test", installed=" ".join(self.listed("test")))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.calls(), [])
        self.assertFalse(os.path.exists(self.policy))

    def test_policy_rc_d_denies_starts_during_the_install_and_goes_afterwards(self):
        r = self.run_script("test")
        self.assertEqual(r.returncode, 0, r.stderr)
        installs = [c for c in self.calls() if c.startswith("apt-get install")]
        self.assertEqual(len(installs), 1)
        self.assertIn("--no-install-recommends", installs[0])
        self.assertIn("nginx-light", installs[0])
        self.assertTrue(installs[0].endswith("[policy-rc.d answers 101]"), installs[0])
        self.assertFalse(os.path.exists(self.policy))

    def test_policy_rc_d_goes_when_the_install_fails(self):
        r = self.run_script("test", apt_status=100)
        self.assertNotEqual(r.returncode, 0)
        names = [c.split(" [")[0].split()[:2] for c in self.calls()]
        self.assertEqual(names, [["apt-get", "install"], ["apt-get", "update"],
                                 ["apt-get", "install"]])
        self.assertFalse(os.path.exists(self.policy))

    def test_an_existing_policy_rc_d_is_left_alone(self):
        text = "#!/bin/sh\n# the administrator's own\nexit 0\n"
        with open(self.policy, "w") as f:
            f.write(text)
        os.chmod(self.policy, 0o755)
        r = self.run_script("test")
        self.assertEqual(r.returncode, 0, r.stderr)
        installs = [c for c in self.calls() if c.startswith("apt-get install")]
        self.assertTrue(installs[0].endswith("[policy-rc.d answers 0]"), installs[0])
        with open(self.policy) as f:
            self.assertEqual(f.read(), text)
        self.assertTrue(os.stat(self.policy).st_mode & stat.S_IXUSR)

    def test_services_are_never_started_or_stopped_and_only_new_ones_disabled(self):
        # squid was there before: it is the user's and is not touched.
        r = self.run_script("test", installed="squid")
        self.assertEqual(r.returncode, 0, r.stderr)
        calls = [c.split(" [")[0] for c in self.calls()]
        for c in calls:
            self.assertFalse(c.startswith(("systemctl", "service", "invoke-rc.d")), c)
            self.assertNotIn("squid", c if not c.startswith("apt-get") else "")
            self.assertNotRegex(c, r"\b(start|stop|restart|enable)\b")
        self.assertNotIn("squid", [c for c in calls if c.startswith("apt-get install")][0])
        self.assertIn("deb-systemd-helper disable nginx.service", calls)
        self.assertIn("deb-systemd-helper disable tinyproxy.service", calls)

    def test_the_build_part_installs_no_service(self):
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        calls = [c.split(" [")[0] for c in self.calls()]
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0].startswith("apt-get install"))
        for p in ["nginx-light", "squid", "tinyproxy", "clang-19"]:
            self.assertNotIn(p, calls[0].split())

    def test_without_root_it_names_the_command_and_stops(self):
        r = self.run_script(installed="g++ make cmake", uid=1000)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.calls(), [])
        self.assertIn("apt-get install -y --no-install-recommends ninja-build", r.stderr)
        self.assertNotIn(" make ", r.stderr.split("apt-get install")[1])

    def test_unknown_argument_is_refused(self):
        r = self.run_script("everything")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
