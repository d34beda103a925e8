"""The team's question answered per level, on labs of simulated devices: a fleet file whose
device went away, required levels not covered, a product failure on one level, the page in a
real browser (Debian's chromium, headless), a journal rebuilt into reports after the runner was
killed, a journal that cannot be written, and the status line on a terminal; and the fleet file's own parsing."""

import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

from devicelab import coverage, errors, judge, report
from devicelab.logs import log_path
from devicelab.tests.lab import (DEVICE, driver, fixtures, hang_on_install, LabCase,
                                 runner_command, spoofing_pm, wait_for)


def chromium(*args):
    """Debian's chromium, headless, with a profile of its own; its standard output."""
    binary = shutil.which("chromium")
    if binary is None:
        raise AssertionError("Debian's chromium is missing (tools/install-deps browser)")
    profile = tempfile.mkdtemp(prefix="chromium.")
    try:
        # Its sandbox will not start as root; a user's runs keep it.
        root = ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []
        done = subprocess.run([binary, "--headless", "--disable-gpu", "--disable-background-"
                               "networking", "--disable-component-update", "--no-first-run",
                               "--user-data-dir=" + profile] + root + list(args),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return done.stdout.decode("utf-8", "replace")


def without_scripts(page):
    """A copy of the page with its script taken out: what a browser with scripts off shows
    (headless chromium's own switch for that leaves it nothing to dump or shoot)."""
    with open(page) as file:
        text = file.read()
    copy = page + ".noscript.html"
    with open(copy, "w") as file:
        file.write(re.sub(r"<script>.*?</script>", "", text, flags=re.DOTALL))
    return "file://" + copy


def png_colours(path):
    """How many different byte values the PNG's image data holds: a blank page has few."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, image = 8, b""
    while position < len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        kind = data[position + 4:position + 8]
        if kind == b"IDAT":
            image += data[position + 8:position + 8 + length]
        position += 12 + length
    return len(set(zlib.decompress(image)))


class Coverage(LabCase):
    def levels(self):
        return subprocess.run([os.path.join(DEVICE, "levels")], stdout=subprocess.PIPE,
                              check=True).stdout.decode().split()

    def test_a_fleet_whose_device_vanished_and_one_that_fails(self):
        levels = self.levels()
        devices = [(self.device("sim-" + level, level=int(level)),
                    ["--fault", "vanish-after=1"] if level == "25" else [])
                   for level in levels]
        failing = self.device("failing-24", level=24)
        spoofing_pm(failing)
        devices += [(failing, []), (self.device("lost-27", level=27), ["--fault",
                                                                          "drop-after=400"])]
        lab = self.lab(devices)
        gone = lab.serials["sim-25"]
        lab.adb_call("-s", gone, "shell", "true")
        subprocess.run([os.path.join(DEVICE, "lab"), "forget", lab.path, gone], check=True,
                       timeout=30)
        self.assertNotIn(gone, lab.adb_call("devices").stdout.decode())
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as file:
            file.write("# one device per level, each level required\n\n")
            for level in levels:
                file.write("%s %s required\n" % (lab.serials["sim-" + level], level))
        junit, page = (os.path.join(self.work, name) for name in ("r.xml", "r.html"))
        status, out = self.run_tool(lab, "--fleet", fleet, "--junit", junit, "--html", page,
                                    "--out", os.path.join(self.work, "logs"), limit=120)
        self.assertEqual(status, 3, out)
        self.assertRegex(out, r"(?m)^25 +- +1 +not covered +%s +expected at level 25, not found"
                         % re.escape(gone))
        for level in levels:
            if level != "25":
                self.assertRegex(out, r"(?m)^%s +[a-z0-9_-]+ +1 +works$" % level)
        suites = self.suites(junit)
        self.assertIn("expected at level 25, not found", suites[gone][0][2])
        coverage = suites["coverage"]
        self.assertEqual([case[0] for case in coverage], ["level " + level for level in levels])
        self.assertEqual([case[0] for case in coverage if case[1] == "error"], ["level 25"])
        dom = chromium("--dump-dom", without_scripts(page))
        self.assertRegex(dom, r'<tr id="level-25"><th>25</th><th>-</th><td class="not-covered">'
                              r'not covered</td>')

        # The same lab with the failing and the lost device too: a product failure wins.
        with open(fleet, "a") as file:
            file.write("%s 24\n%s 27\n" % (lab.serials["failing-24"], lab.serials["lost-27"]))
        status, out = self.run_tool(lab, "--fleet", fleet, "--html", page, limit=120)
        self.assertEqual(status, 1, out)
        self.assertRegex(out, r"(?m)^24 +[a-z0-9_-]+ +2 +product failure +%s +step 1 install: "
                              r"expected" % re.escape(lab.serials["failing-24"]))
        # Without scripts: every device, every row, the filters hidden.
        dom = chromium("--dump-dom", without_scripts(page))
        self.assertEqual(len(re.findall(r'<tbody class="device"', dom)), len(levels) + 2)
        self.assertNotRegex(dom, r'<tbody class="device"[^>]* hidden')
        self.assertRegex(dom, r'<nav id="filters" hidden')
        self.assertRegex(dom, r'<tr id="level-24-[a-z0-9_-]+"><th>24</th><th>[a-z0-9_-]+</th>'
                              r'<td class="product-failure">')
        self.assertRegex(dom, r'<tr id="level-27-[a-z0-9_-]+"><th>27</th><th>[a-z0-9_-]+</th>'
                              r'<td class="works">')
        # With scripts: the filter by outcome, and a level's devices opened.
        dom = chromium("--dump-dom", "file://" + page + "#outcome=failure")
        shown = re.findall(r'<tbody class="device"[^>]*? data-outcome="([a-z]+)"([^>]*)>', dom)
        self.assertEqual(len(shown), len(levels) + 2)
        self.assertEqual(sorted(outcome for outcome, rest in shown if "hidden" not in rest),
                         ["failure"])
        dom = chromium("--dump-dom", "file://" + page + "#level=27")
        self.assertEqual(len(re.findall(r'data-level="27" data-abi="[a-z0-9_-]*"><tr>.*?<details '
                                        r'open', dom, re.DOTALL)), 2)
        # ... and those alone: the other levels' devices hidden.
        self.assertEqual(len(re.findall(r'<tbody [^>]*data-level="(?!27")[^>]*hidden', dom)),
                         len(levels) + 2 - 2)
        for name, address in (("page.png", "file://" + page),
                              ("page-noscript.png", without_scripts(page))):
            shot = os.path.join(self.work, name)
            chromium("--window-size=1200,1600", "--screenshot=" + shot, address)
            self.assertGreater(png_colours(shot), 50, "the screenshot %s is blank" % name)
        if os.environ.get("PM_LAB_PAGE_SHOT"):  # to look at it
            shutil.copyfile(shot, os.environ["PM_LAB_PAGE_SHOT"])

    def test_report_after_the_runner_was_killed(self):
        devices = [self.device("d%d" % number) for number in range(3)]
        token, undo = hang_on_install(devices[2])
        lab = self.lab([(device, []) for device in devices])
        out = os.path.join(self.work, "out")
        # Started with relative paths and a fleet file that is gone by the time of the
        # resume, which runs from another directory.
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as file:
            file.write("".join("%s 29\n" % lab.serials[name] for name in ("d0", "d1", "d2")))
        runner = self.start_tool(lab, "--fleet", "fleet", "--out", "out", "--require-levels",
                                 "29", paths=(os.path.relpath(driver(), self.work),
                                              os.path.relpath(fixtures(), self.work)),
                                 stdout=subprocess.DEVNULL, cwd=self.work)

        def finished():
            try:
                with open(os.path.join(out, "journal.jsonl")) as journal:
                    return journal.read().count('"kind": "device"') == 2
            except OSError:
                return False
        try:
            self.assertTrue(wait_for(finished, 120) and wait_for(
                lambda: lab.running(token), 120), "the run did not get to its middle")
        finally:
            runner.send_signal(signal.SIGKILL)
            runner.wait()
        with open(os.path.join(out, "journal.jsonl"), "a") as journal:
            journal.write('{"kind": "step", "device": "cut')  # the line a crash cuts short
        junit, page = (os.path.join(self.work, name) for name in ("r.xml", "r.html"))
        done = subprocess.run(runner_command() + ["report", out, "--junit", junit, "--html",
                                                  page], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = done.stdout.decode()
        self.assertEqual(done.returncode, 3, text)
        self.assertIn("1 line(s) of the journal cut short or of another shape, skipped", text)
        suites = self.suites(junit)
        hung = lab.serials["d2"]
        for name in ("d0", "d1"):
            self.assertEqual([case[1] for case in suites[lab.serials[name]]], ["pass"] * 5)
        self.assertEqual([case[1] for case in suites[hung]], ["error"] * 5)
        self.assertIn("the run ended before this step did", suites[hung][0][2])
        self.assertEqual([case[1] for case in suites["coverage"]], ["pass"])
        with open(page) as file:
            self.assertEqual(file.read().count('<tbody class="device"'), 3)
        # Resumed, with the device mended: only the one whose sequence did not end runs
        # again, and the result holds all three.
        undo()
        os.unlink(fleet)
        elsewhere = os.path.join(self.work, "elsewhere")
        os.mkdir(elsewhere)
        done = subprocess.run(runner_command() + ["resume", out, "--junit", junit],
                              env=dict(os.environ, ADB=lab.runner_adb), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
                              cwd=elsewhere)
        text = done.stdout.decode()
        self.assertEqual(done.returncode, 0, text)
        suites = self.suites(junit)
        self.assertEqual(sorted(suites), sorted(list(lab.serials.values()) + ["coverage"]))
        for cases in suites.values():
            self.assertEqual({case[1] for case in cases}, {"pass"}, cases)
        with open(os.path.join(out, "journal.jsonl")) as journal:
            begun = [json.loads(line) for line in journal if '"kind": "begin"' in line]
        self.assertEqual(sorted((record["device"], record["attempt"]) for record in begun),
                         sorted([(lab.serials["d0"], 0), (lab.serials["d1"], 0), (hung, 0),
                                 (hung, 1)]))
        with open(log_path(out, hung)) as log:
            self.assertIn("run 2 of the sequence, after a lab error (resumed)", log.read())

    def test_a_journal_on_a_full_disk(self):
        # Every step passed, and the journal could not be written: not a success.
        lab = self.lab([(self.device("d0"), [])])
        out = os.path.join(self.work, "out")
        os.mkdir(out)
        os.symlink("/dev/full", os.path.join(out, "journal.jsonl"))
        status, text = self.run_tool(lab, "--all", "--out", out, limit=120)
        self.assertEqual(status, 3, text)
        self.assertIn("the journal could not be written: No space left on device", text)
        self.assertRegex(text, r"level 29, [a-z0-9_-]+: as expected")

    def test_a_status_line_on_a_terminal_only(self):
        lab = self.lab([(self.device("d%d" % number), []) for number in range(3)])
        command = runner_command() + ["--all", driver(), fixtures()]
        environment = dict(os.environ, ADB=lab.runner_adb)
        master, slave = pty.openpty()
        runner = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                  stdout=slave, stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the runner and its children have closed the terminal
                break
            if not data:
                break
            seen += data
        os.close(master)
        self.assertEqual(runner.wait(timeout=60), 0, seen)
        self.assertRegex(seen.decode(), r"\r[0-9]+ of 3 device\(s\) done, [0-9]+ step\(s\) "
                                        r"passed, 0 failure\(s\), 0 error\(s\), [0-9]+ s\x1b\[K")
        piped = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(piped.returncode, 0)
        self.assertNotIn(b"\r", piped.stdout)
        self.assertNotIn(b"device(s) done", piped.stdout)


class Fleet(unittest.TestCase):
    def test_a_fleet_file(self):
        # A byte order mark first, as some editors write: no part of the first serial.
        entries = coverage.parse_fleet("\ufeffemulator-5554 29 required\n# the lab\n\n"
                                    "127.0.0.1:5555 19   # the old one\nx 34 arm64-v8a\n"
                                    "y 30 x86_64 required\nz 31 pool=nightly rack=b-2\n"
                                    "w 31 x86 required pool=\n")
        self.assertEqual([(entry.serial, entry.level, entry.abi, entry.required, entry.labels)
                          for entry in entries],
                         [("emulator-5554", 29, None, True, {}),
                          ("127.0.0.1:5555", 19, None, False, {}),
                          ("x", 34, "arm64-v8a", False, {}), ("y", 30, "x86_64", True, {}),
                          ("z", 31, None, False, {"pool": "nightly", "rack": "b-2"}),
                          ("w", 31, "x86", True, {"pool": ""})])
        self.assertEqual(coverage.parse_labels(["pool=nightly", "rack=b-2"]),
                         {"pool": "nightly", "rack": "b-2"})
        for texts in (["pool"], ["=x"], ["pool=a", "pool=b"], ["a b=c"]):
            with self.subTest(texts), self.assertRaises(errors.FleetError):
                coverage.parse_labels(texts)

    def test_lines_that_do_not_read(self):
        rows = [
            ("no level", "a 29\nb\n", "line 2: 'b' is not 'SERIAL LEVEL [ABI] [required] [KEY=VALUE]...': it "
             "names no level"),
            ("a level that is no number", "a x\n", "line 1: 'a x' is not 'SERIAL LEVEL [ABI] "
             "[required] [KEY=VALUE]...': 'x' is no platform level"),
            ("a word other than required or an ABI", "a 29 needed\n", "line 1: 'a 29 needed' is "
             "not 'SERIAL LEVEL [ABI] [required] [KEY=VALUE]...': 'needed' is neither an ABI (one of "),
            ("required mistyped after an ABI", "a 29 x86 requird\n", "'requird' is neither an "
             "ABI"),
            ("an ABI after required", "a 29 required x86\n", "line 1: 'a 29 required x86' is "
             "not 'SERIAL LEVEL [ABI] [required] [KEY=VALUE]...': 'required' comes after the ABI"),
            ("too many words", "a 29 required x\n", "line 1: 'a 29 required x' is not 'SERIAL "
             "LEVEL [ABI] [required] [KEY=VALUE]...': 'required' comes after the ABI"),
            ("a label before the ABI", "a 29 pool=x x86\n", "line 1: 'a 29 pool=x x86' is "
             "not 'SERIAL LEVEL [ABI] [required] [KEY=VALUE]...': the label 'pool=x' comes last"),
            ("a label twice", "a 29 pool=x pool=y\n", "line 1: the label pool is given twice"),
            ("a label of no key", "a 29 =x\n", "'=x' is neither an ABI"),
            ("two ABIs", "a 29 x86 x86_64\n", "'x86_64' is a second ABI"),
            ("a serial twice", "a 29\na 30\n", "line 2: a is listed twice"),
            ("level 0", "a 0\n", "line 1: level 0 is not one the driver runs on (19 to 999)"),
            ("level 5", "a 29\nb 5\n", "line 2: level 5 is not one"),
            ("a level of twenty digits", "a 99999999999999999999\n", "line 1: level 9999"),
        ]
        for name, text, words in rows:
            with self.subTest(name):
                with self.assertRaises(errors.FleetError) as raised:
                    coverage.parse_fleet(text, "f")
                self.assertIn(words if words.startswith("'") else "f, " + words,
                              str(raised.exception))

    def test_level_lists(self):
        self.assertEqual(coverage.parse_levels("19-21"), {19, 20, 21})
        self.assertEqual(coverage.parse_levels("19,21,29-30"), {19, 21, 29, 30})
        for text in ("", "19-", "a", "19,,20", "30-29", "19 20", "19-200000", "1-36", "0"):
            with self.subTest(text):
                with self.assertRaises(errors.FleetError):
                    coverage.parse_levels(text)

    def test_each_levels_verdict(self):
        def device(name, level, outcomes, error=None, expected=None):
            outcome = judge.Outcome(name, [judge.Step(number, "path", outcome=word)
                                           for number, word in enumerate(outcomes, 1)],
                                    level=level, error=error)
            outcome.expected_level = expected
            return outcome
        outcomes = [
            device("works", 19, ["pass"] * 2), device("works-too", 19, ["pass", "error"]),
            device("fails", 21, ["pass", "failure"]), device("also-works", 21, ["pass"] * 2),
            device("lost", 23, ["pass", "error"]),
            device("absent", None, ["skipped"] * 2, "expected at level 25, not found", 25),
            device("lost-required", 26, ["error", "skipped"]),
        ]
        rows = coverage.level_table(outcomes, {19, 25, 26, 30})
        self.assertEqual([(row.level, row.verdict, [o.name for o in row.bad]) for row in rows], [
            (19, "works", []), (21, "product failure", ["fails"]),
            (23, "lab error", ["lost"]), (25, "not covered", ["absent"]),
            (26, "not covered", ["lost-required"]), (30, "not covered", [])])
        self.assertEqual(rows[3].why, "expected at level 25, not found")
        self.assertEqual(coverage.uncovered(rows, {19, 21, 25, 26, 30}),
                         [(25, None), (26, None), (30, None)])

    def test_each_level_and_abis_verdict(self):
        def device(name, level, abi, outcomes, expected_abi=None):
            outcome = judge.Outcome(name, [judge.Step(number, "path", outcome=word)
                                           for number, word in enumerate(outcomes, 1)],
                                    level=level, error=None if abi else "not found")
            outcome.abi, outcome.expected_abi = abi, expected_abi
            return outcome
        outcomes = [
            device("arm-29", 29, "armeabi-v7a", ["pass"] * 2),
            device("x64-29", 29, "x86_64", ["pass", "error"]),
            device("arm-30", 30, "armeabi-v7a", ["pass", "failure"]),
            device("absent-31", 31, None, ["skipped"] * 2, "arm64-v8a"),
        ]
        rows = coverage.level_table(outcomes, {29, 31}, ["armeabi-v7a", "x86_64"])
        self.assertEqual([(row.level, row.abi, row.verdict) for row in rows], [
            (29, "armeabi-v7a", "works"), (29, "x86_64", "not covered"),
            (30, "armeabi-v7a", "product failure"), (31, "arm64-v8a", "lab error"),
            (31, "armeabi-v7a", "not covered"), (31, "x86_64", "not covered")])
        self.assertEqual(coverage.uncovered(rows, {29, 31}, ["armeabi-v7a", "x86_64"]),
                         [(29, "x86_64"), (31, "armeabi-v7a"), (31, "x86_64")])
        # Without required ABIs one ABI's device covers its level, and the others' errors
        # are lab errors.
        rows = coverage.level_table(outcomes, {29, 31})
        self.assertEqual([(row.level, row.abi, row.verdict) for row in rows], [
            (29, "armeabi-v7a", "works"), (29, "x86_64", "lab error"),
            (30, "armeabi-v7a", "product failure"), (31, "arm64-v8a", "not covered")])
        self.assertEqual(coverage.uncovered(rows, {29, 31}), [(31, None)])
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "r.xml")
            rows = coverage.level_table(outcomes, {29}, ["armeabi-v7a", "x86_64"])
            report.write_junit(path, outcomes, 1.0, rows, coverage.uncovered(
                rows, {29}, ["armeabi-v7a", "x86_64"]), {29}, ["armeabi-v7a", "x86_64"])
            suite = ElementTree.parse(path).getroot().find("testsuite[@name='coverage']")
            self.assertEqual([(case.get("name"), [e.tag for e in case])
                              for case in suite], [("level 29 armeabi-v7a", []),
                                                      ("level 29 x86_64", ["error"])])


if __name__ == "__main__":
    unittest.main()
