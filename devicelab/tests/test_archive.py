"""The run-on-device archive as the release bundle ships it (PM_LAB_ARCHIVE): one file with the
package and its expectations table inside, that runs from a symbolic link anywhere, on the
oldest Python it supports and on the newest, and that names its minimum on an older one."""

import os
import re
import shutil
import subprocess
import unittest
import zipfile

from devicelab.tests.lab import RUNNER, LabCase, interpreter

OLDEST = (3, 6)


def archive():
    return os.path.abspath(os.environ["PM_LAB_ARCHIVE"])


class Archive(LabCase):
    def test_one_file_with_its_table(self):
        with zipfile.ZipFile(archive()) as contents:
            names = sorted(contents.namelist())
        self.assertIn("__main__.py", names)
        self.assertIn("devicelab/expectations", names)
        # Every module of the package, and __init__.py's map names them all.
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        modules = sorted(name for name in os.listdir(here) if name.endswith(".py"))
        for module in modules:
            self.assertIn("devicelab/" + module, names)
        with open(os.path.join(here, "__init__.py")) as package:
            mapped = re.findall(r"(?m)^  ([a-z_]+\.py) ", package.read())
        self.assertEqual(sorted(mapped), [name for name in modules if name != "__init__.py"])
        self.assertFalse([name for name in names if "tests" in name], names)

    def test_bytecode_of_the_building_python_is_what_it_runs(self):
        """Under the Python that made the archive, each module comes from its bytecode (whose
        code names the module as devicelab/NAME.py), not from its source compiled again (which
        names the archive's path): stale or missing bytecode would be compiled on each start."""
        probe = ("import sys; sys.path.insert(0, sys.argv[1]); import devicelab.cli, "
                 "devicelab.session as s; print(devicelab.cli.main.__code__.co_filename, "
                 "s.run_device.__code__.co_filename)")
        done = subprocess.run([os.environ["PM_LAB_ARCHIVE_PYTHON"], "-c", probe, archive()],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(done.stdout.decode().split(), ["devicelab/cli.py",
                                                        "devicelab/session.py"])

    def test_runs_linked_elsewhere_on_oldest_and_newest(self):
        pythons = [("oldest", interpreter("%d.%d.*" % OLDEST)), ("newest", interpreter("3.*"))]
        lab = self.lab([(self.device("sim-29"), [])])
        elsewhere = os.path.join(self.work, "bin")
        os.mkdir(elsewhere)
        link = os.path.join(elsewhere, "rod")
        os.symlink(archive(), link)
        for which, python in pythons:
            with self.subTest(python=which):
                if python is None:
                    self.skipTest("no pyenv interpreter for the %s Python" % which)
                done = subprocess.run([python, link, "--scenarios", "path install"] + [
                    os.environ["PM_LAB_DRIVER"], os.environ["PM_LAB_FIXTURES"]],
                    cwd=elsewhere, env=dict(os.environ, ADB=lab.runner_adb), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                out = done.stdout.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, out)
                self.assertIn("all scenarios behaved as level 29 implies", out)
        # Through its own first line, as a user starts it.
        done = subprocess.run([link, "--help"], stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"--device-timeout SECONDS", done.stdout)

    def test_starts_isolated_where_env_has_no_split(self):
        """Where env is toybox's (busybox's and coreutils' before 8.30 are alike: no -S), in a
        mount namespace of the test's own, the launcher and the archive start through their
        own first lines, isolated: a PYTHONPATH's package that shadows the runner is not
        taken."""
        toybox = shutil.which("toybox")
        self.assertTrue(toybox, "no toybox: tools/install-deps device installs it")
        shadow = os.path.join(self.work, "shadow", "devicelab")
        os.makedirs(shadow)
        with open(os.path.join(shadow, "__init__.py"), "w") as file:
            file.write("raise SystemExit('the shadowing package ran')\n")
        script = ('mount --bind "$1" /usr/bin/env || exit 99; shift; /usr/bin/env -S true '
                  '2>/dev/null && exit 98; exec "$@" --help')
        for name, start in (("the launcher", RUNNER), ("the archive", archive())):
            with self.subTest(name):
                done = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                     "sh", toybox, start], stdin=subprocess.DEVNULL, capture_output=True,
                    text=True, timeout=60, env=dict(
                        os.environ, PYTHONPATH=os.path.dirname(shadow)))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("usage: run-on-device", done.stdout)

    def test_an_older_python_is_told_the_minimum(self):
        for pattern in ("2.7.*", "3.5.*"):
            python = interpreter(pattern)
            if python is None:
                continue
            with self.subTest(python=pattern):
                done = subprocess.run([python, archive(), "--help"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                self.assertRegex(done.stderr.decode(), r"^run-on-device: needs Python 3\.6 or "
                                 r"later, not [23]\.[0-9]+\n$")
                return
        self.skipTest("no pyenv interpreter older than %d.%d" % OLDEST)


if __name__ == "__main__":
    unittest.main()
