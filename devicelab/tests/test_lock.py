"""A device's lock: a takeover that finds another run's lock puts it back."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import lock as lock_module  # noqa: E402
from devicelab import loop  # noqa: E402


class TakeOver(unittest.TestCase):
    def test_a_lock_another_run_took_meanwhile_stays(self):
        # The lock judged stale was replaced by another run's live one between the look and
        # the move: the takeover, one call on the device's own shell, puts it back whole.
        # (The device's /data/local/tmp is a folder of the test's here.)
        rows = [  # the owner line at the move, taken over, the owner line after it
            ("stale owner", True, None), ("live owner", False, "live owner")]
        for there, taken, after in rows:
            with self.subTest(there), tempfile.TemporaryDirectory() as root:
                lock = root + lock_module.LOCK
                os.makedirs(lock)
                with open(os.path.join(lock, "owner"), "w") as owner:
                    owner.write(there + "\n")

                class Device:
                    async def shell(self, command, **_):
                        done = subprocess.run(["sh", "-c", command.replace(
                            "/data/local/tmp", root + "/data/local/tmp")], capture_output=True,
                            text=True, timeout=30)
                        return done.returncode, done.stdout, done.stderr
                events = loop.Loop()
                try:
                    self.assertEqual(events.run(lock_module.take_over(
                        Device(), "stale owner", "t0k3n")), taken)
                finally:
                    events.close()
                self.assertEqual(os.listdir(os.path.dirname(lock)), [] if after is None else [
                    os.path.basename(lock)])
                if after is not None:
                    with open(os.path.join(lock, "owner")) as owner:
                        self.assertEqual(owner.read(), after + "\n")


if __name__ == "__main__":
    unittest.main()
