"""The run's journal: every step's result as it ends, and each device's as it finishes, one
JSON object a line, written at once (a run killed leaves every step that ended) and synced to
the disk at most SYNC_EVERY seconds later (a host that lost its power leaves every step that
ended before that). The summary, the level table, the JUnit file and the page
are all rendered from it (run-on-device report DIR renders them again).

Every record carries the journal's format and the run's token. The reader takes only records
of its own format's shape and of the run that the journal's run record names: a line cut
short, a line of another shape and a record of another run are skipped and counted, and a
journal of another format, or one without its run record, is refused whole rather than read
as something it is not. One run at a time writes into a directory: it holds DIR's lock."""

import errno
import fcntl
import json
import os
import socket
import threading
import time

from .errors import CAUSES, NOT_RUN, REFUSED, RUNNER, DirectoryHeld, JournalError
from .judge import ERROR, FAILURE, PASS, SKIPPED, Outcome, Step
from .logs import file_name

NAME = "journal.jsonl"
LOCK_NAME = ".run-on-device.lock"
# The records' shape. Journals written before records carried a format read as format 0,
# whose records have the same shape.
FORMAT = 1
READS = (0, FORMAT)
OUTCOMES = (PASS, FAILURE, ERROR, SKIPPED)
STEP_FIELDS = ("number", "word", "command", "expected", "status", "report", "elapsed_ms",
               "outcome", "message", "cause")

TEXT, NUMBER, LIST = (str,), (int, float), (list,)
WHOLE = (int,)
MAYBE_WHOLE = (int, type(None))
MAYBE_TEXT = (str, type(None))
STEP_SHAPE = {"number": WHOLE, "word": TEXT, "command": TEXT, "expected": WHOLE,
              "status": MAYBE_WHOLE, "report": TEXT, "elapsed_ms": WHOLE, "outcome": TEXT,
              "message": TEXT}
EVIDENCE_SHAPE = {"fingerprint": TEXT, "log": TEXT}
# A device record's fields, each the Outcome's attribute of that name: the writer writes them
# all (with its steps and its log's name), the check requires those with types, and the
# reader sets each back as its function reads it (the rest, of a later runner's or made up,
# made harmless: None, or what passes its shape).
DEVICE_FIELDS = (
    # field, the types a reader relies on (None: not required), how the reader takes it
    ("attempt", WHOLE, None),
    ("level", MAYBE_WHOLE, None),
    ("judged_as", MAYBE_WHOLE, None),
    ("error", MAYBE_TEXT, None),
    ("log_error", MAYBE_TEXT, None),
    ("seconds", NUMBER, None),
    ("expected_level", MAYBE_WHOLE, None),
    ("lines", LIST, None),
    ("evidence", None, lambda value: value if fits(value, EVIDENCE_SHAPE) else None),
    ("recovery", None, lambda value: [line for line in value or [] if isinstance(line, str)]
     if isinstance(value, list) else []),
    ("abi", None, lambda value: text_or_none(value)),
    ("expected_abi", None, lambda value: text_or_none(value)),
    ("cause", None, lambda value: cause_of(value)),
    ("fingerprint", None, lambda value: text_or_none(value)),
    ("twin", None, lambda value: text_or_none(value)),
)
# The fields each kind of record must have, and their types: what the reader relies on.
SHAPES = {
    "run": {"argv": LIST, "scenarios": LIST, "required": LIST, "fleet": LIST},
    "resume": {"argv": LIST, "scenarios": LIST},
    "order": {"devices": LIST},
    "shard": {"shard": LIST, "digest": TEXT, "devices": LIST},
    "server": {"server": TEXT, "error": TEXT, "cause": MAYBE_TEXT},
    "begin": {"device": TEXT, "attempt": WHOLE, "expected_level": MAYBE_WHOLE},
    "passed": {"device": TEXT, "attempt": WHOLE, "holder": TEXT},
    "step": dict(STEP_SHAPE, device=TEXT, attempt=WHOLE, level=MAYBE_WHOLE,
                 judged_as=MAYBE_WHOLE),
    "device": dict({field: types for field, types, _ in DEVICE_FIELDS if types},
                   device=TEXT, steps=LIST),
}


def utc_text(seconds):
    """A time as ISO 8601 in UTC, to the millisecond, as the journal's records and the
    history keep it (datetime's import would cost every start a few milliseconds)."""
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % (
        int(seconds * 1000) % 1000)


def fits(record, shape):
    return isinstance(record, dict) and all(
        isinstance(record.get(field), types) and not (
            types is not NUMBER and isinstance(record.get(field), bool)) and (
                field not in TIMES or bounded(record.get(field)))
        for field, types in shape.items())


# The fields whose numbers are summed and divided as times: bounded as a clock holds them.
TIMES = ("seconds", "elapsed_ms")


def bounded(value):
    """Whether a number of seconds is one that a clock and a sum hold: a whole number of 64
    bits, a finite float (JSON reads 1e400 as inf and 10**400 whole)."""
    if isinstance(value, float):
        return value - value == 0  # inf and NaN give NaN (math's import costs a start)
    if isinstance(value, int):
        return -2 ** 63 <= value < 2 ** 63
    return True


def well_formed(record):
    """Whether a record is of a kind this reader knows, with every field it reads of the type
    it reads it as (a step's `number` a whole number, `scenarios` a list of words, ...)."""
    if not isinstance(record, dict) or record.get("kind") not in SHAPES:
        return False
    if not fits(record, SHAPES[record["kind"]]):
        return False
    kind = record["kind"]
    if kind in ("run", "resume"):
        return all(isinstance(word, str) for word in record["scenarios"] + record["argv"]) and (
            all(isinstance(level, int) for level in record.get("required", [])))
    if kind == "order":
        return all(isinstance(name, str) for name in record["devices"])
    if kind == "shard":
        index_count = record["shard"]
        return (len(index_count) == 2 and all(type(number) is int for number in index_count)
                and 1 <= index_count[0] <= index_count[1]
                and all(isinstance(name, str) for name in record["devices"]))
    if kind == "device":
        return all(fits(step, STEP_SHAPE) for step in record["steps"]) and all(
            isinstance(line, str) for line in record["lines"])
    return True


def step_fields(step):
    return {field: getattr(step, field) for field in STEP_FIELDS}


def step_of(record):
    step = Step(**{field: record.get(field) for field in STEP_FIELDS})
    if step.outcome not in OUTCOMES:  # of a newer runner, or made up: no verdict of ours
        step.error("the journal says '%s', which this runner does not know as an outcome" % (
            step.outcome), RUNNER)
    step.cause = cause_of(step.cause)
    return step


def holder(directory):
    """Who holds DIR (a run that is still going), in its own words, or None when no run does.
    Only looked at: the lock is not taken."""
    try:
        fd = os.open(os.path.join(directory, LOCK_NAME), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            return os.read(fd, 4096).decode("utf-8", "replace").strip() or "a run"
        fcntl.flock(fd, fcntl.LOCK_UN)
        return None
    finally:
        os.close(fd)


def hold(directory):
    """DIR's lock, taken for the run (an exclusive lock on DIR/.run-on-device.lock, which the
    kernel drops when the process ends, however it ends): its descriptor. DirectoryHeld with
    who holds it when another run does."""
    fd = os.open(os.path.join(directory, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        holder = os.read(fd, 4096).decode("utf-8", "replace").strip()
        os.close(fd)
        raise DirectoryHeld("%s is in use by another run (%s): one run at a time writes into "
                            "a directory" % (directory, holder or "its holder did not say who "
                                             "it is"))
    os.ftruncate(fd, 0)
    os.write(fd, ("process %d of host %s since %s\n" % (
        os.getpid(), socket.gethostname(), time.strftime("%Y-%m-%d %H:%M:%S"))).encode())
    return fd


# Seconds between two fsyncs at most while records arrive: one fsync covers every record
# written before it. A record reaches the file with one write as it ends, so that a runner
# killed (SIGKILL) loses none; a host that loses its power may lose the last SYNC_EVERY
# seconds of them.
SYNC_EVERY = 0.1


class Journal:
    """Records kept in memory and, with a directory, appended to DIR/journal.jsonl, each with
    the format and the run's token, and synced to the disk by a thread of its own: the
    devices' one event loop never waits for a disk. The two share no lock: the loop writes
    each record with one write and, when the thread is not already due to sync, wakes it
    with a byte on a pipe; the thread syncs at most every SYNC_EVERY seconds."""

    def __init__(self, directory=None, append=False, token=None):
        """`append`: the run resumes the one of DIR's journal, whose records come first and
        whose token its records carry."""
        self.records = []
        self.fd = None
        self.token = token
        self.error = None  # the first write or sync that failed: the journal is not whole
        self.syncs = 0     # the fsyncs done so far
        cut = False
        if directory and append:
            self.records, _ = read(directory)
            self.token = run_record(self.records).get("token")
            with open(os.path.join(directory, NAME), "rb") as journal:
                size = journal.seek(0, os.SEEK_END)
                journal.seek(max(size - 1, 0))
                cut = not (size == 0 or journal.read(1) == b"\n")
        if directory:
            self.fd = os.open(os.path.join(directory, NAME), os.O_WRONLY | os.O_CREAT | (
                os.O_APPEND if append else os.O_TRUNC) | os.O_CLOEXEC, 0o644)
            if cut:  # a line the crash cut short ends here, not in the next record
                self._write(b"\n")
        self.due = False      # the thread has been woken and has not yet begun its sync
        self.closing = False
        self.syncer = None
        if self.fd is not None:
            self.wake_out, self.wake_in = os.pipe()
            self.syncer = threading.Thread(target=self._sync, daemon=True)
            self.syncer.start()

    def _write(self, data):
        try:
            if os.write(self.fd, data) != len(data):  # a full disk takes part of it
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        except OSError as error:
            self.failed(error)
            return False
        return True

    def _sync(self):
        last = None
        while True:
            os.read(self.wake_out, 1)
            if last is not None:
                # Records that arrive meanwhile ride the sync that follows.
                time.sleep(max(0.0, last + SYNC_EVERY - time.monotonic()))
            if self.closing:
                return
            # Cleared before the sync: a record written from now on wakes it again, and one
            # written before it is on the disk once the sync is done.
            self.due = False
            last = time.monotonic()
            try:
                os.fsync(self.fd)
            except OSError as error:
                self.failed(error)
            self.syncs += 1

    def failed(self, error):
        """The journal's first error: kept for the run's end, and no record is written after
        it (the records stay in memory, whatever the disk)."""
        if self.error is None:
            self.error = error

    def add(self, record):
        record = dict(record, format=FORMAT, token=self.token)
        self.records.append(record)
        if self.fd is None or self.error is not None:
            return
        if self._write((json.dumps(record, sort_keys=True) + "\n").encode("ascii")) and (
                not self.due):
            self.due = True
            os.write(self.wake_in, b"!")

    def begin(self, outcome):
        self.add({"kind": "begin", "device": outcome.name, "attempt": outcome.attempt,
                  "expected_level": outcome.expected_level,
                  "expected_abi": outcome.expected_abi, "at": time.time()})

    def passed(self, outcome):
        """A device passed over, held by another run, for a twin: no run of it counts."""
        self.add({"kind": "passed", "device": outcome.name, "attempt": outcome.attempt,
                  "holder": outcome.passed_over})

    def step(self, outcome, step):
        # "at": the wall time, by which two runs' uses of one device are told apart.
        self.add(dict(step_fields(step), kind="step", attempt=outcome.attempt, at=time.time(),
                      device=outcome.name, level=outcome.level, judged_as=outcome.judged_as,
                      abi=outcome.abi))

    def device(self, outcome):
        self.add(device_record(outcome))

    def server(self, name, error):
        """A server whose devices could not be had: its name, why, and the cause."""
        self.add({"kind": "server", "server": name, "error": str(error),
                  "cause": error.cause})

    def close(self):
        """Every record on the disk and the file closed; the journal's first error, if any
        (also one of the last sync)."""
        if self.fd is not None:
            self.closing = True
            os.write(self.wake_in, b"!")
            self.syncer.join()
            try:
                os.fsync(self.fd)
                self.syncs += 1
            except OSError as error:
                self.failed(error)
            for fd in (self.fd, self.wake_out, self.wake_in):
                os.close(fd)
            self.fd = None
        return self.error


def device_record(outcome):
    """The record of a run of a device's sequence as it ended: what outcome_of reads back."""
    return dict({field: getattr(outcome, field) for field, _, _ in DEVICE_FIELDS},
                kind="device", device=outcome.name, log=file_name(outcome.name) + ".log",
                steps=[step_fields(step) for step in outcome.steps])


def run_record(records):
    return next((record for record in records if record.get("kind") == "run"), {})


def read(directory):
    """(records, [what was skipped, in words]) of DIR/journal.jsonl: the records of its run,
    of a shape this reader knows. JournalError for a journal of another format or one that
    holds no run (empty, or cut inside its first line); OSError when it cannot be read."""
    path = os.path.join(directory, NAME)
    records, cut = [], 0
    with open(path, "rb") as journal:
        for line in journal:
            try:
                record = json.loads(line.decode("utf-8"))
            except (ValueError, RecursionError):  # RecursionError: a line of nested [
                cut += 1
                continue
            if isinstance(record, dict) and record.get("format", 0) not in READS:
                raise JournalError("%s is of format %r; this runner reads format %d: render it "
                                   "with the runner that wrote it" % (path, record.get("format"),
                                                                      FORMAT))
            if well_formed(record):
                records.append(record)
            else:
                cut += 1
    run = run_record(records)
    if not run:
        raise JournalError("%s holds no run: its run record, the first line, is missing or cut "
                           "short" % path)
    mine = [record for record in records if record.get("token") == run.get("token")]
    skipped = []
    if cut:
        skipped.append("%d line(s) of the journal cut short or of another shape, skipped" % cut)
    if len(mine) < len(records):
        skipped.append("%d record(s) of another run in the journal, skipped" % (
            len(records) - len(mine)))
    return mine, skipped


def outcomes(records, going=False):
    """(the run's record, its devices' Outcomes) from the journal's records: each device's
    last run of its sequence, with the earlier ones in its `attempts`. A device that the run
    was asked for and that has no record at all is an error in every step: the run ended
    before it began, or, `going` (the run still holds its directory), it has not begun yet."""
    run = run_record(records)
    words = run.get("scenarios", [])
    found = {}
    attempts = {}  # name: its runs' numbers, in the order they came; its order is the dict's
    for record in records:
        name = record.get("device")
        if record.get("kind") not in ("begin", "step", "device") or name is None:
            continue
        key = (name, record.get("attempt", 0))
        if key not in found:
            found[key] = {"steps": {}, "end": None, "level": None, "judged_as": None,
                          "expected_level": None, "abi": None, "expected_abi": None}
            attempts.setdefault(name, []).append(key[1])
        entry = found[key]
        if record["kind"] == "begin":
            entry["expected_level"] = record.get("expected_level")
            entry["expected_abi"] = text_or_none(record.get("expected_abi"))
        elif record["kind"] == "step":
            entry["steps"][record["number"]] = record
            entry["level"], entry["judged_as"] = record.get("level"), record.get("judged_as")
            entry["abi"] = text_or_none(record.get("abi"))
        else:
            entry["end"] = record
    # The devices in the order the run was asked for them, not the order they finished in;
    # a resume's order names some of them again.
    rank = {}
    for record in records:
        if record.get("kind") == "order":
            for name in record["devices"]:
                rank.setdefault(name, len(rank))
    # A device passed over for a twin had no run: neither its begun run nor its name counts.
    for record in records:
        if record.get("kind") == "passed" and record.get("device") in attempts:
            key = (record["device"], record.get("attempt", 0))
            if key in found and found[key]["end"] is None and not found[key]["steps"]:
                del found[key]
                attempts[key[0]].remove(key[1])
                if not attempts[key[0]]:
                    del attempts[key[0]]
                    rank.pop(key[0], None)
    never = {name for name in rank if name not in attempts}
    order = list(attempts) + [name for name in rank if name in never]
    order.sort(key=lambda name: rank.get(name, len(rank)))
    fleet = {entry[0]: entry[1:] for entry in run.get("fleet", [])
             if isinstance(entry, list) and len(entry) in (3, 4)}
    result = []
    for name in order:
        if name in never:
            line = fleet.get(name, [None, False, None])
            result.append(not_begun(name, words, line[0], line[2] if len(line) > 2 else None,
                                    going))
            continue
        runs = [outcome_of(name, attempt, found[name, attempt], words, going)
                for attempt in sorted(attempts[name])]
        runs[-1].attempts = runs[:-1]
        result.append(runs[-1])
    return run, result


def servers(records, words):
    """The servers whose devices could not be had, each as the result shows it: a row of its
    own, named "adb server HOST:PORT", that could not be used, and says why."""
    result = []
    for record in records:
        if record.get("kind") == "server":
            outcome = Outcome("adb server %s" % record["server"], [
                Step(number, word) for number, word in enumerate(words, 1)],
                error=record["error"])
            outcome.cause = cause_of(record["cause"])
            result.append(outcome)
    return result


def locations(records):
    """{device name: (server, serial)} as the journal's order records place the devices (a
    serial None: the server's choice); none in a journal of a runner that kept no places."""
    found = {}
    for record in records:
        where = record.get("places") if record.get("kind") == "order" else None
        if not (isinstance(where, list) and len(where) == len(record["devices"])):
            continue
        for name, place in zip(record["devices"], where):
            if (isinstance(place, list) and len(place) == 2 and isinstance(place[0], str)
                    and isinstance(place[1], (str, type(None)))):
                found[name] = (place[0], place[1])
    return found


def cause_of(value):
    """A cause as a journal says it: one of the causes this runner knows, else None (a
    journal of another runner, or made up, decides no retry and no resume)."""
    return value if isinstance(value, str) and value in CAUSES else None


def text_or_none(value):
    return value if isinstance(value, str) else None


def attempt_of(run):
    """A run record's CI attempt as text, or None where it names none (or says something odd)."""
    attempt = run.get("attempt")
    return str(attempt) if isinstance(attempt, (str, int)) and not isinstance(
        attempt, bool) else None


# What a step that has no end in the journal reads as: of a run that ended, and of one that
# still holds its directory (report DIR while it runs).
UNENDED = {False: ("the run ended before it began",
                   "the run ended before this step did (nothing in the journal)"),
           True: ("not begun yet: the run is still going",
                  "not ended yet: the run is still going")}


def not_begun(name, words, expected_level, expected_abi, going=False):
    outcome = Outcome(name, [Step(number, word, outcome=ERROR,
                                  message=UNENDED[going][0], cause=NOT_RUN)
                             for number, word in enumerate(words, 1)])
    outcome.expected_level = expected_level if isinstance(expected_level, int) else None
    outcome.expected_abi = text_or_none(expected_abi)
    outcome.attempt = -1  # no run of it began: its first is run 0
    return outcome


def outcome_of(name, attempt, entry, words, going=False):
    """One run of a device's sequence from its records. A run that has no end record (the
    runner died) has the steps that ended, and every other step an error that says so."""
    end = entry["end"]
    if end:
        outcome = Outcome(name, [step_of(step) for step in end["steps"]])
        for field, _, read in DEVICE_FIELDS:
            setattr(outcome, field, read(end.get(field)) if read else end[field])
        # A journal of a runner before causes says only whether the device was refused.
        if outcome.cause is None and end.get("refused") is True:
            outcome.cause = REFUSED
    else:
        steps = []
        for number, word in enumerate(words, 1):
            record = entry["steps"].get(number)
            if record:
                steps.append(step_of(record))
            else:
                steps.append(Step(number, word, outcome=ERROR, message=UNENDED[going][1],
                                  cause=NOT_RUN))
        outcome = Outcome(name, steps, level=entry["level"])
        outcome.judged_as = entry["judged_as"]
        outcome.expected_level = entry["expected_level"]
        outcome.abi = entry["abi"]
        outcome.expected_abi = entry["expected_abi"]
    outcome.attempt = attempt
    return outcome
