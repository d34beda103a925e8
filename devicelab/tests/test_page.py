"""The run's page: its links, and a device's words escaped wherever they are shown."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import adb, coverage, judge, page, report  # noqa: E402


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
        self.assertIsNone(lock.stale(lock.Owner(owner), now, 60))
        server = adb.Server("127.0.0.1", 5037)
        held = lock.held(lock.Owner(owner), now, "S", server)
        self.assertEqual(held.expires_in, 480)
        self.assertIn("judged as expiring within its own length of 480 s", str(held))
        # Looked at again later: its length counts from the first look, not from each.
        self.assertEqual(lock.held(lock.Owner(owner), now + 400, "S", server).expires_in, 80)
        self.assertEqual(lock.stale(lock.Owner(owner), now + 481, 60), "it expired")

    def test_a_lock_line_of_digits_of_other_scripts(self):
        from devicelab import lock
        owner = "run=t pid=\u00b9 host=h expires=\u00b2 since=\u00b3\n"
        self.assertIsNone(lock.stale(lock.Owner(owner), 100, 60))
        held = lock.held(lock.Owner(owner), 100, "S", adb.Server("127.0.0.1", 5037))
        self.assertIsNone(held.expires_in)
        self.assertEqual(held.holder, "process \u00b9 of host h")
        self.assertIn("until an unknown time", str(held))


if __name__ == "__main__":
    unittest.main()
