"""The journal: its records written, synced and read back, cut or foreign."""

import argparse
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import adb, cli, errors, journal, judge, resume  # noqa: E402
from devicelab.tests.units import RUN_RECORD  # noqa: E402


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
                found = resume.target_of(plan, name, journal.locations([record]))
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


if __name__ == "__main__":
    unittest.main()
