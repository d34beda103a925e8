#!/usr/bin/env python3
"""bench/summarize.py: a run that did not exit 0 fails the summary, and summary.md says which
run and with what status."""

import os
import subprocess
import sys
import tempfile
import unittest

SUMMARIZE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench",
                         "summarize.py")


class Summarize(unittest.TestCase):
    def test_rows(self):
        rows = [
            # the driver's statuses over two runs, summarize's status, the line it must write
            ("every run exits 0", (0, 0), 0, None),
            ("one run exits 3", (0, 3), 1, "Runs that did not exit 0: instant/driver (exit 3)"),
        ]
        for name, statuses, status, line in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                results = os.path.join(work, "results")
                with open(results, "w") as out:
                    for run, exit_status in enumerate(statuses, 1):
                        out.write("instant driver %d 10 5 2000 %d\n" % (run, exit_status))
                        out.write("instant floor %d 9 5 2000 0\n" % run)
                summary = os.path.join(work, "summary.md")
                done = subprocess.run([sys.executable, SUMMARIZE, results, summary,
                                       os.path.join(work, "plot.dat"), "machine", "2 cpus"],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                with open(summary) as text:
                    written = text.read()
                if line:
                    self.assertIn(line, written)
                    self.assertIn(line, done.stderr)
                else:
                    self.assertNotIn("did not exit 0", written)


if __name__ == "__main__":
    unittest.main()
