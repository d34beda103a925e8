"""What the runner's unit tests share: a step's last line as the driver prints it, a run's
record, and journals written as a run, a shard, a crash or a careless copy leave them."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import journal, merge  # noqa: E402


RESULT_LINE = 'PM_RESULT {"ok":1,"finished":1,"launch_failed":0,"elapsed_ms":12}'


RUN_RECORD = {"kind": "run", "argv": [], "scenarios": ["install", "path"], "required": [],
              "fleet": [["third", 21, False]]}


class JournalFiles:
    """Journals written as a run, a shard, a crash or a careless copy leave them, in
    self.root."""

    DEVICES = ["d%d" % number for number in range(6)]

    def journal(self, name, lines):
        directory = os.path.join(self.root, name)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, journal.NAME), "w") as file:
            file.write("".join(json.dumps(dict(record, format=1, token=record.get(
                "token", name))) + "\n" for record in lines))
        return directory

    def shard(self, name, index, count, digest="aa", sha="11", outcome="pass", part=True,
              begun=True, devices=None, pipeline=None, fleet=None, attempt=None,
              started="2027-01-03T10:00:00.000Z"):
        """A shard's journal: its run record, then unless not `begun` its shard record and
        its devices, each with its one step's `outcome`."""
        everyone = devices or self.DEVICES
        run = dict(RUN_RECORD, scenarios=["path"], fleet=fleet or [], argv=["--shard", "%d/%d" % (
            index, count)], executables={"arm64-v8a": {"sha256": sha, "build_id": None}},
                   pipeline=pipeline, attempt=attempt, started=started)
        mine = merge.shard_part(everyone, index, count) if part else everyone
        lines = [run]
        if begun:
            lines += [{"kind": "shard", "shard": [index, count], "digest": digest,
                       "devices": everyone}, {"kind": "order", "devices": mine}]
            lines += [self.device(device, outcome) for device in mine]
        return self.journal(name, lines)

    @staticmethod
    def device(name, outcome="pass"):
        return {"kind": "device", "device": name, "attempt": 0, "level": 29, "judged_as": 29,
                "error": None, "log_error": None, "seconds": 1.0, "expected_level": None,
                "lines": [], "steps": [dict(number=1, word="path", command="", expected=1,
                                            status=1, report="", elapsed_ms=3, outcome=outcome,
                                            message="")]}

    def appended(self, directory, *lines):
        """DIR, its journal with `lines` (texts) after what it holds."""
        with open(os.path.join(directory, journal.NAME), "a") as file:
            file.write("".join(line + "\n" for line in lines))
        return directory

    def plain(self, name, devices, token=None):
        """A run's journal, not a shard's; `token`: another run's, as a copy has it."""
        token = token or name
        run = dict(RUN_RECORD, scenarios=["path"], fleet=[], host="h-" + name)
        return self.journal(name, [dict(record, token=token) for record in [
            run, {"kind": "order", "devices": devices}] + [self.device(device)
                                                           for device in devices]])
