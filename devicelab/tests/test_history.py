"""Yesterday's runs, on a lab of simulated devices: five runs loaded into a history, one device
flaky in two of them and a broken executable in the last two, a run loaded twice, and the
history's page in Debian's chromium."""

import contextlib
import hashlib
import json
import os
import re
import sqlite3
import subprocess
import urllib.parse

from devicelab.tests.lab import LabCase, driver, wrap
from devicelab.tests.test_coverage import chromium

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
