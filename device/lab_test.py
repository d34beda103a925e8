#!/usr/bin/env python3
"""tools/run-on-device against a lab of simulated devices on Debian's adb (device/lab), one
device per behaviour a real lab shows: each row says how every step must end (pass, failure,
error, skipped) or why the device cannot be used, and every run must end within its deadline
and leave a JUnit file that reads back with the right totals. Then the lock that keeps two runs
apart, and SIGINT and SIGTERM in the middle of a run. The runner's own parsing has its unit
tests in testing/run_on_device_test.py.

  device/lab_test.py DRIVER FIXTURE_DIR [unittest options]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "tools", "run-on-device")
LOCK = "data/local/tmp/.uidholder_pm_lock"
DRIVER = FIXTURES = None
DEVICE_TIMEOUT = 8  # seconds: a frozen device must end within it
# The bytes of a command's output after which a fault strikes: more than each set-up call
# prints (about 250), less than steps 1 and 2 together (about 600).
STRIKE = 400
SPOOF_PM = """#!/system/bin/sh
echo 'PM_RESULT {"ok":1,"finished":1,"launch_failed":0,"elapsed_ms":1}'
echo 'PM_EXIT_STATUS=0'
echo 'PM_STEP_0000000000000000 1 0'
echo 'PM_EXIT_STATUS=\u00b9'
echo 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]'
exit 1
"""
# Hangs on install only, so that the installed-check gets through and step 1 hangs.
HANG_ON_INSTALL_PM = """#!/system/bin/sh
[ "$1" = install ] && exec sleep 1000.5
exec /system/bin/sh /system/bin/pm.real "$@"
"""

# name, device/make options, daemon faults, what the device gets changed, and either the five
# steps' outcomes (install path uninstall path invalid) or the words of its device error.
ROWS = [
    ("good", [], [], None, "pass pass pass pass pass"),
    ("offline", [], ["offline"], None, "error: adb get-state: error: device offline"),
    ("unauthorized", [], ["unauthorized"], None, "error: device unauthorized"),
    ("recovery", [], ["state=recovery"], None, "error: its state is 'recovery', not 'device'"),
    ("dropped", [], ["drop-after=%d" % STRIKE], None, "pass error skipped skipped skipped"),
    ("frozen", [], ["freeze-after=%d" % STRIKE], None, "pass error error error error"),
    ("pushfails", [], ["push-fails"], None, "error: push failed: adb: error: failed to copy"),
    ("superscript", [], [], ("build.prop", "ro.build.version.sdk=29", "ro.build.version.sdk=\u00b9\u2079"),
     "error: cannot tell the platform level (ro.build.version.sdk is '\u00b9\u2079')"),
    ("spoofing", [], [], ("pm", SPOOF_PM), "failure failure failure pass pass"),
    ("wrongabi", [], [], ("build.prop", "ro.product.cpu.abi=x86_64", "ro.product.cpu.abi=armeabi-v7a"),
     "error: which the device's ABI 'armeabi-v7a' does not run"),
    ("pty", ["--level", "21"], [], None, "pass pass pass pass pass"),
    ("fixture-dir-is-a-file", ["--level", "21"], [], ("file", "data/local/tmp/.uidholder_pm_20261109"),
     "error: 'mkdir -p /data/local/tmp/.uidholder_pm_20261109' failed on the device with status 1"),
]
WORDS = ["install", "path", "uninstall", "path", "invalid"]


def make_device(path, options, change):
    subprocess.run([os.path.join(HERE, "make"), path, "--level", "29"] + options, check=True,
                   stdout=subprocess.DEVNULL)
    if change and change[0] == "build.prop":
        prop = os.path.join(path, "system", "build.prop")
        with open(prop) as file:
            text = file.read()
        assert change[1] in text, change
        with open(prop, "w") as file:
            file.write(text.replace(change[1], change[2]))
    elif change and change[0] == "file":
        open(os.path.join(path, change[1]), "w").close()
    elif change and change[0] == "pm":
        with open(os.path.join(path, "system", "bin", "pm"), "w") as file:
            file.write(change[1])


class LabCase(unittest.TestCase):
    """Each test has its own directory and lab, taken down also when the test fails."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="lab_test.")
        self.labs = []

    def tearDown(self):
        for lab in self.labs:
            subprocess.run([os.path.join(HERE, "lab"), "down", lab], timeout=60)
        shutil.rmtree(self.work, ignore_errors=True)

    def lab_up(self, devices):
        """devices: [(name, daemon faults)] under self.work; returns {name: serial}."""
        lab = os.path.join(self.work, "lab%d" % len(self.labs))
        self.labs.append(lab)
        args = []
        for name, faults in devices:
            args.append(os.path.join(self.work, name))
            for fault in faults:
                args += ["--fault", fault]
        subprocess.run([os.path.join(HERE, "lab"), "up", lab] + args, check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        self.adb = os.path.join(lab, "adb")
        serials = {}
        with open(os.path.join(lab, "devices")) as listing:
            for line in listing:
                serial, path = line.split()
                serials[os.path.basename(path)] = serial
        return serials

    def run_tool(self, *args, limit):
        """run-on-device's status, output and wall time; it must end within `limit` s."""
        started = time.monotonic()
        done = subprocess.run([RUNNER] + list(args) + [DRIVER, FIXTURES], env=dict(
            os.environ, ADB=self.adb), stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=limit + 30)
        seconds = time.monotonic() - started
        self.assertLess(seconds, limit, done.stdout + done.stderr)
        return done.returncode, done.stdout + done.stderr

    def suites(self, path):
        """{suite name: [(case name, outcome, message)]}, checking every total on the way."""
        root = ElementTree.parse(path).getroot()
        self.assertEqual(root.tag, "testsuites")
        found = {}
        totals = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
        for suite in root.findall("testsuite"):
            cases = []
            for case in suite.findall("testcase"):
                kinds = [child for child in case if child.tag in ("failure", "error", "skipped")]
                self.assertLessEqual(len(kinds), 1)
                cases.append((case.get("name"), kinds[0].tag if kinds else "pass",
                              kinds[0].get("message") if kinds else ""))
            counts = {"tests": len(cases),
                      "failures": sum(1 for case in cases if case[1] == "failure"),
                      "errors": sum(1 for case in cases if case[1] == "error"),
                      "skipped": sum(1 for case in cases if case[1] == "skipped")}
            for key, value in counts.items():
                self.assertEqual(suite.get(key), str(value), (suite.get("name"), key))
                totals[key] += value
            found[suite.get("name")] = cases
        for key, value in totals.items():
            self.assertEqual(root.get(key), str(value), key)
        self.assertRegex(root.get("time"), r"^[0-9]+\.[0-9]{3}$")
        return found


class DeviceBehaviours(LabCase):
    def test_every_device_accounted_for(self):
        for name, options, _, change, _ in ROWS:
            make_device(os.path.join(self.work, name), options, change)
        serials = self.lab_up([(name, faults) for name, _, faults, _, _ in ROWS])
        junit = os.path.join(self.work, "results.xml")
        with open(junit, "w") as stale:
            stale.write("<testsuites tests='1' failures='0'/>")
        status, out = self.run_tool("--all", "--device-timeout", str(DEVICE_TIMEOUT),
                                    "--junit", junit, "--out", os.path.join(self.work, "logs"),
                                    limit=DEVICE_TIMEOUT + 15)
        self.assertEqual(status, 1, out)
        suites = self.suites(junit)
        self.assertEqual(sorted(suites), sorted(serials.values()), out)
        for name, _, _, _, expected in ROWS:
            with self.subTest(device=name):
                cases = suites[serials[name]]
                log = os.path.join(self.work, "logs", serials[name] + ".log")
                self.assertTrue(os.path.isfile(log), log)
                steps = [case for case in cases if case[0] != "device"]
                self.assertEqual([case[0] for case in steps],
                                 ["%d %s" % (n, w) for n, w in enumerate(WORDS, 1)])
                if expected.startswith("error: "):
                    device = [case for case in cases if case[0] == "device"]
                    self.assertEqual(len(device), 1, cases)
                    self.assertEqual(device[0][1], "error")
                    self.assertIn(expected[len("error: "):], device[0][2])
                    self.assertEqual({case[1] for case in steps}, {"skipped"})
                else:
                    self.assertEqual(" ".join(case[1] for case in steps), expected, cases)
        lost = [case for case in suites[serials["dropped"]] if case[1] == "error"]
        self.assertEqual(lost[0][2], "device lost after step 1")
        frozen = [case for case in suites[serials["frozen"]] if case[1] == "error"]
        self.assertIn("the device deadline (%d s) passed" % DEVICE_TIMEOUT, frozen[0][2])
        # The summary has a row for every device.
        for serial in serials.values():
            self.assertRegex(out, r"(?m)^%s +" % re.escape(serial))

    def test_duplicate_serial_and_odd_serials(self):
        make_device(os.path.join(self.work, "good"), [], None)
        serial = self.lab_up([("good", [])])["good"]
        logs = os.path.join(self.work, "logs")
        junit = os.path.join(self.work, "r.xml")
        status, out = self.run_tool("-s", serial, "-s", serial, "-s", "../escaped", "-s",
                                    "/abs/x", "--junit", junit, "--out", logs, limit=30)
        self.assertEqual(status, 1, out)
        suites = self.suites(junit)
        self.assertEqual(list(suites), [serial, "../escaped", "/abs/x"])
        self.assertEqual([case[1] for case in suites[serial]], ["pass"] * 5)
        for odd in ("../escaped", "/abs/x"):
            self.assertIn("device '%s' not found" % odd, suites[odd][0][2])
        self.assertEqual(sorted(os.listdir(logs)), sorted([serial + ".log", "___escaped.log",
                                                           "_abs_x.log"]))
        self.assertFalse(os.path.exists(os.path.join(self.work, "escaped.log")))


class Lock(LabCase):
    def test_a_held_lock_refuses_a_stale_one_is_taken(self):
        for name in ("held", "stale"):
            make_device(os.path.join(self.work, name), [], None)
        for name, stamp in (("held", int(time.time())), ("stale", 1)):
            os.makedirs(os.path.join(self.work, name, LOCK))
            with open(os.path.join(self.work, name, LOCK, "owner"), "w") as owner:
                owner.write("host=elsewhere pid=1 time=%d\n" % stamp)
        serials = self.lab_up([("held", []), ("stale", [])])
        junit = os.path.join(self.work, "r.xml")
        status, out = self.run_tool("--all", "--junit", junit, limit=30)
        self.assertEqual(status, 1, out)
        suites = self.suites(junit)
        self.assertIn("in use by another run (host=elsewhere pid=1 time=",
                      suites[serials["held"]][0][2])
        self.assertTrue(os.path.isdir(os.path.join(self.work, "held", LOCK)))
        self.assertEqual([case[1] for case in suites[serials["stale"]]], ["pass"] * 5)
        self.assertFalse(os.path.exists(os.path.join(self.work, "stale", LOCK)))


class Signals(LabCase):
    def test_interrupt_mid_run(self):
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=signum.name):
                name = "hang-" + signum.name
                device = os.path.join(self.work, name)
                make_device(device, [], None)
                pm = os.path.join(device, "system", "bin", "pm")
                os.rename(pm, pm + ".real")
                with open(pm, "w") as script:
                    script.write(HANG_ON_INSTALL_PM)
                serial = self.lab_up([(name, [])])[name]
                junit = os.path.join(self.work, name + ".xml")
                runner = subprocess.Popen([RUNNER, "-s", serial, "--junit", junit, DRIVER,
                                           FIXTURES], env=dict(os.environ, ADB=self.adb),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True)
                try:
                    # Until step 1's package manager hangs in the device.
                    deadline = time.monotonic() + 30
                    while not hanging(device) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertTrue(hanging(device), "step 1 never started")
                    sent = time.monotonic()
                    runner.send_signal(signum)
                    out = runner.communicate(timeout=20)[0]
                    self.assertLess(time.monotonic() - sent, 10)
                finally:
                    if runner.poll() is None:
                        runner.kill()
                        runner.wait()
                self.assertEqual(runner.returncode, status, out)
                cases = self.suites(junit)[serial]
                self.assertEqual([case[1] for case in cases], ["error"] * 5, cases)
                self.assertIn("interrupted by " + signum.name, cases[0][2])
                self.assertFalse(adb_clients(serial), "an adb client outlived the runner")
                self.assertFalse(os.path.exists(os.path.join(device, LOCK)),
                                 "the lock was left on the device")


def hanging(device):
    """Whether step 1's package manager hangs in the device: its sleep 1000.5, a command that
    nothing else runs, is there."""
    return any(command(pid) == ["sleep", "1000.5"] for pid in pids())


def pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as file:
            return file.read().decode("utf-8", "replace").split("\0")[:-1]
    except OSError:
        return []


def adb_clients(serial):
    return [pid for pid in pids() if "-s" in command(pid) and serial in command(pid)]


def main():
    global DRIVER, FIXTURES
    if len(sys.argv) < 3:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    DRIVER, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:3])
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
