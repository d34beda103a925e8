"""The verdicts: the driver's report read back, a step judged by its level's row of the
expectations table, the table itself, and a pass after a lab error."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import errors, judge, report  # noqa: E402
from devicelab.tests.units import RESULT_LINE  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
