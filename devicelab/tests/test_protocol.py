"""The shell-call protocol: the set-up's sections and what a device's tools print of its uid."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import protocol, session  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
