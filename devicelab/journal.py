"""The run's journal: every step's result as it ends, and each device's as it finishes, one
JSON object a line, flushed and synced to disk, so that a run killed or a host that lost power
still leaves every step that ended. The summary, the level table, the JUnit file and the page
are all rendered from it (run-on-device report DIR renders them again)."""

import json
import os
import threading

from .judge import Outcome, Step

NAME = "journal.jsonl"
STEP_FIELDS = ("number", "word", "command", "expected", "status", "report", "elapsed_ms",
               "outcome", "message")


def step_fields(step):
    return {field: getattr(step, field) for field in STEP_FIELDS}


def step_of(record):
    return Step(**{field: record.get(field) for field in STEP_FIELDS})


class Journal:
    """Records kept in memory and, with a directory, appended to DIR/journal.jsonl."""

    def __init__(self, directory=None, append=False):
        """`append`: the run resumes the one of DIR's journal, whose records come first."""
        self.records = []
        self.lock = threading.Lock()
        self.file = None
        if directory and append:
            self.records = read(directory)[0]
            with open(os.path.join(directory, NAME), "rb") as journal:
                size = journal.seek(0, os.SEEK_END)
                journal.seek(max(size - 1, 0))
                whole = size == 0 or journal.read(1) == b"\n"
            self.file = open(os.path.join(directory, NAME), "a")
            if not whole:  # a line the crash cut short ends here, not in the next record
                self.file.write("\n")
        elif directory:
            self.file = open(os.path.join(directory, NAME), "w")

    def add(self, record):
        with self.lock:
            self.records.append(record)
            if self.file:
                self.file.write(json.dumps(record, sort_keys=True) + "\n")
                self.file.flush()
                os.fsync(self.file.fileno())

    def begin(self, outcome):
        self.add({"kind": "begin", "device": outcome.name, "attempt": outcome.attempt,
                  "expected_level": outcome.expected_level})

    def step(self, outcome, step):
        self.add(dict(step_fields(step), kind="step", attempt=outcome.attempt,
                      device=outcome.name, level=outcome.level, judged_as=outcome.judged_as))

    def device(self, outcome):
        self.add({"kind": "device", "device": outcome.name, "attempt": outcome.attempt,
                  "level": outcome.level,
                  "judged_as": outcome.judged_as, "error": outcome.error,
                  "log_error": outcome.log_error, "seconds": outcome.seconds,
                  "expected_level": outcome.expected_level, "lines": outcome.lines,
                  "evidence": outcome.evidence,
                  "steps": [step_fields(step) for step in outcome.steps]})

    def close(self):
        if self.file:
            self.file.close()


def read(directory):
    """(records, lines cut short or unreadable) of DIR/journal.jsonl."""
    records, cut = [], 0
    with open(os.path.join(directory, NAME), "rb") as journal:
        for line in journal:
            try:
                records.append(json.loads(line.decode("utf-8")))
            except ValueError:
                cut += 1
    return records, cut


def outcomes(records):
    """(the run's record, its devices' Outcomes) from the journal's records: each device's
    last run of its sequence, with the earlier ones in its `attempts`."""
    run = next((record for record in records if record.get("kind") == "run"), {})
    words = run.get("scenarios", [])
    found = {}
    order = []
    for record in records:
        name = record.get("device")
        if record.get("kind") not in ("begin", "step", "device") or name is None:
            continue
        key = (name, record.get("attempt", 0))
        if key not in found:
            found[key] = {"steps": {}, "end": None, "level": None, "judged_as": None,
                          "expected_level": None}
            if name not in order:
                order.append(name)
        entry = found[key]
        if record["kind"] == "begin":
            entry["expected_level"] = record.get("expected_level")
        elif record["kind"] == "step":
            entry["steps"][record["number"]] = record
            entry["level"], entry["judged_as"] = record.get("level"), record.get("judged_as")
        else:
            entry["end"] = record
    # The devices in the order the run was asked for them, not the order they finished in.
    asked = next((record["devices"] for record in records if record.get("kind") == "order"), [])
    rank = {name: index for index, name in enumerate(asked)}
    order.sort(key=lambda name: rank.get(name, len(rank)))
    result = []
    for name in order:
        runs = [outcome_of(name, attempt, found[name, attempt], words)
                for attempt in sorted(attempt for key, attempt in found if key == name)]
        runs[-1].attempts = runs[:-1]
        result.append(runs[-1])
    return run, result


def outcome_of(name, attempt, entry, words):
    """One run of a device's sequence from its records. A run that has no end record (the
    runner died) has the steps that ended, and every other step an error that says so."""
    end = entry["end"]
    if end:
        outcome = Outcome(name, [step_of(step) for step in end["steps"]], level=end["level"],
                          error=end["error"], seconds=end["seconds"])
        outcome.judged_as = end["judged_as"]
        outcome.log_error = end["log_error"]
        outcome.expected_level = end.get("expected_level")
        outcome.lines = end.get("lines", [])
        outcome.evidence = end.get("evidence")
    else:
        steps = []
        for number, word in enumerate(words, 1):
            record = entry["steps"].get(number)
            if record:
                steps.append(step_of(record))
            else:
                steps.append(Step(number, word, outcome="error", message=(
                    "the run ended before this step did (nothing in the journal)")))
        outcome = Outcome(name, steps, level=entry["level"])
        outcome.judged_as = entry["judged_as"]
        outcome.expected_level = entry["expected_level"]
    outcome.attempt = attempt
    return outcome
