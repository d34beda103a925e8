"""Yesterday's runs, on a lab of simulated devices: five runs loaded into a history, one device
flaky in two of them and a broken executable in the last two, a run loaded twice, and the
history's page in Debian's chromium; and, without devices, the loads of odd journals, resumes,
a pipeline's shards and jobs at once, on SQLite and on PostgreSQL."""

import contextlib
import hashlib
import io
import json
import os
import re
import resource
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
import urllib.parse

from devicelab import cli, history, journal
from devicelab.tests import postgres
from devicelab.tests.lab import BOUNDED, BOUNDED_RUNNER, driver, LabCase, RUNNER, wrap
from devicelab.tests.test_coverage import chromium, png_colours
from devicelab.tests.units import JournalFiles, RUN_RECORD

# An executable that refuses no arguments, as the driver does, and then reports every
# scenario a success: the product broken.
BROKEN = r"""
#include <stdio.h>
int main(int argc, char **argv) {
  (void)argv;
  if (argc < 2) return 64;
  printf("PM_OUTPUT_BEGIN\nPM_OUTPUT_END\n"
         "PM_RESULT {\"ok\":1,\"finished\":1,\"launch_failed\":0,\"elapsed_ms\":1}\n");
  return 0;
}
"""

# A package manager that kills its driver in the last step, once: a lab error, then a pass;
# and one that passes everything to the real one.
PASSES = 'exec /system/bin/sh /system/bin/pm.real "$@"\n'
KILLS_ONCE = ('case "$*" in *invalid.apk*) [ -e /data/local/tmp/killed ] || '
              '{ : >/data/local/tmp/killed; kill -KILL $PPID; exit 1; } ;; esac\n'
              'exec /system/bin/sh /system/bin/pm.real "$@"\n')


class History(LabCase):
    def test_five_runs(self):
        steady, flaky = self.device("steady"), self.device("flaky")
        pm = os.path.join(flaky, "system", "bin", "pm")
        wrap(flaky, "pm", PASSES)
        lab = self.lab([(steady, []), (flaky, [])])
        source = os.path.join(self.work, "broken.c")
        with open(source, "w") as file:
            file.write(BROKEN)
        broken = os.path.join(self.work, "pm_integration")
        subprocess.run(["cc", "-O1", "-o", broken, source], check=True, timeout=60)
        runs = []
        for number in range(1, 6):
            killed = os.path.join(flaky, "data", "local", "tmp", "killed")
            if os.path.exists(killed):
                os.unlink(killed)
            with open(pm, "w") as script:
                script.write("#!/system/bin/sh\n" + (KILLS_ONCE if number in (2, 3) else PASSES))
            os.chmod(pm, 0o755)
            out = os.path.join(self.work, "run%d" % number)
            status, text = self.run_tool(lab, "--all", "--retries", "1", "--out", out,
                                         executable=broken if number >= 4 else driver(),
                                         limit=180)
            self.assertEqual(status, 1 if number >= 4 else 0, text)
            runs.append(out)
        database = os.path.join(self.work, "history.db")
        page = os.path.join(self.work, "history.html")
        status, text = self.command("history", "--db", database, *runs)
        self.assertEqual(status, 0, text)
        self.assertEqual(text.count(": loaded\n"), 5, text)
        nothing = os.path.join(self.work, "nothing")
        os.mkdir(nothing)
        status, text = self.command("history", "--db", database, runs[2], nothing, "--html", page)
        self.assertEqual(status, 0, text)
        self.assertIn(": loaded already", text)
        self.assertIn("history: %s skipped: " % nothing, text)
        self.assertIn("5 run(s)", text)
        with open(broken, "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()[:12]
        started = []
        for out in runs:
            with open(os.path.join(out, "journal.jsonl")) as journal:
                started.append(json.loads(journal.readline())["started"])
        # level, abi, runs, pass, failure, lab error, flaky, last pass, failing since: the
        # level counts each run by its worst device.
        level = [line.split() for line in text.split("\n") if line.startswith("29 ")]
        self.assertEqual(level, [["29", "x86_64", "5", "1", "2", "0", "2", started[2],
                                  started[3], "(executable", digest + ")"]], text)
        rows = {line.split()[0]: line.split() for line in text.split("\n")
                if line.startswith(tuple(lab.serials.values()))}
        # device, level, abi, runs, pass, failure, lab error, flaky
        self.assertEqual(rows[lab.serials["flaky"]][3:8], ["5", "1", "2", "0", "2"])
        self.assertEqual(rows[lab.serials["steady"]][3:8], ["5", "3", "2", "0", "0"])
        with contextlib.closing(sqlite3.connect(database)) as history:
            self.assertEqual(history.execute("SELECT DISTINCT fingerprint FROM devices")
                             .fetchall(), [("simulator/sim_29/sim:29/SIM29/1:user/release-keys",)])
        dom = chromium("--dump-dom", "file://" + page)
        matrix, _, plots = dom.partition("<h2>")
        self.assertEqual(matrix.count("<th title="), 5, dom)
        self.assertEqual([matrix.count("class=\"%s\"" % kind) for kind in ("pass", "flaky",
                                                                            "failure")],
                         [1, 2, 2], dom)
        # The bars of the five runs' day (two, past midnight), and the two devices' last
        # failures, each linked to its log in the last run's directory.
        bars = {}
        for kind, count in re.findall(r'<rect class="(\w+)"[^>]*><title>[^:]*: \w+ (\d+)<',
                                      plots):
            bars[kind] = bars.get(kind, 0) + int(count)
        self.assertEqual(bars, {"pass": 1, "flaky": 2, "failure": 2}, plots)
        links = re.findall(r'<a href="([^"]+)">', plots)
        self.assertEqual(len(links), 2, plots)
        for link in links:
            self.assertTrue(os.path.isfile(os.path.join(self.work, urllib.parse.unquote(link))),
                            link)


class HistoryLoads(JournalFiles, unittest.TestCase):
    """history over the same kinds of journals, and over several jobs at once, in an SQLite
    file; HistoryLoadsOnPostgres runs the same over a PostgreSQL server's database."""

    runner = BOUNDED_RUNNER  # how the history is started
    environment = {}

    def history(self, *args, **popen):
        return subprocess.run(self.runner + ["history", "--db", self.database] + list(args),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=120, env=dict(os.environ, **self.environment), **popen)

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.root = work.name
        self.database = os.path.join(self.root, "lab.db")

    def query(self, sql):
        """The rows of `sql` (statements; the last one's rows) in the history's database, each
        a tuple of texts."""
        with contextlib.closing(sqlite3.connect(self.database)) as database:
            *before, last = sql.split(";")
            database.executescript(";".join(before))
            return [tuple(str(value) for value in row) for row in database.execute(last)]

    def test_the_first_schema_is_upgraded_in_place(self):
        self.query(FIRST_SCHEMA + "SELECT 1")
        done = self.history(self.plain("r", ["a"]))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("2 run(s)", done.stdout)
        self.assertEqual(self.query("SELECT version FROM schema_version"), [("3",)])
        self.assertEqual(self.query("SELECT token, records FROM runs ORDER BY token"),
                         [("first", "None"), ("r", "3")])
        self.assertEqual(self.history().returncode, 0)  # and again, at today's version

    def test_a_newer_schema_is_refused_in_words(self):
        self.assertEqual(self.history().returncode, 0)
        self.query("UPDATE schema_version SET version = 99; SELECT 1")
        done = self.history(self.plain("r", ["a"]))
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("the history's tables are of schema version 99, newer than this "
                      "runner's %d" % history.SCHEMA_VERSION, done.stderr)
        self.assertEqual(self.query("SELECT COUNT(*) FROM runs"), [("0",)])

    def test_the_page_plots_the_last_weeks_and_links_the_evidence(self):
        def run(name, started, outcome, log=False):
            directory = self.journal(name, [
                dict(RUN_RECORD, scenarios=["path"], fleet=[], started=started),
                {"kind": "order", "devices": ["a"]}, self.device("a", outcome)])
            if log:
                with open(os.path.join(directory, "a.log"), "w") as file:
                    file.write("the transcript")
            return directory
        runs = [run("old", "2026-10-01T10:00:00.000Z", "failure"),  # before the plot's weeks
                run("r1", "2026-12-01T10:00:00.000Z", "pass"),
                run("r2", "2026-12-10T10:00:00.000Z", "failure", log=True),
                run("r3", "2026-12-10T11:00:00.000Z", "pass"),
                run("r4", "2026-12-20T10:00:00.000Z", "pass"),
                run("odd", "2026-99-99T10:00:00.000Z", "pass")]  # a start of no date
        page = os.path.join(self.root, "pages", "history.html")
        os.mkdir(os.path.dirname(page))
        done = self.history(*runs, "--html", page)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(page) as file:
            text = file.read()
        self.assertNotIn("<script", text)
        blocked = page + ".blocked.html"  # scripts forbidden, as this chromium cannot say
        with open(blocked, "w") as file:
            file.write(text.replace("<head>", "<head><meta http-equiv='Content-Security-"
                                    "Policy' content=\"script-src 'none'\">", 1))
        for shown in (page, blocked):
            dom = chromium("--dump-dom", "file://" + shown)
            svg = dom[dom.index("<svg"):dom.index("</svg>")]
            bars = re.findall(r'<rect class="(\w+)"[^>]*><title>([^<]*)</title>', svg)
            self.assertEqual(sorted(bars), [("failure", "2026-12-10: failures 1"),
                                            ("pass", "2026-12-01: passes 1"),
                                            ("pass", "2026-12-10: passes 1"),
                                            ("pass", "2026-12-20: passes 1")], svg)
            self.assertIn("from 2026-11-23 to 2026-12-20", svg)
            self.assertIn('<a href="../r2/a.log">2026-12-10T10:00:00.000Z</a>', dom)
        shot = os.path.join(self.root, "history.png")
        chromium("--window-size=900,900", "--screenshot=" + shot, "file://" + page)
        self.assertGreater(png_colours(shot), 20, "the screenshot is blank")

    def test_metrics_a_dashboard_reads(self):
        odd = 'x"86\\64\n'  # an ABI a journal made up: each label value stays one
        runs = [self.plain("r1", ["a", "b"]), self.plain("r2", ["a"]),
                self.journal("r3", [dict(RUN_RECORD, scenarios=["path"], fleet=[],
                                         started="2026-12-20T10:00:00.250Z"),
                                    {"kind": "order", "devices": ["a", "c"]},
                                    self.device("a", "failure"), dict(self.device("c"), abi=odd)])]
        metrics = os.path.join(self.root, "lab.prom")
        done = self.history(*runs, "--metrics", metrics)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(metrics) as stdin:
            checked = subprocess.run(["promtool", "check", "metrics"], stdin=stdin,
                                     capture_output=True, text=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        with open(metrics) as file:
            text = file.read()
        figures = {line.rpartition(" ")[0]: line.rpartition(" ")[2]
                   for line in text.splitlines() if not line.startswith("#")}
        none = 'level="29",abi="none"'
        self.assertEqual([figures['run_on_device_runs{%s,verdict="%s"}' % (none, verdict)]
                          for verdict in ("pass", "failure", "error", "flaky")] + [
                              figures["run_on_device_devices{%s}" % none]],
                         ["2", "1", "0", "0", "2"], text)
        self.assertEqual(figures['run_on_device_last_verdict{%s,verdict="failure"}' % none], "1")
        self.assertEqual(figures['run_on_device_last_verdict{%s,verdict="pass"}' % none], "0")
        self.assertEqual(figures['run_on_device_runs{level="29",abi="x\\"86\\\\64\\n",'
                                 'verdict="pass"}'], "1", text)
        self.assertEqual(figures['run_on_device_last_pass_timestamp_seconds{level="29",abi='
                                 '"x\\"86\\\\64\\n"}'], "1797760800.250", text)

    def test_hostile_journals_are_loaded_and_shown(self):
        page = os.path.join(self.root, "h.html")
        failed = dict(self.device("a", "failure"), token="pipeline 42")
        rows = [
            # name, the DIRs (made by a function), words the history says
            ("a DIR whose name is not UTF-8", lambda: [self.plain(os.fsdecode(b"r\xff"), ["a"])],
             "r\\xff: loaded"),
            ("a device named with a byte that is not UTF-8", lambda: [self.plain(
                "r", ["x\udcff"])], "x\\udcff  29"),
            ("a run's token that names a pipeline, beside that pipeline's shard", lambda: [
                self.journal("t", [dict(RUN_RECORD, scenarios=["path"], fleet=[],
                                        token="pipeline 42"),
                                   {"kind": "order", "devices": ["a"], "token": "pipeline 42"},
                                   failed]),
                self.shard("s", 1, 1, pipeline="42", outcome="failure")], "t: loaded"),
        ]
        for name, make, words in rows:
            with self.subTest(name):
                done = self.history(*make(), "--html", page, errors="backslashreplace")
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 0, said)
                self.assertIn(words, said)
                self.assertNotIn("Traceback", said)

    def test_failing_since_the_streak_that_ends_with_the_last_run(self):
        # Runs of a failure, a pass, then two failures: failing since the third, whose
        # executable's digest names it, not since the first failure ever.
        runs = []
        for number, (outcome, sha) in enumerate((("failure", "aa"), ("pass", "bb"),
                                                 ("failure", "cc"), ("failure", "dd")), 1):
            runs.append(self.journal("r%d" % number, [
                dict(RUN_RECORD, scenarios=["path"], fleet=[], executables={
                    "arm64-v8a": {"sha256": sha * 32, "build_id": None}},
                     started="2026-12-0%dT10:00:00.000Z" % number),
                dict(self.device("a", outcome), abi="arm64-v8a")]))
        done = self.history(*runs)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"(?m)^29 +arm64-v8a +4 +1 +3 +0 +0 +"
                         r"2026-12-02T10:00:00.000Z +2026-12-03T10:00:00.000Z \(executable "
                         r"cccccccccccc\)$")

    def test_a_run_judged_as_another_level_is_kept_apart(self):
        # A device of level 29 judged by level 27's table (--level 27): its failure says
        # nothing of level 29, nor is it a device of level 27.
        judged = dict(self.device("a", "failure"), judged_as=27)
        runs = [self.plain("own", ["a"]), self.journal("judged", [
            dict(RUN_RECORD, scenarios=["path"], fleet=[], argv=["--level", "27"]), judged])]
        metrics = os.path.join(self.root, "lab.prom")
        done = self.history(*runs, "--metrics", metrics)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        self.assertRegex(said, r"(?m)^29 +- +1 +1 +0 ")
        self.assertNotRegex(said, r"(?m)^27 ")
        self.assertIn("1 device run(s) judged as another level (--level) kept apart, in no "
                      "figure: a", said)
        with open(metrics) as file:
            self.assertNotIn('verdict="failure"} 1', file.read())
        self.assertEqual(self.query("SELECT level, judged_as FROM devices ORDER BY token"),
                         [("29", "27"), ("29", "None")])

    def test_each_outcome_has_a_letter_of_its_own_on_the_page(self):
        lost = dict(self.device("a", "error"), error="lost")
        runs = [self.plain("p", ["a"]), self.journal("f", [
            dict(RUN_RECORD, scenarios=["path"], fleet=[]), self.device("a", "failure")]),
            self.journal("e", [dict(RUN_RECORD, scenarios=["path"], fleet=[]), lost]),
            self.journal("r", [dict(RUN_RECORD, scenarios=["path"], fleet=[]), lost,
                               dict(self.device("a"), attempt=1)])]
        page = os.path.join(self.root, "h.html")
        done = self.history(*runs, "--html", page)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(page) as file:
            cells = dict(re.findall(r"<td class='(\w+)'[^>]*>(\w)</td>", file.read()))
        self.assertEqual(sorted(cells), ["error", "failure", "flaky", "pass"])
        self.assertEqual(len(set(cells.values())), 4, cells)

    def test_an_sqlite_before_its_upsert_loads_the_runs(self):
        class Before324:  # SQLite 3.22's parser, which Python 3.6 may link: no upsert
            def __init__(self, connection):
                self.connection = connection

            def execute(self, sql, *values):
                if re.search(r"\bON CONFLICT\b|\bRETURNING\b|\bOVER\s*\(", sql):
                    raise sqlite3.OperationalError('near "%s": syntax error' % sql.split()[0])
                return self.connection.execute(sql, *values)

            def __getattr__(self, name):
                return getattr(self.connection, name)
        database = history.connect(self.database)
        self.addCleanup(database.close)
        database.connection = Before324(database.connection)
        directory = self.plain("r", ["a"])
        self.assertEqual([history.load(database, directory) for _ in range(2)],
                         ["loaded", "loaded already"])
        self.assertIn("1 run(s)", history.report(database))

    def test_a_counter_never_falls_and_a_series_is_written_once(self):
        metrics = os.path.join(self.root, "lab.prom")
        lost = dict(self.device("d0", "error"), error="lost")
        resumed = self.journal("resumed", [dict(RUN_RECORD, scenarios=["path"], fleet=[]),
                                           {"kind": "order", "devices": ["d0"]}, lost])
        loads = [  # what is loaded, in turn, and then the metrics are written again
            ("a pipeline's first shard", [self.shard("s1", 1, 2, pipeline="p")]),
            ("its second, which failed", [self.shard("s2", 2, 2, pipeline="p",
                                                     outcome="failure")]),
            ("a run with a lab error", [resumed]),
            ("that run resumed, which passed", [self.journal("resumed", [
                dict(RUN_RECORD, scenarios=["path"], fleet=[]),
                {"kind": "order", "devices": ["d0"]}, lost,
                dict(self.device("d0"), attempt=1)])]),
            ("an ABI a journal calls none, beside a device of none", [self.journal("odd", [
                dict(RUN_RECORD, scenarios=["path"], fleet=[]),
                {"kind": "order", "devices": ["a", "b"]}, dict(self.device("a"), abi="none"),
                self.device("b")])]),
        ]
        before = {}
        for name, directories in loads:
            with self.subTest(name):
                done = self.history(*directories, "--metrics", metrics)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(metrics) as file:
                    lines = file.read().splitlines()
                kinds = dict(line.split()[2:4] for line in lines if line.startswith("# TYPE"))
                series = [line.rpartition(" ")[0] for line in lines if not line.startswith("#")]
                self.assertEqual(len(series), len(set(series)), lines)
                now = {line.rpartition(" ")[0]: float(line.rpartition(" ")[2])
                       for line in lines if not line.startswith("#")}
                for key, value in now.items():
                    if kinds[key.partition("{")[0]] == "counter":
                        self.assertGreaterEqual(value, before.get(key, 0), key)
                for key in before:
                    if kinds.get(key.partition("{")[0]) == "counter":
                        self.assertIn(key, now)
                before = now

    def refuse_writes(self):
        """The database refuses every new run from now on, as one whose policy forbids this
        job's writes does."""
        with contextlib.closing(sqlite3.connect(self.database)) as database:
            database.execute("CREATE TRIGGER refuse BEFORE INSERT ON runs BEGIN "
                             "SELECT RAISE(ABORT, 'no writes here'); END")
            database.commit()

    def test_a_load_of_nothing_it_was_given_is_no_success(self):
        good = self.plain("good", ["a"])
        glob = os.path.join(self.root, "out-*")  # as a shell passes a glob that matched nothing
        rows = [  # the DIRs, exit status, words
            ("a glob that matched nothing", [glob], 3, "none of the 1 DIR(s) given was loaded"),
            ("one bad journal among good ones", [good, glob], 0, "out-* skipped"),
            ("a run loaded already", [good], 0, "good: loaded already"),
            ("only the history read", [], 0, "1 run(s)"),
            ("a database that refuses every write", [self.plain("other", ["b"])], 3,
             "none of the 1 DIR(s) given was loaded"),
        ]
        for name, directories, status, words in rows:
            with self.subTest(name):
                if name == "a database that refuses every write":
                    self.refuse_writes()
                done = self.history(*directories)
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, status, said)
                self.assertIn(words, said)

    def test_odd_journals_are_loaded_or_named_and_the_rest_loaded(self):
        legacy = self.journal("legacy", [])
        with open(os.path.join(legacy, journal.NAME), "w") as file:  # before formats and tokens
            file.write(json.dumps(dict(RUN_RECORD, scenarios=["path"], fleet=[])) + "\n"
                       + json.dumps(self.device("old")) + "\n")
        odd = self.journal("odd", [dict(RUN_RECORD, scenarios=["path"], fleet=[], runner=[1],
                                        host={"a": 1}, started=7,
                                        executables={"arm64-v8a": "not an identity"}),
                                   dict(self.device("big"), abi="arm64-v8a", steps=[dict(
                                       self.device("big")["steps"][0], status=2 ** 70)])])
        empty = self.journal("empty", [])
        good = self.plain("good", ["a"])
        done = self.history(legacy, odd, empty, good)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        for directory, words in ((legacy, "loaded"), (odd, "loaded"), (good, "loaded"),
                                 (empty, "skipped: ")):
            self.assertRegex(said, "%s:? %s" % (re.escape(directory), words))
        self.assertNotIn("Traceback", said)
        self.assertIn("3 run(s)", said)

    def test_a_page_that_cannot_be_written_leaves_the_one_before_whole(self):
        page = os.path.join(self.root, "history.html")
        with open(page, "w") as file:
            file.write("the page before")
        directory = self.plain("r", ["a"])
        done = self.history(directory, "--html", page, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (1 << 16, 1 << 16)))
        self.assertEqual(done.returncode, 0, done.stderr)  # the database fits, and the page
        small = self.history("--html", page, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (300, 300)))
        self.assertEqual(small.returncode, 3, small.stderr)
        self.assertIn("cannot write %s: [Errno 27] File too large" % page, small.stderr)
        with open(page) as file:
            self.assertTrue(file.read().startswith("<!DOCTYPE html>"), "the page was cut")

    def test_a_resume_updates_its_run(self):
        run = dict(RUN_RECORD, scenarios=["path"], fleet=[], started="2026-12-20T10:00:00.000Z")
        lost = dict(self.device("a"), error="device offline", steps=[dict(
            self.device("a")["steps"][0], outcome="error", message="device offline")])
        directory = self.journal("r", [run, {"kind": "order", "devices": ["a"]}, lost])
        self.assertIn("r: loaded\n", self.history(directory).stdout)
        self.assertIn("r: loaded already\n", self.history(directory).stdout)
        with open(os.path.join(directory, journal.NAME), "a") as file:
            file.write('{"kind": "st')  # a line that a crash cut short, then the resume's
            file.write("\n" + json.dumps(dict(self.device("a"), attempt=1, format=1,
                                                token="r")) + "\n")
        done = self.history(directory)
        self.assertIn("r: updated\n", done.stdout)
        line = [row.split() for row in done.stdout.split("\n") if row.startswith("a ")]
        # device, level, abi, runs, pass, failure, lab error, flaky
        self.assertEqual(line[0][3:8], ["1", "0", "0", "0", "1"], done.stdout)
        self.assertIn("1 run(s)", done.stdout)

    def test_a_pipelines_shards_are_one_run(self):
        shards = []
        for index, outcome in ((1, "pass"), (2, "failure")):
            path = self.shard("s%d" % index, index, 2, outcome=outcome)
            with open(os.path.join(path, journal.NAME)) as file:
                records = [json.loads(line) for line in file]
            records[0].update(pipeline="gitlab-7", started="2026-12-20T10:00:0%d.000Z" % index)
            self.journal("s%d" % index, records)
            shards.append(path)
        done = self.history(*shards)
        self.assertIn("1 run(s)", done.stdout)
        level = [row.split() for row in done.stdout.split("\n") if row.startswith("29 ")]
        # level, abi, runs, pass, failure, lab error, flaky, last pass, failing since
        self.assertEqual(level[0][2:7], ["1", "0", "1", "0", "0"], done.stdout)
        self.assertNotEqual(level[0][8], "-", "a failing shard hidden by the one that passed")

    def test_a_shards_retried_job_counts_by_its_newest_attempt(self):
        shards = [self.shard(name, index, 2, pipeline="github-9", attempt=attempt,
                             outcome=outcome, started="2026-12-20T10:%s:00.000Z" % minute)
                  for name, index, attempt, outcome, minute in (
                      ("s1-2", 1, "2", "pass", "30"), ("s1", 1, "1", "failure", "00"),
                      ("s2", 2, "1", "pass", "00"))]
        done = self.history(*shards)
        self.assertIn("1 run(s)", done.stdout)
        level = [row.split() for row in done.stdout.split("\n") if row.startswith("29 ")]
        # level, abi, runs, pass, failure
        self.assertEqual(level[0][2:5], ["1", "1", "0"], done.stdout)

    def test_jobs_at_once_load_each_run_once(self):
        directories = [self.plain("r%d" % number, ["a", "b"]) for number in range(8)]
        jobs = [subprocess.Popen(self.runner + ["history", "--db", self.database] + directories[
            number:] + directories[:number], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, stdin=subprocess.DEVNULL, env=dict(os.environ, **self.environment))
            for number in range(8)]
        seen = []
        while any(job.poll() is None for job in jobs):  # a reader meanwhile: whole runs only
            try:
                seen += self.query("SELECT token, COUNT(*) FROM devices GROUP BY token")
            except (AssertionError, sqlite3.OperationalError) as error:
                if '"devices" does not exist' not in str(error) and (
                        "no such table: devices" not in str(error)):  # before the first job's
                    raise
        self.assertEqual({count for _, count in seen} - {"2"}, set(), seen)
        results = [(job.communicate(timeout=300), job.returncode) for job in jobs]
        for (out, err), status in results:
            self.assertEqual(status, 0, out + err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(out.count(": loaded\n") + out.count(": loaded already\n"), 8, out)
        self.assertEqual(sum(out.count(": loaded\n") for (out, _), _ in results), 8)
        self.assertEqual(self.query("SELECT COUNT(*) FROM runs"), [("8",)])
        self.assertEqual(self.query("SELECT COUNT(*) FROM devices"), [("16",)])

    def test_a_database_held_past_the_bound_is_refused_in_words(self):
        directory = self.plain("r", ["a"])
        holder = sqlite3.connect(self.database, isolation_level=None)
        self.addCleanup(holder.close)
        history.connect(self.database).close()
        holder.execute("BEGIN IMMEDIATE")
        said = io.StringIO()
        with unittest.mock.patch.object(history, "LOCK_WAIT", 0.2), \
                contextlib.redirect_stderr(said), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["history", "--db", self.database, directory])
        self.assertEqual(status, 3)  # the lab's: load again when it is free
        self.assertIn("another job held the database past", said.getvalue())
        self.assertNotIn("usage:", said.getvalue())
        holder.execute("ROLLBACK")


# The first runner's history: its tables, without runs.records, runs.pipeline and
# schema_version, and one run loaded.


FIRST_SCHEMA = """
CREATE TABLE runs (token TEXT PRIMARY KEY, started TEXT, runner TEXT, host TEXT,
                   directory TEXT);
CREATE TABLE devices (token TEXT NOT NULL REFERENCES runs (token), device TEXT NOT NULL,
                      level INTEGER, abi TEXT, fingerprint TEXT, executable_sha256 TEXT,
                      build_id TEXT, outcome TEXT NOT NULL, PRIMARY KEY (token, device));
CREATE TABLE steps (token TEXT NOT NULL, device TEXT NOT NULL, number INTEGER NOT NULL,
                    scenario TEXT NOT NULL, outcome TEXT NOT NULL, status INTEGER,
                    expected INTEGER, message TEXT, PRIMARY KEY (token, device, number));
INSERT INTO runs VALUES ('first', '2026-11-01T10:00:00.000Z', '1', 'h', '/gone');
INSERT INTO devices VALUES ('first', 'a', 29, NULL, NULL, NULL, NULL, 'pass');
INSERT INTO steps VALUES ('first', 'a', 1, 'path', 'pass', 1, 1, '');
"""


class HistoryLoadsOnPostgres(postgres.DatabaseCase, HistoryLoads):
    """The same history in a PostgreSQL server's database (a server of the test's own), from
    Debian's Python with its python3-psycopg, started isolated as the launcher starts it."""

    WHAT = "the PostgreSQL history"
    runner = BOUNDED + [postgres.DEBIAN_PYTHON, "-I", "-S", RUNNER]
    environment = {"PGPASSWORD": postgres.PASSWORD}

    def query(self, sql):
        with_rows = subprocess.run(
            [os.path.join(postgres.binaries(), "psql"), "-At", "-F", "\t", "-v",
             "ON_ERROR_STOP=1", "-d", self.database], input=sql, capture_output=True,
            text=True, timeout=60, env=dict(os.environ, **self.environment))
        self.assertEqual(with_rows.returncode, 0, with_rows.stderr)
        lines = [line for line in with_rows.stdout.splitlines()
                 if line not in ("UPDATE 1", "SELECT 1", "1")]
        return [tuple(value if value else "None" for value in line.split("\t"))
                for line in lines]

    def refuse_writes(self):
        self.query("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                   "'no writes here'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE "
                   "INSERT ON runs FOR EACH ROW EXECUTE FUNCTION refuse()")

    def test_a_database_held_past_the_bound_is_refused_in_words(self):
        self.skipTest("SQLite's own wait: PostgreSQL's is its lock_timeout")

    def test_an_sqlite_before_its_upsert_loads_the_runs(self):
        self.skipTest("SQLite's own syntax")

    def test_a_password_is_kept_out_of_every_output(self):
        page, metrics = (os.path.join(self.root, name) for name in ("h.html", "h.prom"))
        rows = [
            # (how the password is given, the environment, exit status, words)
            ("in the URI", self.database.replace(
                "lab@", "lab:%s@" % postgres.PASSWORD), {}, 0, "holds a password"),
            ("a wrong one in the URI", self.database.replace("lab@", "lab:%s-no@" % (
                postgres.PASSWORD)), {}, 3, "password authentication failed"),
            ("in the URI's query", self.database + "&password=" + postgres.PASSWORD, {}, 0,
             "holds a password"),
            ("a wrong one in the URI's query", "%s&pass%%77ord=%s-no" % (
                self.database, postgres.PASSWORD), {}, 3, "password authentication failed"),
            ("in PGPASSWORD", self.database, self.environment, 0, "1 run(s)"),
            ("none", self.database, {"PGPASSWORD": ""}, 3, "--db postgresql://lab@/"),
        ]
        for name, target, environment, status, words in rows:
            with self.subTest(name):
                done = subprocess.run(
                    self.runner + ["history", "--db", target, self.plain("r", ["a"]),
                                   "--html", page, "--metrics", metrics],
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                    env=dict({key: value for key, value in os.environ.items()
                              if key != "PGPASSWORD"}, **environment))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, status, said)
                self.assertIn(words, said)
                if status == 3:  # the database's refusal, in its words: no usage error
                    self.assertNotIn("usage:", said)
                if "URI" in name:
                    self.assertIn("password=***" if "query" in name else "lab:***@", said)
                    self.assertIn("PGPASSWORD or ~/.pgpass", said)
                outputs = [said]
                for path in (page, metrics):
                    if os.path.exists(path):
                        with open(path) as file:
                            outputs.append(file.read())
                self.assertFalse([text for text in outputs if postgres.PASSWORD in text])

    def test_a_python_without_psycopg_is_named(self):
        if subprocess.run([sys.executable, "-I", "-c", "import psycopg"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            self.skipTest("%s has psycopg" % sys.executable)
        done = subprocess.run([sys.executable, "-I", "-S", RUNNER, "history", "--db",
                               self.database], capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("has no psycopg, which a PostgreSQL history needs: install Debian's "
                      "python3-psycopg and run the history with Debian's /usr/bin/python3",
                      done.stderr)
