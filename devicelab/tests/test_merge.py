"""The merge of several journals into one result: shards, copies, dead and retried jobs, hostile
journals."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab.tests.lab import BOUNDED_RUNNER  # noqa: E402
from devicelab.tests.units import JournalFiles  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
