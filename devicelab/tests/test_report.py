"""What a run tells its user: text that XML allows, the JUnit file's cases and totals, reruns in
it, the status line."""

import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import journal, judge, report  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
