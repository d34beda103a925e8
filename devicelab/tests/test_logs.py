"""Serials as file names: portable, apart, short enough."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import logs  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
