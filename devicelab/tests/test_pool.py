"""A lab that runs share, on labs of twins (two simulated devices of each level): devices
chosen by what they are (--per-level, --label), a twin another run holds passed over, a lab
error's sequence run again on a twin, and four runs at once that each get every level."""

import json
import os

from devicelab.tests.lab import LabCase, held_by_another_run

LEVELS = ["21", "24", "28", "29", "31", "34"]


def journal_records(out):
    with open(os.path.join(out, "journal.jsonl")) as journal:
        return [json.loads(line) for line in journal]


def served(records):
    """{device: its level} of the devices whose run a journal kept, by their last record."""
    return {record["device"]: record["level"] for record in records
            if record["kind"] == "device"}


class Twins(LabCase):
    def fleet(self, lab, names, extra=""):
        """A fleet file of the lab's devices `names` ({name: its line's words after the
        level}), each at the level its name ends with."""
        path = os.path.join(self.work, "fleet%d" % self.labs)
        with open(path, "w") as text:
            for name, words in names.items():
                text.write("%s %s %s\n" % (lab.serials[name], name[1:], words))
            text.write(extra)
        return path

    def test_a_held_twin_passed_over_and_a_lab_errors_sequence_run_on_its_twin(self):
        # Level 29: the twin first in the fleet is held by another run; level 31: the first
        # one asks for an authorization that never comes.
        held = self.device("a29")
        held_by_another_run(held)
        lab = self.lab([(held, []), (self.device("b29"), []),
                        (self.device("a31", level=31), ["--fault", "unauthorized"]),
                        (self.device("b31", level=31), [])])
        fleet = self.fleet(lab, {"a29": "", "b29": "", "a31": "", "b31": ""})
        junit = os.path.join(self.work, "r.xml")
        out = os.path.join(self.work, "out")
        status, text = self.run_tool(lab, "--fleet", fleet, "--per-level", "1",
                                     "--require-levels", "29,31", "--junit", junit, "--out",
                                     out, limit=120)
        named = lab.named(text)
        self.assertEqual(status, 0, named)
        self.assertIn("a29: in use by process 1 of host elsewhere: passed over for a twin",
                      named)
        self.assertRegex(named, r"(?m)^a31: level -: cannot be used: .*unauthorized.*; its "
                                r"sequence ran again on its twin b31")
        self.assertRegex(named, r"(?m)^29 +\S+ +1 +works$")
        # The level's row is its twin's: the device handed on is no lab error of the level.
        self.assertRegex(named, r"(?m)^31 +\S+ +1 +works$")
        self.assertNotIn("lab error", named.split("level  abi")[1])
        # The held twin had no run; the unauthorized one's is kept, naming its twin.
        suites = self.suites(junit)
        self.assertEqual(sorted(lab.named(name) for name in suites),
                         ["a31", "b29", "b31", "coverage"])
        records = journal_records(out)
        self.assertEqual([lab.named(record["device"]) for record in records
                          if record["kind"] == "passed"], ["a29"])
        twin = [record for record in records if record["kind"] == "device"
                and lab.named(record["device"]) == "a31"][-1]
        self.assertEqual(lab.named(twin["twin"]), "b31")
        # report over the journal alone says the same, and so does --fail-on-flaky's status.
        status, again = self.command("report", out)
        self.assertEqual(status, 0, again)
        status, text = self.run_tool(lab, "--fleet", fleet, "--per-level", "1",
                                     "--require-levels", "29,31", "--fail-on-flaky", limit=120)
        self.assertEqual(status, 3, lab.named(text))

        # Both twins of level 29 held, no wait: the level is not covered, and says why.
        held_by_another_run(os.path.join(self.work, "b29"))
        status, text = self.run_tool(lab, "--fleet", fleet, "--per-level", "1",
                                     "--require-levels", "29", limit=120)
        named = lab.named(text)
        self.assertEqual(status, 3, named)
        self.assertIn("level 29: no free device of this kind (held: a29 by process 1 of host "
                      "elsewhere, b29 by process 1 of host elsewhere)",
                      named)
        self.assertRegex(named, r"(?m)^29 +- +0 +not covered")

    def test_four_runs_at_once_share_a_lab_of_twins(self):
        devices = [(self.device(twin + level, level=int(level)), [])
                   for level in LEVELS for twin in "ab"]
        devices.append((self.device("c29"), []))
        lab = self.lab(devices)
        # c29, of another pool, is never taken, though it is the fleet's first of level 29.
        fleet = self.fleet(lab, dict({"c29": "pool=other"}, **{
            twin + level: "pool=shared" for level in LEVELS for twin in "ab"}))
        outs = [os.path.join(self.work, "out%d" % number) for number in range(4)]
        runners = [self.start_tool(lab, "--fleet", fleet, "--per-level", "1",
                                   "--require-levels", ",".join(LEVELS), "--label",
                                   "pool=shared", "--wait-for-device", "600", "--retries", "0",
                                   "--out", out) for out in outs]
        texts = [runner.communicate(timeout=900)[0].decode() for runner in runners]
        uses = {}  # {device: [(first step's time, last step's time, run)]}
        for number, (runner, text, out) in enumerate(zip(runners, texts, outs)):
            self.assertEqual(runner.returncode, 0, lab.named(text))
            records = journal_records(out)
            levels = served(records)
            # Every level served once in each run, by a device of its pool.
            self.assertEqual(sorted(levels.values()), sorted(int(level) for level in LEVELS))
            self.assertNotIn("c29", [lab.named(name) for name in levels])
            for name in levels:
                times = [record["at"] for record in records
                         if record["kind"] == "step" and record["device"] == name]
                uses.setdefault(lab.named(name), []).append((min(times), max(times), number))
        # No device held by two runs at once: their uses of it never overlap.
        for name, spans in uses.items():
            spans.sort()
            for (_, end, one), (begin, _, other) in zip(spans, spans[1:]):
                self.assertLess(end, begin, "%s used by runs %d and %d at once" % (
                    name, one, other))
