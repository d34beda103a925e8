"""The devices' runs: every device once within the bounds, and a retry that cannot finish not
begun."""

import argparse
import contextlib
import io
import os
import sys
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import adb, journal, judge, loop, report, worker  # noqa: E402


class RunAll(unittest.TestCase):
    def test_every_device_once_within_the_bounds_and_past_a_fault(self):
        # jobs over the run, calls per server, and the peaks that they must give.
        # Interleaved, four at once over the run are two on each server.
        rows = [(4, 10, 4, 2), (1, 10, 1, 1), (None, 3, 6, 3), (5, 2, 4, 2)]
        for jobs, calls, peak_all, peak_one in rows:
            with self.subTest(jobs=jobs, calls=calls):
                servers = [adb.Server("127.0.0.1", port, calls) for port in (1, 2)]
                keys = [worker.Target(server, "s%d" % number, "s%d" % number)
                        for server in servers for number in range(10)]
                done, started, running, peaks = [], [], {}, {"all": 0}

                async def work(key):
                    started.append(key)
                    running[key.server] = running.get(key.server, 0) + 1
                    peaks["all"] = max(peaks["all"], sum(running.values()))
                    peaks[key.server] = max(peaks.get(key.server, 0), running[key.server])
                    try:
                        await loop.sleep(0.01)
                        if key.serial == "s3":
                            raise ValueError("a fault of the runner's own")
                        done.append(key)
                    finally:
                        running[key.server] -= 1
                said = io.StringIO()
                events = loop.Loop()
                try:
                    with contextlib.redirect_stderr(said):
                        events.run(worker.run_all(work, keys, jobs))
                finally:
                    events.close()
                self.assertEqual(sorted(done, key=keys.index),
                                 [key for key in keys if key.serial != "s3"])
                self.assertEqual((peaks["all"], max(peaks[server] for server in servers)),
                                 (peak_all, peak_one))
                # The servers take turns from the first device on.
                self.assertEqual([key.server for key in started[:4]], servers * 2)
                self.assertEqual(said.getvalue().count("ValueError: a fault of the runner's "
                                                       "own"), 2)


class RunAgain(unittest.TestCase):
    def test_a_retry_that_cannot_finish_is_not_begun(self):
        # The first run's lab error, then a recovery that took all but a second of the
        # device's time: no second run, and the first one's level stays the device's.
        clock = [1000.0]
        runs = []

        async def attempt(target, run, earlier, recovered, token, first, begun, deadline,
                          serial):
            runs.append(recovered)
            outcome = judge.Outcome("S", [judge.Step(1, "path", outcome="error",
                                                     message="device lost after step 0")],
                                    level=29)
            return outcome

        async def recover(server, serial, scope):
            clock[0] += 19
            return True, ["recovered: the device is back in state 'device'"]
        run = argparse.Namespace(plan=argparse.Namespace(device_timeout=20, retries=1, out=None),
                                 resumed=None, stop=loop.Stop(), one=False,
                                 journal=journal.Journal(), terminal=report.Terminal())
        events = loop.Loop()
        try:
            with unittest.mock.patch.object(worker, "run_attempt", attempt), \
                    unittest.mock.patch.object(worker, "recover", recover), \
                    unittest.mock.patch.object(worker.time, "monotonic", lambda: clock[0]), \
                    contextlib.redirect_stdout(io.StringIO()):
                outcome = events.run(worker.run_one(worker.Target(
                    adb.Server("127.0.0.1", 1), "S", "S"), run))
        finally:
            events.close()
        self.assertEqual(len(runs), 1)
        self.assertEqual(outcome.level, 29)
        self.assertIn("not run again: 1.0 s of the device deadline (20 s) is left",
                      outcome.recovery[-1])


if __name__ == "__main__":
    unittest.main()
