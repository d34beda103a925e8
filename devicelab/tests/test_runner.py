"""run-on-device against labs of simulated devices on Debian's adb: one device per behaviour a
real lab shows, each row saying how every step must end (pass, failure, error, skipped) or why
the device cannot be used, with every run ending within its deadline and leaving a JUnit file
that reads back with the right totals; a device per level; one device chosen by adb; the lock
that keeps two runs apart; SIGINT and SIGTERM in the middle of a run."""

import os
import random
import re
import signal
import subprocess
import time
import unittest

from devicelab.report import LOG_LIST
from devicelab.tests.lab import (RUNNER, WORDS, LabCase, driver, edit, fixtures)

LOCK = "data/local/tmp/.uidholder_pm_lock"
PACKAGE = "com.quendel.diagnosis.uidholder.t20261109"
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


def change_level(device):
    edit(os.path.join(device, "system", "build.prop"), "ro.build.version.sdk=29",
         "ro.build.version.sdk=\u00b9\u2079")


def change_abi(device):
    edit(os.path.join(device, "system", "build.prop"), "ro.product.cpu.abi=x86_64",
         "ro.product.cpu.abi=armeabi-v7a")


def spoofing_pm(device):
    with open(os.path.join(device, "system", "bin", "pm"), "w") as file:
        file.write(SPOOF_PM)


def fixture_dir_is_a_file(device):
    open(os.path.join(device, "data/local/tmp/.uidholder_pm_20261109"), "w").close()


# name, level, device/make options, daemon faults, a change to the device, and either the five steps'
# outcomes (install path uninstall path invalid) or the words of its device error.
ROWS = [
    ("good", 29, [], [], None, "pass pass pass pass pass"),
    ("offline", 29, [], ["offline"], None, "error: adb get-state: error: device offline"),
    ("unauthorized", 29, [], ["unauthorized"], None, "error: device unauthorized"),
    ("recovery", 29, [], ["state=recovery"], None, "error: its state is 'recovery', not 'device'"),
    ("dropped", 29, [], ["drop-after=%d" % STRIKE], None, "pass error skipped skipped skipped"),
    ("frozen", 29, [], ["freeze-after=%d" % STRIKE], None, "pass error error error error"),
    ("pushfails", 29, [], ["push-fails"], None, "error: push failed: adb: error: failed to copy"),
    ("superscript", 29, [], [], change_level,
     "error: cannot tell the platform level (ro.build.version.sdk is '\u00b9\u2079')"),
    ("spoofing", 29, [], [], spoofing_pm, "failure failure failure pass pass"),
    ("noroot", 29, ["--no-root"], [], None,
     "error: the device gives no root shell (neither su 0 nor su -c)"),
    # pm answers, the service behind it does not: install fails, and what follows as well.
    ("down", 28, ["--system-down"], [], None,
     "failure failure failure pass pass"),
    # A pty (before level 24): CR LF line ends and adb's status 0 whatever the command's; the
    # steps that must exit 1 pass only if their status was read from the device.
    ("pty", 21, [], [], None, "pass pass pass pass pass"),
    # toolbox's mkdir, as level 21 has it: status 255 and its own words.
    ("fixture-dir-is-a-file", 21, [], [], fixture_dir_is_a_file,
     "error: 'mkdir -p /data/local/tmp/.uidholder_pm_20261109' failed on the device with status "
     "255: mkdir failed for /data/local/tmp/.uidholder_pm_20261109, File exists"),
]
if os.environ.get("PM_E2E_ARCH") != "armv7":  # an all-ARM device does run the ARM driver
    ROWS.append(("wrongabi", 29, [], [], change_abi,
                 "error: which the device's ABI 'armeabi-v7a' does not run"))


class DeviceBehaviours(LabCase):
    def test_every_device_accounted_for(self):
        devices = []
        for name, level, options, faults, change, _ in ROWS:
            device = self.device(name, *options, level=level)
            if change:
                change(device)
            devices.append((device, [arg for fault in faults for arg in ("--fault", fault)]))
        lab = self.lab(devices)
        junit = os.path.join(self.work, "results.xml")
        with open(junit, "w") as stale:
            stale.write("<testsuites tests='1' failures='0'/>")
        logs = os.path.join(self.work, "logs")
        status, out = self.run_tool(lab, "--all", "-j", "6", "--device-timeout",
                                    str(DEVICE_TIMEOUT), "--junit", junit, "--out", logs,
                                    limit=DEVICE_TIMEOUT + 15)
        self.assertEqual(status, 1, out)
        suites = self.suites(junit)
        self.assertEqual(sorted(suites), sorted(lab.serials.values()), out)
        for name, _, _, _, _, expected in ROWS:
            with self.subTest(device=name):
                cases = suites[lab.serials[name]]
                log = os.path.join(logs, lab.serials[name] + ".log")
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
                    self.assertRegex(out, "(?m)^%s: level [-0-9]+: cannot be used: .*%s" % (
                        re.escape(lab.serials[name]), re.escape(expected[len("error: "):])))
                else:
                    self.assertEqual(" ".join(case[1] for case in steps), expected, cases)
        self.assertEqual(self.levels[lab.serials["pty"]], "21")
        self.assertEqual(self.levels[lab.serials["down"]], "28")
        with open(os.path.join(logs, lab.serials["pty"] + ".log"), "rb") as log:
            self.assertNotIn(b"\r", log.read(), "a pty's CR reached the transcript")
        lost = [case for case in suites[lab.serials["dropped"]] if case[1] == "error"]
        self.assertEqual(lost[0][2], "device lost after step 1")
        frozen = [case for case in suites[lab.serials["frozen"]] if case[1] == "error"]
        self.assertIn("the device deadline (%d s) passed" % DEVICE_TIMEOUT, frozen[0][2])
        # The summary has a row for every device.
        for serial in lab.serials.values():
            self.assertRegex(out, r"(?m)^%s +" % re.escape(serial))

    def test_duplicate_serial_and_odd_serials(self):
        lab = self.lab([(self.device("good"), [])])
        serial = lab.serials["good"]
        logs = os.path.join(self.work, "logs")
        junit = os.path.join(self.work, "r.xml")
        status, out = self.run_tool(lab, "-s", serial, "-s", serial, "-s", "../escaped", "-s",
                                    "/abs/x", "--junit", junit, "--out", logs, limit=30)
        self.assertEqual(status, 3, out)
        suites = self.suites(junit)
        self.assertEqual(list(suites), [serial, "../escaped", "/abs/x"])
        self.assertEqual([case[1] for case in suites[serial]], ["pass"] * 5)
        for odd in ("../escaped", "/abs/x"):
            self.assertIn("device '%s' not found" % odd, suites[odd][0][2])
            self.assertRegex(out, "(?m)^%s: level -: cannot be used: .*device '%s' not found"
                             % (re.escape(odd), re.escape(odd)))
        written = sorted([serial + ".log", "___escaped.log", "_abs_x.log"])
        self.assertEqual(sorted(os.listdir(logs)), sorted(written + [LOG_LIST]))
        with open(os.path.join(logs, LOG_LIST)) as listed:
            self.assertEqual(sorted(listed.read().split()), written)
        self.assertFalse(os.path.exists(os.path.join(self.work, "escaped.log")))


class Fleet(LabCase):
    def test_one_device_per_level(self):
        levels = subprocess.run([os.path.join(os.path.dirname(RUNNER), "..", "device", "levels")],
                                stdout=subprocess.PIPE, check=True).stdout.decode().split()
        lab = self.lab([(self.device("sim-" + level, level=int(level)), []) for level in levels])
        junit = os.path.join(self.work, "fleet.xml")
        logs = os.path.join(self.work, "logs")
        status, out = self.run_tool(lab, "--all", "--junit", junit, "--out", logs, limit=120)
        self.assertEqual(status, 0, out)
        suites = self.suites(junit)
        self.assertEqual(sorted(lab.named(name) for name in suites),
                         sorted("sim-" + level for level in levels))
        for level in levels:
            with self.subTest(level=level):
                serial = lab.serials["sim-" + level]
                self.assertEqual([case[1] for case in suites[serial]], ["pass"] * 5)
                self.assertEqual(self.levels[serial], level)
                self.assertRegex(out, r"(?m)^%s: level %s: as expected \(" % (
                    re.escape(serial), level))
                # Each transcript is one device's, whole: its own level, five steps, the end.
                with open(os.path.join(logs, serial + ".log")) as log:
                    lines = log.read().splitlines()
                self.assertEqual([line for line in lines if line.startswith("device platform")],
                                 ["device platform level " + level])
                self.assertEqual(len([line for line in lines if line.startswith("exit status ")]),
                                 5)
                self.assertEqual(lines[-1], "all scenarios behaved as level %s implies" % level)


class SingleDevice(LabCase):
    """One device, chosen by adb (no -s, no --all): its transcript on the terminal."""

    def test_rows(self):
        rows = [
            # name, level, installed before the run, options, ADB in the remote-server form,
            # exit status, a line and how many times the output must hold it
            ("the lowest level", 19, False, [], False, 0, ": as-expected", 5),
            ("a level with shell v2", 29, False, [], False, 0, ": as-expected", 5),
            ("ADB naming a remote server", 29, False, ["--scenarios", "path"], True, 0,
             ": as-expected", 1),
            ("the package installed before the run", 29, True,
             ["--scenarios", "path uninstall"], False, 0, "exit status 0 (expected 0): as-expected",
             2),
            ("judged as another level", 19, False, ["--level", "23"], False, 1,
             "exit status 0 (expected 1): UNEXPECTED", 1),
        ]
        for name, level, installed, options, remote, status, line, count in rows:
            with self.subTest(name):
                device = self.device("device-%d" % self.labs, level=level)
                if installed:
                    apk = os.path.join(device, "data", "app", PACKAGE + "-1")
                    os.makedirs(apk)
                    with open(os.path.join(fixtures(), "fixture.apk"), "rb") as source, open(
                            os.path.join(apk, "base.apk"), "wb") as target:
                        target.write(source.read())
                lab = self.lab([(device, [])])
                adb = "adb -H 127.0.0.1 -P %d" % lab.port if remote else None
                got, out = self.run_tool(lab, *options, limit=60, adb=adb,
                                         env={"HOME": lab.home} if remote else None)
                self.assertEqual(got, status, out)
                self.assertEqual(len(re.findall("(?m)%s$" % re.escape(line), out)), count, out)


class Lock(LabCase):
    def test_a_held_lock_refuses_a_stale_one_is_taken(self):
        devices = {name: self.device(name) for name in ("held", "stale")}
        for name, stamp in (("held", int(time.time())), ("stale", 1)):
            os.makedirs(os.path.join(devices[name], LOCK))
            with open(os.path.join(devices[name], LOCK, "owner"), "w") as owner:
                owner.write("host=elsewhere pid=1 time=%d\n" % stamp)
        lab = self.lab([(devices["held"], []), (devices["stale"], [])])
        junit = os.path.join(self.work, "r.xml")
        status, out = self.run_tool(lab, "--all", "--junit", junit, limit=30)
        self.assertEqual(status, 3, out)
        suites = self.suites(junit)
        self.assertIn("in use by another run: process 1 of host elsewhere holds",
                      suites[lab.serials["held"]][0][2])
        self.assertTrue(os.path.isdir(os.path.join(devices["held"], LOCK)))
        self.assertEqual([case[1] for case in suites[lab.serials["stale"]]], ["pass"] * 5)
        self.assertFalse(os.path.exists(os.path.join(devices["stale"], LOCK)))


class Signals(LabCase):
    def test_interrupt_mid_run(self):
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=signum.name):
                name = "hang-" + signum.name
                device = self.device(name)
                # pm hangs on install only, so that the installed-check gets through and step
                # 1 hangs; its sleep carries a token of this test, looked for among the lab's
                # own processes only.
                token = "1000.%06d" % random.randrange(10 ** 6)
                pm = os.path.join(device, "system", "bin", "pm")
                os.rename(pm, pm + ".real")
                with open(pm, "w") as script:
                    script.write('#!/system/bin/sh\n[ "$1" = install ] && exec sleep %s\n'
                                 'exec /system/bin/sh /system/bin/pm.real "$@"\n' % token)
                lab = self.lab([(device, [])])
                serial = lab.serials[name]
                junit = os.path.join(self.work, name + ".xml")
                runner = subprocess.Popen([RUNNER, "-s", serial, "--junit", junit, driver(),
                                           fixtures()], env=dict(os.environ, ADB=lab.adb),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT)
                try:
                    deadline = time.monotonic() + 30
                    while not lab.running(token) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertTrue(lab.running(token), "step 1 never started")
                    sent = time.monotonic()
                    runner.send_signal(signum)
                    out = runner.communicate(timeout=20)[0].decode("utf-8", "replace")
                    self.assertLess(time.monotonic() - sent, 10)
                finally:
                    if runner.poll() is None:
                        runner.kill()
                        runner.wait()
                self.assertEqual(runner.returncode, status, out)
                cases = self.suites(junit)[serial]
                self.assertEqual([case[1] for case in cases], ["error"] * 5, cases)
                self.assertIn("interrupted by " + signum.name, cases[0][2])
                clients = [argv for _, argv in lab.processes() if serial in argv]
                self.assertFalse(clients, "an adb client outlived the runner")
                self.assertFalse(os.path.exists(os.path.join(device, LOCK)),
                                 "the lock was left on the device")


if __name__ == "__main__":
    unittest.main()
