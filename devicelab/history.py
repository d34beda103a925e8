"""Yesterday's runs: journals loaded into an SQLite database (a run once, known by its token),
and what the database says per level and ABI and per device over the runs: how often each
passed, failed as a product, had a lab error or passed only after one, its last pass, and the
run that began an unbroken streak of product failures, named by the executable's digest. Plain
SQL, so that another database takes the same tables."""

import hashlib
import html
import json
import sqlite3
import time

from . import journal
from .journal import text_or_none
from .judge import WORST
from .report import text_table, write_whole

SCHEMA = """
CREATE TABLE IF NOT EXISTS runs (
    token TEXT PRIMARY KEY,      -- the run's own, in every record of its journal
    started TEXT,                -- UTC, 2026-12-19T15:00:00.000Z
    runner TEXT,                 -- the runner's version
    host TEXT,
    directory TEXT,              -- where it was loaded from
    records INTEGER,             -- the journal's records then: a resume's later ones update it
    pipeline TEXT                -- the CI pipeline it was a shard of, if any
);
CREATE TABLE IF NOT EXISTS devices (
    token TEXT NOT NULL REFERENCES runs (token),
    device TEXT NOT NULL,
    level INTEGER,               -- as it reported it; NULL when it was never read
    abi TEXT,
    fingerprint TEXT,            -- its build's: an update over the air changes it
    executable_sha256 TEXT,      -- of the executable it ran
    build_id TEXT,               -- the executable's GNU build id
    outcome TEXT NOT NULL,       -- pass, failure (the product's), error (the lab's), flaky
    PRIMARY KEY (token, device)
);
CREATE TABLE IF NOT EXISTS steps (
    token TEXT NOT NULL,
    device TEXT NOT NULL,
    number INTEGER NOT NULL,
    scenario TEXT NOT NULL,
    outcome TEXT NOT NULL,       -- pass, failure, error, skipped
    status INTEGER,
    expected INTEGER,
    message TEXT,
    PRIMARY KEY (token, device, number)
);
"""

COLOURS = {"pass": "#2e7d32", "flaky": "#f9a825", "error": "#ef6c00", "failure": "#c62828"}


# Seconds a load waits for another job's lock on the database before it gives up in words.
LOCK_WAIT = 60


def connect(path):
    """The database, made or brought up to today's columns. Each load is one transaction of
    its own (isolation_level None: the transactions are the loader's, begun IMMEDIATE), and
    a database that another job holds is waited for LOCK_WAIT seconds."""
    database = sqlite3.connect(path, timeout=LOCK_WAIT, isolation_level=None)
    database.executescript(SCHEMA)
    columns = {row[1] for row in database.execute("PRAGMA table_info(runs)")}
    for column, kind in (("records", "INTEGER"), ("pipeline", "TEXT")):
        if column not in columns:  # a database of an earlier runner
            try:
                database.execute("ALTER TABLE runs ADD COLUMN %s %s" % (column, kind))
            except sqlite3.OperationalError as error:
                if "duplicate column" not in str(error):  # another job added it meanwhile
                    raise
    return database


def whole(value):
    """A number SQLite holds (64 bits), else None: a journal's field of another type or size
    is no number of this history's."""
    return value if type(value) is int and -2 ** 63 <= value < 2 ** 63 else None


def run_token(run):
    """The run's token; a journal written before records carried one is known by a digest of
    its run record."""
    return text_or_none(run.get("token")) or "journal-" + hashlib.sha256(json.dumps(
        run, sort_keys=True, default=str).encode("utf-8", "surrogatepass")).hexdigest()[:16]


def load(database, directory):
    """Loads DIR's journal in one transaction: "loaded", "updated" (a resume appended to a
    run loaded before) or "loaded already" (also when another job loaded it meanwhile).
    OSError and journal.JournalError for a journal that cannot be read; sqlite3.Error for a
    database that refuses it (locked past LOCK_WAIT)."""
    records, _ = journal.read(directory)
    run, outcomes = journal.outcomes(records)
    token = run_token(run)
    executables = run.get("executables") if isinstance(run.get("executables"), dict) else {}
    database.execute("BEGIN IMMEDIATE")
    try:
        before = database.execute("SELECT records FROM runs WHERE token = ?", (token,)
                                  ).fetchone()
        if before and (before[0] or 0) >= len(records):
            database.execute("ROLLBACK")
            return "loaded already"
        for table in ("steps", "devices", "runs"):
            database.execute("DELETE FROM %s WHERE token = ?" % table, (token,))
        database.execute("INSERT INTO runs (token, started, runner, host, directory, records, "
                         "pipeline) VALUES (?, ?, ?, ?, ?, ?, ?)", (
                             token, text_or_none(run.get("started")),
                             text_or_none(run.get("runner")), text_or_none(run.get("host")),
                             directory, len(records), text_or_none(run.get("pipeline"))))
        for outcome in outcomes:
            identity = executables.get(outcome.abi)
            identity = identity if isinstance(identity, dict) else {}
            database.execute("INSERT INTO devices VALUES (?, ?, ?, ?, ?, ?, ?, ?)", (
                token, outcome.name, whole(outcome.level), text_or_none(outcome.abi),
                text_or_none(outcome.fingerprint), text_or_none(identity.get("sha256")),
                text_or_none(identity.get("build_id")), outcome.verdict()))
            database.executemany("INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?)", [
                (token, outcome.name, whole(step.number), text_or_none(step.word), step.outcome,
                 whole(step.status), whole(step.expected), text_or_none(step.message))
                for step in outcome.steps])
        database.execute("COMMIT")
    except BaseException:
        database.execute("ROLLBACK")
        raise
    return "updated" if before else "loaded"


def rows(database, since=None, level=None):
    """[(run's start, run, device, level, abi, outcome, sha256)] in the order of the runs; a
    run is its token, or its pipeline's id for the shards of one pipeline, which are one run
    of the lab's."""
    query = ("SELECT runs.started, COALESCE('pipeline ' || runs.pipeline, runs.token), "
             "devices.device, devices.level, devices.abi, "
             "devices.outcome, devices.executable_sha256 FROM devices JOIN runs ON "
             "runs.token = devices.token")
    where, values = [], []
    if since is not None:
        where.append("runs.started >= ?")
        values.append(time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(
            time.time() - since * 86400)))
    if level is not None:
        where.append("devices.level = ?")
        values.append(level)
    if where:
        query += " WHERE " + " AND ".join(where)
    return database.execute(query + " ORDER BY runs.started, runs.token, devices.device",
                            values).fetchall()


def summary(entries):
    """{runs, pass, failure, error, flaky, last pass, failing since} of one level's or one
    device's entries [(started, token, outcome, sha256)], in the order of the runs; a run
    with several devices of the level counts by its worst."""
    by_run = {}
    for started, token, outcome, digest in entries:
        worst = by_run.get(token)
        if worst is None or WORST.index(outcome) < WORST.index(worst[1]):
            by_run[token] = (started, outcome, digest)
    runs = sorted(by_run.values(), key=lambda entry: entry[0] or "")
    counts = {kind: sum(1 for run in runs if run[1] == kind) for kind in COLOURS}
    # A run of a journal that says no start time has none to show.
    last_pass = max((run[0] for run in runs if run[1] in ("pass", "flaky") and run[0]),
                    default=None)
    since = None
    for started, outcome, digest in reversed(runs):
        if outcome != "failure":
            break
        since = (started, digest)
    return dict(counts, runs=len(runs), last_pass=last_pass, failing_since=since)


def report(database, since=None, level=None):
    """The history's text: per level and ABI, then per device."""
    found = rows(database, since, level)
    groups = {}
    devices = {}
    for started, token, device, its_level, abi, outcome, digest in found:
        groups.setdefault((its_level, abi), []).append((started, token, outcome, digest))
        devices.setdefault((device, its_level, abi), []).append((started, token, outcome,
                                                                 digest))
    header = ["runs", "pass", "failure", "lab error", "flaky", "last pass", "failing since"]

    def cells(entries):
        line = summary(entries)
        since_text = "-" if line["failing_since"] is None else "%s (executable %s)" % (
            line["failing_since"][0], (line["failing_since"][1] or "unknown")[:12])
        return [line["runs"], line["pass"], line["failure"], line["error"], line["flaky"],
                line["last_pass"] or "never", since_text]
    order = sorted(groups, key=lambda key: (key[0] is None, key[0] or 0, key[1] or ""))
    levels = [[str(key[0]) if key[0] is not None else "none", key[1] or "-"] + cells(
        groups[key]) for key in order]
    per_device = [[key[0], str(key[1]) if key[1] is not None else "-", key[2] or "-"] + cells(
        devices[key]) for key in sorted(devices, key=lambda key: (key[1] or 0, key[0]))]
    return "%d run(s)\n\n%s\n\n%s" % (
        len({entry[1] for entry in found}), text_table(["level", "abi"] + header, levels),
        text_table(["device", "level", "abi"] + header, per_device))


def page(database, path, since=None, level=None):
    """The history's page: runs (columns, by time) by level and ABI (rows), each cell the
    colour of the level's worst outcome in that run; a table, no script."""
    found = rows(database, since, level)
    first = {}  # run: its start (a pipeline's: its first shard's)
    for entry in found:
        first[entry[1]] = min(first.get(entry[1], entry[0] or ""), entry[0] or "")
    runs = sorted((started, run) for run, started in first.items())
    cells = {}
    for started, token, _, its_level, abi, outcome, digest in found:
        key = (its_level, abi)
        worst = cells.get((key, token))
        if worst is None or WORST.index(outcome) < WORST.index(worst[0]):
            cells[key, token] = (outcome, digest)
    keys = sorted({key for key, _ in cells}, key=lambda key: (key[0] is None, key[0] or 0,
                                                             key[1] or ""))
    out = ["<!DOCTYPE html>", "<html><head><meta charset='utf-8'><title>history</title>",
           "<style>td{width:2.2em;height:1.4em;text-align:center}th{text-align:left}"
           "table{border-collapse:collapse}td,th{border:1px solid #ddd;padding:2px 6px}"
           "</style></head><body>", "<h1>%d run(s)</h1>" % len(runs), "<p>" + " ".join(
               "<span style='background:%s;color:#fff;padding:2px 6px'>%s</span>" % (
                   colour, kind) for kind, colour in COLOURS.items()) + "</p>",
           "<table><tr><th>level</th>" + "".join(
               "<th title='%s'>%d</th>" % (html.escape(started), number)
               for number, (started, _) in enumerate(runs, 1)) + "</tr>"]
    for key in keys:
        row = ["<tr><th>%s %s</th>" % (key[0] if key[0] is not None else "none",
                                       html.escape(key[1] or ""))]
        for started, token in runs:
            cell = cells.get((key, token))
            if cell is None:
                row.append("<td></td>")
            else:
                row.append("<td class='%s' style='background:%s' title='%s %s'>%s</td>" % (
                    cell[0], COLOURS[cell[0]], html.escape(started), html.escape(
                        (cell[1] or "")[:12]), cell[0][0].upper()))
        out.append("".join(row) + "</tr>")
    out.append("</table></body></html>")
    write_whole(path, lambda file: file.write(("\n".join(out) + "\n").encode("utf-8")))
