"""What a result tells CI beside JUnit: --summary's JSON, the Markdown of GITHUB_STEP_SUMMARY,
and the page's note of which run it is."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import merge  # noqa: E402
from devicelab.tests.lab import BOUNDED_RUNNER  # noqa: E402
from devicelab.tests.units import JournalFiles  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
