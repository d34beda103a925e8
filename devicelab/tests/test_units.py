"""The runner's own parsing and checks, where no device is needed: the report at the end of a
step, the expectations table, the set-up's sections, serials as file names, the ELF check, the
JUnit file's text and totals, and the usage errors caught before any device is touched. The
runner against devices is test_runner.py."""

import argparse
import contextlib
import errno
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import types
import unittest
import unittest.mock
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import lock as lock_module  # noqa: E402
from devicelab import (abi, adb, cli, coverage, errors, health, history, journal,  # noqa: E402
                       judge, logs, loop, merge, page, protocol, report, session, worker)
from devicelab.tests import hostile, postgres  # noqa: E402
from devicelab.tests.lab import (BOUNDED, BOUNDED_RUNNER, RUNNER, RUNNER_MEMORY,  # noqa: E402
                                 TOP)
from devicelab.tests.test_coverage import chromium, png_colours  # noqa: E402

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
            ("the exit status alone not as the level implies", 0, 1, good, "failure"),
            ("a timeout where a failure was due", 1, 1, timed_out, "failure"),
            ("no report: the executable did not run", 1, 127, ["sh: pm_integration: not found"],
             "error"),
            ("a crash: SIGSEGV", 0, 139, ["PM_CHILD x"], "failure"),
            ("a crash: SIGBUS", 0, 135, [], "failure"),
            ("a crash: SIGILL", 1, 132, [], "failure"),
            ("a crash: SIGABRT", 0, 134, [], "failure"),
            ("a crash: SIGFPE", 0, 136, [], "failure"),
            ("killed by SIGKILL: the low-memory killer", 0, 137, [], "error"),
            ("killed by SIGTERM", 0, 143, [], "error"),
            ("the shell could not start the package manager", 1, 1, [
                "PM_OUTPUT_BEGIN", "PM_OUTPUT_END",
                'PM_RESULT {"ok":0,"finished":1,"launch_failed":1,"elapsed_ms":2}'], "failure"),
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
        # A byte order mark first, as some editors write: no part of the first serial.
        entries = coverage.parse_fleet("\ufeffemulator-5554 29 required\n# the lab\n\n"
                                    "127.0.0.1:5555 19   # the old one\nx 34 arm64-v8a\n"
                                    "y 30 x86_64 required\n")
        self.assertEqual([(entry.serial, entry.level, entry.abi, entry.required)
                          for entry in entries],
                         [("emulator-5554", 29, None, True), ("127.0.0.1:5555", 19, None, False),
                          ("x", 34, "arm64-v8a", False), ("y", 30, "x86_64", True)])

    def test_lines_that_do_not_read(self):
        rows = [
            ("no level", "a 29\nb\n", "line 2: 'b' is not 'SERIAL LEVEL [ABI] [required]': it "
             "names no level"),
            ("a level that is no number", "a x\n", "line 1: 'a x' is not 'SERIAL LEVEL [ABI] "
             "[required]': 'x' is no platform level"),
            ("a word other than required or an ABI", "a 29 needed\n", "line 1: 'a 29 needed' is "
             "not 'SERIAL LEVEL [ABI] [required]': 'needed' is neither an ABI (one of "),
            ("required mistyped after an ABI", "a 29 x86 requird\n", "'requird' is neither an "
             "ABI"),
            ("an ABI after required", "a 29 required x86\n", "line 1: 'a 29 required x86' is "
             "not 'SERIAL LEVEL [ABI] [required]': 'required' comes last, after the ABI"),
            ("too many words", "a 29 required x\n", "line 1: 'a 29 required x' is not 'SERIAL "
             "LEVEL [ABI] [required]': 'required' comes last"),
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


RUN_RECORD = {"kind": "run", "argv": [], "scenarios": ["install", "path"], "required": [],
              "fleet": [["third", 21, False]]}


class Journal(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)

    def write(self, lines):
        with open(os.path.join(self.work.name, journal.NAME), "w") as file:
            file.write("".join(lines))

    def test_each_record_is_in_the_file_at_once_and_few_fsyncs_cover_them(self):
        # A record is in the file as soon as it is added (a runner killed then loses none);
        # the fsyncs come at most every SYNC_EVERY seconds however many records arrive, and
        # the close syncs the rest. No bound here depends on the machine's speed: the most
        # fsyncs a time allows grows with the time taken.
        with tempfile.TemporaryDirectory() as work:
            book = journal.Journal(work, token="t")
            begun = time.monotonic()
            book.add(dict(RUN_RECORD, fleet=[], argv=[]))
            for number in range(3000):
                book.add({"kind": "order", "devices": ["d%d" % number]})
                if number in (0, 2999):
                    with open(os.path.join(work, journal.NAME)) as file:
                        self.assertEqual(file.read().count("\n"), number + 2)
            self.assertIsNone(book.close())
            taken = time.monotonic() - begun
            self.assertGreaterEqual(book.syncs, 1)
            self.assertLessEqual(book.syncs, taken / journal.SYNC_EVERY + 2)
            records, skipped = journal.read(work)
            self.assertEqual((len(records), skipped), (3001, []))
            self.assertFalse(book.syncer.is_alive())

    def test_a_journal_read_back(self):
        work = self.work.name
        book = journal.Journal(work, token="t1")
        book.add(RUN_RECORD)
        book.add({"kind": "order", "devices": ["second", "first", "third"]})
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
        records, skipped = journal.read(work)
        self.assertEqual(skipped, ["1 line(s) of the journal cut short or of another shape, "
                                   "skipped"])
        run, outcomes = journal.outcomes(records)
        self.assertEqual(run["scenarios"], ["install", "path"])
        self.assertEqual([outcome.name for outcome in outcomes], ["second", "first", "third"])
        self.assertEqual([step.outcome for step in outcomes[1].steps], ["pass", "failure"])
        self.assertEqual(outcomes[1].seconds, 1.5)
        self.assertEqual([step.outcome for step in outcomes[0].steps], ["pass", "error"])
        self.assertIn("the run ended before this step did", outcomes[0].steps[1].message)
        # Ordered, and never begun: a lab error at its fleet level, which resume runs first.
        never = outcomes[2]
        self.assertEqual([step.outcome for step in never.steps], ["error", "error"])
        self.assertEqual(never.steps[0].message, "the run ended before it began")
        self.assertTrue(never.lab_error())
        self.assertEqual((never.expected_level, never.attempt + 1), (21, 0))

    def test_a_resume_appended_past_a_line_cut_short(self):
        work = self.work.name
        first = journal.Journal(work, token="t1")
        first.add(dict(RUN_RECORD, fleet=[]))
        first.add({"kind": "order", "devices": ["a", "b"]})
        lost = judge.Outcome("a", [judge.Step(1, "install", outcome="error", message="x"),
                                   judge.Step(2, "path", outcome="skipped")], error="offline")
        first.device(lost)
        first.close()
        with open(os.path.join(work, journal.NAME), "a") as file:
            file.write('{"kind": "device", "dev')  # the crash cut this line short
        resumed = journal.Journal(work, append=True, token="ignored")
        self.assertEqual(resumed.token, "t1")
        resumed.add({"kind": "resume", "argv": [], "scenarios": ["install", "path"]})
        resumed.add({"kind": "order", "devices": ["a", "b"]})
        for name in ("a", "b"):
            again = judge.Outcome(name, [judge.Step(1, "install", outcome="pass"),
                                         judge.Step(2, "path", outcome="pass")], level=29)
            again.attempt = 1 if name == "a" else 0
            resumed.begin(again)
            resumed.device(again)
        resumed.close()
        records, skipped = journal.read(work)
        self.assertEqual(skipped, ["1 line(s) of the journal cut short or of another shape, "
                                   "skipped"])
        # The cut line ended where it was cut: the resume's first record is whole.
        self.assertEqual([record["kind"] for record in records].count("resume"), 1)
        _, outcomes = journal.outcomes(records)
        self.assertEqual([(outcome.name, outcome.attempt, [step.outcome for step in
                                                           outcome.steps]) for outcome in
                          outcomes], [("a", 1, ["pass", "pass"]), ("b", 0, ["pass", "pass"])])
        self.assertEqual([run.error for run in outcomes[0].attempts], ["offline"])
        self.assertTrue(outcomes[0].flaky())

    def test_resume_finds_each_device_where_the_journal_placed_it(self):
        # A resume runs a device by the server and serial that its run kept, never by
        # reading its name again: a serial that looks like SERIAL@HOST:PORT stays whole, and
        # adb's own choice stays the server's.
        server = adb.Server("127.0.0.1", 5037)
        plan = argparse.Namespace(servers=[server], expected={}, expected_abi={}, shard=None)
        rows = [
            # name, the journal's places, the serial resumed
            ("x@127.0.0.1:5037", [["127.0.0.1:5037", "x@127.0.0.1:5037"]], "x@127.0.0.1:5037"),
            ("device", [["127.0.0.1:5037", None]], None),
            # A journal of a runner that kept no places, or places of another shape.
            ("emulator-5554", None, "emulator-5554"),
            ("emulator-5554", [["127.0.0.1:5037", 5]], "emulator-5554"),
            ("emulator-5554", [["127.0.0.1:5037", "a"], ["b:1", "b"]], "emulator-5554"),
        ]
        for name, where, serial in rows:
            with self.subTest(name=name, where=where):
                record = {"kind": "order", "devices": [name]}
                if where is not None:
                    record["places"] = where
                found = cli.resumed_target(None, plan, name, journal.places([record]))
                self.assertEqual((found.server, found.serial, found.name),
                                 (server, serial, name))

    def test_resume_runs_again_only_what_another_run_can_change(self):
        work = self.work.name
        book = journal.Journal(work, token="t")
        book.add(dict(RUN_RECORD, fleet=[], argv=["-s", "a", sys.executable, work]))
        names = ["refused", "failed-and-lost", "lost", "passed"]
        book.add({"kind": "order", "devices": names + ["never"]})
        steps = {"refused": ["skipped", "skipped"], "failed-and-lost": ["failure", "error"],
                 "lost": ["pass", "error"], "passed": ["pass", "pass"]}
        for name in names:
            outcome = judge.Outcome(name, [judge.Step(number, word, outcome=verdict) for
                                           number, (word, verdict) in enumerate(zip(
                                               ["install", "path"], steps[name]), 1)],
                                    error="in use" if name == "refused" else None)
            outcome.cause = errors.REFUSED if name == "refused" else None
            book.device(outcome)
        book.close()
        argv, todo, held, _, _ = cli.resume_plan([work])
        os.close(held)
        self.assertEqual(todo, {"lost": 1, "never": 0})
        self.assertEqual(argv[-4:], ["--out", work, sys.executable, work])

    def test_journals_that_hold_no_run_or_another_format(self):
        good = json.dumps(dict(RUN_RECORD, format=1, token="t")) + "\n"
        rows = [
            ("empty", [], "holds no run"),
            ("cut inside its first line", [good[:30]], "holds no run"),
            ("of a future format", [json.dumps(dict(RUN_RECORD, format=2, token="t")) + "\n"],
             "is of format 2; this runner reads format 1"),
            ("a run record of another shape", [json.dumps(dict(RUN_RECORD, scenarios="path"))
                                               + "\n"], "holds no run"),
        ]
        for name, lines, words in rows:
            with self.subTest(name):
                self.write(lines)
                with self.assertRaises(errors.JournalError) as raised:
                    journal.read(self.work.name)
                self.assertIn(words, str(raised.exception))

    def test_records_of_other_shapes_and_runs_are_skipped(self):
        def line(record, token="t"):
            return json.dumps(dict(record, format=1, token=token)) + "\n"
        step = dict(kind="step", device="d", attempt=0, number=1, word="install", command="",
                    expected=0, status=0, report="", elapsed_ms=1, outcome="pass", message="",
                    level=29, judged_as=29)
        odd = ["123\n", "null\n", "[1, 2]\n", '"text"\n',
               line(dict(step, number=None)), line({k: v for k, v in step.items()
                                                     if k != "number"}),
               line(dict(step, attempt="0")), line(dict(step, number=True)),
               line({"kind": "device", "device": "d", "attempt": 0}),
               line({"kind": "order", "devices": "d"})]
        self.write([line(RUN_RECORD), line(step), line(dict(step, number=2, word="path"))] + odd
                   + [line(dict(step, number=2, outcome="failure"), token="another run")])
        records, skipped = journal.read(self.work.name)
        self.assertEqual(skipped, [
            "%d line(s) of the journal cut short or of another shape, skipped" % len(odd),
            "1 record(s) of another run in the journal, skipped"])
        _, outcomes = journal.outcomes(records)
        self.assertEqual([(o.name, [s.outcome for s in o.steps]) for o in outcomes],
                         [("d", ["pass", "pass"])])

    def test_an_outcome_it_does_not_know_is_an_error(self):
        step = journal.step_of(dict(number=1, word="path", command="", expected=0, status=0,
                                    report="", elapsed_ms=0, outcome="regressed", message=""))
        self.assertEqual(step.outcome, "error")
        self.assertIn("'regressed'", step.message)

    def test_causes_of_another_runner_or_made_up_are_none(self):
        # A cause this runner does not know, or not a text, decides nothing: the device
        # runs again in a resume, and the JUnit file names no such type.
        book = journal.Journal(self.work.name, token="t")
        book.add(dict(RUN_RECORD, fleet=[], argv=["-s", "a", sys.executable, self.work.name]))
        causes = {"known": errors.REFUSED, "made-up": "refused ", "a-number": 7}
        book.add({"kind": "order", "devices": list(causes)})
        for name, cause in causes.items():
            record = journal.device_record(judge.Outcome(name, [judge.Step(
                1, "path", outcome="error", message="x", cause=cause)], error="in use"))
            book.add(dict(record, cause=cause))
        book.add({"kind": "server", "server": "h:1", "error": "gone", "cause": "<b>"})
        self.assertIsNone(book.close())
        records, _ = journal.read(self.work.name)
        _, outcomes = journal.outcomes(records)
        self.assertEqual([(outcome.cause, outcome.steps[0].cause) for outcome in outcomes],
                         [(errors.REFUSED, errors.REFUSED), (None, None), (None, None)])
        self.assertEqual([server.cause for server in journal.servers(records, ["path"])],
                         [None])
        _, todo, held, _, _ = cli.resume_plan([self.work.name])
        os.close(held)
        self.assertEqual(todo, {"made-up": 1, "a-number": 1})

    def test_one_run_at_a_time_holds_a_directory(self):
        held = journal.hold(self.work.name)
        try:
            with self.assertRaises(errors.DirectoryHeld) as raised:
                journal.hold(self.work.name)
            self.assertIn("is in use by another run (process %d of host" % os.getpid(),
                          str(raised.exception))
        finally:
            os.close(held)
        os.close(journal.hold(self.work.name))  # free again once its holder let it go


class ReportCommand(unittest.TestCase):
    """run-on-device report DIR of journals that a crash or another runner left."""

    def test_rows(self):
        def line(record):
            return json.dumps(dict(record, format=1, token="t")) + "\n"
        run = line(dict(RUN_RECORD, scenarios=["path"], fleet=[]))
        order = line({"kind": "order", "devices": ["a", "b", "c", "d"]})
        one = line({"kind": "device", "device": "a", "attempt": 0, "level": 29,
                    "judged_as": 29, "error": None, "log_error": None, "seconds": 1.0,
                    "expected_level": None, "lines": [], "steps": [dict(
                        number=1, word="path", command="", expected=1, status=1, report="",
                        elapsed_ms=3, outcome="pass", message="")]})
        rows = [
            # the journal's lines, the exit status, words of the output, JUnit's tests/errors
            ("empty", [], 3, "holds no run", None),
            ("cut inside its first line", [run[:25]], 3, "holds no run", None),
            ("four devices ordered, one ended", [run, order, one], 3,
             "b: step 1 path: the run ended before it began", ("4", "3")),
            ("its one device ended", [run, line(dict(json.loads(order), devices=["a"])), one],
             0, "29     -    1        works", ("1", "0")),
        ]
        alone = [run, line(dict(json.loads(order), devices=["a"])), one]
        rows = [row + ([], None) for row in rows] + [
            # ... and the options given besides, and the most bytes a file may have
            ("a required level that no device covers, every device clean", alone, 3,
             "30     -    0        not covered", ("3", "1"), ["--require-levels", "29-30"],
             None),
            ("a required ABI that no device covers", alone, 3,
             "29     x86_64  0        not covered", ("2", "1"),
             ["--require-levels", "29", "--require-abis", "x86_64"], None),
            ("a page that cannot be written at the end (past ulimit -f)", alone, 3,
             "cannot write r.html: [Errno 27] File too large", ("1", "0"), ["--html", "r.html"],
             512),
        ]
        for name, lines, status, words, counts, options, most in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, journal.NAME), "w") as file:
                    file.write("".join(lines))
                junit = os.path.join(work, "r.xml")
                done = subprocess.run(
                    BOUNDED_RUNNER + ["report", work, "--junit", junit] + options,
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60, cwd=work,
                    preexec_fn=most and (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (
                        most, most))))
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(words, done.stdout + done.stderr)
                if counts:
                    root = ElementTree.parse(junit).getroot()
                    self.assertEqual((root.get("tests"), root.get("errors")), counts)
                else:
                    self.assertFalse(os.path.exists(junit))


class ReportOfARunGoing(unittest.TestCase):
    def test_what_has_not_ended_is_not_called_ended(self):
        # A run that still holds its directory (this process, here): report reads its
        # journal so far, and says that what has not ended is still going, not that the run
        # ended before it.
        run = dict(RUN_RECORD, scenarios=["path", "path"], fleet=[], format=1, token="t")
        step = dict(kind="step", device="a", attempt=0, level=29, judged_as=29, number=1,
                    word="path", command="", expected=1, status=1, report="", elapsed_ms=3,
                    outcome="pass", message="", format=1, token="t")
        lines = [run, dict(kind="order", devices=["a", "b"], format=1, token="t"),
                 dict(kind="begin", device="a", attempt=0, expected_level=None, format=1,
                      token="t"), step]
        for going in (True, False):
            with self.subTest(going=going), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, journal.NAME), "w") as file:
                    file.write("".join(json.dumps(line) + "\n" for line in lines))
                held = journal.hold(work) if going else None
                try:
                    done = subprocess.run(BOUNDED_RUNNER + ["report", work], capture_output=True,
                                          text=True, stdin=subprocess.DEVNULL, timeout=60)
                finally:
                    if held is not None:
                        os.close(held)
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertEqual("the run is still going (process %d" % os.getpid() in said,
                                 going, said)
                for words in ("a: step 2 path: ", "b: step 1 path: "):
                    self.assertIn(words + ("not" if going else "the run ended before"), said)
                self.assertEqual("ended before" in said, not going, said)


class JournalFiles:
    """Journals written as a run, a shard, a crash or a careless copy leave them, in
    self.root."""

    DEVICES = ["d%d" % number for number in range(6)]

    def journal(self, name, lines):
        directory = os.path.join(self.root, name)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, journal.NAME), "w") as file:
            file.write("".join(json.dumps(dict(record, format=1, token=record.get(
                "token", name))) + "\n" for record in lines))
        return directory

    def shard(self, name, index, count, digest="aa", sha="11", outcome="pass", part=True,
              begun=True, devices=None, pipeline=None, fleet=None, attempt=None,
              started="2027-01-03T10:00:00.000Z"):
        """A shard's journal: its run record, then unless not `begun` its shard record and
        its devices, each with its one step's `outcome`."""
        everyone = devices or self.DEVICES
        run = dict(RUN_RECORD, scenarios=["path"], fleet=fleet or [], argv=["--shard", "%d/%d" % (
            index, count)], executables={"arm64-v8a": {"sha256": sha, "build_id": None}},
                   pipeline=pipeline, attempt=attempt, started=started)
        mine = merge.shard_part(everyone, index, count) if part else everyone
        lines = [run]
        if begun:
            lines += [{"kind": "shard", "shard": [index, count], "digest": digest,
                       "devices": everyone}, {"kind": "order", "devices": mine}]
            lines += [self.device(device, outcome) for device in mine]
        return self.journal(name, lines)

    @staticmethod
    def device(name, outcome="pass"):
        return {"kind": "device", "device": name, "attempt": 0, "level": 29, "judged_as": 29,
                "error": None, "log_error": None, "seconds": 1.0, "expected_level": None,
                "lines": [], "steps": [dict(number=1, word="path", command="", expected=1,
                                            status=1, report="", elapsed_ms=3, outcome=outcome,
                                            message="")]}

    def appended(self, directory, *lines):
        """DIR, its journal with `lines` (texts) after what it holds."""
        with open(os.path.join(directory, journal.NAME), "a") as file:
            file.write("".join(line + "\n" for line in lines))
        return directory

    def plain(self, name, devices, token=None):
        """A run's journal, not a shard's; `token`: another run's, as a copy has it."""
        token = token or name
        run = dict(RUN_RECORD, scenarios=["path"], fleet=[], host="h-" + name)
        return self.journal(name, [dict(record, token=token) for record in [
            run, {"kind": "order", "devices": devices}] + [self.device(device)
                                                           for device in devices]])



class Summaries(JournalFiles, unittest.TestCase):
    """What a result tells CI beside JUnit: --summary's JSON, the Markdown of
    GITHUB_STEP_SUMMARY, and the page's note of which run it is."""

    def report(self, directories):
        paths = {name: os.path.join(self.root, name) for name in ("s.json", "p.html", "step.md")}
        done = subprocess.run(BOUNDED_RUNNER + ["report"] + directories + [
            "--summary", paths["s.json"], "--html", paths["p.html"]], capture_output=True,
            text=True, stdin=subprocess.DEVNULL, timeout=60,
            env=dict(os.environ, GITHUB_STEP_SUMMARY=paths["step.md"]))
        with open(paths["s.json"]) as file:
            document = json.load(file)
        with open(paths["p.html"]) as file:
            page = file.read()
        with open(paths["step.md"]) as file:
            markdown = file.read()
        return done, document, page, markdown

    def test_a_pipelines_shards_one_of_them_failed(self):
        with tempfile.TemporaryDirectory() as self.root:
            done, document, page, markdown = self.report([
                self.shard("s1", 1, 2, pipeline="gitlab-7", attempt="40"),
                self.shard("s2", 2, 2, pipeline="gitlab-7", attempt="41", outcome="failure",
                           started="2027-01-03T09:00:00.000Z")])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(document["exit_status"], 1)
        self.assertEqual(document["run"]["pipeline"], "gitlab-7")
        self.assertEqual(document["run"]["merged"], {"journals": 2, "shards": True})
        self.assertEqual(document["run"]["started"], "2027-01-03T09:00:00.000Z")
        self.assertIsNone(document["run"]["attempt"])  # a merge's, not its first shard's
        self.assertEqual(document["run"]["executables"], {"arm64-v8a": "11"})
        outcomes = {device["device"]: (device["outcome"], device["cause"])
                    for device in document["devices"]}
        failed = set(merge.shard_part(self.DEVICES, 2, 2))
        self.assertEqual(outcomes, {name: ("failure", "product failure") if name in failed
                                    else ("pass", None) for name in self.DEVICES})
        self.assertEqual([(level["level"], level["verdict"]) for level in document["levels"]],
                         [(29, "product failure")])
        for words in ("merged from</dt><dd>2 shards", "pipeline</dt><dd>gitlab-7<",
                      "arm64-v8a sha256 11", "exit status</dt><dd>1: a step failed"):
            self.assertIn(words, page)
        self.assertIn("### run-on-device: 6 device(s), exit status 1", markdown)
        self.assertIn("| 29 | - | product failure | 6 |", markdown)
        for name in failed:
            self.assertIn("| %s | failure | step 1 path" % name, markdown)

    def test_names_a_device_gave_do_not_break_the_markdown(self):
        with tempfile.TemporaryDirectory() as self.root:
            done, document, _, markdown = self.report([self.plain("r", ["a|b", "<i>*x*</i>"])])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(device["device"] for device in document["devices"]),
                         ["<i>*x*</i>", "a|b"])
        self.assertNotIn("a|b", markdown)
        self.assertNotIn("<i>", markdown)
        rows = [line for line in markdown.splitlines() if line.startswith("| 29 ")]
        self.assertEqual(rows[0].count(" | "), 4, rows)


class HostileJournals(JournalFiles, unittest.TestCase):
    """report over journals that a crash, a careless copy or another job left: exit 0 only
    when every device of the fleet has a pass, and the result files written whenever the
    journals make one result."""

    def test_rows(self):
        rows = [
            # name, the DIRs (made by a function), exit status, words, JUnit's (tests,
            # errors: a device that never ran has a set-up case besides its step), or None
            # where no JUnit may be written
            ("three shards that passed", lambda: [self.shard("s%d" % i, i, 3) for i in (1, 2, 3)],
             0, "works", ("6", "0")),
            # (a missing shard's device is one that could not be used: one error, its step
            # skipped)
            ("one shard of three alone", lambda: [self.shard("s1", 1, 3)], 3,
             "shard 2 of 3 is missing", ("10", "4")),
            ("two of three", lambda: [self.shard("s1", 1, 3), self.shard("s3", 3, 3)], 3,
             "shard 2 of 3 is missing", ("8", "2")),
            ("a missing shard's devices at their fleet's levels", lambda: [
                self.shard("s1", 1, 3, fleet=[[name, 30, False, None] for name in self.DEVICES]),
                self.shard("s3", 3, 3)], 3,
             "30     -    2        lab error  d1 d4", ("8", "2")),
            ("shards of two builds", lambda: [self.shard("s1", 1, 2), self.shard(
                "s2", 2, 2, sha="22")], 2, "s1 and %s/s2 are shards of two different builds "
             "(arm64-v8a 11; arm64-v8a 22)", None),
            ("shards of two pipelines", lambda: [self.shard("s1", 1, 2, pipeline="gitlab-1"),
                                                 self.shard("s2", 2, 2, pipeline="gitlab-2")],
             2, "are shards of two pipelines (gitlab-1; gitlab-2)", None),
            # (the newer attempt given first, the older one failed: the newer is kept by its
            # start, not by its place)
            ("a shard's failed job retried", lambda: [
                self.shard("s1-2", 1, 2, pipeline="github-9", attempt="2",
                           started="2027-01-03T10:30:00.000Z"),
                self.shard("s1", 1, 2, pipeline="github-9", attempt="1", outcome="failure"),
                self.shard("s2", 2, 2, pipeline="github-9", attempt="1")], 0,
             "%s/s1 is an earlier attempt (attempt 1) of shard 1 of 2 of pipeline github-9 "
             "than %s/s1-2: left out", ("6", "0")),
            ("shards of two fleets", lambda: [self.shard("s1", 1, 2), self.shard(
                "s2", 2, 2, digest="bb")], 2, "are shards of two different fleets", None),
            ("shards of two cuts of one fleet", lambda: [self.shard("s1", 1, 3), self.shard(
                "s2", 2, 4)], 2, "are shards of two different fleets", None),
            ("a shard killed at its start", lambda: [
                self.shard("s1", 1, 3), self.shard("s2", 2, 3),
                self.shard("s3", 3, 3, begun=False)], 3,
             "shard 3 of 3 ended before its devices began", ("8", "2")),
            ("a shard whose journal is empty", lambda: [
                self.shard("s1", 1, 3), self.shard("s2", 2, 3), self.journal("s3", [])], 3,
             "shard 3 of 3 is missing", ("8", "2")),
            ("one shard's journal twice", lambda: [self.shard("s1", 1, 2)] * 2 + [
                self.shard("s2", 2, 2)], 0, "holds the run of", ("6", "0")),
            ("a shard that failed", lambda: [self.shard("s1", 1, 2), self.shard(
                "s2", 2, 2, outcome="failure")], 1, "failure", ("6", "0")),
            ("a hundred million shards", lambda: [self.shard("s1", 1, 10 ** 8)], 3,
             "shard 2 of 100000000 is missing", ("11", "5")),
            ("one run's journal twice, and a copy", lambda: [
                self.plain("r", ["a", "b"])] * 2 + [self.plain("copy", ["a", "b"], token="r")],
             0, "counted once", ("2", "0")),
            ("a line of nested lists", lambda: [self.appended(self.plain("r", ["a"]),
                                                              "[" * 10 ** 5)],
             0, "1 line(s) of the journal cut short or of another shape, skipped", ("1", "0")),
            ("seconds and milliseconds past any clock", lambda: [self.appended(
                self.plain("r", ["a", "b"]), json.dumps(dict(self.device("b"), token="r",
                                                             seconds=10 ** 400)),
                json.dumps(dict(self.device("b"), token="r", steps=[dict(
                    self.device("b")["steps"][0], elapsed_ms=10 ** 400)])))],
             0, "2 line(s) of the journal cut short", ("2", "0")),
        ]
        for name, make, status, words, counts in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as self.root:
                directories = make()
                junit = os.path.join(self.root, "r.xml")
                done = subprocess.run(BOUNDED_RUNNER + ["report"] + directories + [
                    "--junit", junit], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=60)
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, status, said)
                self.assertIn(words.replace("%s", self.root), said)
                self.assertNotIn("Traceback", said)
                if counts is None:
                    self.assertFalse(os.path.exists(junit))
                    continue
                root = ElementTree.parse(junit).getroot()
                self.assertEqual((root.get("tests"), root.get("errors")), counts)
                if done.returncode == 0:  # exit 0: every device of the fleet has its pass
                    self.assertEqual((root.get("failures"), root.get("errors")), ("0", "0"))


class HistoryLoads(JournalFiles, unittest.TestCase):
    """history over the same kinds of journals, and over several jobs at once, in an SQLite
    file; HistoryLoadsOnPostgres runs the same over a PostgreSQL server's database."""

    runner = BOUNDED_RUNNER  # how the history is started
    environment = {}

    def history(self, *args, **popen):
        return subprocess.run(self.runner + ["history", "--db", self.database] + list(args),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=120, env=dict(os.environ, **self.environment), **popen)

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.root = work.name
        self.database = os.path.join(self.root, "lab.db")

    def query(self, sql):
        """The rows of `sql` (statements; the last one's rows) in the history's database, each
        a tuple of texts."""
        with contextlib.closing(sqlite3.connect(self.database)) as database:
            *before, last = sql.split(";")
            database.executescript(";".join(before))
            return [tuple(str(value) for value in row) for row in database.execute(last)]

    def test_the_first_schema_is_upgraded_in_place(self):
        self.query(FIRST_SCHEMA + "SELECT 1")
        done = self.history(self.plain("r", ["a"]))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("2 run(s)", done.stdout)
        self.assertEqual(self.query("SELECT version FROM schema_version"), [("3",)])
        self.assertEqual(self.query("SELECT token, records FROM runs ORDER BY token"),
                         [("first", "None"), ("r", "3")])
        self.assertEqual(self.history().returncode, 0)  # and again, at today's version

    def test_a_newer_schema_is_refused_in_words(self):
        self.assertEqual(self.history().returncode, 0)
        self.query("UPDATE schema_version SET version = 99; SELECT 1")
        done = self.history(self.plain("r", ["a"]))
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("the history's tables are of schema version 99, newer than this "
                      "runner's %d" % history.SCHEMA_VERSION, done.stderr)
        self.assertEqual(self.query("SELECT COUNT(*) FROM runs"), [("0",)])

    def test_the_page_plots_the_last_weeks_and_links_the_evidence(self):
        def run(name, started, outcome, log=False):
            directory = self.journal(name, [
                dict(RUN_RECORD, scenarios=["path"], fleet=[], started=started),
                {"kind": "order", "devices": ["a"]}, self.device("a", outcome)])
            if log:
                with open(os.path.join(directory, "a.log"), "w") as file:
                    file.write("the transcript")
            return directory
        runs = [run("old", "2026-10-01T10:00:00.000Z", "failure"),  # before the plot's weeks
                run("r1", "2026-12-01T10:00:00.000Z", "pass"),
                run("r2", "2026-12-10T10:00:00.000Z", "failure", log=True),
                run("r3", "2026-12-10T11:00:00.000Z", "pass"),
                run("r4", "2026-12-20T10:00:00.000Z", "pass"),
                run("odd", "2026-99-99T10:00:00.000Z", "pass")]  # a start of no date
        page = os.path.join(self.root, "pages", "history.html")
        os.mkdir(os.path.dirname(page))
        done = self.history(*runs, "--html", page)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(page) as file:
            text = file.read()
        self.assertNotIn("<script", text)
        blocked = page + ".blocked.html"  # scripts forbidden, as this chromium cannot say
        with open(blocked, "w") as file:
            file.write(text.replace("<head>", "<head><meta http-equiv='Content-Security-"
                                    "Policy' content=\"script-src 'none'\">", 1))
        for shown in (page, blocked):
            dom = chromium("--dump-dom", "file://" + shown)
            svg = dom[dom.index("<svg"):dom.index("</svg>")]
            bars = re.findall(r'<rect class="(\w+)"[^>]*><title>([^<]*)</title>', svg)
            self.assertEqual(sorted(bars), [("failure", "2026-12-10: failures 1"),
                                            ("pass", "2026-12-01: passes 1"),
                                            ("pass", "2026-12-10: passes 1"),
                                            ("pass", "2026-12-20: passes 1")], svg)
            self.assertIn("from 2026-11-23 to 2026-12-20", svg)
            self.assertIn('<a href="../r2/a.log">2026-12-10T10:00:00.000Z</a>', dom)
        shot = os.path.join(self.root, "history.png")
        chromium("--window-size=900,900", "--screenshot=" + shot, "file://" + page)
        self.assertGreater(png_colours(shot), 20, "the screenshot is blank")

    def test_metrics_a_dashboard_reads(self):
        odd = 'x"86\\64\n'  # an ABI a journal made up: each label value stays one
        runs = [self.plain("r1", ["a", "b"]), self.plain("r2", ["a"]),
                self.journal("r3", [dict(RUN_RECORD, scenarios=["path"], fleet=[],
                                         started="2026-12-20T10:00:00.250Z"),
                                    {"kind": "order", "devices": ["a", "c"]},
                                    self.device("a", "failure"), dict(self.device("c"), abi=odd)])]
        metrics = os.path.join(self.root, "lab.prom")
        done = self.history(*runs, "--metrics", metrics)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(metrics) as stdin:
            checked = subprocess.run(["promtool", "check", "metrics"], stdin=stdin,
                                     capture_output=True, text=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        with open(metrics) as file:
            text = file.read()
        figures = {line.rpartition(" ")[0]: line.rpartition(" ")[2]
                   for line in text.splitlines() if not line.startswith("#")}
        none = 'level="29",abi="none"'
        self.assertEqual([figures['run_on_device_runs{%s,verdict="%s"}' % (none, verdict)]
                          for verdict in ("pass", "failure", "error", "flaky")] + [
                              figures["run_on_device_devices{%s}" % none]],
                         ["2", "1", "0", "0", "2"], text)
        self.assertEqual(figures['run_on_device_last_verdict{%s,verdict="failure"}' % none], "1")
        self.assertEqual(figures['run_on_device_last_verdict{%s,verdict="pass"}' % none], "0")
        self.assertEqual(figures['run_on_device_runs{level="29",abi="x\\"86\\\\64\\n",'
                                 'verdict="pass"}'], "1", text)
        self.assertEqual(figures['run_on_device_last_pass_timestamp_seconds{level="29",abi='
                                 '"x\\"86\\\\64\\n"}'], "1797760800.250", text)

    def test_hostile_journals_are_loaded_and_shown(self):
        page = os.path.join(self.root, "h.html")
        failed = dict(self.device("a", "failure"), token="pipeline 42")
        rows = [
            # name, the DIRs (made by a function), words the history says
            ("a DIR whose name is not UTF-8", lambda: [self.plain(os.fsdecode(b"r\xff"), ["a"])],
             "r\\xff: loaded"),
            ("a device named with a byte that is not UTF-8", lambda: [self.plain(
                "r", ["x\udcff"])], "x\\udcff  29"),
            ("a run's token that names a pipeline, beside that pipeline's shard", lambda: [
                self.journal("t", [dict(RUN_RECORD, scenarios=["path"], fleet=[],
                                        token="pipeline 42"),
                                   {"kind": "order", "devices": ["a"], "token": "pipeline 42"},
                                   failed]),
                self.shard("s", 1, 1, pipeline="42", outcome="failure")], "t: loaded"),
        ]
        for name, make, words in rows:
            with self.subTest(name):
                done = self.history(*make(), "--html", page, errors="backslashreplace")
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 0, said)
                self.assertIn(words, said)
                self.assertNotIn("Traceback", said)

    def test_failing_since_the_streak_that_ends_with_the_last_run(self):
        # Runs of a failure, a pass, then two failures: failing since the third, whose
        # executable's digest names it, not since the first failure ever.
        runs = []
        for number, (outcome, sha) in enumerate((("failure", "aa"), ("pass", "bb"),
                                                 ("failure", "cc"), ("failure", "dd")), 1):
            runs.append(self.journal("r%d" % number, [
                dict(RUN_RECORD, scenarios=["path"], fleet=[], executables={
                    "arm64-v8a": {"sha256": sha * 32, "build_id": None}},
                     started="2026-12-0%dT10:00:00.000Z" % number),
                dict(self.device("a", outcome), abi="arm64-v8a")]))
        done = self.history(*runs)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"(?m)^29 +arm64-v8a +4 +1 +3 +0 +0 +"
                         r"2026-12-02T10:00:00.000Z +2026-12-03T10:00:00.000Z \(executable "
                         r"cccccccccccc\)$")

    def test_a_run_judged_as_another_level_is_kept_apart(self):
        # A device of level 29 judged by level 27's table (--level 27): its failure says
        # nothing of level 29, nor is it a device of level 27.
        judged = dict(self.device("a", "failure"), judged_as=27)
        runs = [self.plain("own", ["a"]), self.journal("judged", [
            dict(RUN_RECORD, scenarios=["path"], fleet=[], argv=["--level", "27"]), judged])]
        metrics = os.path.join(self.root, "lab.prom")
        done = self.history(*runs, "--metrics", metrics)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        self.assertRegex(said, r"(?m)^29 +- +1 +1 +0 ")
        self.assertNotRegex(said, r"(?m)^27 ")
        self.assertIn("1 device run(s) judged as another level (--level) kept apart, in no "
                      "figure: a", said)
        with open(metrics) as file:
            self.assertNotIn('verdict="failure"} 1', file.read())
        self.assertEqual(self.query("SELECT level, judged_as FROM devices ORDER BY token"),
                         [("29", "27"), ("29", "None")])

    def test_each_outcome_has_a_letter_of_its_own_on_the_page(self):
        lost = dict(self.device("a", "error"), error="lost")
        runs = [self.plain("p", ["a"]), self.journal("f", [
            dict(RUN_RECORD, scenarios=["path"], fleet=[]), self.device("a", "failure")]),
            self.journal("e", [dict(RUN_RECORD, scenarios=["path"], fleet=[]), lost]),
            self.journal("r", [dict(RUN_RECORD, scenarios=["path"], fleet=[]), lost,
                               dict(self.device("a"), attempt=1)])]
        page = os.path.join(self.root, "h.html")
        done = self.history(*runs, "--html", page)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(page) as file:
            cells = dict(re.findall(r"<td class='(\w+)'[^>]*>(\w)</td>", file.read()))
        self.assertEqual(sorted(cells), ["error", "failure", "flaky", "pass"])
        self.assertEqual(len(set(cells.values())), 4, cells)

    def test_an_sqlite_before_its_upsert_loads_the_runs(self):
        class Before324:  # SQLite 3.22's parser, which Python 3.6 may link: no upsert
            def __init__(self, connection):
                self.connection = connection

            def execute(self, sql, *values):
                if re.search(r"\bON CONFLICT\b|\bRETURNING\b|\bOVER\s*\(", sql):
                    raise sqlite3.OperationalError('near "%s": syntax error' % sql.split()[0])
                return self.connection.execute(sql, *values)

            def __getattr__(self, name):
                return getattr(self.connection, name)
        database = history.connect(self.database)
        self.addCleanup(database.close)
        database.connection = Before324(database.connection)
        directory = self.plain("r", ["a"])
        self.assertEqual([history.load(database, directory) for _ in range(2)],
                         ["loaded", "loaded already"])
        self.assertIn("1 run(s)", history.report(database))

    def test_a_counter_never_falls_and_a_series_is_written_once(self):
        metrics = os.path.join(self.root, "lab.prom")
        lost = dict(self.device("d0", "error"), error="lost")
        resumed = self.journal("resumed", [dict(RUN_RECORD, scenarios=["path"], fleet=[]),
                                           {"kind": "order", "devices": ["d0"]}, lost])
        loads = [  # what is loaded, in turn, and then the metrics are written again
            ("a pipeline's first shard", [self.shard("s1", 1, 2, pipeline="p")]),
            ("its second, which failed", [self.shard("s2", 2, 2, pipeline="p",
                                                     outcome="failure")]),
            ("a run with a lab error", [resumed]),
            ("that run resumed, which passed", [self.journal("resumed", [
                dict(RUN_RECORD, scenarios=["path"], fleet=[]),
                {"kind": "order", "devices": ["d0"]}, lost,
                dict(self.device("d0"), attempt=1)])]),
            ("an ABI a journal calls none, beside a device of none", [self.journal("odd", [
                dict(RUN_RECORD, scenarios=["path"], fleet=[]),
                {"kind": "order", "devices": ["a", "b"]}, dict(self.device("a"), abi="none"),
                self.device("b")])]),
        ]
        before = {}
        for name, directories in loads:
            with self.subTest(name):
                done = self.history(*directories, "--metrics", metrics)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(metrics) as file:
                    lines = file.read().splitlines()
                kinds = dict(line.split()[2:4] for line in lines if line.startswith("# TYPE"))
                series = [line.rpartition(" ")[0] for line in lines if not line.startswith("#")]
                self.assertEqual(len(series), len(set(series)), lines)
                now = {line.rpartition(" ")[0]: float(line.rpartition(" ")[2])
                       for line in lines if not line.startswith("#")}
                for key, value in now.items():
                    if kinds[key.partition("{")[0]] == "counter":
                        self.assertGreaterEqual(value, before.get(key, 0), key)
                for key in before:
                    if kinds.get(key.partition("{")[0]) == "counter":
                        self.assertIn(key, now)
                before = now

    def refuse_writes(self):
        """The database refuses every new run from now on, as one whose policy forbids this
        job's writes does."""
        with contextlib.closing(sqlite3.connect(self.database)) as database:
            database.execute("CREATE TRIGGER refuse BEFORE INSERT ON runs BEGIN "
                             "SELECT RAISE(ABORT, 'no writes here'); END")
            database.commit()

    def test_a_load_of_nothing_it_was_given_is_no_success(self):
        good = self.plain("good", ["a"])
        glob = os.path.join(self.root, "out-*")  # as a shell passes a glob that matched nothing
        rows = [  # the DIRs, exit status, words
            ("a glob that matched nothing", [glob], 3, "none of the 1 DIR(s) given was loaded"),
            ("one bad journal among good ones", [good, glob], 0, "out-* skipped"),
            ("a run loaded already", [good], 0, "good: loaded already"),
            ("only the history read", [], 0, "1 run(s)"),
            ("a database that refuses every write", [self.plain("other", ["b"])], 3,
             "none of the 1 DIR(s) given was loaded"),
        ]
        for name, directories, status, words in rows:
            with self.subTest(name):
                if name == "a database that refuses every write":
                    self.refuse_writes()
                done = self.history(*directories)
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, status, said)
                self.assertIn(words, said)

    def test_odd_journals_are_loaded_or_named_and_the_rest_loaded(self):
        legacy = self.journal("legacy", [])
        with open(os.path.join(legacy, journal.NAME), "w") as file:  # before formats and tokens
            file.write(json.dumps(dict(RUN_RECORD, scenarios=["path"], fleet=[])) + "\n"
                       + json.dumps(self.device("old")) + "\n")
        odd = self.journal("odd", [dict(RUN_RECORD, scenarios=["path"], fleet=[], runner=[1],
                                        host={"a": 1}, started=7,
                                        executables={"arm64-v8a": "not an identity"}),
                                   dict(self.device("big"), abi="arm64-v8a", steps=[dict(
                                       self.device("big")["steps"][0], status=2 ** 70)])])
        empty = self.journal("empty", [])
        good = self.plain("good", ["a"])
        done = self.history(legacy, odd, empty, good)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        for directory, words in ((legacy, "loaded"), (odd, "loaded"), (good, "loaded"),
                                 (empty, "skipped: ")):
            self.assertRegex(said, "%s:? %s" % (re.escape(directory), words))
        self.assertNotIn("Traceback", said)
        self.assertIn("3 run(s)", said)

    def test_a_page_that_cannot_be_written_leaves_the_one_before_whole(self):
        page = os.path.join(self.root, "history.html")
        with open(page, "w") as file:
            file.write("the page before")
        directory = self.plain("r", ["a"])
        done = self.history(directory, "--html", page, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (1 << 16, 1 << 16)))
        self.assertEqual(done.returncode, 0, done.stderr)  # the database fits, and the page
        small = self.history("--html", page, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (300, 300)))
        self.assertEqual(small.returncode, 3, small.stderr)
        self.assertIn("cannot write %s: [Errno 27] File too large" % page, small.stderr)
        with open(page) as file:
            self.assertTrue(file.read().startswith("<!DOCTYPE html>"), "the page was cut")

    def test_a_resume_updates_its_run(self):
        run = dict(RUN_RECORD, scenarios=["path"], fleet=[], started="2026-12-20T10:00:00.000Z")
        lost = dict(self.device("a"), error="device offline", steps=[dict(
            self.device("a")["steps"][0], outcome="error", message="device offline")])
        directory = self.journal("r", [run, {"kind": "order", "devices": ["a"]}, lost])
        self.assertIn("r: loaded\n", self.history(directory).stdout)
        self.assertIn("r: loaded already\n", self.history(directory).stdout)
        with open(os.path.join(directory, journal.NAME), "a") as file:
            file.write('{"kind": "st')  # a line that a crash cut short, then the resume's
            file.write("\n" + json.dumps(dict(self.device("a"), attempt=1, format=1,
                                                token="r")) + "\n")
        done = self.history(directory)
        self.assertIn("r: updated\n", done.stdout)
        line = [row.split() for row in done.stdout.split("\n") if row.startswith("a ")]
        # device, level, abi, runs, pass, failure, lab error, flaky
        self.assertEqual(line[0][3:8], ["1", "0", "0", "0", "1"], done.stdout)
        self.assertIn("1 run(s)", done.stdout)

    def test_a_pipelines_shards_are_one_run(self):
        shards = []
        for index, outcome in ((1, "pass"), (2, "failure")):
            path = self.shard("s%d" % index, index, 2, outcome=outcome)
            with open(os.path.join(path, journal.NAME)) as file:
                records = [json.loads(line) for line in file]
            records[0].update(pipeline="gitlab-7", started="2026-12-20T10:00:0%d.000Z" % index)
            self.journal("s%d" % index, records)
            shards.append(path)
        done = self.history(*shards)
        self.assertIn("1 run(s)", done.stdout)
        level = [row.split() for row in done.stdout.split("\n") if row.startswith("29 ")]
        # level, abi, runs, pass, failure, lab error, flaky, last pass, failing since
        self.assertEqual(level[0][2:7], ["1", "0", "1", "0", "0"], done.stdout)
        self.assertNotEqual(level[0][8], "-", "a failing shard hidden by the one that passed")

    def test_a_shards_retried_job_counts_by_its_newest_attempt(self):
        shards = [self.shard(name, index, 2, pipeline="github-9", attempt=attempt,
                             outcome=outcome, started="2026-12-20T10:%s:00.000Z" % minute)
                  for name, index, attempt, outcome, minute in (
                      ("s1-2", 1, "2", "pass", "30"), ("s1", 1, "1", "failure", "00"),
                      ("s2", 2, "1", "pass", "00"))]
        done = self.history(*shards)
        self.assertIn("1 run(s)", done.stdout)
        level = [row.split() for row in done.stdout.split("\n") if row.startswith("29 ")]
        # level, abi, runs, pass, failure
        self.assertEqual(level[0][2:5], ["1", "1", "0"], done.stdout)

    def test_jobs_at_once_load_each_run_once(self):
        directories = [self.plain("r%d" % number, ["a", "b"]) for number in range(8)]
        jobs = [subprocess.Popen(self.runner + ["history", "--db", self.database] + directories[
            number:] + directories[:number], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, stdin=subprocess.DEVNULL, env=dict(os.environ, **self.environment))
            for number in range(8)]
        seen = []
        while any(job.poll() is None for job in jobs):  # a reader meanwhile: whole runs only
            try:
                seen += self.query("SELECT token, COUNT(*) FROM devices GROUP BY token")
            except (AssertionError, sqlite3.OperationalError) as error:
                if '"devices" does not exist' not in str(error) and (
                        "no such table: devices" not in str(error)):  # before the first job's
                    raise
        self.assertEqual({count for _, count in seen} - {"2"}, set(), seen)
        results = [(job.communicate(timeout=300), job.returncode) for job in jobs]
        for (out, err), status in results:
            self.assertEqual(status, 0, out + err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(out.count(": loaded\n") + out.count(": loaded already\n"), 8, out)
        self.assertEqual(sum(out.count(": loaded\n") for (out, _), _ in results), 8)
        self.assertEqual(self.query("SELECT COUNT(*) FROM runs"), [("8",)])
        self.assertEqual(self.query("SELECT COUNT(*) FROM devices"), [("16",)])

    def test_a_database_held_past_the_bound_is_refused_in_words(self):
        directory = self.plain("r", ["a"])
        holder = sqlite3.connect(self.database, isolation_level=None)
        self.addCleanup(holder.close)
        history.connect(self.database).close()
        holder.execute("BEGIN IMMEDIATE")
        said = io.StringIO()
        with unittest.mock.patch.object(history, "LOCK_WAIT", 0.2), \
                contextlib.redirect_stderr(said), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["history", "--db", self.database, directory])
        self.assertEqual(status, 3)  # the lab's: load again when it is free
        self.assertIn("another job held the database past", said.getvalue())
        self.assertNotIn("usage:", said.getvalue())
        holder.execute("ROLLBACK")


# The first runner's history: its tables, without runs.records, runs.pipeline and
# schema_version, and one run loaded.
FIRST_SCHEMA = """
CREATE TABLE runs (token TEXT PRIMARY KEY, started TEXT, runner TEXT, host TEXT,
                   directory TEXT);
CREATE TABLE devices (token TEXT NOT NULL REFERENCES runs (token), device TEXT NOT NULL,
                      level INTEGER, abi TEXT, fingerprint TEXT, executable_sha256 TEXT,
                      build_id TEXT, outcome TEXT NOT NULL, PRIMARY KEY (token, device));
CREATE TABLE steps (token TEXT NOT NULL, device TEXT NOT NULL, number INTEGER NOT NULL,
                    scenario TEXT NOT NULL, outcome TEXT NOT NULL, status INTEGER,
                    expected INTEGER, message TEXT, PRIMARY KEY (token, device, number));
INSERT INTO runs VALUES ('first', '2026-11-01T10:00:00.000Z', '1', 'h', '/gone');
INSERT INTO devices VALUES ('first', 'a', 29, NULL, NULL, NULL, NULL, 'pass');
INSERT INTO steps VALUES ('first', 'a', 1, 'path', 'pass', 1, 1, '');
"""


class HistoryLoadsOnPostgres(HistoryLoads):
    """The same history in a PostgreSQL server's database (a server of the test's own), from
    Debian's Python with its python3-psycopg, started isolated as the launcher starts it."""

    runner = BOUNDED + [postgres.DEBIAN_PYTHON, "-I", "-S", RUNNER]
    environment = {"PGPASSWORD": postgres.PASSWORD}

    @classmethod
    def setUpClass(cls):
        why = postgres.missing()
        if why:
            raise AssertionError("the PostgreSQL history cannot be tested here: %s (tools/"
                                 "install-deps history)" % why)
        cls.server = postgres.Server().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def setUp(self):
        super().setUp()
        name = "h%d" % id(self)
        self.server.psql("CREATE DATABASE %s" % name)
        self.addCleanup(self.server.psql, "DROP DATABASE %s" % name)
        self.database = self.server.uri(name)

    def query(self, sql):
        with_rows = subprocess.run(
            [os.path.join(postgres.binaries(), "psql"), "-At", "-F", "\t", "-v",
             "ON_ERROR_STOP=1", "-d", self.database], input=sql, capture_output=True,
            text=True, timeout=60, env=dict(os.environ, **self.environment))
        self.assertEqual(with_rows.returncode, 0, with_rows.stderr)
        lines = [line for line in with_rows.stdout.splitlines()
                 if line not in ("UPDATE 1", "SELECT 1", "1")]
        return [tuple(value if value else "None" for value in line.split("\t"))
                for line in lines]

    def refuse_writes(self):
        self.query("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                   "'no writes here'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE "
                   "INSERT ON runs FOR EACH ROW EXECUTE FUNCTION refuse()")

    def test_a_database_held_past_the_bound_is_refused_in_words(self):
        self.skipTest("SQLite's own wait: PostgreSQL's is its lock_timeout")

    def test_an_sqlite_before_its_upsert_loads_the_runs(self):
        self.skipTest("SQLite's own syntax")

    def test_a_password_is_kept_out_of_every_output(self):
        page, metrics = (os.path.join(self.root, name) for name in ("h.html", "h.prom"))
        rows = [
            # (how the password is given, the environment, exit status, words)
            ("in the URI", self.database.replace(
                "lab@", "lab:%s@" % postgres.PASSWORD), {}, 0, "holds a password"),
            ("a wrong one in the URI", self.database.replace("lab@", "lab:%s-no@" % (
                postgres.PASSWORD)), {}, 3, "password authentication failed"),
            ("in the URI's query", self.database + "&password=" + postgres.PASSWORD, {}, 0,
             "holds a password"),
            ("a wrong one in the URI's query", "%s&pass%%77ord=%s-no" % (
                self.database, postgres.PASSWORD), {}, 3, "password authentication failed"),
            ("in PGPASSWORD", self.database, self.environment, 0, "1 run(s)"),
            ("none", self.database, {"PGPASSWORD": ""}, 3, "--db postgresql://lab@/"),
        ]
        for name, target, environment, status, words in rows:
            with self.subTest(name):
                done = subprocess.run(
                    self.runner + ["history", "--db", target, self.plain("r", ["a"]),
                                   "--html", page, "--metrics", metrics],
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                    env=dict({key: value for key, value in os.environ.items()
                              if key != "PGPASSWORD"}, **environment))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, status, said)
                self.assertIn(words, said)
                if status == 3:  # the database's refusal, in its words: no usage error
                    self.assertNotIn("usage:", said)
                if "URI" in name:
                    self.assertIn("password=***" if "query" in name else "lab:***@", said)
                    self.assertIn("PGPASSWORD or ~/.pgpass", said)
                outputs = [said]
                for path in (page, metrics):
                    if os.path.exists(path):
                        with open(path) as file:
                            outputs.append(file.read())
                self.assertFalse([text for text in outputs if postgres.PASSWORD in text])

    def test_a_python_without_psycopg_is_named(self):
        if subprocess.run([sys.executable, "-I", "-c", "import psycopg"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            self.skipTest("%s has psycopg" % sys.executable)
        done = subprocess.run([sys.executable, "-I", "-S", RUNNER, "history", "--db",
                               self.database], capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("has no psycopg, which a PostgreSQL history needs: install Debian's "
                      "python3-psycopg and run the history with Debian's /usr/bin/python3",
                      done.stderr)


class Sections(unittest.TestCase):
    def test_each_part_on_its_own(self):
        text = "0\nM uid 0\n22\nmkdir: x: File exists\nM level 0\nM mkdir 1\n"
        self.assertEqual(protocol.sections(text, "M"), {
            "uid": (0, ["0"]), "level": (0, ["22", "mkdir: x: File exists"]),
            "mkdir": (1, [])})

    def test_a_marker_with_other_digits_is_no_marker(self):
        self.assertEqual(protocol.sections("M uid \u00b9\n", "M"), {})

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
                self.assertEqual(protocol.end_line(line, "M", anywhere), ends)

    def test_one_write_keeps_every_byte(self):
        # Through the devices' own shell (mksh): backslashes, blank lines inside, a last
        # line without its newline; only the trailing newlines become one.
        script = r"printf 'a\\nb\tc\n\n'; printf '%s\n' '\u00b9 -n'; printf 'end'"
        done = subprocess.run(["mksh-static", "-c", protocol.one_write(script)],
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
        for serial, start in (("emulator-5554", "emulator-5554"), ("0123ABCdef", "0123ABCdef"),
                              ("127.0.0.1:5555", "127.0.0.1_5555-"),
                              ("127.0.0.1:5555@lab-1:5037", "127.0.0.1_5555@lab-1_5037-"),
                              ("../escaped", "___escaped-"), ("/abs/x", "_abs_x-"),
                              (".hidden", "_hidden-"), ("a/b", "a_b-"), ("a\\b", "a_b-"),
                              ("..", "__-"), ("nul\x00and\x1b[31m", "nul_and_[31m-"),
                              ('q"<>|*?', "q______-"), ("cr\r\nlf", "cr__lf-"),
                              ("dot.", "dot_-"), ("space ", "space_-"), ("x. .", "x___-")):
            with self.subTest(serial):
                name = logs.file_name(serial)
                self.assertTrue(name == start if not start.endswith("-") else (
                    name.startswith(start) and len(name) == len(start) + 8), name)

    def test_serials_made_alike_stay_apart(self):
        for serials in (("a/b", "a_b"), (".x", "_x"), ("a\x00", "a_"), ("a:1", "a_1"),
                        ("x.", "x_")):
            with self.subTest(serials):
                self.assertNotEqual(*(logs.file_name(serial) for serial in serials))

    def test_a_long_serial_keeps_its_start_and_stays_apart(self):
        names = [logs.file_name("x" * 300), logs.file_name("x" * 299 + "y"),
                 logs.file_name("\u00e9" * 150)]
        self.assertEqual(len(set(names)), 3)
        for name in names:
            self.assertLessEqual(len((name + ".log").encode("utf-8")), 255)
        self.assertTrue(names[0].startswith("x" * 100))


class DaemonAccept(unittest.TestCase):
    def test_a_listener_that_fails_for_good_is_asked_no_more(self):
        # The simulator's daemon reads every device's listener from one poller: one that is
        # still readable but whose accept fails for good (out of descriptors, say) would be
        # asked again at once, for ever, and spin; one whose connection was reset before it
        # was taken, or that has none waiting, stays.
        path = os.path.join(TOP, "device", "adbd")
        loader = importlib.machinery.SourceFileLoader("adbd_under_test", path)
        adbd = importlib.util.module_from_spec(importlib.util.spec_from_file_location(
            loader.name, path, loader=loader))
        loader.exec_module(adbd)

        class Refusing(socket.socket):
            def accept(self):
                raise self.error

        for error, kept in ((OSError(errno.EMFILE, "Too many open files"), False),
                            (OSError(errno.EBADF, "Bad file descriptor"), False),
                            (ConnectionAbortedError(errno.ECONNABORTED, "aborted"), True),
                            (BlockingIOError(errno.EAGAIN, "again"), True)):
            with self.subTest(error=error), Refusing() as listener:
                listener.error = error
                adbd.POLLER.add(listener, lambda: None)
                adbd.accept(None, listener)
                registered = listener.fileno() in adbd.POLLER.selector.get_map()
                adbd.POLLER.remove(listener)
                self.assertEqual(registered, kept)


class Texts(unittest.TestCase):
    def test_what_xml_does_not_allow_is_shown_as_a_replacement(self):
        # Each edge of what XML 1.0 allows, on both sides.
        for char, kept in (("\x00", False), ("\x08", False), ("\t", True), ("\n", True),
                           ("\x0b", False), ("\x0c", False), ("\r", True), ("\x0e", False),
                           ("\x1f", False), (" ", True), ("\x7f", True), ("\ud7ff", True),
                           ("\ud800", False), ("\udfff", False), ("\ue000", True),
                           ("\ufffd", True), ("\ufffe", False), ("\uffff", False),
                           ("\U00010000", True), ("\U0010ffff", True)):
            with self.subTest(hex(ord(char))):
                self.assertEqual(report.xml_text("a%sb" % char),
                                 "a%sb" % (char if kept else "\ufffd"))

    def test_a_time_in_utc_to_the_millisecond(self):
        for seconds, text in ((0, "1970-01-01T00:00:00.000Z"),
                              (86400.0015, "1970-01-02T00:00:00.001Z"),
                              (1798085538.9999, "2026-12-24T04:12:18.999Z")):
            with self.subTest(seconds):
                self.assertEqual(journal.utc_text(seconds), text)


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
                    self.assertEqual(abi.elf_kind(path), kind)

    def test_the_executable_a_device_gets(self):
        given = {"armeabi-v7a": "a", "x86": "b"}
        rows = [
            # its ABI properties, the ABI it gets, or the words of its refusal
            ({"abilist": "arm64-v8a,armeabi-v7a,armeabi", "abi": "arm64-v8a", "abi2": ""},
             "armeabi-v7a"),
            ({"abilist": "x86_64,x86", "abi": "x86_64", "abi2": ""}, "x86"),
            # Up to level 20: abi and abi2 alone.
            ({"abilist": "", "abi": "armeabi-v7a", "abi2": "armeabi"}, "armeabi-v7a"),
            ({"abilist": "arm64-v8a", "abi": "arm64-v8a", "abi2": ""},
             "it runs arm64-v8a; the executables given are for armeabi-v7a, x86"),
            ({"abilist": "", "abi": "", "abi2": ""}, "it runs no ABI it names"),
        ]
        rows = [row + (given,) for row in rows] + [
            # Both of its ABIs given: the first in the device's own order.
            ({"abilist": "x86_64,x86", "abi": "x86_64", "abi2": ""}, "x86_64",
             {"x86": "b", "x86_64": "c"}),
        ]
        for facts, wanted, executables in rows:
            with self.subTest(facts=facts):
                try:
                    got = abi.choose(abi.device_abis(facts), executables)
                except errors.Refused as refusal:
                    got = str(refusal)
                self.assertTrue(got.startswith(wanted), got)

    def test_executables_of_a_file_or_a_directory(self):
        with tempfile.TemporaryDirectory() as work:
            def elf(path, kind):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as file:
                    file.write(b"\x7fELF" + bytes([kind[0], 1]) + bytes(12)
                               + kind[1].to_bytes(2, "little"))
                return path
            arm = elf(os.path.join(work, "bundle", "armeabi-v7a", "pm_integration"), (1, 40))
            x64 = elf(os.path.join(work, "bundle", "x86_64", "pm_integration"), (2, 62))
            self.assertEqual(abi.executables_of(os.path.join(work, "bundle")),
                             {"armeabi-v7a": arm, "x86_64": x64})
            self.assertEqual(abi.executables_of(arm), {"armeabi-v7a": arm})
            elf(os.path.join(work, "bundle", "x86", "pm_integration"), (1, 40))
            elf(os.path.join(work, "mips"), (1, 8))
            os.mkdir(os.path.join(work, "empty"))
            for path, words in (("bundle", "x86/pm_integration is ELF32 ARM, not an x86 "
                                 "executable"), ("mips", "an executable of no Android ABI"),
                                ("empty", "holds no ABI/pm_integration")):
                with self.subTest(path):
                    with self.assertRaises(ValueError) as raised:
                        abi.executables_of(os.path.join(work, path))
                    self.assertIn(words, str(raised.exception))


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


class JunitReruns(unittest.TestCase):
    def test_a_set_up_error_before_a_pass_and_a_failed_recovery(self):
        def outcome(error=None, recovery=()):
            result = judge.Outcome("d", [judge.Step(1, "path", status=1, outcome="skipped"
                                                    if error else "pass")], level=29,
                                   error=error)
            result.recovery = list(recovery)
            return result
        flaky = outcome()
        flaky.attempts = [outcome("push failed: adb: error: failed to copy")]
        lost = outcome("device offline", ["not recovered: the device was not back"])
        lost.attempt = 1
        lost.attempts = [outcome("device offline")]
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "r.xml")
            report.write_junit(path, [flaky], 1.0)
            root = ElementTree.parse(path).getroot()
            self.assertEqual([(case.get("name"), [e.tag for e in case])
                              for case in root.iter("testcase")],
                             [("1 path", ["flakyError"])])
            self.assertIn("cannot be used: push failed", root.find(
                "testsuite/testcase/flakyError").get("message"))
            report.write_junit(path, [lost], 1.0)
            root = ElementTree.parse(path).getroot()
            self.assertEqual([(case.get("name"), [e.tag for e in case])
                              for case in root.iter("testcase")],
                             [("device", ["error", "rerunError"]), ("1 path", ["skipped"])])
            self.assertIn("the recovery after run 2 of the sequence:\nnot recovered: the "
                          "device was not back", root.find("testsuite/system-err").text)


class Flaky(unittest.TestCase):
    def test_passed_after_a_lab_error_and_nothing_else(self):
        def outcome(*words):
            return judge.Outcome("d", [judge.Step(number, "path", status=0, outcome=word)
                                       for number, word in enumerate(words, 1)], level=29)
        lab = None  # an earlier run's error of the device or the lab (no cause of the runner's)
        rows = [
            # the last run's steps, the cause of an earlier run's error (False: no earlier
            # run), flaky
            (("pass", "pass"), lab, True), (("pass", "failure"), lab, False),
            (("pass", "error"), lab, False), (("pass", "pass"), False, False),
            (("pass", "pass"), errors.DEVICE_LOST, True),
            # the runner killed (resumed), stopped by a signal, short of descriptors: no fault
            # of the device's, which then passed
            (("pass", "pass"), errors.NOT_RUN, False), (("pass", "pass"), errors.STOPPED, False),
            (("pass", "pass"), errors.SHORTAGE, False),
        ]
        for words, earlier, flaky in rows:
            with self.subTest(words=words, earlier=earlier):
                last = outcome(*words)
                last.attempts = []
                if earlier is not False:
                    last.attempts = [outcome("error", "skipped")]
                    last.attempts[0].steps[0].cause = earlier
                self.assertEqual(last.flaky(), flaky)
                self.assertEqual("passed after a lab error" in report.summary([last], ["path"] * 2),
                                 flaky)
                with tempfile.TemporaryDirectory() as work:
                    junit = os.path.join(work, "r.xml")
                    report.write_junit(junit, [last], 1.0)
                    with open(junit) as file:  # step 1 passed, and ended so in no earlier run
                        self.assertEqual("flakyError" in file.read(), earlier is not False and (
                            earlier not in judge.RUNNERS_OWN))


class Page(unittest.TestCase):
    def test_links_lead_to_devices_and_a_device_of_no_level_has_its_row(self):
        good = judge.Outcome("good", [judge.Step(1, "path", status=1, outcome="pass")], level=29)
        lost = judge.Outcome("lost", [judge.Step(1, "path", outcome="error", message="x")],
                             error="device offline")
        rows = coverage.level_table([good, lost], set())
        self.assertEqual([(row.level, row.verdict) for row in rows],
                         [(29, "works"), (None, "lab error")])
        self.assertIn("\nnone   -    1        lab error  lost", report.level_summary(rows))
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "r.html")
            page.write_html(path, [good, lost], rows, ["path"])
            with open(path) as file:
                text = file.read()
        for level in ("29", "none"):
            with self.subTest(level):
                self.assertIn('<tr id="level-%s"><th>%s</th><th>-</th>' % (level, level), text)
                self.assertIn('href="#devices-level-%s"' % level, text)
                self.assertEqual(text.count('id="devices-level-%s"' % level), 1)
        self.assertIn('<td class="lab-error">lab error</td>', text)


class DeviceWords(unittest.TestCase):
    """What a device or another job's journal says reaches no terminal, page or number raw."""

    def test_the_page_escapes_every_field_read_back(self):
        hostile_abi = '<img src=x onerror="alert(1)">'
        outcome = judge.Outcome("ph<o>ne&1", [judge.Step(1, "path", status=1, outcome="failure",
                                                        message='said "no" <b>')], level=29)
        outcome.abi = hostile_abi
        rows = coverage.level_table([outcome], set())
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "r.html")
            page.write_html(path, [outcome], rows, ["path"])
            with open(path) as file:
                text = file.read()
        self.assertNotIn("<img", text)
        self.assertNotIn("<o>", text)
        self.assertNotIn('"no"', text)
        self.assertIn("ph&lt;o&gt;ne&amp;1", text)
        self.assertIn('data-abi="&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"', text)

    def test_the_terminal_shows_control_characters(self):
        # C0 and C1 (a title change, a CSI that clears the screen) as \xNN, on every way to
        # the terminal.
        words = "host \x1b]0;owned\x07 \x9b2J \x85"
        rows = [
            ("the status line", lambda terminal: terminal.status(report.progress(
                [], 1, 0, {"S": words}))),
            ("a device's line", lambda terminal: terminal.say("S: " + words)),
            ("standard error", lambda terminal: report.warn(words)),
        ]
        for name, show in rows:
            with self.subTest(name):
                terminal = report.Terminal()
                terminal.tty = True
                said = io.StringIO()
                with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
                    show(terminal)
                for raw in ("\x1b]", "\x07", "\x9b", "\x85"):
                    self.assertNotIn(raw, said.getvalue())
                self.assertIn("host \\x1b]0;owned\\x07 \\x9b2J \\x85", said.getvalue())

    def test_a_lock_from_the_devices_future_is_held_no_longer_than_its_length(self):
        from devicelab import lock
        now = 1000000
        owner = "host=h pid=1 run=t since=%d expires=%d\n" % (now + 31536000, now + 31536480)
        self.assertIsNone(lock.stale(owner, now, 60))
        server = adb.Server("127.0.0.1", 5037)
        held = lock.held(owner, now, "S", server)
        self.assertEqual(held.expires_in, 480)
        self.assertIn("judged as expiring within its own length of 480 s", str(held))
        # Looked at again later: its length counts from the first look, not from each.
        self.assertEqual(lock.held(owner, now + 400, "S", server).expires_in, 80)
        self.assertEqual(lock.stale(owner, now + 481, 60), "it expired")

    def test_a_lock_line_of_digits_of_other_scripts(self):
        from devicelab import lock
        owner = "run=t pid=\u00b9 host=h expires=\u00b2 since=\u00b3\n"
        self.assertIsNone(lock.stale(owner, 100, 60))
        held = lock.held(owner, 100, "S", adb.Server("127.0.0.1", 5037))
        self.assertIsNone(held.expires_in)
        self.assertEqual(held.holder, "process \u00b9 of host h")
        self.assertIn("until an unknown time", str(held))


class StatusLine(unittest.TestCase):
    def test_the_devices_that_wait_by_holder(self):
        rows = [
            ({}, ""),
            ({"a": "process 1 of host x", "b": "process 1 of host x"},
             "; 2 waiting for process 1 of host x"),
            ({"a": "process 1 of host x", "b": "process 2 of host y", "c": "process 3 of z",
              "d": "process 4 of w"},
             "; 4 waiting for process 1 of host x, process 2 of host y and 2 more"),
        ]
        for waiting, end in rows:
            with self.subTest(waiting=waiting):
                line = report.progress([], 4, 5, waiting)
                self.assertEqual(line, "0 of 4 device(s) done, 0 step(s) passed, 0 failure(s), "
                                 "0 error(s), 5 s" + end)


class RunAll(unittest.TestCase):
    def test_every_device_once_within_the_bounds_and_past_a_fault(self):
        # jobs over the run, calls per server, and the peaks that they must give.
        # Interleaved, four at once over the run are two on each server.
        rows = [(4, 10, 4, 2), (1, 10, 1, 1), (None, 3, 6, 3), (5, 2, 4, 2)]
        for jobs, calls, peak_all, peak_one in rows:
            with self.subTest(jobs=jobs, calls=calls):
                servers = [adb.Server("127.0.0.1", port, calls) for port in (1, 2)]
                keys = [worker.Target(server, "s%d" % number, "s%d" % number)
                        for server in servers for number in range(10)]
                done, started, running, peaks = [], [], {}, {"all": 0}

                async def work(key):
                    started.append(key)
                    running[key.server] = running.get(key.server, 0) + 1
                    peaks["all"] = max(peaks["all"], sum(running.values()))
                    peaks[key.server] = max(peaks.get(key.server, 0), running[key.server])
                    try:
                        await loop.sleep(0.01)
                        if key.serial == "s3":
                            raise ValueError("a fault of the runner's own")
                        done.append(key)
                    finally:
                        running[key.server] -= 1
                said = io.StringIO()
                events = loop.Loop()
                try:
                    with contextlib.redirect_stderr(said):
                        events.run(worker.run_all(work, keys, jobs))
                finally:
                    events.close()
                self.assertEqual(sorted(done, key=keys.index),
                                 [key for key in keys if key.serial != "s3"])
                self.assertEqual((peaks["all"], max(peaks[server] for server in servers)),
                                 (peak_all, peak_one))
                # The servers take turns from the first device on.
                self.assertEqual([key.server for key in started[:4]], servers * 2)
                self.assertEqual(said.getvalue().count("ValueError: a fault of the runner's "
                                                       "own"), 2)


class FairLoop(unittest.TestCase):
    def test_a_reader_that_always_finds_data_leaves_the_timers_their_turn(self):
        class Flood:  # a peer that always has more
            def recv(self, _size):
                return b"x" * 1024

        events = loop.Loop()
        left, right = socket.socketpair()
        self.addCleanup(right.close)
        fired = []

        async def reader():
            link = loop.Link(left)
            link.sock = Flood()
            loop.call_at(time.monotonic(), lambda: fired.append(True))
            reads = 0
            while not fired and reads < 10000 and await link.read():
                reads += 1
            left.close()
            return reads
        try:
            reads = events.run(reader())
        finally:
            events.close()
        self.assertTrue(fired, "a timer that was due did not run in 10000 reads")
        self.assertLessEqual(reads, loop.READS_PER_TURN)

    def test_a_task_left_waiting_ends_with_the_run(self):
        ended = []

        async def waits():
            try:
                await loop.Future()
            finally:  # as a session opened ahead closes its link: in the loop
                ended.append(loop.running())

        async def main():
            loop.spawn(waits())
            await loop.Turn()
        events = loop.Loop()
        try:
            events.run(main())
            self.assertEqual(ended, [events])
        finally:
            events.close()

    def test_a_second_waiter_on_one_link_is_loud(self):
        events = loop.Loop()
        left, right = socket.socketpair()
        left.setblocking(False)
        self.addCleanup(right.close)

        async def both():
            link = loop.Link(left)
            # A hang guard: a lost waiter would wait for ever, as nothing comes.
            loop.call_at(time.monotonic() + 30, link.close)
            loop.spawn(link.read())  # nothing comes: it waits
            await loop.Turn()
            try:
                await link.read()
            finally:
                link.close()
        try:
            with self.assertRaisesRegex(RuntimeError, "wait on one link at once"):
                events.run(both())
        finally:
            events.close()


class Framing(unittest.TestCase):
    """Every reply of a server and every shell protocol packet read alike however the network
    cuts it: whole, every byte apart, or at random places."""

    CUTS = ["whole", "bytes"] + list(range(8))

    def read(self, streams, call):
        """What `call(device)` gives when each connection the device makes hears the next of
        `streams` in pieces; per way of cutting them."""
        results = {}
        for cuts in self.CUTS:
            queue = [hostile.pieces(stream, cuts) for stream in streams]
            ends = []

            async def connect(seconds=None):
                real, other = socket.socketpair()
                real.setblocking(False)
                ends.append(other)
                link = loop.Link(real)
                link.sock = hostile.Delivered(real, queue.pop(0))
                return link

            async def one():
                server = adb.Server("127.0.0.1", 1)
                server.version, server.seen = 0x29, time.monotonic() + 3600
                server.connect = connect
                device = adb.Device(loop.Stop(), server, "S",
                                    loop.Deadline(60, adb.RELEASE_TIMEOUT))
                try:
                    return await call(device)
                except (errors.Unusable, errors.Ended, errors.Failed) as error:
                    return type(error).__name__, str(error)
            events = loop.Loop()
            try:
                results[cuts] = events.run(one())
            finally:
                events.close()
                for end in ends:
                    end.close()
        return results

    def test_rows(self):
        features = hostile.okay("shell_v2,cmd")
        handshake = b"OKAYOKAY"  # the transport's, then the service's
        packets = (hostile.packet(1, b"out line 1\nout ") + hostile.packet(2, b"err\n")
                   + hostile.packet(1, b"line 2\n" + b"x" * 300) + hostile.packet(3, b"\x07"))

        async def lines(device):
            return [line async for line in device.lines("x")]

        async def push(device):
            return await device.push([(__file__, "/data/local/tmp/a"),
                                      (__file__, "/data/local/tmp/b")], 60)
        rows = [
            ("a request's reply", [hostile.okay("0029")],
             lambda device: device.server.request("host:version"), (True, "0029")),
            ("a request's FAIL", [hostile.fail("device 'S' not found")],
             lambda device: device.server.request("host-serial:S:get-state"),
             (False, "device 'S' not found")),
            ("a shell call's packets", [features, handshake + packets],
             lambda device: device.shell("x"), (7, "out line 1\nout line 2\n" + "x" * 300,
                                                "err\n")),
            ("a pty's stream", [hostile.okay("cmd"), handshake + b"a\r\nb\r\n"],
             lambda device: device.shell("x"), (0, "a\nb\n", "")),
            ("the steps' call, line by line", [features, handshake + packets], lines,
             ["out line 1", "out err", "line 2", "x" * 300]),  # standard error with it
            ("a transport's FAIL", [features, hostile.fail("device offline")],
             lambda device: device.shell("x"), (1, "", "error: device offline")),
            ("a push's two files", [features, handshake + b"OKAY\0\0\0\0" * 2], push, None),
            ("a push's FAIL", [features, handshake + b"FAIL" + struct.pack("<I", 9)
                               + b"read-only"], push,
             ("AdbError", "push failed: adb: error: failed to copy '%s' to '/data/local/tmp/a': "
              "remote read-only" % __file__)),
        ]
        for name, streams, call, expected in rows:
            with self.subTest(name):
                results = self.read(streams, call)
                for cuts, result in results.items():
                    self.assertEqual(result, expected, "cut: %s" % (cuts,))


class HostilePeers(unittest.TestCase):
    """Every call against a server that answers anything ends by its bound, in memory bounded
    by the call's byte bound, with a lab error in words or a bounded answer: never a hang, a
    traceback or an error of another kind."""

    def call(self, server, kind, shell_timeout, device_timeout, files=None):
        """(what the call returned or raised, the peak of memory it took); `files`: the
        push's, if not the one small file."""
        events = loop.Loop()
        guard = []

        async def one():
            target = adb.Server("127.0.0.1", server.port)
            if not await target.check():
                return errors.Unusable(target.refusal)
            stop = loop.Stop()
            loop.call_at(time.monotonic() + 120, lambda: (guard.append(1), stop.stop(15)))
            device = adb.Device(stop, target, "S", loop.Deadline(device_timeout,
                                                                 adb.RELEASE_TIMEOUT))
            try:
                if kind == "shell":
                    return await device.shell("x", timeout=shell_timeout)
                if kind == "push":
                    return await device.push(files or [(self.small, "/data/local/tmp/f")],
                                             shell_timeout)
                lines = []  # the first and the count: a flood's lines are not all kept
                async for line in device.lines("x"):
                    lines = lines[:1] + [line]
                return lines
            except (errors.Unusable, errors.Ended) as error:
                return error
        tracemalloc.start()
        try:
            result = events.run(one())
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
            events.close()
        self.assertFalse(guard, "the call did not end by its own bound")
        return result, peak

    def setUp(self):
        handle, self.small = tempfile.mkstemp()
        os.write(handle, b"small")
        os.close(handle)
        self.addCleanup(os.unlink, self.small)
        # The calls run in this process: a bound broken is its MemoryError, not the OOM
        # killer's choice of a process on a shared machine.
        limits = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (RUNNER_MEMORY, limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_AS, limits)

    def test_rows(self):
        bound = "past the call's bound"
        huge = hostile.packet(1, b"", 0xfffffff0)
        endless = hostile.Endless(b"x" * 65536)
        shell, sync = "shell,v2,raw:*", "sync:"
        rows = [
            # name, the call, {request: answer}, what it gives: an error's class and words,
            # or the (status, output) it returns
            ("a packet claiming 4 GiB, then an endless stream", "shell",
             {shell: [b"OKAY", huge, endless]}, (errors.AdbError, bound)),
            ("a length of -1", "shell",
             {shell: [b"OKAY", hostile.packet(2, b"", 0xffffffff), endless]},
             (errors.AdbError, bound)),
            ("an exit packet of a huge length", "shell",
             {shell: [b"OKAY", hostile.packet(3, b"", 0xffffff00), endless]},
             (errors.AdbError, bound)),
            ("output past the bound in small packets, without end", "shell",
             {shell: [b"OKAY", hostile.Endless(hostile.packet(1, b"z" * 4096))]}, (None, "z")),
            ("a pty's output without end", "shell",
             {"host-serial:S:features": [hostile.okay("cmd")], "shell:*": [b"OKAY", endless]},
             (None, "x")),
            ("silence after OKAY", "shell", {shell: [b"OKAY", hostile.SILENT]},
             (errors.AdbTimeoutError, "adb shell gave no answer within 3 s")),
            ("silence after the transport's OKAY", "shell",
             {"host:transport:S": [b"OKAY", hostile.SILENT]},
             (errors.AdbTimeoutError, "adb shell gave no answer within 3 s")),
            ("a FAIL whose length is not hex", "shell", {shell: [b"FAILzz!!"]},
             (errors.AdbError, "adb shell: %s is not an adb server: it answered 'zz!!'")),
            ("a features FAIL whose length is not hex", "shell",
             {"host-serial:S:features": [b"FAILzz!!"]},
             (errors.AdbError, "adb shell: %s is not an adb server")),
            ("a FAIL in words", "shell", {shell: [hostile.fail("device offline")]},
             (1, "")),
            ("closed at once", "shell", {shell: []}, (errors.AdbError, "cut short")),
            ("a cut packet", "shell", {shell: [b"OKAY", hostile.packet(1, b"abc", 100)]},
             (0, "")),
            ("two exit packets", "shell", {shell: [b"OKAY", hostile.packet(1, b"a\n"),
                                                   hostile.packet(3, b"\x05"),
                                                   hostile.packet(3, b"\x00")]}, (5, "a\n")),
            ("output after the exit", "shell", {shell: [b"OKAY", hostile.packet(3, b"\x00"),
                                                        hostile.packet(1, b"late")]}, (0, "")),
            ("the steps' call: a packet claiming 4 GiB", "lines",
             {shell: [b"OKAY", huge, endless]}, (errors.Ended, bound)),
            ("the steps' call: lines without end", "lines",
             {shell: [b"OKAY", hostile.Endless(hostile.packet(1, (b"l" * 999 + b"\n") * 4))]},
             (errors.Ended, "printed more than 4096 KiB")),
            ("the steps' call: no line's end, without end", "lines",
             {shell: [b"OKAY", hostile.Endless(hostile.packet(1, b"q" * 60000))]},
             (errors.Ended, "printed more than 4096 KiB")),
            ("the steps' call: silence", "lines", {shell: [b"OKAY", hostile.SILENT]},
             (errors.Ended, "the device deadline (6 s) passed during adb shell")),
            ("a sync FAIL claiming 4 GiB, then an endless stream", "push",
             {sync: [b"OKAY", b"FAIL" + struct.pack("<I", 0xfffffff0), endless]},
             (errors.AdbError, "remote (a FAIL of 4294967280 bytes, past the 64 KiB")),
            ("a sync FAIL in words", "push",
             {sync: [b"OKAY", b"FAIL" + struct.pack("<I", 13) + b"No space left"]},
             (errors.AdbError, "to '/data/local/tmp/f': remote No space left")),
            ("a sync answer of no meaning", "push", {sync: [b"OKAY", b"WHAT????"]},
             (errors.AdbError, "remote b'WHAT????'")),
            ("a sync answer cut short", "push", {sync: [b"OKAY", b"OK"]},
             (errors.AdbError, "push failed")),
            ("silence after sync's OKAY", "push", {sync: [b"OKAY", hostile.SILENT]},
             (errors.AdbTimeoutError, "adb push gave no answer within 3 s")),
        ]
        for name, kind, answers, (expected, words) in rows:
            with self.subTest(name):
                # A call that ends by its bytes has all the time a loaded machine may need;
                # one that ends by its time, a short one of its own (the steps' call: the
                # device's deadline), well inside the device's.
                silent = any(hostile.SILENT in answer for answer in answers.values())
                bounds = ((3, 6) if kind == "lines" else (3, 30)) if silent else (60, 90)
                with hostile.HostileServer(answers) as server:
                    result, peak = self.call(server, kind, *bounds)
                self.assertLess(peak, 16 << 20, "memory past the call's bound")
                if isinstance(expected, type):
                    self.assertIsInstance(result, expected, result)
                    # What the call printed before it ended is the caller's to read.
                    self.assertIsInstance(getattr(result, "partial", ""), str)
                    self.assertIn(words.replace("%s", server.name), str(result))
                else:
                    self.assertEqual(result[0], expected, result)
                    self.assertTrue(result[1].startswith(words), result[1][:80])
                    self.assertLessEqual(len(result[1]), adb.CALL_BYTES + 65536)

    def test_the_runners_own_shortage_of_descriptors(self):
        # EMFILE is the runner's, never the server's: the server stays in use, the call says
        # why, and a release tries again once descriptors are free.
        from devicelab import lock
        connect = loop.Link.connect
        short = []  # the connections still to fail

        async def scarce(address, seconds):
            if short:
                short.pop()
                raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
            return await connect(address, seconds)

        async def calls(port):
            target = adb.Server("127.0.0.1", port)
            await target.check()
            device = adb.Device(loop.Stop(), target, "S",
                                loop.Deadline(60, adb.RELEASE_TIMEOUT))
            short.extend([1] * 2)
            try:
                await device.shell("x")
            except errors.Shortage as error:
                said = str(error)
            alive = await target.alive(True) and target.refusal is None
            short.extend([1] * 2)  # the release's first two tries find none free
            await lock.release(device, "t")
            return said, alive, len(short)
        # (No connection asked again: the shortage alone must keep the server in use.)
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.packet(3, b"\0")]}) \
                as server, unittest.mock.patch.object(loop.Link, "connect", scarce), \
                unittest.mock.patch.object(adb, "PROBE_AGAIN_FOR", 0):
            events = loop.Loop()
            try:
                said, alive, left = events.run(calls(server.port))
            finally:
                events.close()
        self.assertIn("this runner is out of file descriptors (EMFILE)", said)
        self.assertTrue(alive, "the server was taken for lost")
        self.assertEqual(left, 0)
        self.assertEqual(sum(request.startswith("shell") for request in server.requests), 1)

    def test_a_pushs_files_go_before_their_answers(self):
        # The device answers a sync session's files only once all of them have come: a
        # runner that waits for each file's answer before it sends the next gets none until
        # its call's bound, and pays a far host's round trip for every file.
        files = [(self.small, "/data/local/tmp/f%d" % number) for number in range(3)]
        with hostile.HostileServer({"sync:": [b"OKAY", hostile.SyncFiles(3)] + [
                b"OKAY\0\0\0\0"] * 3 + [hostile.SILENT]}) as server:
            result, _ = self.call(server, "push", 3, 30, files)
        self.assertIsNone(result)

    def test_a_push_opened_beside_the_call_before_it(self):
        # The set-up's call answers only once the sync session was asked for: a push whose
        # session waited for that call's end never comes. A session that no place was free
        # for, or that the server refused, is none of the push's: it opens its own. One that
        # is dropped gives its place back, and nothing stays open. Nor is one opened where
        # the server has a full backlog's worth of connections being made already.
        sync_came, dropped = threading.Event(), threading.Event()
        exit_packet = hostile.packet(3, b"\0")
        held = {"shell,v2,raw:*": [b"OKAY", hostile.Hold(sync_came), exit_packet]}
        sync = [b"OKAY", hostile.SyncFiles(1), b"OKAY\0\0\0\0", hostile.SILENT]
        answered = {"shell,v2,raw:*": [b"OKAY", exit_packet], "sync:": sync}
        rows = [
            ("opened beside", 2, 0, dict(held, **{"sync:": sync}), True, True, 1),
            ("no place free", 0, 0, answered, True, False, 1),
            ("connections being made", 2, adb.AHEAD_MOST, answered, True, False, 1),
            ("refused", 2, 0, dict(answered, **{"sync:": hostile.Each(
                [hostile.fail("closed")], sync)}), True, True, 2),
            ("dropped", 2, 0, dict(held, **{"sync:": [b"OKAY", hostile.SILENT]}), False, True,
             1),
            ("dropped while being opened", 2, 0, dict(answered, **{"sync:": [
                hostile.Hold(dropped), b"OKAY", hostile.SILENT]}), False, True, 1),
        ]
        for name, places, busy, answers, pushed, opened, syncs in rows:
            with self.subTest(name), hostile.HostileServer(answers) as server:
                sync_came.clear()
                dropped.clear()
                waiter = threading.Thread(target=lambda: server.wait_for("sync:", seconds=30)
                                          and sync_came.set())
                waiter.start()
                events = loop.Loop()

                async def one():
                    target = adb.Server("127.0.0.1", server.port)
                    self.assertTrue(await target.check())
                    target.places = loop.Semaphore(places)
                    device = adb.Device(loop.Stop(), target, "S", loop.Deadline(
                        30, adb.RELEASE_TIMEOUT))
                    target.opening = busy
                    ahead = device.sync_ahead(10)
                    target.opening -= busy
                    self.assertEqual(ahead is not None, opened)
                    result = await device.shell("x", timeout=10)
                    if pushed:
                        result += (await device.push([(self.small, "/data/local/tmp/f")], 10,
                                                     ahead),)
                    if ahead:
                        ahead.drop()
                    dropped.set()
                    if not pushed:
                        await ahead.task  # its end: closed as soon as it is open
                    return result, target.places.free, target.running, target.opening
                try:
                    result, free, running, opening = events.run(one())
                finally:
                    events.close()
                    sync_came.set()
                    waiter.join()
                self.assertEqual(result, (0, "", "") + ((None,) if pushed else ()))
                self.assertEqual((free, running, opening), (places, set(), 0))
                self.assertEqual(server.requests.count("sync:"), syncs)
                self.assertEqual(server.requests.count("host-serial:S:features"), 1)

    def test_a_refused_file_is_told_though_the_next_could_not_be_sent(self):
        # The device refuses the first file and ends the session while the next one, too big
        # for any buffer between them, is still being sent: the refusal's words, not the
        # broken send's.
        big = os.path.join(tempfile.mkdtemp(dir=os.path.dirname(self.small)), "big")
        self.addCleanup(shutil.rmtree, os.path.dirname(big))
        with open(big, "wb") as file:
            file.truncate(64 << 20)
        files = [(self.small, "/data/local/tmp/f"), (big, "/data/local/tmp/big")]
        with hostile.HostileServer({"sync:": [b"OKAY", b"FAIL" + struct.pack("<I", 13)
                                              + b"No space left"]}) as server:
            result, _ = self.call(server, "push", 30, 60, files)
        self.assertIsInstance(result, errors.AdbError)
        self.assertIn("failed to copy '%s' to '/data/local/tmp/f': remote No space left" % (
            self.small), str(result))

    def test_random_answers(self):
        # Seeded: a failure names the seed that made it, and runs again alike.
        for seed in range(40):
            kind = ("shell", "lines", "push")[seed % 3]
            request = "sync:" if kind == "push" else "shell,v2,raw:*"
            answer = hostile.random_answer(seed)
            with self.subTest(seed=seed, kind=kind):
                with hostile.HostileServer({request: [b"OKAY"] + answer}) as server:
                    result, peak = self.call(server, kind, shell_timeout=1, device_timeout=2)
                self.assertLess(peak, 16 << 20, "memory past the call's bound")
                if isinstance(result, Exception):
                    self.assertIsInstance(result, (errors.Unusable, errors.Ended))
                    self.assertTrue(str(result).strip())
                elif kind == "shell":
                    self.assertLessEqual(len(result[1]) + len(result[2]),
                                         adb.CALL_BYTES + 65536)


class TakeOver(unittest.TestCase):
    def test_a_lock_another_run_took_meanwhile_stays(self):
        # The lock judged stale was replaced by another run's live one between the look and
        # the move: the takeover, one call on the device's own shell, puts it back whole.
        # (The device's /data/local/tmp is a folder of the test's here.)
        rows = [  # the owner line at the move, taken over, the owner line after it
            ("stale owner", True, None), ("live owner", False, "live owner")]
        for there, taken, after in rows:
            with self.subTest(there), tempfile.TemporaryDirectory() as root:
                lock = root + lock_module.LOCK
                os.makedirs(lock)
                with open(os.path.join(lock, "owner"), "w") as owner:
                    owner.write(there + "\n")

                class Device:
                    async def shell(self, command, **_):
                        done = subprocess.run(["sh", "-c", command.replace(
                            "/data/local/tmp", root + "/data/local/tmp")], capture_output=True,
                            text=True, timeout=30)
                        return done.returncode, done.stdout, done.stderr
                events = loop.Loop()
                try:
                    self.assertEqual(events.run(lock_module.take_over(
                        Device(), "stale owner", "t0k3n")), taken)
                finally:
                    events.close()
                self.assertEqual(os.listdir(os.path.dirname(lock)), [] if after is None else [
                    os.path.basename(lock)])
                if after is not None:
                    with open(os.path.join(lock, "owner")) as owner:
                        self.assertEqual(owner.read(), after + "\n")


class ServerGivenUp(unittest.TestCase):
    def test_only_when_it_is_gone_and_in_words_of_why(self):
        refused = ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused")
        unreachable = OSError(errno.EHOSTUNREACH, "No route to host")
        rows = [
            # name, the answers to host:version in turn (the last one again), still used,
            # words of the refusal, whether it was asked again; then, where the row needs
            # them, the devices the server listed before and its list now
            ("refused twice, then answering", [refused, refused, (True, "0029")], True, None,
             True),
            ("refused for good", [refused], False, "lost: for 0.1 s, its host refuses the "
             "connection (nothing listens on its port)", True),
            ("a network that cannot reach it", [unreachable], False,
             "its host cannot be reached (No route to host)", True),
            ("silent past the request's bound", [errors.Silent("no answer within 10 s")],
             False, "stopped answering", False),
            ("no adb server there now", [errors.NotAdb(
                "127.0.0.1:1 is not an adb server: it answered 'HTTP'")], False,
             "lost: 127.0.0.1:1 is not an adb server", False),
            ("another server there now", [(True, "0020")], False,
             "lost: another server answers there now (version 32, not 41)", False),
            ("back at its version with none of its devices", [refused, (True, "0029")],
             False, "lost: another server answers there now (it lists S9, none of the "
             "devices it listed)", True, dict(known={"S1", "S2"}, now="S9\tdevice\n")),
            ("back with one of its devices", [refused, (True, "0029")], True, None, True,
             dict(known={"S1", "S2"}, now="S9\tdevice\nS2\toffline\n")),
            ("back listing nothing yet", [refused, (True, "0029")], True, None, True,
             dict(known={"S1"}, now="")),
            ("answering all along beside other devices", [(True, "0029")], True, None, False,
             dict(known={"S1"}, now="S9\tdevice\n")),
        ]
        for name, answers, alive, words, again, *listing in rows:
            with self.subTest(name):
                server = adb.Server("127.0.0.1", 1)
                server.version = 0x29
                listing = listing[0] if listing else dict(known=set(), now="")
                server.known = set(listing["known"])
                asked = []

                async def request(service, stop=None):
                    if service == "host:devices":
                        return True, listing["now"]
                    answer = answers[min(len(asked), len(answers) - 1)]
                    asked.append(service)
                    if isinstance(answer, BaseException):
                        raise answer
                    return answer
                server.request = request
                events = loop.Loop()
                try:
                    with unittest.mock.patch.object(adb, "PROBE_AGAIN", 0.01), \
                            unittest.mock.patch.object(adb, "PROBE_AGAIN_FOR", 0.1):
                        self.assertEqual(events.run(server.alive()), alive)
                finally:
                    events.close()
                self.assertEqual(server.refusal is None, words is None, server.refusal)
                if words:
                    self.assertIn(words, server.refusal)
                self.assertEqual(len(asked) > 1, again, asked)


class RunAgain(unittest.TestCase):
    def test_a_retry_that_cannot_finish_is_not_begun(self):
        # The first run's lab error, then a recovery that took all but a second of the
        # device's time: no second run, and the first one's level stays the device's.
        clock = [1000.0]
        runs = []

        async def attempt(target, run, earlier, recovered, token, first, begun, deadline,
                          serial):
            runs.append(recovered)
            outcome = judge.Outcome("S", [judge.Step(1, "path", outcome="error",
                                                     message="device lost after step 0")],
                                    level=29)
            return outcome

        async def recover(server, serial, seconds, stop):
            clock[0] += 19
            return True, ["recovered: the device is back in state 'device'"]
        run = argparse.Namespace(plan=argparse.Namespace(device_timeout=20, retries=1, out=None),
                                 resumed=None, stop=loop.Stop(), one=False,
                                 journal=journal.Journal(), terminal=report.Terminal())
        events = loop.Loop()
        try:
            with unittest.mock.patch.object(worker, "run_attempt", attempt), \
                    unittest.mock.patch.object(worker, "recover", recover), \
                    unittest.mock.patch.object(worker.time, "monotonic", lambda: clock[0]), \
                    contextlib.redirect_stdout(io.StringIO()):
                outcome = events.run(worker.run_one(worker.Target(
                    adb.Server("127.0.0.1", 1), "S", "S"), run))
        finally:
            events.close()
        self.assertEqual(len(runs), 1)
        self.assertEqual(outcome.level, 29)
        self.assertIn("not run again: 1.0 s of the device deadline (20 s) is left",
                      outcome.recovery[-1])


class Usage(unittest.TestCase):
    """Refused with status 2 before any device is touched, and the runner's words against
    servers that answer anything. ADB names a program that records each call and answers
    none: the runner never runs an adb client."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        work = self.work.name
        self.calls = os.path.join(work, "calls")
        self.adb = os.path.join(work, "adb")
        with open(self.adb, "w") as script:
            script.write('#!/bin/sh\necho "$@" >>%s\nexit 1\n' % self.calls)
        os.chmod(self.adb, 0o755)
        self.fixtures = os.path.join(work, "fixtures")
        os.mkdir(self.fixtures)
        for name in ("fixture.apk", "invalid.apk"):
            open(os.path.join(self.fixtures, name), "w").close()
        self.executable = sys.executable

    def tearDown(self):
        self.work.cleanup()

    def fleet(self, text):
        """A fleet file of `text`, its path."""
        handle, path = tempfile.mkstemp(dir=self.work.name)
        with os.fdopen(handle, "w") as file:
            file.write(text)
        return path

    def held(self):
        """A directory that another run (this process) holds."""
        path = tempfile.mkdtemp(dir=self.work.name)
        self.addCleanup(os.close, journal.hold(path))
        return path

    def test_the_start_is_isolated_and_imports_what_the_command_uses(self):
        # A user's PYTHONPATH, a sitecustomize in it and a package that shadows the runner's
        # own reach no start of the launcher; a run's imports leave the history's SQLite, the
        # page and JUnit's writer for the commands that ask for them.
        work = self.work.name
        shadow = os.path.join(work, "shadow")
        os.makedirs(os.path.join(shadow, "devicelab"))
        marker = os.path.join(work, "site-ran")
        with open(os.path.join(shadow, "sitecustomize.py"), "w") as file:
            file.write("open(%r, 'w').close()\n" % marker)
        with open(os.path.join(shadow, "devicelab", "__init__.py"), "w") as file:
            file.write("raise SystemExit('the shadowing package ran')\n")
        done = subprocess.run(BOUNDED_RUNNER + ["--help"], env=dict(os.environ, PYTHONPATH=shadow),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("usage: run-on-device", done.stdout)
        self.assertFalse(os.path.exists(marker), "site ran")
        # A whole run with --out, its server refusing: none of the modules that a run has no
        # use for, each of which costs every start milliseconds, beyond those that the
        # standard library's own modules that the runner needs import in this Python.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        found = os.path.join(work, "imported")
        probe = ("import sys; a = sys.argv; unused = ('sqlite3', 'xml.etree.ElementTree', "
                 "'devicelab.history', 'devicelab.page', 'tempfile', 'shutil', 'datetime', "
                 "'typing', 'traceback', 'encodings.idna', 'pkgutil'); "
                 "import argparse, collections, contextlib, errno, fcntl, functools, hashlib, "
                 "heapq, itertools, json, os, re, resource, select, shlex, signal, socket, "
                 "struct, threading, time; known = set(sys.modules); sys.path.insert(0, a[1]); "
                 "from devicelab.cli import main; sys.argv = [a[0], '--all', '--server', "
                 "'127.0.0.1:' + a[2], '--out', a[3], a[5], a[6]]; status = main(); "
                 "open(a[4], 'w').write('%d %s' % (status, ' '.join(sorted(name for name in "
                 "unused if name in sys.modules and name not in known))))")
        done = subprocess.run([sys.executable, "-I", "-S", "-c", probe, TOP, str(port),
                               os.path.join(work, "out"), found, self.executable, self.fixtures],
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(found) as imported:
            self.assertEqual(imported.read(), "3 ", done.stdout)  # 3: a lab error

    def test_a_limit_on_file_sizes_leaves_no_bytecode_cut_short(self):
        # Started under ulimit -f from a tree without bytecode, the launcher must not leave
        # a module's bytecode cut at the limit, on which every later start would fail.
        tree = os.path.join(self.work.name, "tree")
        shutil.copytree(os.path.join(TOP, "devicelab"), os.path.join(tree, "devicelab"),
                        ignore=shutil.ignore_patterns("__pycache__", "tests"))
        os.mkdir(os.path.join(tree, "tools"))
        shutil.copy2(RUNNER, os.path.join(tree, "tools"))
        launcher = os.path.join(tree, "tools", "run-on-device")
        for limit in (512, None):
            done = subprocess.run(
                [launcher, "--help"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                timeout=60, preexec_fn=limit and (lambda: resource.setrlimit(
                    resource.RLIMIT_FSIZE, (limit, limit))))
            self.assertEqual(done.returncode, 0, done.stderr)

    def run_tool(self, args, adb=None, executable=None):
        return subprocess.run(BOUNDED_RUNNER + args + [executable or self.executable,
                                                       self.fixtures],
                              env=dict(os.environ, ADB=adb or self.adb), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)

    def test_an_adb_that_names_no_server_is_said(self):
        # The default server's port is one that nothing listens on: no server of the
        # machine's is reached.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = str(closed.getsockname()[1])
        rows = [  # ADB, whether the run says which server it takes instead
            ("adb", False), ("adb -H 127.0.0.1 -P " + port, False), (self.adb, True),
            ("/opt/lab/adb", True)]
        for adb_command, said in rows:
            with self.subTest(adb_command):
                done = subprocess.run(
                    BOUNDED_RUNNER + ["--all", self.executable, self.fixtures], env=dict(
                        os.environ, ADB=adb_command, ANDROID_ADB_SERVER_PORT=port),
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertEqual("names no server with -H or -P" in done.stderr, said,
                                 done.stderr)
                if said:
                    self.assertIn("the run uses adb's default server (localhost:%s)" % port,
                                  done.stderr)

    def test_rows(self):
        rows = [
            ("no scenario", ["--scenarios", ""], None, None, "names no scenario"),
            ("unknown scenario", ["--scenarios", "path x"], None, None, "unknown scenario 'x'"),
            ("JUnit in a missing directory", ["--junit", self.work.name + "/missing/r.xml"],
             None, None, "cannot write a file there"),
            ("logs where no directory can be", ["--out", "/proc/x"], None, None, "--out /proc/x"),
            ("ADB with an open quote", [], 'adb "-P', None, "ADB is not a command line"),
            ("an executable that is no ELF file", [], None, "/etc/hostname",
             "is not an ELF executable"),
            ("an empty serial", ["-s", ""], None, None, "-s takes a serial"),
            ("no device deadline", ["--device-timeout", "0"], None, None, "--device-timeout"),
            ("a device deadline of NaN", ["--device-timeout", "nan"], None, None,
             "--device-timeout takes a number of seconds above 0, at most 86400, not nan"),
            ("a device deadline of inf", ["--device-timeout", "inf"], None, None,
             "at most 86400, not inf"),
            ("a wait of NaN", ["--wait-for-device", "nan"], None, None,
             "--wait-for-device takes a number of seconds from 0 to 86400, not nan"),
            ("a wait of 1e300", ["--wait-for-device", "1e300"], None, None, "not 1e+300"),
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
             "emulator-5554@c:1 names the adb server c:1, which is not one of the run's (a:1, b:1)"),
            ("no call slot per server", ["--server-calls", "0"], None, None,
             "--server-calls takes a number from 1 up"),
            ("one device listed plainly and with its server",
             ["--fleet", self.fleet("S 19\nS@localhost:5037 29\n")], None, None,
             "line 2: S@localhost:5037 is listed twice (line 1: S)"),
            ("a device of a server not given, with one server",
             ["--server", "127.0.0.1:1", "--fleet", self.fleet("S@10.9.9.9:5037 29\n")], None,
             None, "names the adb server 10.9.9.9:5037, which is not one of the run's"),
            ("a fleet level below the driver's", ["--fleet", self.fleet("S 5\n")], None, None,
             "level 5 is not one the driver runs on"),
            ("an ABI that is none of the four", ["--require-abis", "arm64-v8a,mips"], None, None,
             "'arm64-v8a,mips' is no list of ABIs"),
            ("required levels without end", ["--require-levels", "19-200000"], None, None,
             "19-200000: levels run from 19 to 999"),
            ("more scenarios than a pty device's shell command holds",
             ["--scenarios", " ".join(["install", "path", "uninstall"] * 5)], None, None,
             "--scenarios: 15 scenarios make a shell command of "),
            ("more shards than the fleet has devices",
             ["--fleet", self.fleet("S1 29\nS2 29\n"), "--shard", "1/3"], None, None,
             "--shard 1/3: the fleet has 2 device(s), so that some of 3 shards would have none"),
            ("logs into a directory another run holds", ["--out", self.held()], None, None,
             "is in use by another run (process %d of host" % os.getpid()),
        ]
        for name, args, client, executable, words in rows:
            with self.subTest(name):
                done = self.run_tool(args, client and client.replace("%s", self.adb),
                                     executable)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertFalse(os.path.exists(self.calls), "adb was called")

    def test_history_windows_and_levels_that_are_none(self):
        database = os.path.join(self.work.name, "lab.db")
        rows = [("--since", since, "--since takes a number of days above 0, at most 36500")
                for since in ("nan", "inf", "1e300", "0", "-1")] + [
                    ("--level", level, "--level takes a platform level from 0 to 2147483647")
                    for level in ("99999999999999999999", "-1")]
        for option, value, words in rows:
            with self.subTest(option + " " + value):
                done = subprocess.run(BOUNDED_RUNNER + ["history", "--db", database, option, value],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_hostile_servers_through_the_runner(self):
        # The whole runner: a lab error in words, no traceback, whatever the server sends.
        shell = "shell,v2,raw:*"
        rows = [
            ("a packet claiming 4 GiB, then an endless stream",
             {shell: [b"OKAY", hostile.packet(1, b"", 0xfffffff0),
                      hostile.Endless(b"x" * 65536)]}, "past the call's bound of 1024 KiB"),
            ("a FAIL whose length is not hex", {shell: [b"FAILzz!!"]},
             "adb shell: %s is not an adb server: it answered 'zz!!'"),
            ("get-state's FAIL whose length is not hex",
             {"host:devices": [hostile.okay("S\toffline\n")],
              "host-serial:S:get-state": [b"FAILzz!!"]},
             "adb get-state: %s is not an adb server: it answered 'zz!!'"),
            ("the transport closed after OKAY", {"host:transport:S": [b"OKAY"]},
             "adb shell: the server's answer was cut short"),
            # The push's session is opened beside the set-up, and is still waiting when the
            # run ends: it ends with the run, not after it. (A device frozen on purpose: its
            # deadline is what ends it.)
            ("the transport silent after OKAY", {"host:transport:S": [b"OKAY", hostile.SILENT]},
             "the device deadline (8 s) passed during adb shell", ["--device-timeout", "8"]),
        ]
        for name, answers, words, *options in rows:
            with self.subTest(name):
                with hostile.HostileServer(answers) as server:
                    done = self.run_tool(["-s", "S", "--server", server.name, "--retries",
                                          "0"] + (options[0] if options else []))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertIn(words.replace("%s", server.name), said)
                self.assertNotIn("Traceback", said)
                self.assertNotIn("Exception ignored", said)
                self.assertNotIn("run-on-device failed", said)

    def test_more_shards_than_the_servers_list_devices(self):
        with hostile.HostileServer(devices="A\tdevice\nB\tdevice\n") as server:
            done = self.run_tool(["--all", "--server", server.name, "--shard", "2/3"])
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("--shard 2/3: the fleet has 2 device(s)", done.stderr)
        # its list is asked beside its version: a far host pays the two waits once
        self.assertEqual(sorted(server.requests), ["host:devices", "host:version"])

    def test_a_journal_that_cannot_be_written(self):
        # A full disk under --out: every device still has its result, and the run says that
        # its journal is not whole (exit 3, never 1: no product failed).
        out = os.path.join(self.work.name, "out")
        os.mkdir(out)
        os.symlink("/dev/full", os.path.join(out, journal.NAME))
        with hostile.HostileServer({"host-serial:S:get-state": [hostile.okay("offline")]},
                                   devices="S\toffline\n") as server:
            done = self.run_tool(["-s", "S", "--server", server.name, "--out", out,
                                  "--retries", "0"])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertIn("the journal could not be written: No space left on device", said)
        self.assertIn("S: level -: cannot be used: its state is 'offline'", said)
        self.assertNotIn("Traceback", said)

    def test_few_descriptors_bound_the_devices_in_flight(self):
        # Few descriptors for the devices and servers: each device's own lab error, never a
        # server taken for lost or unreachable for the runner's own shortage (the checks
        # before the run are paced by the descriptors too), and the bound said once.
        rows = [  # servers, devices on each, ulimit -n
            (1, 12, 19), (40, 1, 64)]
        for servers, each, limit in rows:
            with self.subTest(servers=servers, each=each, limit=limit), \
                    contextlib.ExitStack() as stack:
                names = {}
                for number in range(servers):
                    serials = ["D%02d-%02d" % (number, device) for device in range(each)]
                    server = stack.enter_context(hostile.HostileServer(
                        {"shell,v2,raw:*": [b"OKAY"]}, devices="".join(
                            "%s\tdevice\n" % serial for serial in serials)))
                    names.update({serial: server.name for serial in serials})
                done = subprocess.run(
                    BOUNDED_RUNNER + ["--all", "--retries", "0"] + [
                        word for name in sorted(set(names.values()))
                        for word in ("--server", name)] + [self.executable, self.fixtures],
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (
                        limit, limit)))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertEqual(said.count("file descriptors (ulimit -n) leave room for 1 "
                                            "device(s) in flight"), 1, said)
                for serial, name in names.items():
                    shown = serial if servers == 1 else "%s@%s" % (serial, name)
                    self.assertIn("%s: level -: cannot be used: the device's shell did not run"
                                  % shown, said)
                for words in ("lost", "out of file descriptors", "Too many open files",
                              "cannot reach", "Traceback"):
                    self.assertNotIn(words, said)

    def test_a_far_hosts_questions_are_asked_together(self):
        # A server's list is asked beside its version: a far host's round trip is paid once
        # for the two. The server answers the version only once the list's question has
        # come, so a runner that waits for the one's answer before it asks the other gets no
        # answer of either until its call's bound.
        pairs = [("host:version", "host:devices")]
        released = {first: threading.Event() for first, _ in pairs}
        together = {}
        with hostile.HostileServer({
                "host:version": [hostile.Hold(released["host:version"]),
                                 hostile.okay("0029")]}) as server:
            def release(first, second):
                together[first] = server.wait_for(second, seconds=30)  # a hang guard
                released[first].set()
            watchers = [threading.Thread(target=release, args=pair) for pair in pairs]
            for watcher in watchers:
                watcher.start()
            try:
                done = self.run_tool(["--all", "--server", server.name, "--retries", "0"])
            finally:
                for event in released.values():
                    event.set()
                for watcher in watchers:
                    watcher.join()
        self.assertEqual(together, {"host:version": True}, done.stdout + done.stderr)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)

    def test_a_probe_that_an_answer_made_needless_looks_again_when_it_is_old(self):
        # A call silent for PROBE_AFTER whose server answered another call a second ago:
        # that answer stands for the server, and the next look comes when it is PROBE_AFTER
        # old, not a whole PROBE_AFTER later (which would let a host fall silent for twice
        # as long unseen).
        async def look():
            server = adb.Server("127.0.0.1", 1)
            server.seen = time.monotonic() - 1
            device = adb.Device(loop.Stop(), server, "S", loop.Deadline(30, 5))
            link = types.SimpleNamespace(closed=False,
                                         heard=time.monotonic() - adb.PROBE_AFTER)
            device._watch(link)
            link.watch.callback()
            await loop.sleep(0)
            return link.watch.when - server.seen, server.asking
        events = loop.Loop()
        try:
            after, asking = events.run(look())
        finally:
            events.close()
        self.assertIsNone(asking, "the server was asked")
        self.assertAlmostEqual(after, adb.PROBE_AFTER, delta=0.5)

    def test_a_host_that_falls_silent(self):
        # Two hosts, each with a device whose set-up call hears nothing for a while. The
        # second host falls silent: its device ends as the lab error that says so, long
        # before its deadline, while the first one's device, merely slow, is not cut short
        # and ends in its own words once its server answers. No verdict on speed: each waits
        # for the event.
        slow_done = threading.Event()
        shell = "shell,v2,raw:*"
        with hostile.HostileServer({shell: [b"OKAY", hostile.Hold(slow_done)]},
                                   devices="A\tdevice\n") as first, \
                hostile.HostileServer({shell: [b"OKAY", hostile.SILENT]},
                                      devices="B\tdevice\n") as second:
            out = os.path.join(self.work.name, "out")
            run = subprocess.Popen(
                BOUNDED_RUNNER + ["--server", first.name, "--server", second.name, "-s",
                 "A@" + first.name, "-s", "B@" + second.name, "--retries", "0", "--out", out,
                 self.executable, self.fixtures], stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
            lines = []
            try:
                self.assertTrue(second.wait_for("shell,v2,raw:"), "no shell call came")
                second.partition()
                for line in run.stdout:
                    lines.append(line)
                    if line.startswith("B@"):  # the silent host's device has ended
                        break
                # Meanwhile the first server was asked whether it answers, and did.
                self.assertGreater(first.requests.count("host:version"), 1, lines)
                slow_done.set()
                lines += run.stdout.readlines()
                run.wait(timeout=120)  # a hang guard: no answer
            finally:
                slow_done.set()
                run.kill()
                run.wait()
        said = "".join(lines)
        self.assertEqual(run.returncode, 3, said)
        self.assertIn("B@%s: level -: cannot be used: adb server %s stopped answering" % (
            second.name, second.name), said)
        self.assertIn("A@%s: level -: cannot be used: the device's shell did not run" % (
            first.name), said)
        records, _ = journal.read(out)
        ended = {record["device"]: record for record in records if record["kind"] == "device"}
        self.assertEqual(sorted(ended), ["A@" + first.name, "B@" + second.name])
        # Its cause is the server's silence, not a refusal that resume would not run again.
        self.assertEqual(ended["B@" + second.name]["cause"], errors.SERVER_SILENT)

    def test_a_stop_while_a_host_is_silent_ends_within_the_releases_bound(self):
        # A CI job stopped as docker stop and GitLab's runner stop one (SIGTERM, then SIGKILL
        # 10 s later) while its host has fallen silent mid-set-up: every question the
        # release needs of the server is bounded by the release's own few seconds, so the
        # run ends before the SIGKILL, its JUnit file and summary written.
        junit = os.path.join(self.work.name, "r.xml")
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]}) as server:
            run = subprocess.Popen(
                BOUNDED_RUNNER + ["-s", "S", "--server", server.name, "--junit", junit,
                                  self.executable, self.fixtures], stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                self.assertTrue(server.wait_for("shell,v2,raw:"), "no set-up call came")
                server.partition()
                run.send_signal(signal.SIGTERM)
                try:
                    said = run.communicate(timeout=10)[0].decode("utf-8", "replace")
                except subprocess.TimeoutExpired:  # as the CI's SIGKILL would
                    run.kill()
                    said = run.communicate()[0].decode("utf-8", "replace")
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
        self.assertEqual(run.returncode, 143, said)
        root = ElementTree.parse(junit).getroot()
        self.assertIn("interrupted by SIGTERM", root.find("testsuite/testcase/error").get(
            "message"))

    def test_server_calls_bound_the_devices_in_flight_end_to_end(self):
        # Six devices whose calls each hold their connection until the device's deadline:
        # never more than --server-calls of them at the server at once, and every one ends.
        listed = "".join("D%d\tdevice\n" % number for number in range(6))
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]},
                                   devices=listed) as server:
            done = self.run_tool(["--all", "--server", server.name, "--server-calls", "2",
                                  "--device-timeout", "4", "--retries", "0"])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertEqual(len(re.findall(r"(?m)^D[0-5]: level -: lab error in step 1 install: the "
                                        r"device deadline \(4 s\) passed", said)), 6, said)
        self.assertEqual(server.peak, 2, said)

    def test_one_deadline_across_a_devices_runs(self):
        # An early lab error (a set-up call cut short), a recovery that waits for the device
        # a few looks, then a retry whose set-up call hangs: it ends by the deadline of the
        # device's first start, not one of its own.
        device, offline = [hostile.okay("device")], [hostile.okay("offline")]
        answers = {"host-serial:S:get-state": hostile.Each(device, device, *[offline] * 7,
                                                           device),
                   "shell,v2,raw:*PM_PRELUDE_*": hostile.Each([b"OKAY"],
                                                              [b"OKAY", hostile.SILENT]),
                   "shell,v2,raw:*": [b"OKAY", hostile.packet(3, b"\0")]}
        out = os.path.join(self.work.name, "out")
        with hostile.HostileServer(answers) as server:
            done = self.run_tool(["-s", "S", "--server", server.name, "--device-timeout",
                                  "16", "--out", out])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertIn("the device deadline (16 s) passed during adb shell", said)
        records, _ = journal.read(out)
        ended = [record for record in records if record["kind"] == "device"]
        self.assertEqual([record["attempt"] for record in ended], [0, 1], said)
        self.assertEqual(ended[1]["lines"][1:3], [
            "the device is offline: adb reconnect: unknown host service",
            "recovered: the device is back in state 'device'"], ended[1]["lines"])
        # Its whole time within its one deadline (the recovery's looks, a second apart, took
        # several seconds of it).
        self.assertLessEqual(ended[-1]["seconds"], 16.5, "the retry had a deadline of its own")

    def test_a_stop_is_heeded_whatever_the_server_sends(self):
        # A call that the server never answers, and a release that it never answers either:
        # SIGTERM ends the run within the release's own bound.
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]}) as server:
            run = subprocess.Popen(
                BOUNDED_RUNNER + ["-s", "S", "--server", server.name, self.executable,
                                  self.fixtures],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                text=True)
            try:
                self.assertTrue(server.wait_for("shell,v2,raw:"), "no shell call came")
                run.send_signal(signal.SIGTERM)
                out, err = run.communicate(timeout=120)  # a hang guard: no answer
            finally:
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 143, out + err)
        self.assertIn("interrupted by SIGTERM", out + err)
        self.assertNotIn("Traceback", out + err)

    def test_a_server_that_lists_no_device(self):
        junit = os.path.join(self.work.name, "r.xml")
        with hostile.HostileServer(devices="") as server:
            done = self.run_tool(["--all", "--junit", junit, "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("adb server %s lists no device" % server.name, done.stderr)
        # its list is asked beside its version: a far host pays the two waits once
        self.assertEqual(sorted(server.requests), ["host:devices", "host:version"])
        self.assertFalse(os.path.exists(self.calls), "an adb client was run")
        root = ElementTree.parse(junit).getroot()
        self.assertEqual((root.get("tests"), root.get("errors")), ("6", "1"))

    def test_a_stop_ends_a_recovery_and_the_evidence_at_once(self):
        # SIGINT while the run waits on a device after its lab error: in its recovery (the
        # device stays offline, which the recovery would wait a minute for) and in the
        # evidence call (the log never comes, which the call would wait 20 s for). The stop
        # ends either at once, and says so; the guard is a hang's, no verdict on speed.
        rows = [
            # name, the server's answers, --retries, the request once seen mid-wait (and how
            # many times), words of the output
            ("the recovery", {"shell,v2,raw:*": [b"OKAY"],
                              "host-serial:S:get-state": [hostile.okay("offline")]}, "1",
             "host-serial:S:get-state", 4,
             "not recovered: interrupted by SIGINT during the recovery"),
            ("the evidence", {"shell,v2,raw:getprop ro.build.fingerprint*": [
                b"OKAY", hostile.SILENT], "shell,v2,raw:*": [hostile.fail("closed")]}, "0",
             "shell,v2,raw:getprop ro.build.fingerprint", 1,
             "the device's build and log were not asked to the end: interrupted by SIGINT"),
        ]
        for name, answers, retries, request, count, words in rows:
            with self.subTest(name), hostile.HostileServer(answers) as server:
                out = tempfile.mkdtemp(dir=self.work.name)
                runner = subprocess.Popen(
                    BOUNDED_RUNNER + ["-s", "S", "--server", server.name, "--retries", retries,
                                      "--out", out, self.executable, self.fixtures],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    env=dict(os.environ, ADB=self.adb))
                try:
                    self.assertTrue(server.wait_for(request, count), server.requests)
                    runner.send_signal(signal.SIGINT)
                    said = runner.communicate(timeout=50)[0].decode("utf-8", "replace")
                finally:
                    if runner.poll() is None:
                        runner.kill()
                        runner.wait()
                self.assertEqual(runner.returncode, 130, said)
                with open(os.path.join(out, "S.log")) as log:
                    self.assertIn(words, log.read())

    def test_a_serial_the_server_does_not_list(self):
        # A serial mistyped with -s is known from the server's list, asked beside its
        # version: refused at once, never recovered or retried. A network device's serial
        # that is not listed yet goes its own way (a recovery's adb connect may bring it).
        rows = [
            # name, the devices the server lists, -s, words
            ("a typo", "S\tdevice\nT\toffline\n", "X",
             "device 'X' not found: adb server %s lists S T"),
            ("a server that lists none", "", "X", "device 'X' not found: adb server %s lists "
             "no device"),
            ("a network device not connected yet", "S\tdevice\n", "10.0.0.9:5555", None),
        ]
        for name, devices, serial, words in rows:
            with self.subTest(name), hostile.HostileServer(devices=devices) as server:
                done = self.run_tool(["-s", serial, "--server", server.name, "--retries", "1"] + (
                    ["--retries", "0"] if ":" in serial else []))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertIn("host:devices", server.requests)
                asked = [request for request in server.requests if serial in request]
                if words is None:  # the server is asked of it, as of any device
                    self.assertNotIn("not found", said)
                    self.assertTrue(asked, server.requests)
                else:
                    self.assertIn(words % server.name, said)
                    self.assertFalse(asked, server.requests)

    def test_a_fresh_list_stands_for_a_devices_first_state_only(self):
        # The list asked beside the version says what get-state would, for a device in state
        # "device": any other state, and the look at a device whose set-up was cut short, ask
        # the server itself.
        lost = {"shell,v2,raw:*": [b"OKAY"], "host-serial:S:get-state": [hostile.okay("offline")]}
        rows = [
            ("listed as a device", "S\tdevice\n", {"shell,v2,raw:*": [hostile.fail("closed")]},
             "host-serial:S:features", "the device's shell did not run"),
            ("listed offline", "S\toffline\n", {"host-serial:S:get-state": [
                hostile.okay("offline")]}, "host-serial:S:get-state",
             "its state is 'offline', not 'device'"),
            ("lost during the set-up", "S\tdevice\n", lost, "host-serial:S:features",
             "the device was lost during the set-up (adb get-state: offline)"),
            ("offline since the list, its set-up refused", "S\tdevice\n", {
                "host:transport:S": [hostile.fail("device offline")],
                "host-serial:S:get-state": [hostile.okay("offline")]}, "host-serial:S:features",
             "its state is 'offline', not 'device'"),
        ]
        for name, devices, answers, first, words in rows:
            with self.subTest(name), hostile.HostileServer(answers, devices=devices) as server:
                done = self.run_tool(["--all", "--server", server.name, "--retries", "0"])
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertIn(words, done.stdout)
                self.assertEqual(next(request for request in server.requests
                                      if request.startswith("host-serial:")), first)

    def test_a_listed_state_stands_once_and_briefly(self):
        server = adb.Server("127.0.0.1", 1)
        now = time.monotonic()
        for name, answered, serial, ready in [("fresh", now, "S", True),
                                              ("older than a server's answer stands",
                                               now - adb.ALIVE_FOR, "S", False),
                                              ("no serial named", now, None, False)]:
            with self.subTest(name):
                server.listed = {"S": answered}
                self.assertIs(server.listed_ready(serial), ready)
                self.assertFalse(server.listed_ready(serial), "taken twice")

    def test_a_port_that_does_not_speak_adb(self):
        with hostile.HostileServer(reply=b"HTTP/1.1 400 Bad Request\r\n\r\n") as server:
            done = self.run_tool(["--all", "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("%s is not an adb server: it answered 'HTTP/1.1 400 Bad Request" % (
            server.name), done.stdout + done.stderr)

    def test_a_serial_with_a_nul_byte_keeps_its_record(self):
        out = os.path.join(self.work.name, "out")
        with hostile.HostileServer(devices="bad\x00serial\tdevice\n") as server:
            done = self.run_tool(["--all", "--server", server.name, "--out", out])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("bad\\x00serial: level -: cannot be used: its serial holds a NUL byte",
                      done.stdout)
        self.assertTrue(os.path.isfile(logs.log_path(out, "bad\x00serial")))
        records, _ = journal.read(out)
        self.assertEqual([record["error"] for record in records if record["kind"] == "device"],
                         ["its serial holds a NUL byte, which no adb command line can carry"])

    def test_a_server_without_the_features_service(self):
        # A server older than the services the runner speaks: the device is refused in
        # words, and nothing is asked of its transport.
        with hostile.HostileServer({"host-serial:S:features": [
                hostile.fail("unknown host service")]}) as server:
            done = self.run_tool(["-s", "S", "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("adb server %s does not tell a device's features, and this runner "
                      "speaks no protocol without them (unknown host service)" % server.name,
                      done.stdout)
        # (its list, asked beside its version, stands for the device's state)
        self.assertEqual(sorted(server.requests[:2]) + server.requests[2:], [
            "host:devices", "host:version", "host-serial:S:features"])

    def test_a_request_of_a_serial_that_is_not_ascii_goes_whole(self):
        with hostile.HostileServer() as server:
            events = loop.Loop()
            try:
                events.run(adb.Server("127.0.0.1", server.port).state("t\u00e9l\u00e9phone-1"))
            finally:
                events.close()
        self.assertEqual(server.requests, ["host-serial:t\u00e9l\u00e9phone-1:get-state"])

    def test_a_shards_device_name_is_taken_as_it_stands(self):
        # A CI runner's host name that resolves to no loopback address (or to 127.0.1.1).
        with unittest.mock.patch.object(socket, "gethostname", lambda: "ci-runner-7.invalid"):
            server = adb.Server("127.0.0.1", 5037)
            plan = argparse.Namespace(servers=[server])
            self.assertEqual(cli.device_of(argparse.ArgumentParser(), plan,
                                           "S@ci-runner-7.invalid:5037"), (server, "S"))

    def test_one_server_named_twice_is_one(self):
        options = argparse.Namespace(servers=["127.0.0.1:5037", "localhost:5037",
                                              "127.0.0.1:5038", "[::1]:5037"])
        self.assertEqual(cli.choose_servers(None, ["adb"], options), [
            ("127.0.0.1", 5037), ("127.0.0.1", 5038), ("::1", 5037)])

    def test_servers_refused_and_unreachable(self):
        # A server whose protocol the runner does not speak is asked its version and
        # nothing more: the server records every request it gets.
        spoken = "this runner speaks the protocol of adb servers of versions 32 to 41"
        rows = [
            # name, the server's version (None: nothing listens), options, words in the
            # run's standard error and in the device's JUnit error
            ("an older version, --all", 31, ["--all"], "is version 31, and " + spoken),
            ("an older version, -s", 31, ["-s", "emulator-5554"], "is version 31, and " + spoken),
            ("a newer version", 42, ["--all"], "is version 42, and " + spoken),
            ("nothing there", None, ["--all"], "cannot reach adb server 127.0.0.1:"),
        ]
        for name, server_version, options, words in rows:
            with self.subTest(name):
                junit = os.path.join(self.work.name, "r.xml")
                out = tempfile.mkdtemp(dir=self.work.name)
                with hostile.HostileServer(version=server_version or 0,
                                           listen=server_version is not None) as server:
                    done = subprocess.run(
                        BOUNDED_RUNNER + ["--server", server.name, "--junit", junit, "--out", out
                         ] + options + [
                            self.executable, self.fixtures], env=dict(
                                os.environ, ADB=self.adb, HOME=self.work.name),
                        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertIn(words, done.stdout + done.stderr)
                # Its list, asked beside its version, is all it is asked: of no device.
                self.assertEqual(set(server.requests) - {"host:devices"},
                                 {"host:version"} if server_version else set(),
                                 "the server was asked more than its version and list")
                root = ElementTree.parse(junit).getroot()
                self.assertEqual(root.get("errors"), "1")
                self.assertIn(words, root.find("testsuite/testcase/error").get("message"))
                self.assertEqual(root.find("testsuite/testcase/error").get("type"),
                                 errors.SERVER_LOST)
                if "--all" not in options:
                    continue
                # The server's failure is its own record, shown as a row of the result, and
                # no device: neither resume nor the history takes it for one.
                records, _ = journal.read(out)
                self.assertEqual([(record["kind"], record.get("server"), record.get("cause"))
                                  for record in records if record["kind"] in (
                                      "server", "device")],
                                 [("server", server.name, errors.SERVER_LOST)])
                self.assertIn("adb server %s: cannot be used: " % server.name, done.stdout)
                _, todo, held, _, _ = cli.resume_plan([out])
                os.close(held)
                self.assertEqual(todo, {})
                with contextlib.closing(history.connect(":memory:")) as database:
                    history.load(database, out)
                    self.assertEqual(database.execute("SELECT COUNT(*) FROM devices"
                                                      ).fetchone(), (0,))


if __name__ == "__main__":
    unittest.main()
