"""Many CI jobs, one answer, on labs of simulated devices: a fleet run in shards at once and
merged into the result one run gives, a shard left out, shards of two fleets, and two runs on
two hosts whose devices share serials."""

import os
import subprocess

from devicelab.tests.lab import DEVICE, LabCase


class Shards(LabCase):
    def test_three_shards_merged_are_one_run(self):
        levels = subprocess.run([os.path.join(DEVICE, "levels")], stdout=subprocess.PIPE,
                                check=True).stdout.decode().split()
        self.assertEqual(len(levels), 18)
        lab = self.lab([(self.device("l" + level, level=int(level)), []) for level in levels])
        fleet = os.path.join(self.work, "fleet.txt")
        with open(fleet, "w") as text:
            for level in levels:
                text.write("%s %s required\n" % (lab.serials["l" + level], level))
        whole = os.path.join(self.work, "whole.xml")
        status, out = self.run_tool(lab, "--fleet", fleet, "--junit", whole, limit=300)
        expected = {name: (self.levels[name], [case[1] for case in cases])
                    for name, cases in self.suites(whole).items()}
        shards = [os.path.join(self.work, "shard%d" % number) for number in (1, 2, 3)]
        runners = [self.start_tool(lab, "--fleet", fleet, "--shard", "%d/3" % number,
                                   "--out", out) for number, out in enumerate(shards, 1)]
        outs = [runner.communicate(timeout=300)[0].decode() for runner in runners]
        for runner, text in zip(runners, outs):
            self.assertEqual(runner.returncode, 0, text)
            self.assertIn("shard", text)
            self.assertNotIn("not covered", text)
        merged = os.path.join(self.work, "merged.xml")
        got, text = self.command("report", *shards, "--junit", merged)
        self.assertEqual(got, status, text)
        suites = self.suites(merged)
        # The same devices, each named with its server, at the same levels, the same steps.
        self.assertTrue(all("@" in name for name in suites if name != "coverage"), suites)
        self.assertEqual({name.rpartition("@")[0] if name != "coverage" else name: (
            self.levels[name], [case[1] for case in cases]) for name, cases in suites.items()},
            expected)
        journals = [open(os.path.join(out, "journal.jsonl")).read() for out in shards]
        self.assertEqual(sorted(text.count('"kind": "begin"') for text in journals), [6] * 3)

        # One shard's journal left out: its six devices are errors, and so is the run.
        got, text = self.command("report", shards[0], shards[2], "--junit", merged)
        self.assertEqual(got, 3, text)
        missing = [name for name, cases in self.suites(merged).items()
                   if cases[0][2] == "shard 2 of 3 is missing"]
        self.assertEqual(len(missing), 6, text)

        # A shard of another fleet (three devices: no shard of three without one) is refused,
        # both named.
        other = os.path.join(self.work, "other.txt")
        with open(other, "w") as text:
            for level in ("29", "30", "31"):
                text.write("%s %s\n" % (lab.serials["l" + level], level))
        elsewhere = os.path.join(self.work, "elsewhere")
        status, out = self.run_tool(lab, "--fleet", other, "--shard", "2/3", "--out",
                                    elsewhere, limit=120)
        got, text = self.command("report", shards[0], elsewhere)
        self.assertEqual(got, 2, text)
        self.assertIn("%s and %s are shards of two different fleets" % (shards[0], elsewhere),
                      text)

    def test_two_hosts_with_the_same_serials(self):
        hosts = [self.lab([(self.device("a%d" % number), [])], host=True)
                 for number in (1, 2)]
        self.assertEqual(list(hosts[0].serials.values()), list(hosts[1].serials.values()))
        outs = [os.path.join(self.work, "run%d" % number) for number in (1, 2)]
        for lab, out in zip(hosts, outs):
            status, text = self.run_tool(lab, "--all", "--server", lab.server, "--out", out,
                                         adb=lab.adb, limit=120)
            self.assertEqual(status, 0, text)
        merged = os.path.join(self.work, "merged.xml")
        got, text = self.command("report", *outs, "--junit", merged)
        self.assertEqual(got, 0, text)
        suites = self.suites(merged)
        serial = list(hosts[0].serials.values())[0]
        # Both devices, apart: the runs were of one machine, so their directories tell them.
        self.assertEqual(sorted(suites), sorted("%s@%s" % (serial, out) for out in outs))
        for cases in suites.values():
            self.assertEqual({case[1] for case in cases}, {"pass"})
