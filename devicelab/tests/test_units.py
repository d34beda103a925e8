"""The runner's own parsing and checks, where no device is needed: the report at the end of a
step, the expectations table, the set-up's sections, serials as file names, the ELF check, the
JUnit file's text and totals, and the usage errors caught before any device is touched. The
runner against devices is test_runner.py."""

import contextlib
import io
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import cli, fleet, health, journal, judge, report, session  # noqa: E402
from devicelab.tests.lab import RUNNER  # noqa: E402

RESULT_LINE = 'PM_RESULT {"ok":1,"finished":1,"launch_failed":0,"elapsed_ms":12}'


class ParseReport(unittest.TestCase):
    def test_rows(self):
        spoof = 'PM_RESULT {"ok":1,"finished":1,"launch_failed":0,"elapsed_ms":1}'
        rows = [
            # what the step printed, then (ok, elapsed_ms, output) or None
            ("report alone", ["PM_OUTPUT_BEGIN", "Success", "PM_OUTPUT_END", RESULT_LINE],
             (1, 12, ["Success"])),
            ("stderr lines first, blank lines after",
             ["PM_CHILD x", "PM_CLEANUP y", "PM_OUTPUT_BEGIN", "PM_OUTPUT_END", RESULT_LINE, ""],
             (1, 12, [])),
            ("a spoofed result inside the output block",
             ["PM_OUTPUT_BEGIN", spoof, "PM_OUTPUT_END", "Failure",
              'PM_RESULT {"ok":0,"finished":1,"launch_failed":0,"elapsed_ms":7}'],
             None),
            ("the driver's own block holding a spoofed result",
             ["PM_OUTPUT_BEGIN", spoof, "PM_OUTPUT_BEGIN", "Failure", "PM_OUTPUT_END",
              'PM_RESULT {"ok":0,"finished":1,"launch_failed":0,"elapsed_ms":7}'],
             (0, 7, [spoof, "PM_OUTPUT_BEGIN", "Failure"])),
            ("no PM_OUTPUT_END before the result", ["PM_OUTPUT_BEGIN", RESULT_LINE], None),
            ("no PM_OUTPUT_BEGIN", ["x", "PM_OUTPUT_END", RESULT_LINE], None),
            ("something after the result",
             ["PM_OUTPUT_BEGIN", "PM_OUTPUT_END", RESULT_LINE, "Failure"], None),
            ("a digit that is not ASCII",
             ["PM_OUTPUT_BEGIN", "PM_OUTPUT_END", RESULT_LINE.replace("12", "\u00b9\u00b2")],
             None),
            ("a flag that is not 0 or 1",
             ["PM_OUTPUT_BEGIN", "PM_OUTPUT_END", RESULT_LINE.replace('"ok":1', '"ok":2')],
             None),
            ("nothing at all", [], None),
        ]
        for name, lines, expected in rows:
            with self.subTest(name):
                report = judge.parse_report(lines)
                got = None if report is None else (report.ok, report.elapsed_ms, report.output)
                self.assertEqual(got, expected)


class Judge(unittest.TestCase):
    def test_rows(self):
        good = ["PM_OUTPUT_BEGIN", "PM_OUTPUT_END", RESULT_LINE]
        timed_out = ["PM_OUTPUT_BEGIN", "PM_OUTPUT_END",
                     'PM_RESULT {"ok":0,"finished":0,"launch_failed":0,"elapsed_ms":60000}']
        rows = [
            # expected status, status given, the step's lines, outcome
            ("as the level implies", 0, 0, good, "pass"),
            ("another exit status", 1, 0, good, "failure"),
            ("a timeout where a failure was due", 1, 1, timed_out, "failure"),
            ("no report: the executable did not run", 1, 127, ["sh: pm_integration: not found"],
             "error"),
        ]
        for name, expected, status, lines, outcome in rows:
            with self.subTest(name):
                step = judge.Step(1, "install", expected=expected, status=status)
                judge.judge(step, lines)
                self.assertEqual(step.outcome, outcome, step.message)


class Expectations(unittest.TestCase):
    def test_rows_of_the_table(self):
        table = judge.read_expectations()
        rows = [
            # word, installed before, level, the driver's exit status
            ("path", False, 19, 0), ("path", False, 21, 1), ("path", False, 26, 1),
            ("path", True, 26, 0), ("uninstall", False, 24, 1), ("invalid", False, 19, 1),
            ("install", False, 36, 0),
            # Levels the table does not have: the nearest below, or the lowest.
            ("path", False, 99, 1), ("path", False, 17, 0),
        ]
        for word, installed, level, status in rows:
            with self.subTest(word=word, installed=installed, level=level):
                self.assertEqual(judge.expected_status(table, word, installed, level), status)


class ExpectationsTable(unittest.TestCase):
    def test_columns_come_from_the_header(self):
        text = "# what it is\n#\n# level\tstep\texit\tsource\n19\tpath-missing\t0\ta\n\n20\tinvalid\t1\tb\n"
        self.assertEqual(judge.parse_expectations(text), {
            19: {"path-missing": {"level": "19", "step": "path-missing", "exit": "0",
                                  "source": "a"}},
            20: {"invalid": {"level": "20", "step": "invalid", "exit": "1", "source": "b"}}})

    def test_a_table_that_does_not_fit_is_refused(self):
        rows = [
            ("no header", "19\tpath-missing\t0\n", "line 1: no header line"),
            ("a row short of a field", "# level\tstep\texit\n19\tpath-missing\n", "line 2"),
            ("a level that is no number", "# level\tstep\texit\nx\tpath-missing\t0\n",
             "line 2"),
            ("a header in another order", "# step\tlevel\texit\n19\tpath\t0\n", "not level"),
        ]
        for name, text, words in rows:
            with self.subTest(name):
                with self.assertRaises(ValueError) as raised:
                    judge.parse_expectations(text)
                self.assertIn(words, str(raised.exception))


class Fleet(unittest.TestCase):
    def test_a_fleet_file(self):
        entries = fleet.parse_fleet("# the lab\n\nemulator-5554 29 required\n"
                                    "127.0.0.1:5555 19   # the old one\n")
        self.assertEqual([(entry.serial, entry.level, entry.required) for entry in entries],
                         [("emulator-5554", 29, True), ("127.0.0.1:5555", 19, False)])

    def test_lines_that_do_not_read(self):
        rows = [
            ("no level", "a 29\nb\n", "line 2"), ("a level that is no number", "a x\n", "line 1"),
            ("a word other than required", "a 29 needed\n", "line 1"),
            ("too many words", "a 29 required x\n", "line 1"),
            ("a serial twice", "a 29\na 30\n", "line 2: a is listed twice"),
        ]
        for name, text, words in rows:
            with self.subTest(name):
                with self.assertRaises(fleet.FleetError) as raised:
                    fleet.parse_fleet(text, "f")
                self.assertIn("f, " + words, str(raised.exception))

    def test_level_lists(self):
        self.assertEqual(fleet.parse_levels("19-21"), {19, 20, 21})
        self.assertEqual(fleet.parse_levels("19,21,29-30"), {19, 21, 29, 30})
        for text in ("", "19-", "a", "19,,20", "30-29", "19 20"):
            with self.subTest(text):
                with self.assertRaises(fleet.FleetError):
                    fleet.parse_levels(text)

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
        rows = fleet.level_table(outcomes, {19, 25, 26, 30})
        self.assertEqual([(row.level, row.verdict, [o.name for o in row.bad]) for row in rows], [
            (19, "works", []), (21, "product failure", ["fails"]),
            (23, "lab error", ["lost"]), (25, "not covered", ["absent"]),
            (26, "not covered", ["lost-required"]), (30, "not covered", [])])
        self.assertEqual(rows[3].why, "expected at level 25, not found")
        self.assertEqual(fleet.uncovered(rows, {19, 21, 25, 26, 30}), [25, 26, 30])


class Journal(unittest.TestCase):
    def test_a_journal_read_back(self):
        with tempfile.TemporaryDirectory() as work:
            book = journal.Journal(work)
            book.add({"kind": "run", "scenarios": ["install", "path"], "required": []})
            book.add({"kind": "order", "devices": ["second", "first"]})
            finished = judge.Outcome("first", [judge.Step(1, "install", outcome="pass"),
                                               judge.Step(2, "path", outcome="failure")],
                                     level=29, seconds=1.5)
            book.begin(finished)
            book.step(finished, finished.steps[0])
            book.device(finished)
            cut = judge.Outcome("second", [judge.Step(1, "install", outcome="pass")], level=21)
            book.begin(cut)
            book.step(cut, cut.steps[0])
            book.close()
            with open(os.path.join(work, journal.NAME), "a") as file:
                file.write('{"kind": "st')
            records, broken = journal.read(work)
        self.assertEqual(broken, 1)
        run, outcomes = journal.outcomes(records)
        self.assertEqual(run["scenarios"], ["install", "path"])
        self.assertEqual([outcome.name for outcome in outcomes], ["second", "first"])
        self.assertEqual([step.outcome for step in outcomes[1].steps], ["pass", "failure"])
        self.assertEqual(outcomes[1].seconds, 1.5)
        self.assertEqual([step.outcome for step in outcomes[0].steps], ["pass", "error"])
        self.assertIn("the run ended before this step did", outcomes[0].steps[1].message)


class Sections(unittest.TestCase):
    def test_each_part_on_its_own(self):
        text = "0\nM uid 0\n22\nmkdir: x: File exists\nM level 0\nM mkdir 1\n"
        self.assertEqual(judge.sections(text, "M"), {
            "uid": (0, ["0"]), "level": (0, ["22", "mkdir: x: File exists"]),
            "mkdir": (1, [])})

    def test_a_marker_with_other_digits_is_no_marker(self):
        self.assertEqual(judge.sections("M uid \u00b9\n", "M"), {})

    def test_end_lines(self):
        rows = [
            # line, whether the marker may follow other text, what it ends, or None
            ("M 3 0", False, ("", "3", 0)),
            ("no newline at the endM 3 1", True, ("no newline at the end", "3", 1)),
            ("no newline at the endM 3 1", False, None),
            ("M done 0 and more", True, None),
            ("M Done 0", True, None),
            ("M 3 \u0661", True, None),
            ("M check", True, None),
            ("M M 3 0", True, ("M ", "3", 0)),
        ]
        for line, anywhere, ends in rows:
            with self.subTest(line):
                self.assertEqual(judge.end_line(line, "M", anywhere), ends)

    def test_one_write_keeps_every_byte(self):
        # Through the devices' own shell (mksh): backslashes, blank lines inside, a last
        # line without its newline; only the trailing newlines become one.
        script = r"printf 'a\\nb\tc\n\n'; printf '%s\n' '\u00b9 -n'; printf 'end'"
        done = subprocess.run(["mksh-static", "-c", session.one_write(script)],
                              stdout=subprocess.PIPE, check=True, timeout=10)
        self.assertEqual(done.stdout, b"a\\nb\tc\n\n\\u00b9 -n\nend\n")


class FreeRoom(unittest.TestCase):
    def test_rows(self):
        rows = [
            # what df /data printed, the KiB left it tells
            ("toolbox", "Filesystem             Size   Used   Free   Blksize\n"
                        "/data                    5.9G     1.0G     1.8G   4096\n", 1887436),
            ("toolbox, KiB", "Filesystem  Size  Used  Free  Blksize\n/data  100.0K  0.0K  "
                             "100.0K  4096\n", 100),
            ("toybox", "Filesystem      1K-blocks    Used Available Use% Mounted on\n"
                       "/dev/block/dm-0 3006812 1048576 1958236 34% /data\n", 1958236),
            ("another mount point", "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                    "/dev/vda1 263174212 12345 250000000 5% /\n", None),
            ("toybox in human units", "Filesystem Size Used Available Use% Mounted on\n"
                                      "/dev/block/dm-0 2.8G 1.0G 1.8G 34% /data\n", None),
            ("an error", "df: /data: Permission denied\n", None),
        ]
        for name, text, kib in rows:
            with self.subTest(name):
                self.assertEqual(health.free_kib(text), kib)


class FileName(unittest.TestCase):
    def test_rows(self):
        for serial, name in (("127.0.0.1:5555", "127.0.0.1:5555"), ("emulator-5554",
                             "emulator-5554"), ("../escaped", "___escaped"), ("/abs/x", "_abs_x"),
                             (".hidden", "_hidden"), ("a/b", "a_b"), ("..", "__")):
            with self.subTest(serial):
                self.assertEqual(report.file_name(serial), name)

    def test_a_long_serial_keeps_its_start_and_stays_apart(self):
        names = [report.file_name("x" * 300), report.file_name("x" * 299 + "y"),
                 report.file_name("\u00e9" * 150)]
        self.assertEqual(len(set(names)), 3)
        for name in names:
            self.assertLessEqual(len((name + ".log").encode("utf-8")), 255)
        self.assertTrue(names[0].startswith("x" * 100))


class Uid(unittest.TestCase):
    def test_rows(self):
        rows = [
            ("toybox or coreutils", "0\n", 0), ("the shell user", "2000", 2000),
            ("toolbox, root", "uid=0(root) gid=0(root) groups=1003(graphics) "
             "context=u:r:shell:s0\n", 0),
            ("toolbox, the shell user", "uid=2000(shell) gid=2000(shell) context=u:r:shell:s0",
             2000),
            ("a number without a name", "uid=10057 gid=10057", 10057),
            ("not found", "/system/bin/sh: su: not found", None),
            ("a digit that is not ASCII", "\u00b9", None), ("nothing", "", None),
        ]
        for name, text, uid in rows:
            with self.subTest(name):
                self.assertEqual(session.uid_of(text), uid)


class Elf(unittest.TestCase):
    def test_rows(self):
        def header(cls, data, machine):
            order = "little" if data == 1 else "big"
            return b"\x7fELF" + bytes([cls, data]) + bytes(12) + machine.to_bytes(2, order)
        rows = [("ELF32 ARM", header(1, 1, 40), (1, 40)),
                ("ELF64 x86-64", header(2, 1, 62), (2, 62)),
                ("big-endian", header(1, 2, 40), (1, 40)),
                ("text", b"device\n" * 4, None), ("short", b"\x7fELF", None),
                ("bad class", header(3, 1, 40), None)]
        with tempfile.TemporaryDirectory() as work:
            for name, data, kind in rows:
                with self.subTest(name):
                    path = os.path.join(work, "f")
                    with open(path, "wb") as file:
                        file.write(data)
                    self.assertEqual(session.elf_kind(path), kind)
        self.assertIn((1, 40), session.ABI_RUNS["arm64-v8a"])
        self.assertNotIn((2, 62), session.ABI_RUNS["armeabi-v7a"])


class Junit(unittest.TestCase):
    def test_odd_bytes_and_totals(self):
        odd = "NUL\x00 ESC\x1b[31m VT\x0b FFFE\ufffe <&> ]]>"
        steps = [judge.Step(1, "path", expected=0, status=1, report=odd, outcome="failure",
                          message="m"),
                 judge.Step(2, "path", outcome="error", message="device lost after step 1"),
                 judge.Step(3, "invalid")]
        outcomes = [judge.Outcome("odd\x01", steps, level=29, seconds=1),
                    judge.Outcome("gone", [judge.Step(1, "path")], error="adb get-state: offline")]
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "r.xml")
            with open(path, "w") as stale:
                stale.write("stale" * 1000)
            report.write_junit(path, outcomes, 2.5)
            self.assertEqual(os.listdir(work), ["r.xml"])  # no temporary left
            root = ElementTree.parse(path).getroot()
        self.assertEqual({key: root.get(key) for key in ("tests", "failures", "errors",
                                                         "skipped", "time")},
                         {"tests": "5", "failures": "1", "errors": "2", "skipped": "2",
                          "time": "2.500"})
        suite = root.find("testsuite")
        self.assertEqual(suite.get("name"), "odd\ufffd")
        self.assertEqual(suite.find("testcase/system-out").text,
                         "NUL\ufffd ESC\ufffd[31m VT\ufffd FFFE\ufffd <&> ]]>")


class InThreads(unittest.TestCase):
    def test_every_item_once_within_the_bound_and_past_a_fault(self):
        lock, done, running, peak = threading.Lock(), [], [0], [0]

        def work(item):
            with lock:
                running[0] += 1
                peak[0] = max(peak[0], running[0])
            try:
                time.sleep(0.01)
                if item == 3:
                    raise ValueError("a fault of the runner's own")
                with lock:
                    done.append(item)
            finally:
                with lock:
                    running[0] -= 1
        for jobs in (4, 1):  # one thread: the fault must not end it
            done[:], peak[0] = [], 0
            said = io.StringIO()
            with contextlib.redirect_stderr(said):
                cli.in_threads(work, list(range(20)), jobs)
            self.assertEqual(sorted(done), [item for item in range(20) if item != 3])
            self.assertEqual(peak[0], jobs)
            self.assertIn("ValueError: a fault of the runner's own", said.getvalue())


class Usage(unittest.TestCase):
    """Refused with status 2 before any device is touched: the adb given records each call."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        work = self.work.name
        self.calls = os.path.join(work, "calls")
        self.adb = os.path.join(work, "adb")
        with open(self.adb, "w") as script:
            script.write("#!/bin/sh\necho \"$@\" >>%s\n[ \"$1\" = version ] && echo 'Android "
                         "Debug Bridge version 1.0.41' && exit\necho 'List of devices attached'\n"
                         % self.calls)
        os.chmod(self.adb, 0o755)
        self.fixtures = os.path.join(work, "fixtures")
        os.mkdir(self.fixtures)
        for name in ("fixture.apk", "invalid.apk"):
            open(os.path.join(self.fixtures, name), "w").close()
        self.executable = sys.executable

    def tearDown(self):
        self.work.cleanup()

    def run_tool(self, args, adb=None, executable=None):
        return subprocess.run([RUNNER] + args + [executable or self.executable, self.fixtures],
                              env=dict(os.environ, ADB=adb or self.adb), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)

    def test_rows(self):
        rows = [
            ("no scenario", ["--scenarios", ""], None, None, "names no scenario"),
            ("unknown scenario", ["--scenarios", "path x"], None, None, "unknown scenario 'x'"),
            ("JUnit in a missing directory", ["--junit", self.work.name + "/missing/r.xml"],
             None, None, "cannot write a file there"),
            ("logs where no directory can be", ["--out", "/proc/x"], None, None, "--out /proc/x"),
            ("ADB with an open quote", [], 'adb "-P', None, "ADB is not a command line"),
            ("ADB that is no program", [], "no-such-adb -P 1", None, "ADB names no program"),
            ("an executable that is no ELF file", [], None, "/etc/hostname",
             "is not an ELF executable"),
            ("an empty serial", ["-s", ""], None, None, "-s takes a serial"),
            ("no device deadline", ["--device-timeout", "0"], None, None, "--device-timeout"),
            ("logs to an empty path", ["--out", ""], None, None, "--out takes a path"),
            ("JUnit to an empty path", ["--junit", ""], None, None, "--junit takes a path"),
            ("level 0", ["--level", "0"], None, None, "--level takes a platform level from 19"),
            ("level 5", ["--level", "5"], None, None, "--level takes a platform level from 19"),
            ("level -3", ["--level", "-3"], None, None, "not -3"),
            ("a level past the table", ["--level", "99"], None, None, "to 36, not 99"),
            ("a server that is no HOST:PORT", ["--server", "labhost"], None, None,
             "'labhost' is not HOST:PORT"),
            ("a server port out of range", ["--server", "labhost:70000"], None, None,
             "is not HOST:PORT"),
            ("servers both in ADB and --server", ["--server", "a:1"], "%s -H b -P 2", None,
             "ADB names a server (-H/-P) and --server names others"),
            ("ADB with -L", [], "%s -L localabstract:lab", None, "give the server as --server"),
            ("several servers and no device named", ["--server", "a:1", "--server", "b:1"],
             None, None, "with several servers, name the devices"),
            ("a plain serial of several servers", ["--server", "a:1", "--server", "b:1", "-s",
                                                   "emulator-5554"], None, None,
             "emulator-5554: with several servers, a device is SERIAL@HOST:PORT"),
            ("a serial of a server not given", ["--server", "a:1", "--server", "b:1", "-s",
                                                "emulator-5554@c:1"], None, None,
             "SERIAL@HOST:PORT of one of them (a:1, b:1)"),
            ("no call slot per server", ["--server-calls", "0"], None, None,
             "--server-calls takes a number from 1 up"),
        ]
        for name, args, adb, executable, words in rows:
            with self.subTest(name):
                done = self.run_tool(args, adb and adb.replace("%s", self.adb), executable)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertFalse(os.path.exists(self.calls), "adb was called")

    def test_a_server_that_lists_no_device(self):
        junit = os.path.join(self.work.name, "r.xml")
        with FakeServer(0x29) as server:
            done = self.run_tool(["--all", "--junit", junit, "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("adb server %s lists no device" % server.name, done.stderr)
        self.assertEqual(server.requests, ["host:version", "host:devices"])
        with open(self.calls) as calls:
            self.assertEqual(calls.read(), "version\n", "a client call went to the server")
        root = ElementTree.parse(junit).getroot()
        self.assertEqual((root.get("tests"), root.get("errors")), ("6", "1"))

    @unittest.skipUnless(subprocess.run(["sh", "-c", "command -v adb"], capture_output=True)
                         .returncode == 0, "needs Debian's adb")
    def test_servers_refused_and_unreachable(self):
        # Debian's real adb as the client, so that a client call that reached a server of
        # another version would tell it to die: the server records every request it gets.
        version = int(subprocess.run(["adb", "version"], capture_output=True, text=True)
                      .stdout.split("version 1.0.")[1].split()[0])
        rows = [
            # name, the server's version (None: nothing listens), options, words in the
            # run's standard error and in the device's JUnit error
            ("another version, --all", version - 10, ["--all"],
             "is version %d and this adb client is version %d" % (version - 10, version)),
            ("another version, -s", version - 10, ["-s", "emulator-5554"],
             "use an adb of version %d with this server" % (version - 10)),
            ("nothing there", None, ["--all"], "cannot reach adb server 127.0.0.1:"),
        ]
        for name, server_version, options, words in rows:
            with self.subTest(name):
                junit = os.path.join(self.work.name, "r.xml")
                with FakeServer(server_version) as server:
                    done = subprocess.run(
                        [RUNNER, "--server", server.name, "--junit", junit] + options + [
                            self.executable, self.fixtures], env=dict(
                                os.environ, ADB="adb", HOME=self.work.name),
                        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertIn(words, done.stdout + done.stderr)
                self.assertEqual(server.requests, ["host:version"] if server_version else [],
                                 "the server was asked more than its version")
                root = ElementTree.parse(junit).getroot()
                self.assertEqual(root.get("errors"), "1")
                self.assertIn(words, root.find("testsuite/testcase/error").get("message"))


class FakeServer:
    """An adb server's socket on a free port of 127.0.0.1 that answers host:version with
    `version` (None: the port is closed again at once, so that nothing listens there),
    host:devices with an empty list, and anything else with FAIL; it records every request
    in `requests`."""

    def __init__(self, version):
        self.version = version
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.name = "127.0.0.1:%d" % self.listener.getsockname()[1]
        if version is None:
            self.listener.close()
        else:
            self.listener.listen(16)
            self.thread = threading.Thread(target=self.serve, daemon=True)

    def __enter__(self):
        if self.version is not None:
            self.thread.start()
        return self

    def __exit__(self, *_):
        if self.version is not None:
            # Shut down first: a close alone leaves the accept that blocks on it waiting, and
            # a later server's socket of the same descriptor number would be accepted there.
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.thread.join(5)
            assert not self.thread.is_alive(), "the fake server did not stop"

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                try:
                    length = int(client.recv(4), 16)
                    request = b""
                    while len(request) < length:
                        request += client.recv(length - len(request))
                except (OSError, ValueError):
                    continue
                self.requests.append(request.decode())
                answer = {"host:version": "%04x" % self.version, "host:devices": ""}.get(
                    request.decode())
                reply = b"FAIL0004none" if answer is None else b"OKAY%04x%s" % (
                    len(answer), answer.encode())
                try:
                    client.sendall(reply)
                except OSError:
                    pass


if __name__ == "__main__":
    unittest.main()
