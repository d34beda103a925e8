"""A lab that runs share, on labs of twins (two simulated devices of each level): devices
chosen by what they are (--per-level, --label), a twin another run holds passed over, a lab
error's sequence run again on a twin, and four runs at once that each get every level."""

import json
import os
import re
import subprocess
import unittest.mock

from devicelab.tests import postgres
from devicelab.tests.lab import (TOP, LabCase, hang_on_install, held_by_another_run,
                                 wait_for, wrap)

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
        said = re.search(r"level 29: no free device of this kind \(held: (.*)\)", named)
        self.assertTrue(said, named)
        self.assertEqual(sorted(said.group(1).split(", ")),
                         ["a29 by process 1 of host elsewhere", "b29 by process 1 of host "
                          "elsewhere"])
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


class Queue(postgres.DatabaseCase, LabCase):
    """--queue on a PostgreSQL server of the tests' own, the runner on Debian's Python with
    its python3-psycopg: each test a database of its own."""

    WHAT = "the queue"

    def setUp(self):
        super().setUp()
        python = unittest.mock.patch.dict(os.environ, dict(
            PM_LAB_PYTHON=postgres.DEBIAN_PYTHON, PGPASSWORD=postgres.PASSWORD))
        python.start()
        self.addCleanup(python.stop)

    def sql(self, text):
        """What psql prints for `text` in the test's database."""
        return subprocess.run(
            [os.path.join(postgres.binaries(), "psql"), "-At", "-v", "ON_ERROR_STOP=1", "-d",
             self.database, "-c", text], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True, timeout=60, check=True,
            env=dict(os.environ, PGPASSWORD=postgres.PASSWORD)).stdout.strip()

    def until(self, text, want, what):
        """Waits, a minute at most, until the query `text` gives `want`: an event of the
        queue, looked for as it comes."""
        self.assertTrue(wait_for(lambda: self.sql(text) == want, 60), what)

    def one_device_lab(self):
        lab = self.lab([(self.device("a29"), [])])
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as text:
            text.write("%s 29\n" % lab.serials["a29"])
        return lab, fleet, "%s@%s" % (lab.serials["a29"], lab.server)

    def start(self, lab, fleet, out, *more):
        return self.start_tool(lab, "--fleet", fleet, "--per-level", "1", "--require-levels",
                               "29", "--queue", self.database, "--wait-for-device", "300",
                               "--retries", "0", "--out", out, *more)

    def made(self, lab, fleet):
        """The queue's tables made, and the lab's device listed there, by a run."""
        status, text = self.run_tool(lab, "--fleet", fleet, "--per-level", "1",
                                     "--require-levels", "29", "--queue", self.database,
                                     limit=120)
        self.assertEqual(status, 0, lab.named(text))

    def test_runs_served_in_the_order_they_asked(self):
        lab, fleet, device = self.one_device_lab()
        self.made(lab, fleet)
        # Another run's claim holds the one device while two runs ask for it, in turn.
        self.sql("UPDATE lab_devices SET run = 'elsewhere', host = 'h', since = now(), "
                 "expires = now() + interval '100 seconds'")
        first = self.start(lab, fleet, os.path.join(self.work, "first"))
        self.addCleanup(first.kill)
        self.until("SELECT count(*) FROM lab_requests", "1", "the first run asked nothing")
        second = self.start(lab, fleet, os.path.join(self.work, "second"))
        self.addCleanup(second.kill)
        self.until("SELECT count(*) FROM lab_requests", "2", "the second run asked nothing")
        self.sql("UPDATE lab_devices SET run = NULL, expires = NULL")
        outs = [runner.communicate(timeout=300)[0].decode() for runner in (first, second)]
        for runner, text in zip((first, second), outs):
            self.assertEqual(runner.returncode, 0, lab.named(text))
        spans = []
        for out in ("first", "second"):
            times = [record["at"] for record in journal_records(os.path.join(self.work, out))
                     if record["kind"] == "step"]
            spans.append((min(times), max(times)))
        self.assertLess(spans[0][1], spans[1][0], "the second run was served first")
        # Each run left nothing behind: no request, no claim.
        self.assertEqual(self.sql("SELECT count(*) FROM lab_requests"), "0")
        self.assertEqual(self.sql("SELECT count(*) FROM lab_devices WHERE run IS NOT NULL"),
                         "0")
        self.assertEqual(self.sql("SELECT device FROM lab_devices"), device)

    def test_status_says_every_holder_and_the_runs_that_wait(self):
        held = self.device("b29")
        held_by_another_run(held)
        lab = self.lab([(self.device("a29"), []), (held, [])])
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as text:
            text.write("%s 29 pool=x\n%s 29\ngone 31 x86\n" % (lab.serials["a29"],
                                                                 lab.serials["b29"]))
        self.made(lab, fleet)
        self.sql("UPDATE lab_devices SET run = 'elsewhere', host = 'h', pipeline = '77', "
                 "since = now(), expires = now() + interval '100 seconds' WHERE device LIKE "
                 "'%s@%%'" % lab.serials["a29"])
        waiting = self.start(lab, fleet, os.path.join(self.work, "waiting"))
        self.addCleanup(waiting.kill)
        self.until("SELECT count(*) FROM lab_requests", "1", "the run asked nothing")
        status, text = self.command("status", "--server", lab.server, "--fleet", fleet,
                                    "--queue", self.database, "--json")
        self.assertEqual(status, 0, text)
        said = json.loads(text)
        rows = {lab.named(row["device"].rpartition("@")[0]): row for row in said["devices"]}
        self.assertEqual({name: (row["state"], row["level"], row["labels"]) for name, row in
                          rows.items()},
                         {"a29": ("device", 29, {"pool": "x"}), "b29": ("device", 29, {}),
                          "gone": ("not listed", 31, {})})
        self.assertEqual({key: rows["a29"]["holder"][key] for key in ("run", "host",
                                                                      "pipeline")},
                         {"run": "elsewhere", "host": "h", "pipeline": "77"})
        self.assertEqual((rows["b29"]["holder"]["run"], rows["b29"]["holder"]["host"]),
                         ("x", "elsewhere"))
        self.assertEqual([(each["level"], each["abi"]) for each in said["waiting"]],
                         [(29, None)])
        status, text = self.command("status", "--server", lab.server, "--fleet", fleet,
                                    "--queue", self.database)
        self.assertEqual(status, 0, text)
        self.assertRegex(lab.named(text), r"(?m)^a29@\S+ +device +29 +- +pool=x +run elsewhere "
                                          r"of host h, pipeline 77, since ")
        self.assertRegex(text, r"(?m)^waiting run +host +pipeline +wants")
        # Without the queue, the holders are the devices' own locks; a queue out of reach is
        # said, the rest shown.
        status, text = self.command("status", "--server", lab.server, "--queue",
                                    "postgresql://lab@/q?host=/nonexistent")
        self.assertEqual(status, 3, text)
        self.assertIn("status: --queue postgresql://lab@/q?host=/nonexistent: ", text)
        self.assertRegex(lab.named(text), r"(?m)^b29@\S+ +device +- +- +- +run x of host "
                                          r"elsewhere, since ")
        self.assertIn("the runs that wait are known to the queue alone", text)
        waiting.kill()

    def test_a_killed_runner_blocks_nobody_beyond_its_lease(self):
        lab, fleet, _ = self.one_device_lab()
        self.made(lab, fleet)
        for when in ("waiting", "running"):
            with self.subTest(when):
                if when == "waiting":  # another run's claim keeps the killed one waiting
                    self.sql("UPDATE lab_devices SET run = 'elsewhere', host = 'h', expires = "
                             "now() + interval '100 seconds'")
                undo = None
                if when == "running":
                    token, undo = hang_on_install(os.path.join(self.work, "a29"))
                killed = self.start(lab, fleet, os.path.join(self.work, "killed-" + when))
                self.addCleanup(killed.kill)
                if when == "waiting":
                    self.until("SELECT count(*) FROM lab_requests", "1", "no request")
                else:
                    self.assertTrue(wait_for(lambda: lab.running(token), 60), "no install")
                    self.assertEqual(self.sql("SELECT count(*) FROM lab_devices WHERE run IS "
                                              "NOT NULL AND run <> 'elsewhere'"), "1")
                killed.kill()
                killed.wait()
                if undo:
                    undo()
                self.sql("UPDATE lab_devices SET run = NULL, expires = NULL WHERE run = "
                         "'elsewhere'")
                # The dead runner's lease, live still, holds the next run back ...
                out = os.path.join(self.work, "next-" + when)
                after = self.start(lab, fleet, out)
                self.addCleanup(after.kill)
                self.until("SELECT count(*) FROM lab_requests", "2", "the next run asked nothing")
                self.assertIsNone(after.poll())
                # ... until it passes, as a lease of a runner that died does.
                self.sql("UPDATE lab_requests SET expires = now() - interval '1 second' WHERE "
                         "id = (SELECT min(id) FROM lab_requests)")
                self.sql("UPDATE lab_devices SET expires = now() - interval '1 second' WHERE "
                         "run IS NOT NULL")
                text = after.communicate(timeout=120)[0].decode()
                self.assertEqual(after.returncode, 0, lab.named(text))
                self.sql("DELETE FROM lab_requests")

    def test_an_older_request_of_a_kind_is_served_first(self):
        # Two runs' queues, each a request for level 29 (the first's older) and one for 31,
        # and two free devices of 29: each claim asked in the order that would serve the
        # younger first.
        script = """if True:
            import json, sys
            from devicelab import claims
            older, younger = (claims.Queue(sys.argv[1], name, None) for name in "ab")
            older.open([("d1", 29, None, {}), ("d2", 29, None, {}), ("e1", 31, None, {})])
            first, second = older.ask(29, None, {}), younger.ask(29, None, {})
            other = younger.ask(31, None, {})
            said = [younger.claim(second, 29, None, {}, ["d1", "d2"]),
                    younger.claim(other, 31, None, {}, ["e1"]),
                    older.claim(first, 29, None, {}, ["d1", "d2"]),
                    younger.claim(second, 29, None, {}, ["d1", "d2"])]
            younger.free("d2", second, True)
            older.free("d1", first, False)
            said.append(younger.claim(second, 29, None, {}, ["d1", "d2"]))
            print(json.dumps(said))
        """
        done = subprocess.run([postgres.DEBIAN_PYTHON, "-c", script, self.database],
                              cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The younger 29 is passed by for one free device of two (the older's), its 31 not
        # at all; the older takes the first free; once the older is served and gone, the
        # younger takes the first free again.
        self.assertEqual(json.loads(done.stdout), ["d2", "e1", "d1", None, "d1"])

    def test_hostile_rows_block_nobody(self):
        lab, fleet, _ = self.one_device_lab()
        self.made(lab, fleet)
        self.sql(
            # a claim of the device with a lease from the future
            "UPDATE lab_devices SET run = 'ghost', host = 'h', since = now(), expires = now() "
            "+ interval '1 year';"
            # an older request of the same kind, its lease from the future
            "INSERT INTO lab_requests (run, host, level, expires) VALUES ('ghost', 'h', 29, "
            "now() + interval '1 year');"
            # an older request of a level nobody has
            "INSERT INTO lab_requests (run, host, level, expires) VALUES ('ghost', 'h', 5, "
            "now() + interval '50 seconds')")
        # ... and a password in the URI, which works, is warned of and kept out of the
        # journal.
        out = os.path.join(self.work, "out")
        status, text = self.run_tool(lab, "--fleet", fleet, "--per-level", "1",
                                     "--require-levels", "29", "--out", out, "--queue",
                                     self.database + "&password=" + postgres.PASSWORD,
                                     env={"PGPASSWORD": ""}, limit=120)
        self.assertEqual(status, 0, lab.named(text))
        self.assertRegex(text, r"(?m)^29 +\S+ +1 +works$")
        self.assertIn("holds a password, which other users of this host can read", text)
        self.assertNotIn(postgres.PASSWORD, text)
        with open(os.path.join(out, "journal.jsonl")) as journal:
            self.assertNotIn(postgres.PASSWORD, journal.read())

    def test_a_queue_out_of_reach_and_one_gone_mid_run(self):
        lab = self.lab([(self.device("a29"), []), (self.device("a31", level=31), [])])
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as text:
            text.write("%s 29\n%s 31\n" % (lab.serials["a29"], lab.serials["a31"]))
        nowhere = "postgresql://lab@/q?host=%s" % os.path.join(self.work, "none")
        status, text = self.run_tool(lab, "--fleet", fleet, "--per-level", "1",
                                     "--require-levels", "29", "--queue", nowhere, limit=60)
        self.assertEqual(status, 2, text)
        self.assertIn("--queue %s: " % nowhere, text)
        self.assertNotIn("Traceback", text)
        # A server of this test's own, stopped while the first device runs: the run goes on.
        own = postgres.Server().__enter__()
        self.addCleanup(own.__exit__)
        own.psql("CREATE DATABASE q")
        gate = os.path.join(self.work, "a29", "data", "local", "tmp")
        wrap(os.path.join(self.work, "a29"), "pm",
             "touch /data/local/tmp/waiting\n"
             "while [ ! -e /data/local/tmp/go ]; do sleep 0.1; done\n"
             'exec /system/bin/sh /system/bin/pm.real "$@"\n')
        runner = self.start_tool(lab, "--fleet", fleet, "--per-level", "1", "--require-levels",
                                 "29,31", "-j", "1", "--queue", own.uri("q"), "--retries", "0")
        self.addCleanup(runner.kill)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(gate, "waiting")), 60),
                        "the first device's steps never began")
        own.__exit__()
        open(os.path.join(gate, "go"), "w").close()
        text = runner.communicate(timeout=300)[0].decode()
        self.assertEqual(runner.returncode, 0, lab.named(text))
        self.assertIn("--queue %s is gone (" % own.uri("q"), text)
        self.assertIn("the run goes on under its on-device locks", text)
        self.assertRegex(text, r"(?m)^31 +\S+ +1 +works$")
