"""run-on-device against labs of simulated devices on Debian's adb: one device per behaviour a
real lab shows, each row saying how every step must end (pass, failure, error, skipped) or why
the device cannot be used, with every run ending within its deadline and leaving a JUnit file
that reads back with the right totals; a device per level; one device chosen by adb; the lock
that keeps two runs apart; SIGINT and SIGTERM in the middle of a run."""

import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ElementTree

from devicelab.journal import LOCK_NAME, NAME as JOURNAL
from devicelab.logs import LOG_LIST, file_name, log_path
from devicelab.lock import OWNER_WORD, lock_script, own_space, own_start
from devicelab.tests.lab import (DEVICE, LOCK, WORDS, LabCase, arch, driver, edit, fixtures,
                                 hang_on_install, held_by_another_run, kills_driver, locks_left,
                                 runner_command, spoofing_pm, wait_for, wrap)

PACKAGE = "com.quendel.diagnosis.uidholder.t20261109"
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay.py")
# Seconds: a frozen device must end within it; the others' sequences fit in it with room to
# spare, also all-ARM devices under qemu on two cores, which take about 8 s.
DEVICE_TIMEOUT = 20 if arch() == "armv7" else 8
# The bytes of a command's output after which a fault strikes: more than the set-up's call
# prints (about 880, the lock's owner line with this host's name among them) and the steps'
# call up to step 1's end (the installed-check and the boot and runtime probes first: about
# 720), less than that call up to step 2's end (about 1050).
STRIKE = 960



def change_level(device):
    edit(os.path.join(device, "system", "build.prop"), "ro.build.version.sdk=29",
         "ro.build.version.sdk=\u00b9\u2079")


def change_abi(device):
    edit(os.path.join(device, "system", "build.prop"), "ro.product.cpu.abi=x86_64",
         "ro.product.cpu.abi=armeabi-v7a")


def fixture_dir_is_a_file(device):
    open(os.path.join(device, "data/local/tmp/.uidholder_pm_20261109"), "w").close()


def reports_level(level):
    """A change that makes the device's getprop report `level` while it behaves as its own."""
    def change(device):
        wrap(device, "getprop", '[ "$1" = ro.build.version.sdk ] && echo %s && exit 0\n'
             'exec /system/bin/getprop.real "$@"\n' % level)
    return change


def su_does(body):
    """A change that gives a device without root a su that does `body`."""
    def change(device):
        with open(os.path.join(device, "system", "xbin", "su"), "w") as script:
            script.write("#!/system/bin/sh\n%s\n" % body)
    return change


# name, level, device/make options, daemon faults, a change to the device, and either the five steps'
# outcomes (install path uninstall path invalid) or the words of its device error.
ROWS = [
    ("good", 29, [], [], None, "pass pass pass pass pass"),
    ("offline", 29, [], ["offline"], None, "error: adb get-state: error: device offline"),
    ("unauthorized", 29, [], ["unauthorized"], None, "error: device unauthorized"),
    ("recovery", 29, [], ["state=recovery"], None, "error: its state is 'recovery', not 'device'"),
    ("dropped", 29, [], ["drop-after=%d" % STRIKE], None, "pass error skipped skipped skipped"),
    ("frozen", 29, [], ["freeze-after=%d" % STRIKE], None, "pass error error error error"),
    # The runtime restarts in step 2 (its probes are the device's third pidof), the
    # connection kept: no verdict from step 2 on.
    ("runtime-restart", 29, [], ["runtime-restart-at=3"], None,
     "pass error error error error"),
    # The connection drops in the set-up's own shell call.
    ("lost-in-set-up", 29, [], ["drop-after=40"], None,
     "error: the device was lost during the set-up (adb get-state: error: device offline)"),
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
    # One that never finishes booting is an error that says so, after a quarter of the device
    # deadline (one that finishes is Health's).
    ("never-booted", 29, [], ["booting=100000"], None,
     "error: it has not finished booting: sys.boot_completed is '' after "),
    ("full", 29, [], ["full"], None, "error: /data has 100 KiB left, less than the "),
    ("full-toolbox", 21, [], ["full"], None, "error: /data has 100 KiB left, less than the "),
    # toolbox's mkdir, as level 21 has it: status 255 and its own words.
    ("fixture-dir-is-a-file", 21, [], [], fixture_dir_is_a_file,
     "error: 'mkdir -p /data/local/tmp/.uidholder_pm_20261109' failed on the device with status "
     "255: mkdir failed for /data/local/tmp/.uidholder_pm_20261109, File exists"),
]
ROWS += [
    # Levels the driver does not support, and one the table has not seen yet.
    ("level18", 29, [], [], reports_level(18),
     "error: its platform level 18 is below 19, the lowest the driver supports"),
    ("level37", 29, [], [], reports_level(37), "pass pass pass pass pass"),
    # A su that waits for a grant on the screen, and one that refuses in its own words.
    ("su-waits", 29, ["--no-root"], [], su_does("exec sleep 1000"),
     "error error error error error"),
    ("su-refuses", 29, ["--no-root"], [], su_does('echo "su: permission denied by the user"; '
                                                  "exit 1"),
     "error: the device gives no root shell (neither su 0 nor su -c): su 0 said: su: "
     "permission denied by the user"),
]
# The rows that end only by the device deadline: a device frozen on purpose, a su that never
# answers.
DEADLINE_ROWS = ("frozen", "su-waits")
# A boot that never completes ends by its boot wait, a quarter of the device deadline: in a run
# of its own, whose deadline leaves the set-up before the wait more room than a loaded machine
# needs.
BOOT_TIMEOUT = 60
if os.environ.get("PM_E2E_ARCH") != "armv7":  # an all-ARM device does run the ARM driver
    ROWS.append(("wrongabi", 29, [], [], change_abi,
                 "error: it runs armeabi-v7a; the executables given are for x86_64"))


class DeviceBehaviours(LabCase):
    def test_every_device_accounted_for(self):
        devices = []
        for name, level, options, faults, change, _ in ROWS:
            device = self.device(name, *options, level=level)
            if change:
                change(device)
            devices.append((device, [arg for fault in faults for arg in ("--fault", fault)]))
        lab = self.lab(devices)
        # The devices that end only by their deadline run apart, with a short one; the others
        # with one that no machine's speed comes near, so that their verdicts are theirs.
        short = [lab.serials[name] for name in DEADLINE_ROWS]
        booting = lab.serials["never-booted"]
        rest = [serial for serial in lab.serials.values() if serial not in short + [booting]]
        junit = os.path.join(self.work, "results.xml")
        with open(junit, "w") as stale:
            stale.write("<testsuites tests='1' failures='0'/>")
        logs = os.path.join(self.work, "logs")
        status, out = self.run_tool(lab, *[word for serial in rest for word in ("-s", serial)],
                                    "-j", "6", "--device-timeout", "600", "--junit", junit,
                                    "--out", logs, limit=600)
        self.assertEqual(status, 1, out)
        suites = self.suites(junit)
        levels, times = dict(self.levels), dict(self.times)
        short_junit = os.path.join(self.work, "short.xml")
        short_status, short_out = self.run_tool(
            lab, *[word for serial in short for word in ("-s", serial)], "--device-timeout",
            str(DEVICE_TIMEOUT), "--junit", short_junit, "--out", os.path.join(self.work, "s"),
            limit=DEVICE_TIMEOUT + 15)
        self.assertEqual(short_status, 3, short_out)
        suites.update(self.suites(short_junit))
        levels.update(self.levels)
        times.update(self.times)
        boot_status, boot_out = self.run_tool(
            lab, "-s", booting, "--device-timeout", str(BOOT_TIMEOUT), "--junit", short_junit,
            "--out", os.path.join(self.work, "b"), limit=BOOT_TIMEOUT + 30)
        self.assertEqual(boot_status, 3, boot_out)
        suites.update(self.suites(short_junit))
        self.levels.update(levels)
        self.times.update(times)
        out += short_out + boot_out
        self.assertEqual(sorted(suites), sorted(lab.serials.values()), out)
        for name, _, _, _, _, expected in ROWS:
            with self.subTest(device=name):
                cases = suites[lab.serials[name]]
                log = log_path(os.path.join(self.work, "s") if name in DEADLINE_ROWS else
                               os.path.join(self.work, "b") if name == "never-booted" else
                               logs, lab.serials[name])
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
                    self.assertRegex(out, "(?m)^%s: level [-0-9]+(, [a-z0-9_-]+)?: cannot be used: .*%s" % (
                        re.escape(lab.serials[name]), re.escape(expected[len("error: "):])))
                else:
                    self.assertEqual(" ".join(case[1] for case in steps), expected, cases)
        self.assertEqual(self.levels[lab.serials["pty"]], "21")
        self.assertRegex(out, r"(?m)^%s +37 \(judged as 36\) +[a-z0-9_-]+ +0 ok" % re.escape(
            lab.serials["level37"]))
        waits = suites[lab.serials["su-waits"]]
        self.assertIn("waiting for a grant on the device's screen", waits[0][2])
        # A lab error reads as one, never as steps of the product.
        self.assertRegex(out, r"(?m)^%s: level 29, [a-z0-9_-]+: lab error in step 2 path: device lost after "
                         r"step 1 \(" % re.escape(lab.serials["dropped"]))
        self.assertEqual(self.levels[lab.serials["down"]], "28")
        with open(log_path(logs, lab.serials["pty"]), "rb") as log:
            self.assertNotIn(b"\r", log.read(), "a pty's CR reached the transcript")
        lost = [case for case in suites[lab.serials["dropped"]] if case[1] == "error"]
        self.assertEqual(lost[0][2], "device lost after step 1")
        restarted = [case[2] for case in suites[lab.serials["runtime-restart"]]]
        self.assertEqual(restarted[1:3], [
            "the Android runtime restarted during step 2",
            "not judged: the Android runtime restarted during step 2"])
        frozen = [case for case in suites[lab.serials["frozen"]] if case[1] == "error"]
        self.assertIn("the device deadline (%d s) passed" % DEVICE_TIMEOUT, frozen[0][2])
        # Its release too fits in its deadline.
        self.assertLess(self.times[lab.serials["frozen"]], DEVICE_TIMEOUT + 1)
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
        written = sorted(file_name(name) + ".log" for name in (serial, "../escaped", "/abs/x"))
        self.assertEqual(sorted(os.listdir(logs)), sorted(written + [
            LOG_LIST, "journal.jsonl", LOCK_NAME]))
        with open(os.path.join(logs, LOG_LIST)) as listed:
            self.assertEqual(sorted(listed.read().split()), written)
        self.assertFalse(os.path.exists(os.path.join(self.work, "escaped.log")))


class EveryLevel(LabCase):
    """A device per level, all of them with --all: each judged by its own level."""

    def test_one_device_per_level(self):
        levels = subprocess.run([os.path.join(DEVICE, "levels")],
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
                self.assertRegex(out, r"(?m)^%s: level %s, [a-z0-9_-]+: as expected \(" % (
                    re.escape(serial), level))
                # Each transcript is one device's, whole: its own level, five steps, the end.
                with open(log_path(logs, serial)) as log:
                    lines = log.read().splitlines()
                self.assertEqual([line for line in lines if line.startswith("device platform")],
                                 ["device platform level " + level])
                self.assertEqual(len([line for line in lines if line.startswith("exit status ")]),
                                 5)
                self.assertEqual(lines[-1], "all scenarios behaved as level %s implies" % level)


class SingleDevice(LabCase):
    """One device, chosen by adb (no -s, no --all): its transcript on the terminal."""

    def test_rows(self):
        # installed: the package, before the run; remote: ADB in the remote-server form;
        # line: one the output must hold, count times
        Case = collections.namedtuple("Case", "name level line count installed options remote "
                                      "status", defaults=(False, [], False, 0))
        rows = [
            Case("the lowest level", 19, line=": as-expected", count=5),
            Case("a level with shell v2", 29, line=": as-expected", count=5),
            Case("ADB naming a remote server", 29, options=["--scenarios", "path"],
                 remote=True, line=": as-expected", count=1),
            Case("the package installed before the run", 29, installed=True,
                 options=["--scenarios", "path uninstall"],
                 line="exit status 0 (expected 0): as-expected", count=2),
            Case("judged as another level", 19, options=["--level", "23"], status=1,
                 line="exit status 0 (expected 1): UNEXPECTED", count=1),
            Case("judged as another level, its own level kept", 19, options=["--level", "23"],
                 status=1, line="device platform level 19 (judged as 23)", count=1),
        ]
        for name, level, line, count, installed, options, remote, status in rows:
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


    def test_android_serial_names_one_of_several(self):
        lab = self.lab([(self.device("one"), []), (self.device("two"), [])])
        junit = os.path.join(self.work, "r.xml")
        got, out = self.run_tool(lab, "--junit", junit, limit=60,
                                 env={"ANDROID_SERIAL": lab.serials["two"]})
        self.assertEqual(got, 0, out)
        self.assertEqual(len(re.findall("(?m): as-expected$", out)), 5, out)
        self.assertEqual(list(self.suites(junit)), [lab.serials["two"]])


class Pushes(LabCase):
    def test_a_push_is_skipped_only_for_bytes_the_device_proves_it_holds(self):
        # Run again, a toybox level's device shows each file's digest and is sent nothing; a
        # toolbox level has no digest tool and is sent all; an executable changed on the
        # device is sent again, the fixtures beside it not.
        devices = {level: self.device("d%d" % level, level=level) for level in (19, 29)}
        lab = self.lab([(devices[19], []), (devices[29], [])])
        at_rest = os.path.join(devices[29], "data", "local", "tmp", "pm_integration")
        rows = [
            # what is done before the run, {level: the files said to be on the device}
            (None, {19: [], 29: []}),
            (None, {19: [], 29: ["pm_integration", "fixture.apk", "invalid.apk"]}),
            ("changed", {19: [], 29: ["fixture.apk", "invalid.apk"]}),
        ]
        for number, (before, held) in enumerate(rows):
            with self.subTest(run=number + 1):
                if before == "changed":
                    with open(at_rest, "ab") as executable:
                        executable.write(b"\0")
                out = os.path.join(self.work, "out%d" % number)
                status, text = self.run_tool(lab, "--all", "--scenarios", "path", "--out", out,
                                             limit=60)
                self.assertEqual(status, 0, text)
                for level, names in held.items():
                    with open(os.path.join(out, file_name(lab.serials["d%d" % level]) + ".log")
                              ) as log:
                        said = re.findall(r"/([^/ ]+) already on the device \(sha256 [0-9a-f]{64}\)",
                                          log.read())
                    self.assertEqual(said, names, level)
                with open(at_rest, "rb") as pushed, open(driver(), "rb") as local:
                    self.assertEqual(pushed.read(), local.read())


class Connections(LabCase):
    def test_a_devices_connections_opened_beside_its_calls(self):
        # A far host's device, reached through a relay on that host that records the
        # requests each connection opened with: its run reaches it on three connections, the
        # set-up's, the push's and the steps', the last two opened beside the set-up (each
        # opened after the call before it costs two round trips more). Its features are
        # asked once. Run again, its push skipped, it still reaches it on three.
        lab = self.lab([(self.device("d"), [])], host=True, rtt="6")
        record = os.path.join(self.work, "relayed")
        with open(os.path.join(lab.path, "netns")) as name:
            namespace = name.read().split()[0]
        relay = subprocess.Popen(
            ["ip", "netns", "exec", namespace, sys.executable, RELAY,
             lab.server.rpartition(":")[0], lab.server, record],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.addCleanup(relay.wait)
        self.addCleanup(relay.kill)
        port = relay.stdout.readline().strip()
        self.assertTrue(port.isdigit(), "the relay did not start")
        relayed = "%s:%s" % (lab.server.rpartition(":")[0], port)
        transport = "host:transport:" + lab.serials["d"]
        for run in range(2):
            with self.subTest(run=run + 1):
                open(record, "w").close()
                status, out = self.run_tool(lab, "--all", "--server", relayed, adb="adb",
                                            limit=60)
                self.assertEqual(status, 0, out)
                opened = collections.defaultdict(list)
                with open(record) as lines:
                    for line in lines:
                        number, request = json.loads(line)
                        opened[number].append(request)
                services = sorted((requests[1:] or ["none"])[0].split(":", 1)[0]
                                  for requests in opened.values() if requests[0] == transport)
                self.assertEqual(services, ["shell,v2,raw", "shell,v2,raw", "sync"],
                                 dict(opened))
                self.assertEqual([requests[0] for requests in opened.values()].count(
                    "host-serial:%s:features" % lab.serials["d"]), 1, dict(opened))


class Lock(LabCase):
    def test_rows(self):
        now = int(time.time())
        boot, space = own_space()
        rows = [
            # name, the lock's owner line (None: no lock), refused or taken
            ("legacy-stale", "host=elsewhere pid=1 time=1", "taken"),
            # A live run of an older runner with the default deadline: a newcomer with a
            # shorter --device-timeout (120 s and the margin, less than its age) must not
            # take it.
            ("legacy-live", "host=elsewhere pid=1 time=%d" % (now - 200), "refused"),
            ("expired", "host=elsewhere pid=1 start=1 run=a since=%d expires=%d"
             % (now - 1000, now - 1), "taken"),
            # Expiry in the device's clock, however old its start by this host's clock.
            ("live", "host=elsewhere pid=1 start=1 run=b since=%d expires=%d"
             % (now - 10 ** 6, now + 1000), "refused"),
            ("dead-owner-here", "host=%s pid=%d start=1 boot=%s pidns=%s run=c since=%d "
             "expires=%d" % (socket.gethostname(), os.getpid(), boot, space, now, now + 1000),
             "taken"),
            ("live-owner-here", "host=%s pid=%d start=%s boot=%s pidns=%s run=d since=%d "
             "expires=%d" % (socket.gethostname(), os.getpid(), own_start(), boot, space, now,
                             now + 1000), "refused"),
            # The same host name and pid in another container (another pid namespace), or
            # on this host before it booted again: not provably gone.
            ("owner-of-another-container", "host=%s pid=%d start=1 boot=%s pidns=1 run=e "
             "since=%d expires=%d" % (socket.gethostname(), os.getpid(), boot, now, now + 1000),
             "refused"),
            ("owner-of-another-boot", "host=%s pid=%d start=1 boot=other pidns=%s run=f "
             "since=%d expires=%d" % (socket.gethostname(), os.getpid(), space, now, now + 1000),
             "refused"),
            # An older runner's live lock of this host: its pid alone proves nothing.
            ("legacy-live-here", "host=%s pid=%d time=%d" % (socket.gethostname(), os.getpid(),
                                                             now - 30), "refused"),
            ("no-owner", "", "taken"),
        ]
        devices = {}
        for name, owner, _ in rows:
            devices[name] = self.device(name)
            os.makedirs(os.path.join(devices[name], LOCK))
            if owner:
                with open(os.path.join(devices[name], LOCK, "owner"), "w") as file:
                    file.write(owner + "\n")
        lab = self.lab([(devices[name], []) for name, _, _ in rows])
        junit = os.path.join(self.work, "r.xml")
        logs = os.path.join(self.work, "logs")
        # A deadline shorter than the default (which a lock of an older runner is judged by),
        # and long enough for any machine's speed.
        status, out = self.run_tool(lab, "--all", "--device-timeout", "120", "--junit", junit,
                                    "--out", logs, "--retries", "1", limit=300)
        self.assertEqual(status, 3, out)
        suites = self.suites(junit)
        for name, owner, verdict in rows:
            with self.subTest(lock=name):
                cases = suites[lab.serials[name]]
                with open(os.path.join(logs, file_name(lab.serials[name]) + ".log")) as log:
                    transcript = log.read()
                if verdict == "taken":
                    self.assertEqual([case[1] for case in cases], ["pass"] * 5, cases)
                    self.assertEqual(locks_left(devices[name]), [])
                    self.assertIn("took over the lock /data/local/tmp/.uidholder_pm_lock of "
                                  "another run: ", transcript)
                else:
                    refusal = cases[0][2]
                    self.assertIn("in use by another run: process ", refusal)
                    self.assertRegex(refusal, " since [0-9]{4}-[0-9]{2}-[0-9]{2} ")
                    self.assertIn("until ", refusal)
                    self.assertIn("adb -H 127.0.0.1 -P %d -s %s shell rm -rf "
                                  "/data/local/tmp/.uidholder_pm_lock"
                                  % (lab.port, lab.serials[name]), refusal)
                    with open(os.path.join(devices[name], LOCK, "owner")) as file:
                        self.assertEqual(file.read(), owner + "\n", "the lock was touched")
                    # A device in use stays in use for a while: refused once, not retried.
                    self.assertNotIn("run 2 of the sequence", transcript)

    def test_a_later_run_of_a_sequence_renews_its_lock(self):
        # The lock's expiry covers the run that writes it: a retry writes it anew, and only
        # in a lock of its own run.
        device = self.device("renewed")

        def take(token, seconds):
            subprocess.run([os.path.join(DEVICE, "run"), device, "/system/bin/sh", "-c",
                            lock_script(token, seconds, "s:1")], check=True, timeout=30,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(device, LOCK, "owner")) as file:
                return dict(OWNER_WORD.findall(file.read()))
        first = take("a" * 16, 100)
        again = take("a" * 16, 5000)
        self.assertGreaterEqual(int(again["expires"]) - int(first["expires"]), 4800)
        self.assertEqual(take("b" * 16, 9000), again)
        self.assertEqual(locks_left(device), [".uidholder_pm_lock"])

    def test_a_waiter_gives_up_at_its_bound_while_the_holder_holds(self):
        # Another host's live run holds the device for days: a wait of 3 s looks again
        # after 1 and 2 s, then gives up, refused; the holder's lock stays as it was.
        device = self.device("held")
        held_by_another_run(device)
        owner = os.path.join(device, LOCK, "owner")
        with open(owner) as file:
            before = file.read()
        lab = self.lab([(device, [])])
        out = os.path.join(self.work, "out")
        status, text = self.run_tool(lab, "--all", "--wait-for-device", "3", "--out", out,
                                     limit=120)
        self.assertEqual(status, 3, text)
        self.assertIn("cannot be used: the device is in use by another run: process 1 of host "
                      "elsewhere", text)
        serial = next(iter(lab.serials.values()))
        with open(log_path(out, serial)) as log:
            said = log.read()
        self.assertIn("waiting for the device, at most 3 s: in use by process 1 of host "
                      "elsewhere", said)
        self.assertRegex(said, r"waited [0-9]+ s for the device: it is still in use")
        with open(owner) as file:
            self.assertEqual(file.read(), before)
        self.assertEqual(locks_left(device), [".uidholder_pm_lock"])

    def test_a_wait_for_another_run_costs_none_of_the_deadline(self):
        # The device is held past its whole 20 s deadline, then freed: the wait moved the
        # deadline on, so that the run that waited passes.
        device = self.device("held-then-freed")
        held_by_another_run(device)
        lab = self.lab([(device, [])])
        runner = self.start_tool(lab, "--device-timeout", "20", "--wait-for-device", "300",
                                 "--scenarios", "path", "--retries", "0")
        lines, waiting = [], threading.Event()

        def read():
            for line in runner.stdout:
                lines.append(line.decode(errors="replace"))
                if "waiting for the device" in lines[-1]:
                    waiting.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            self.assertTrue(waiting.wait(300), "no answer: " + "".join(lines))
            time.sleep(21)  # past the deadline's whole length, however fast the machine
            shutil.rmtree(os.path.join(device, LOCK))
            runner.wait(timeout=300)
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
        reader.join(60)
        said = "".join(lines)
        self.assertEqual(runner.returncode, 0, said)
        self.assertIn("all scenarios behaved as level", said)

    def test_two_runs_at_once_never_share_a_device(self):
        # Without a wait, the runs that find the device in use are refused; with one, each
        # waits its turn and passes.
        for name, wait in (("refused", []), ("waits", ["--wait-for-device", "60"])):
            with self.subTest(name):
                self.runs_at_once(self.device(name), wait)

    def runs_at_once(self, device, wait):
        # Each package manager call notes, as it begins and ends, the device's uptime and the
        # shell of the call that ran the driver (pm's shell, the driver, the subshell of its
        # part, the call's shell), by its pid and start time: one steps' call of one run. The
        # runs' spans must not overlap.
        wrap(device, "pm",
             'up() { read -r _ _ _ parent _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ start _ '
             '</proc/$1/stat; }\n'
             'up $PPID; up $parent; call=$parent; up $call; call=$call:$start\n'
             'read -r now _ </proc/uptime; echo "$now $call" >>/data/local/tmp/calls\n'
             '/system/bin/sh /system/bin/pm.real "$@"; s=$?\n'
             'read -r now _ </proc/uptime; echo "$now $call" >>/data/local/tmp/calls\n'
             'exit $s\n')
        lab = self.lab([(device, [])])
        serial = next(iter(lab.serials.values()))
        logs = [os.path.join(self.work, "%s-%d" % (os.path.basename(device), number))
                for number in range(4)]
        runners = [self.start_tool(lab, "-s", serial, "--scenarios", "install path",
                                   "--out", out, *wait) for out in logs]
        outs = [runner.communicate(timeout=120)[0].decode() for runner in runners]
        statuses = sorted(runner.returncode for runner in runners)
        self.assertIn(0, statuses, outs)
        self.assertEqual(set(statuses) - {0, 3}, set(), outs)
        for runner, out in zip(runners, outs):
            if runner.returncode == 3:
                self.assertIn("in use by another run", out)
        if wait:
            self.assertEqual(statuses, [0] * 4, outs)
            said = []
            for out in logs:
                with open(log_path(out, serial)) as log:
                    said.append("waiting for the device, at most 60 s: in use by process "
                                in log.read())
            self.assertGreaterEqual(said.count(True), 1, said)
        self.assertEqual(locks_left(device), [])
        spans = {}
        with open(os.path.join(device, "data", "local", "tmp", "calls")) as calls:
            for line in calls:
                up, run = line.split()
                spans.setdefault(run, []).append(float(up))
        self.assertEqual(len(spans), statuses.count(0), spans)
        spans = sorted((min(times), max(times)) for times in spans.values())
        for (_, end), (begin, _) in zip(spans, spans[1:]):
            self.assertLess(end, begin, "two runs used the device at once: %s" % spans)


class Signals(LabCase):
    def interrupted(self, signals, status):
        """A run stopped in step 1 by `signals` (each sent after its delay in seconds)."""
        name = "hang-" + "-".join(signum.name for signum, _ in signals)
        device = self.device(name)
        token, _ = hang_on_install(device)
        lab = self.lab([(device, [])])
        serial = lab.serials[name]
        junit = os.path.join(self.work, name + ".xml")
        runner = self.start_tool(lab, "-s", serial, "--junit", junit)
        try:
            self.assertTrue(wait_for(lambda: lab.running(token), 120), "step 1 never started")
            for signum, delay in signals:
                time.sleep(delay)
                runner.send_signal(signum)
            # A hang guard, no verdict on speed: a stop that is not heeded never ends.
            out = runner.communicate(timeout=120)[0].decode("utf-8", "replace")
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
        self.assertEqual(runner.returncode, status, out)
        cases = self.suites(junit)[serial]
        self.assertEqual([case[1] for case in cases], ["error"] * 5, cases)
        self.assertIn("interrupted by " + signals[0][0].name, cases[0][2])
        self.assertEqual(locks_left(device), [], "the lock was left on the device")

    def test_rows(self):
        rows = [
            ("SIGINT", [(signal.SIGINT, 0)], 130),
            ("SIGTERM", [(signal.SIGTERM, 0)], 143),
            # An ssh session that drops.
            ("SIGHUP", [(signal.SIGHUP, 0)], 129),
            # A second Ctrl-C while the first one's release is under way.
            ("SIGINT twice", [(signal.SIGINT, 0), (signal.SIGINT, 0.05)], 130),
        ]
        for name, signals, status in rows:
            with self.subTest(name):
                self.interrupted(signals, status)

    def test_a_stop_in_the_boot_wait_and_the_lock_wait(self):
        # SIGINT while the device is waited for: one that never finishes booting (waited for
        # a quarter of its 420 s), one that another run holds (waited for 600 s). Each run,
        # of adb's one device (its transcript shown as it goes), ends at once, interrupted;
        # the guard is a hang's.
        record = os.path.join(self.work, "asked")
        open(record, "w").close()

        def asked_to_boot(runner):
            def asked():
                with open(record) as seen:
                    return "\tshell\tgetprop sys.boot_completed" in seen.read()
            return wait_for(asked, 120)

        def said_waiting(runner):
            said = b""
            while b"waiting for the device" not in said:
                line = runner.stdout.readline()
                if not line:
                    return False
                said += line
            return True
        rows = [
            # name, the device's daemon options, a change to it, options, until what the
            # wait has begun
            ("the boot wait", ["--fault", "booting=100000"], None, [], asked_to_boot),
            ("the lock wait", [], held_by_another_run, ["--wait-for-device", "600"],
             said_waiting),
        ]
        for name, faults, change, options, waiting in rows:
            with self.subTest(name):
                device = self.device(name.replace(" ", "-"))
                if change:
                    change(device)
                with unittest.mock.patch.dict(os.environ, PM_ADBD_RECORD=record):
                    lab = self.lab([(device, faults)])
                runner = self.start_tool(lab, "--retries", "0", *options)
                # A hang's guard, for a wait that never begins.
                guard = threading.Timer(300, runner.kill)
                guard.start()
                try:
                    self.assertTrue(waiting(runner), name)
                    runner.send_signal(signal.SIGINT)
                    out = runner.communicate(timeout=50)[0].decode("utf-8", "replace")
                finally:
                    guard.cancel()
                    if runner.poll() is None:
                        runner.kill()
                        runner.wait()
                self.assertEqual(runner.returncode, 130, out)
                self.assertIn("interrupted by SIGINT", out)

    def test_an_interrupt_in_the_set_up_leaves_no_lock(self):
        devices = [self.device("d%d" % number) for number in range(12)]
        lab = self.lab([(device, []) for device in devices])
        runner = self.start_tool(lab, "--all")
        # Until some device holds its lock, the others still in their set-up.
        self.assertTrue(wait_for(lambda: any(locks_left(device) for device in devices), 120))
        runner.send_signal(signal.SIGINT)
        out = runner.communicate(timeout=30)[0].decode("utf-8", "replace")
        self.assertEqual(runner.returncode, 130, out)
        self.assertEqual([locks_left(device) for device in devices], [[]] * len(devices), out)

    def test_a_killed_runner_loses_no_ended_step(self):
        # SIGKILL while step 3 hangs: the journal holds the two steps that the runner said
        # had ended, each as it was judged.
        device = self.device("killed")
        token = "1000.%06d" % os.getpid()
        wrap(device, "pm", '[ "$1" = uninstall ] && exec sleep %s\n'
             'exec /system/bin/sh /system/bin/pm.real "$@"\n' % token)
        lab = self.lab([(device, [])])
        out = os.path.join(self.work, "out")
        runner = self.start_tool(lab, "--out", out, "--retries", "0")
        said = []
        try:
            for line in runner.stdout:  # step 1's and step 2's ends, as the runner says them
                said.append(line.decode("utf-8", "replace"))
                if sum(each.startswith("exit status") for each in said) == 2:
                    break
            self.assertTrue(wait_for(lambda: lab.running(token), 120), "step 3 never began")
        finally:
            runner.kill()
            runner.wait()
        with open(os.path.join(out, JOURNAL)) as file:
            steps = [(record["number"], record["outcome"]) for record in map(json.loads, file)
                     if record["kind"] == "step"]
        self.assertEqual(steps, [(1, "pass"), (2, "pass")], "".join(said))

    def test_nothing_outlives_a_killed_runner(self):
        device = self.device("killed")
        token, undo = hang_on_install(device)
        lab = self.lab([(device, [])])
        serial = lab.serials["killed"]
        runner = self.start_tool(lab, "-s", serial, stdout=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: lab.running(token), 120), "step 1 never started")
        runner.kill()
        runner.wait()
        self.assertTrue(wait_for(lambda: not [
            argv for _, argv in lab.processes() if argv[-1:] == [token]], 60),
            "the device's command lived on: %s" % lab.processes())
        # Its lock stays behind, and the next run on this host takes it over at once.
        self.assertEqual(locks_left(device), [".uidholder_pm_lock"])
        undo()
        status, out = self.run_tool(lab, "-s", serial, limit=60)
        self.assertEqual(status, 0, out)
        self.assertEqual(locks_left(device), [])


class Outputs(LabCase):
    def test_a_closed_or_full_terminal_costs_nothing_else(self):
        lab = self.lab([(self.device("good"), [])])
        for name, shell in (("full", '"$@" >/dev/full'),
                            ("closed", '"$@" | head -n 1 >/dev/null')):
            with self.subTest(name):
                junit = os.path.join(self.work, name + ".xml")
                done = subprocess.run(["sh", "-c", shell + "; echo \"status=$?\" >&2", "sh"]
                                      + runner_command() + ["--all", "--junit", junit,
                                                            driver(), fixtures()],
                                      env=dict(os.environ, ADB=lab.runner_adb),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
                err = done.stderr.decode()
                self.assertNotIn("Traceback", err)
                self.assertEqual([case[1] for case in self.suites(junit)[lab.serials["good"]]],
                                 ["pass"] * 5)
                if name == "full":
                    self.assertIn("status=0", err)

    def test_log_directory_and_names(self):
        lab = self.lab([(self.device("first"), []), (self.device("second"), [])])
        logs = os.path.join(self.work, "logs")
        os.mkdir(logs)
        with open(os.path.join(logs, "notes.txt"), "w") as notes:
            notes.write("the user's own\n")
        long_serial = "s" * 300
        os.mkdir(os.path.join(logs, "taken.log"))  # a log that cannot be written
        status, out = self.run_tool(lab, "-s", lab.serials["first"], "--out", logs, limit=60)
        self.assertEqual(status, 0, out)
        status, out = self.run_tool(lab, "-s", lab.serials["second"], "-s", long_serial, "-s",
                                    "taken", "--out", logs, limit=60)
        self.assertEqual(status, 3, out)
        names = sorted(os.listdir(logs))
        # The earlier run's log is gone, the user's file and directory stay, the long serial
        # has a log under a name a file system takes.
        self.assertNotIn(file_name(lab.serials["first"]) + ".log", names)
        self.assertIn(file_name(lab.serials["second"]) + ".log", names)
        self.assertIn("notes.txt", names)
        self.assertTrue(os.path.isdir(os.path.join(logs, "taken.log")))
        long_logs = [name for name in names if name.startswith("s" * 100)]
        self.assertEqual(len(long_logs), 1, names)
        self.assertLess(len(long_logs[0]), 256)
        self.assertRegex(out, "(?m)^taken: cannot write its log: ")

    def test_a_healthy_device_whose_log_cannot_be_written(self):
        # Every step passed, but its transcript is not kept: the run is not whole (exit 3).
        lab = self.lab([(self.device("healthy"), [])])
        logs = os.path.join(self.work, "logs")
        os.makedirs(os.path.join(logs, file_name(lab.serials["healthy"]) + ".log"))
        status, out = self.run_tool(lab, "--all", "--scenarios", "path", "--out", logs,
                                    limit=60)
        self.assertEqual(status, 3, out)
        self.assertRegex(out, "(?m)^%s: cannot write its log: " % re.escape(
            lab.serials["healthy"]))

    def test_several_devices_and_none_named(self):
        lab = self.lab([(self.device("one"), []), (self.device("two"), [])])
        status, out = self.run_tool(lab, limit=30)
        self.assertEqual(status, 3, out)
        self.assertIn("adb sees more than one device and none was named: pick them with -s "
                      "SERIAL", out)


class Scale(LabCase):
    def test_a_hundred_devices_under_256_descriptors(self):
        devices = [self.device("d%03d" % number) for number in range(100)]
        lab = self.lab([(device, []) for device in devices])
        junit = os.path.join(self.work, "r.xml")
        done = subprocess.run(["sh", "-c", 'ulimit -n 256 && exec "$@"', "sh"]
                              + runner_command() + ["--all", "--junit", junit, driver(),
                                                    fixtures()],
                              env=dict(os.environ, ADB=lab.runner_adb), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        out = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, out[-3000:])
        suites = self.suites(junit)
        self.assertEqual(len(suites), 100)
        self.assertEqual({case[1] for cases in suites.values() for case in cases}, {"pass"})
        self.assertEqual([device for device in devices if locks_left(device)], [])


class Health(LabCase):
    def test_a_device_still_booting_is_waited_for(self):
        lab = self.lab([(self.device("booting"), ["--fault", "booting=3"])])
        logs = os.path.join(self.work, "logs")
        status, out = self.run_tool(lab, "--all", "--out", logs, limit=90)
        self.assertEqual(status, 0, out)
        with open(log_path(logs, lab.serials["booting"])) as log:
            self.assertRegex(log.read(), r"(?m)^waited [0-9]+ s for the device to finish "
                                         r"booting$")


    def test_a_hostile_device_is_bounded_and_shown_plainly(self):
        # A log that never ends, and a fingerprint of escape sequences and a NUL, on a device
        # that fails (so that its own words are asked for), the one adb chooses: its
        # transcript goes to the terminal.
        device = self.device("hostile")
        spoofing_pm(device)
        with open(os.path.join(device, "system", "bin", "logcat"), "w") as script:
            script.write("#!/system/bin/sh\nexec yes '12-19 04:00:00.000  1  1 I Noise: again'\n")
        wrap(device, "getprop", '[ "$1" = ro.build.fingerprint ] && exec printf '
             "'\\033]0;TITLE\\007\\033[31mred\\000nul\\n'\n"
             'exec /system/bin/getprop.real "$@"\n')
        lab = self.lab([(device, [])])
        page = os.path.join(self.work, "r.html")
        junit = os.path.join(self.work, "r.xml")
        status, out = self.run_tool(lab, "--html", page, "--junit", junit, limit=60)
        self.assertEqual(status, 1, out)
        self.assertIn("build fingerprint: \\x1b]0;TITLE\\x07\\x1b[31mred\\x00nul", out)
        with open(page, encoding="utf-8") as file:
            text = file.read()
        self.assertIn("the device's log (build \\x1b]0;TITLE\\x07", text)
        # The evidence call ended at its bound, not at its 20 s deadline with nothing.
        said = ElementTree.parse(junit).getroot().find("testsuite/system-err").text
        self.assertIn("(the log went on past 1024 KiB: the call was ended)", said)
        self.assertLessEqual(len(said.encode()), 66 * 1024)
        for name, text in (("terminal", out), ("page", text)):
            self.assertEqual(re.findall("[\x00-\x08\x0b-\x1f\x7f]", text), [], name)


class Retries(LabCase):
    """A sequence that ended with a lab error runs again once the device is back; one with a
    failure of the product never does."""

    def journal_runs(self, out, name):
        """{attempt: [(step number, outcome, message)]} of a device in DIR/journal.jsonl."""
        runs = {}
        with open(os.path.join(out, "journal.jsonl")) as journal:
            for line in journal:
                record = json.loads(line)
                if record.get("device") == name and record["kind"] == "device":
                    runs[record["attempt"]] = [(step["number"], step["outcome"],
                                                step["message"]) for step in record["steps"]]
        return runs

    def test_a_reboot_in_step_3_recovered_and_passed(self):
        # --fail-on-flaky, the devices (--all, or adb's own choice: the only one, named
        # "device"), the exit status
        for fail_on_flaky, chosen, status in ((False, ["--all"], 0), (True, ["--all"], 3),
                                              (False, [], 0)):
            with self.subTest(fail_on_flaky=fail_on_flaky, chosen=chosen):
                which = "%s-%d" % (fail_on_flaky, len(chosen))
                lab = self.lab([(self.device("reboots-%s" % which),
                                 ["--fault", "reboot-after=1200"])])
                serial = next(iter(lab.serials.values())) if chosen else "device"
                out = os.path.join(self.work, "out-%s" % which)
                junit = os.path.join(self.work, "r-%s.xml" % which)
                page = os.path.join(self.work, "r-%s.html" % which)
                got, text = self.run_tool(lab, *chosen, "--retries", "1", "--out", out,
                                          "--junit", junit, "--html", page, *(
                                              ["--fail-on-flaky"] if fail_on_flaky else []),
                                          limit=60)
                self.assertEqual(got, status, text)
                self.assertIn("1 device(s) passed after a lab error: %s" % serial, text)
                runs = self.journal_runs(out, serial)
                self.assertEqual(sorted(runs), [0, 1])
                self.assertEqual([step[1] for step in runs[0]][:3], ["pass", "pass", "error"])
                self.assertEqual(runs[0][2][2], "the device rebooted during step 3")
                self.assertEqual({step[1] for step in runs[1]}, {"pass"})
                root = ElementTree.parse(junit).getroot()
                flaky = [(case.get("name"), element.get("message"))
                         for case in root.iter("testcase") for element in case
                         if element.tag in ("flakyError", "rerunError")]
                self.assertEqual(flaky, [("3 uninstall", "the device rebooted during step 3")])
                self.assertEqual(root.get("errors"), "0")
                with open(log_path(out, serial)) as log:
                    self.assertIn("run 2 of the sequence, after a lab error", log.read())
                with open(page) as html:
                    self.assertIn("run 1 of the sequence: lab error: step 3 uninstall: the "
                                  "device rebooted during step 3", html.read())

    def test_a_lab_error_that_stays(self):
        # The driver killed by SIGKILL in step 5 (as a low-memory killer does), and again
        # when run again: the last run's errors count, the first run's are rerun errors.
        device = self.device("killed")
        kills_driver(device, "KILL", "*invalid.apk")
        lab = self.lab([(device, [])])
        junit = os.path.join(self.work, "r.xml")
        out = os.path.join(self.work, "out")
        got, text = self.run_tool(lab, "--all", "--retries", "1", "--junit", junit, "--out",
                                  out, limit=60)
        self.assertEqual(got, 3, text)
        self.assertNotIn("passed after a lab error", text)
        # Run once more, as --retries 1 asks, and no more.
        self.assertEqual(sorted(self.journal_runs(out, lab.serials["killed"])), [0, 1])
        root = ElementTree.parse(junit).getroot()
        cases = {case.get("name"): [element.tag for element in case]
                 for case in root.iter("testcase")}
        self.assertEqual(cases["1 install"], ["system-out"], cases)
        self.assertEqual(cases["5 invalid"][:2], ["error", "rerunError"], cases)
        self.assertIn("killed by SIGKILL (exit status 137)", root.find(
            "testsuite/testcase/error").get("message"))

    def test_one_deadline_for_all_runs(self):
        # Frozen in step 2: the device deadline passes in the first run, and no run or
        # recovery goes past it; its line says the whole time.
        lab = self.lab([(self.device("frozen"), ["--fault", "freeze-after=%d" % STRIKE])])
        got, text = self.run_tool(lab, "--all", "--retries", "2", "--device-timeout",
                                  str(DEVICE_TIMEOUT), limit=DEVICE_TIMEOUT + 15)
        self.assertEqual(got, 3, text)
        seconds = float(re.search(r"(?m)^frozen-?.*: level 29, [a-z0-9_-]+: .* \(([0-9.]+) s\)$",
                                  lab.named(text)).group(1))
        self.assertGreaterEqual(seconds, DEVICE_TIMEOUT - 5.5)
        self.assertLessEqual(seconds, DEVICE_TIMEOUT + 1, text)
        self.assertNotIn("run 2 of the sequence", text)

    def test_what_no_run_can_change_is_never_run_again(self):
        rows = [
            # name, a change to the device, options, the first step's outcome or the
            # device's error. The crash is SIGILL: a sanitizer's build of the driver catches
            # SIGSEGV itself and exits 1.
            ("crashes", lambda device: kills_driver(device, "ILL", "install*fixture.apk"), [],
             "failure: the driver crashed: killed by SIGILL (exit status 132), a fault of "
             "the product"),
            ("level18", reports_level(18), [], "error: its platform level 18 is below 19"),
            ("fleet-level", None, ["--fleet"], "error: it reports platform level 29; the fleet "
                                               "file says 30"),
            ("in-use", held_by_another_run, [], "error: the device is in use by another run"),
            # a person must allow this host's key: no wait or run changes it
            ("unauthorized", None, [], "error: device unauthorized. This adb server's "
                                       "$ADB_VENDOR_KEYS is not set Try 'adb kill-server' if "
                                       "that seems wrong. Otherwise check for a confirmation "
                                       "dialog on your device.: it waits for a person to allow "
                                       "this computer's adb key"),
        ]
        if arch() != "armv7":
            rows.append(("wrongabi", change_abi, [], "error: it runs armeabi-v7a; the executables "
                                                     "given are for x86_64"))
        devices = {}
        for name, change, _, _ in rows:
            devices[name] = self.device(name)
            if change:
                change(devices[name])
        lab = self.lab([(devices[name], ["--fault", name] if name == "unauthorized" else [])
                        for name, _, _, _ in rows])
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as file:
            for name, _, options, _ in rows:
                file.write("%s %d\n" % (lab.serials[name], 30 if options else 29))
        out = os.path.join(self.work, "out")
        junit = os.path.join(self.work, "r.xml")
        got, text = self.run_tool(lab, "--fleet", fleet, "--retries", "2", "--out", out,
                                  "--junit", junit, limit=60)
        self.assertEqual(got, 1, text)
        suites = self.suites(junit)
        for name, _, _, words in rows:
            with self.subTest(name):
                runs = self.journal_runs(out, lab.serials[name])
                self.assertEqual(list(runs), [0], "run again")
                with open(os.path.join(out, JOURNAL)) as journal:  # nor recovered
                    self.assertEqual([record.get("recovery") for record in map(
                        json.loads, journal) if record.get("device") == lab.serials[name]
                        and record["kind"] == "device"], [[]])
                outcome, _, message = words.partition(": ")
                self.assertEqual(suites[lab.serials[name]][0][1], outcome)
                self.assertIn(message, suites[lab.serials[name]][0][2])

    def test_a_failure_of_the_product_is_never_run_again(self):
        # Steps 1 to 3 fail (the product), and the runtime restarts in step 5 (the lab).
        device = self.device("fails")
        spoofing_pm(device)
        # A log longer than the runner keeps of it.
        os.makedirs(os.path.join(device, "data", "simulator"))
        with open(os.path.join(device, "data", "simulator", "logcat"), "w") as log:
            for number in range(1500):
                log.write("12-19 04:00:00.000  100  100 I Noise: line %d %s\n" % (
                    number, "x" * 60))
        lab = self.lab([(device, ["--fault", "runtime-restart-at=6"])])
        out = os.path.join(self.work, "out")
        junit = os.path.join(self.work, "r.xml")
        page = os.path.join(self.work, "r.html")
        got, text = self.run_tool(lab, "--all", "--retries", "2", "--out", out, "--junit",
                                  junit, "--html", page, limit=60)
        self.assertEqual(got, 1, text)
        runs = self.journal_runs(out, lab.serials["fails"])
        self.assertEqual(list(runs), [0], "a failure of the product was run again")
        self.assertEqual([step[1] for step in runs[0]],
                         ["failure", "failure", "failure", "pass", "error"], runs)
        self.assertEqual(runs[0][4][2], "the Android runtime restarted during step 5")
        root = ElementTree.parse(junit).getroot()
        self.assertEqual([case for case in root.iter("testcase") for element in case
                          if element.tag in ("flakyError", "rerunError")], [])
        # The device's own words come with the failure: its build and the end of its log,
        # whole lines, at most 64 KiB (this pm writes none of its own).
        said = root.find("testsuite/system-err").text
        head, _, log = said.partition("\n\n")
        self.assertEqual(head, "build fingerprint: simulator/sim_29/sim:29/SIM29/1:user/"
                               "release-keys")
        self.assertLessEqual(len(log.encode()), 64 * 1024)
        self.assertGreater(len(log.encode()), 60 * 1024)
        self.assertRegex(log.split("\n")[0], r"^12-19 04:00:00\.000  100  100 I Noise: line "
                                              r"[0-9]+ x{60}$")
        self.assertRegex(log.split("\n")[-1], r" I Noise: line 1499 x{60}$")
        with open(log_path(out, lab.serials["fails"])) as transcript:
            text = transcript.read()
        self.assertIn("the device's log (logcat -d, its end, at most 64 KiB):\n", text)
        self.assertEqual(text.count(" I Noise: line 1499 "), 1)
        # Kept once in the journal: as the evidence, not in the transcript's lines too.
        with open(os.path.join(out, "journal.jsonl")) as journal:
            self.assertEqual(journal.read().count(" I Noise: line 1499 "), 1)
        with open(page) as html:
            self.assertIn("the device's log (build simulator/sim_29/", html.read())


class Servers(LabCase):
    """Several adb servers in one run, and a server that goes away during it."""

    def test_three_hosts_in_one_run(self):
        # Three simulated hosts, each with its own address and server; the first two hold
        # the same serial, as two hosts with an emulator-5554 each do.
        hosts = [self.lab([(self.device("a1"), []), (self.device("a2", level=21), [])],
                          host=True),
                 self.lab([(self.device("b1", level=30), [])], host=True),
                 self.lab([(self.device("c1", level=34), [])], host=True)]
        self.assertEqual(hosts[0].serials["a1"], hosts[1].serials["b1"])
        servers = [lab.server for lab in hosts]
        self.assertEqual(len(set(servers)), 3, servers)
        names = {"%s@%s" % (lab.serials[name], lab.server): name
                 for lab in hosts for name in lab.serials}
        # The fleet names the devices with their servers, and one more that the third host
        # does not have, under the serial that the first host's a2 has.
        absent = "%s@%s" % (hosts[0].serials["a2"], servers[2])
        fleet = os.path.join(self.work, "fleet.txt")
        with open(fleet, "w") as text:
            for name, device in sorted(names.items()):
                text.write("%s %s\n" % (name, {"a1": 29, "a2": 21, "b1": 30, "c1": 34}[device]))
            text.write("%s 33\n" % absent)
        junit = os.path.join(self.work, "r.xml")
        logs = os.path.join(self.work, "logs")
        status, out = self.run_tool(hosts[0], "--all", "--fleet", fleet, "--junit", junit,
                                    "--out", logs, *[arg for server in servers
                                                     for arg in ("--server", server)],
                                    adb=hosts[0].adb, limit=90)
        self.assertEqual(status, 3, out)
        suites = self.suites(junit)
        self.assertEqual(sorted(suites), sorted(list(names) + [absent]), out)
        self.assertEqual(suites.pop(absent)[0][1:], ("error", "expected at level 33, not found"))
        for name, cases in suites.items():
            self.assertEqual({case[1] for case in cases}, {"pass"}, (name, cases))
            self.assertRegex(out, "(?m)^%s +[0-9]+ .*0 ok" % re.escape(name))
        self.assertEqual({self.levels[name] for name in suites}, {"29", "21", "30", "34"})
        # Every device the run names has its log, the one not found too, which says so.
        self.assertEqual(len([name for name in os.listdir(logs) if name.endswith(".log")]), 5)
        with open(log_path(logs, absent)) as log:
            self.assertIn("cannot be used: expected at level 33, not found", log.read())
        # Each device's transcript is its own, not the other host's of the same serial.
        for name, device in names.items():
            matches = [log for log in os.listdir(logs) if log == file_name(name) + ".log"]
            self.assertEqual(len(matches), 1, (name, os.listdir(logs)))
            with open(os.path.join(logs, matches[0])) as log:
                self.assertIn("device platform level %s" % {
                    "a1": 29, "a2": 21, "b1": 30, "c1": 34}[device], log.read())

    def test_no_client_process(self):
        # The runner speaks to the server itself: an adb client that it started, by ADB or
        # by its PATH, would leave a line.
        lab = self.lab([(self.device("v2"), []), (self.device("pty", level=21), [])])
        calls = os.path.join(self.work, "calls")
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        counting = os.path.join(bin_dir, "adb")
        with open(counting, "w") as script:
            script.write('#!/bin/sh\necho "$*" >>%s\nexec %s "$@"\n' % (calls, lab.adb))
        os.chmod(counting, 0o755)
        junit = os.path.join(self.work, "r.xml")
        status, out = self.run_tool(lab, "--all", "--server", lab.server, "--junit", junit,
                                    adb=counting, limit=60, env={
                                        "PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        self.assertEqual(status, 0, out)
        self.suites(junit)
        self.assertEqual(sorted(self.levels.values()), ["21", "29"])
        self.assertFalse(os.path.exists(calls), "an adb client was run")

    def test_a_server_killed_mid_run(self):
        device = self.device("d")
        token, _ = hang_on_install(device)
        lab = self.lab([(device, [])])
        junit = os.path.join(self.work, "r.xml")
        runner = self.start_tool(lab, "--all", "--junit", junit)
        try:
            self.assertTrue(wait_for(lambda: lab.running(token), 120), "step 1 never started")
            servers = [pid for pid, argv in lab.processes() if argv[-2:] == ["nodaemon",
                                                                             "server"]]
            self.assertEqual(len(servers), 1)
            os.kill(servers[0], signal.SIGKILL)
            out = runner.communicate(timeout=60)[0].decode("utf-8", "replace")
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
        self.assertEqual(runner.returncode, 3, out)
        cases = self.suites(junit)[lab.serials["d"]]
        self.assertEqual([case[1] for case in cases], ["error"] * 5, cases)
        self.assertEqual({case[2] for case in cases}, {
            "adb server %s lost: for 10 s, its host refuses the connection (nothing listens on "
            "its port)" % lab.server})
        # No call started a server in its place: nothing listens on its port, and no adb
        # server runs with the lab's HOME.
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", lab.port)), 0)
        self.assertEqual([argv for _, argv in lab.processes() if "server" in argv], [])


    def test_a_far_host_partitioned_mid_run(self):
        # Two hosts 30 ms away; one's package manager hangs in step 1 when its link is cut
        # without a reset. Its device ends in the server's silence within the probe's bound,
        # long before its deadline; the other host's device passes; healed, the journal
        # marks the silent one for resume.
        hung = self.device("hung")
        token, _ = hang_on_install(hung)
        far = self.lab([(hung, [])], host=True, rtt="30")
        other = self.lab([(self.device("fine"), [])], host=True, rtt="30")
        out = os.path.join(self.work, "out")
        runner = self.start_tool(far, "--server", far.server, "--server", other.server,
                                 "--all", "--out", out, "--device-timeout", "400", adb="adb")
        try:
            if not wait_for(lambda: far.running(token), 120):
                runner.kill()
                self.fail("step 1 never started: %s" % runner.communicate()[0].decode(
                    "utf-8", "replace"))
            subprocess.run([os.path.join(DEVICE, "lab"), "partition", far.path], check=True,
                           timeout=60)
            said = runner.communicate(timeout=200)[0].decode("utf-8", "replace")
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
        subprocess.run([os.path.join(DEVICE, "lab"), "heal", far.path], check=True, timeout=60)
        self.assertEqual(runner.returncode, 3, said)
        self.assertIn("adb server %s stopped answering" % far.server, said)
        records = [json.loads(line) for line in open(os.path.join(out, "journal.jsonl"))]
        ended = {record["device"]: record for record in records if record["kind"] == "device"}
        hung_name = "%s@%s" % (far.serials["hung"], far.server)
        fine_name = "%s@%s" % (other.serials["fine"], other.server)
        self.assertEqual(ended[hung_name]["steps"][0]["cause"], "server silent")
        self.assertEqual({step["outcome"] for step in ended[fine_name]["steps"]}, {"pass"})

if __name__ == "__main__":
    unittest.main()
