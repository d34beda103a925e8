"""Yesterday's runs: journals loaded into an SQLite database (a run once, known by its token),
and what the database says per level and ABI and per device over the runs: how often each
passed, failed as a product, had a lab error or passed only after one, its last pass, and the
run that began an unbroken streak of product failures, named by the executable's digest. Plain
SQL, so that another database takes the same tables."""

import calendar
import functools
import hashlib
import html
import json
import os
import sqlite3
import sys
import time
import urllib.parse

from . import journal
from .journal import text_or_none
from .judge import WORST
from .logs import log_path
from .errors import JournalError
from .report import text_table, warn, write_whole

# Each table as this runner makes it; SCHEMA_VERSION counts its changes. 1: the first
# runner's tables, without schema_version; 2: runs.records and runs.pipeline, and the
# schema_version row; 3: devices.judged_as. BIGINT is SQLite's INTEGER and PostgreSQL's 64
# bits.
SCHEMA_VERSION = 3
TABLES = [
    """CREATE TABLE IF NOT EXISTS runs (
    token TEXT PRIMARY KEY,      -- the run's own, in every record of its journal
    started TEXT,                -- UTC, 2026-12-19T15:00:00.000Z
    runner TEXT,                 -- the runner's version
    host TEXT,
    directory TEXT,              -- where it was loaded from
    records BIGINT,              -- the journal's records then: a resume's later ones update it
    pipeline TEXT                -- the CI pipeline it was a shard of, if any
)""",
    """CREATE TABLE IF NOT EXISTS devices (
    token TEXT NOT NULL REFERENCES runs (token),
    device TEXT NOT NULL,
    level BIGINT,                -- as it reported it; NULL when it was never read
    abi TEXT,
    fingerprint TEXT,            -- its build's: an update over the air changes it
    executable_sha256 TEXT,      -- of the executable it ran
    build_id TEXT,               -- the executable's GNU build id
    outcome TEXT NOT NULL,       -- pass, failure (the product's), error (the lab's), flaky
    judged_as BIGINT,            -- the level whose table judged it, where --level named another
    PRIMARY KEY (token, device)
)""",
    """CREATE TABLE IF NOT EXISTS steps (
    token TEXT NOT NULL,
    device TEXT NOT NULL,
    number BIGINT NOT NULL,
    scenario TEXT NOT NULL,
    outcome TEXT NOT NULL,       -- pass, failure, error, skipped
    status BIGINT,
    expected BIGINT,
    message TEXT,
    PRIMARY KEY (token, device, number)
)""",
    """CREATE TABLE IF NOT EXISTS schema_version (
    version BIGINT NOT NULL      -- one row: the SCHEMA_VERSION that made the tables
)"""]
# What the later versions added to the tables of earlier ones: (table, column, type).
ADDED = (("runs", "records", "BIGINT"), ("runs", "pipeline", "TEXT"),
         ("devices", "judged_as", "BIGINT"))

COLOURS = {"pass": "#2e7d32", "flaky": "#f9a825", "error": "#ef6c00", "failure": "#c62828"}
# A cell's letter, for a reader who cannot tell the colours apart: one of its own each.
LETTERS = {"pass": "P", "flaky": "R", "error": "E", "failure": "F"}


# Seconds a load waits for another job's lock on the database before it gives up in words.
LOCK_WAIT = 60
# The key of PostgreSQL's advisory lock that makes one job at a time bring the tables up.
SCHEMA_LOCK = 7142026


class DatabaseError(Exception):
    """The database refused: its words, the password out of them; `locked`: another job
    held it past LOCK_WAIT."""

    def __init__(self, message, locked=False):
        super().__init__(message)
        self.locked = locked


class NewerSchema(DatabaseError):
    """The history's tables are of a newer runner's: read it with that runner."""


def is_postgres(target):
    return target.startswith(("postgresql://", "postgres://"))


def redacted(target):
    """The --db text as every message shows it: a URI's password, in its user part or as
    libpq's password parameter of its query, as ***."""
    if not is_postgres(target):
        return target
    parts = urllib.parse.urlsplit(target)
    # Cut and joined as text: urlunsplit would drop the empty host of postgresql:///db.
    head, mark, query = target.partition("?")
    if parts.password is not None:
        user = parts.netloc.rpartition("@")[0].partition(":")[0]
        head = head.replace("//" + parts.netloc, "//%s:***@%s" % (
            user, parts.netloc.rpartition("@")[2]), 1)
    query, hash_mark, fragment = query.partition("#")
    query = "&".join("password=***" if is_password(pair) else pair for pair in query.split("&"))
    return head + mark + query + hash_mark + fragment


def is_password(pair):
    """Whether a NAME=VALUE of a URI's query is libpq's password (its name may be %-encoded)."""
    return urllib.parse.unquote(pair.partition("=")[0]) == "password"


def passwords_of(target):
    """Every password that a --db URI holds, as it is written and as the server reads it."""
    if not is_postgres(target):
        return []
    parts = urllib.parse.urlsplit(target)
    found = [parts.password] + [pair.partition("=")[2] for pair in parts.query.split("&")
                                if is_password(pair)]
    found = [password for password in found if password]
    return sorted({text for password in found for text in (
        password, urllib.parse.unquote(password), urllib.parse.unquote_plus(password))},
        key=len, reverse=True)


def psycopg_module():
    """psycopg (3), or ImportError. An isolated start (-I -S) skips site, where an
    interpreter's own packages are: then site is taken now, the interpreter's site-packages
    alone (-I keeps the user's out)."""
    try:
        import psycopg
    except ImportError:
        if not sys.flags.no_site:
            raise
        import site
        site.main()
        import psycopg
    return psycopg


class Database:
    """A history's database: an SQLite file or a PostgreSQL server's, one SQL for both (`?`
    for each value). Each load is one transaction (begin, commit, rollback), and so is the
    tables' upgrade; the errors of either are DatabaseError, the password never in them."""

    def __init__(self, target):
        self.postgres = is_postgres(target)
        self.secrets = passwords_of(target)
        # Either way the transactions are begun here (psycopg's autocommit, sqlite3's
        # isolation_level None), and a lock another job holds is waited for LOCK_WAIT s.
        if self.postgres:
            psycopg = psycopg_module()
            self.errors = psycopg.Error
            opening = functools.partial(psycopg.connect, target, autocommit=True,
                                        connect_timeout=LOCK_WAIT)
        else:
            self.errors = sqlite3.Error
            opening = functools.partial(sqlite3.connect, target, timeout=LOCK_WAIT,
                                        isolation_level=None)
        try:
            self.connection = opening()
        except self.errors as error:
            raise self.error(error) from None
        if self.postgres:
            self.execute("SET lock_timeout = %d" % (LOCK_WAIT * 1000))

    def error(self, error):
        text = str(error).strip() or type(error).__name__
        for secret in self.secrets:  # the longest first: none is left half shown
            text = text.replace(secret, "***")
        locked = "locked" in text if not self.postgres else (
            getattr(error, "sqlstate", None) == "55P03")  # lock_not_available
        if locked:
            text = "another job held the database past %d s (%s): load again when it is done" % (
                LOCK_WAIT, text)
        return DatabaseError(text, locked)

    def execute(self, sql, values=()):
        try:
            return self.connection.execute(sql.replace("?", "%s") if self.postgres else sql,
                                           stored(values))
        except self.errors as error:
            raise self.error(error) from None

    def executemany(self, sql, rows):
        try:
            rows = [stored(row) for row in rows]
            if self.postgres:
                with self.connection.cursor() as cursor:
                    cursor.executemany(sql.replace("?", "%s"), rows)
            else:
                self.connection.executemany(sql, rows)
        except self.errors as error:
            raise self.error(error) from None

    def begin(self):
        # SQLite's IMMEDIATE takes the write lock at once: two loads never both read first.
        self.execute("BEGIN" if self.postgres else "BEGIN IMMEDIATE")

    def rollback(self):
        try:
            self.execute("ROLLBACK")
        except DatabaseError:
            pass  # a connection that broke has no transaction left to end

    def has_table(self, name):
        if self.postgres:
            return self.execute("SELECT 1 FROM information_schema.tables WHERE table_schema = "
                                "current_schema() AND table_name = ?", (name,)).fetchone()
        return self.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                            (name,)).fetchone()

    def columns(self, table):
        if self.postgres:
            return {row[0] for row in self.execute(
                "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                "current_schema() AND table_name = ?", (table,))}
        return {row[1] for row in self.execute("PRAGMA table_info(%s)" % table)}

    def close(self):
        self.connection.close()


def stored(values):
    """A row's values as a database takes them: a text that is no Unicode (a serial or a path
    of bytes that are not UTF-8, which Python holds as lone surrogates) with those code points
    written as backslash escapes, which no database refuses."""
    return tuple(value.encode("utf-8", "backslashreplace").decode("utf-8")
                 if isinstance(value, str) else value for value in values)


def connect(target):
    """The history's database (`target`: an SQLite file, or a postgresql:// or postgres://
    URI, libpq's PG* variables and ~/.pgpass as psql takes them), its tables made or brought
    up to SCHEMA_VERSION in one transaction; DatabaseError for one it cannot use, a newer
    one among them; ImportError where PostgreSQL's is asked of a Python without psycopg."""
    database = Database(target)
    try:
        # A read first: a database of today's tables waits for no other job's load.
        if schema_version(database) != SCHEMA_VERSION:
            database.begin()
            try:
                if database.postgres:  # two jobs' first loads: one makes the tables
                    database.execute("SELECT pg_advisory_xact_lock(%d)" % SCHEMA_LOCK)
                if schema_version(database) != SCHEMA_VERSION:
                    for table in TABLES:
                        database.execute(table)
                    for table, column, kind in ADDED:
                        if column not in database.columns(table):  # an earlier runner's
                            database.execute("ALTER TABLE %s ADD COLUMN %s %s" % (
                                table, column, kind))
                    database.execute("DELETE FROM schema_version")
                    database.execute("INSERT INTO schema_version (version) VALUES (?)",
                                     (SCHEMA_VERSION,))
                database.execute("COMMIT")
            except BaseException:
                database.rollback()
                raise
    except BaseException:
        database.close()
        raise
    return database


def schema_version(database):
    """The version of the database's tables: None for none, 1 for the first runner's (which
    had no schema_version); DatabaseError for a newer one than this runner's."""
    version = None
    if database.has_table("schema_version"):
        version = database.execute("SELECT MAX(version) FROM schema_version").fetchone()[0]
    elif database.has_table("runs"):
        version = 1
    if version is not None and version > SCHEMA_VERSION:
        raise NewerSchema(
            "the history's tables are of schema version %d, newer than this runner's %d: load "
            "and read it with a runner that knows them" % (version, SCHEMA_VERSION))
    return version


def whole(value):
    """A number SQLite holds (64 bits), else None: a journal's field of another type or size
    is no number of this history's."""
    return value if type(value) is int and -2 ** 63 <= value < 2 ** 63 else None


def run_token(run):
    """The run's token; a journal written before records carried one is known by a digest of
    its run record."""
    return text_or_none(run.get("token")) or "journal-" + hashlib.sha256(json.dumps(
        run, sort_keys=True, default=str).encode("utf-8", "surrogatepass")).hexdigest()[:16]


def load_all(database, directories, say):
    """Each DIR's journal loaded in turn, `say` told how: one that cannot be read, or whose
    run the database refuses, is named and skipped, the rest loaded; a database that another
    job holds past the bound ends the load (its DatabaseError, `locked`). The number of DIRs
    whose run is in the history now."""
    taken = 0
    for directory in directories:
        try:
            loaded = load(database, directory)
        except DatabaseError as error:
            if error.locked:
                raise
            warn("history: %s skipped: %s" % (directory, error))
            continue
        except (OSError, JournalError) as error:
            warn("history: %s skipped: %s" % (directory, getattr(error, "strerror", None)
                                              or error))
            continue
        taken += 1
        say("%s: %s" % (directory, loaded))
    return taken


def render(database, since, level, html_path, metrics_path, say):
    """The history's text to `say`, and its page and metrics where they are asked for:
    whether every file was written (DatabaseError when the database cannot be read)."""
    say(report(database, since, level))
    for path, write in ((html_path, page), (metrics_path, metrics)):
        if path:
            try:
                write(database, path, since, level)
            except OSError as error:
                warn("cannot write %s: %s" % (path, error))
                return False
    return True


def load(database, directory):
    """Loads DIR's journal in one transaction: "loaded", "updated" (a resume appended to a
    run loaded before) or "loaded already" (also when another job loaded it meanwhile).
    OSError and journal.JournalError for a journal that cannot be read; DatabaseError for a
    database that refuses it (`locked`: held by another job past LOCK_WAIT)."""
    records, _ = journal.read(directory)
    run, outcomes = journal.outcomes(records)
    token = run_token(run)
    executables = run.get("executables") if isinstance(run.get("executables"), dict) else {}
    database.begin()
    try:
        # The run's row first, by its unique token: a job that loads the same run meanwhile
        # waits here for this one's end, then finds it loaded.
        # (SQLite's INSERT OR IGNORE: its upsert came with 3.24, and Python 3.6's SQLite may
        # be older.)
        new = database.execute((
            "INSERT INTO runs (token, records) VALUES (?, 0) ON CONFLICT (token) DO NOTHING"
            if database.postgres else "INSERT OR IGNORE INTO runs (token, records) VALUES "
            "(?, 0)"), (token,)).rowcount == 1
        before = database.execute("SELECT records FROM runs WHERE token = ?" + (
            " FOR UPDATE" if database.postgres else ""), (token,)).fetchone()[0]
        if (before or 0) >= len(records):
            database.rollback()
            return "loaded already"
        for table in ("steps", "devices"):
            database.execute("DELETE FROM %s WHERE token = ?" % table, (token,))
        database.execute("UPDATE runs SET started = ?, runner = ?, host = ?, directory = ?, "
                         "records = ?, pipeline = ? WHERE token = ?", (
                             text_or_none(run.get("started")), text_or_none(run.get("runner")),
                             text_or_none(run.get("host")), os.path.abspath(directory),
                             len(records), text_or_none(run.get("pipeline")), token))
        for outcome in outcomes:
            identity = executables.get(outcome.abi)
            identity = identity if isinstance(identity, dict) else {}
            judged = whole(outcome.judged_as)
            database.execute(
                "INSERT INTO devices (token, device, level, abi, fingerprint, "
                "executable_sha256, build_id, outcome, judged_as) VALUES (?, ?, ?, ?, ?, ?, "
                "?, ?, ?)", (
                    token, outcome.name, whole(outcome.level), text_or_none(outcome.abi),
                    text_or_none(outcome.fingerprint), text_or_none(identity.get("sha256")),
                    text_or_none(identity.get("build_id")), outcome.verdict(),
                    judged if judged != whole(outcome.level) else None))
            database.executemany("INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?)", [
                (token, outcome.name, whole(step.number), text_or_none(step.word), step.outcome,
                 whole(step.status), whole(step.expected), text_or_none(step.message))
                for step in outcome.steps])
        database.execute("COMMIT")
    except BaseException:
        database.rollback()
        raise
    return "loaded" if new else "updated"


# How rows() names a run: by its pipeline's id for the shards of one pipeline, which are one
# run of the lab's, else by its token; each with a prefix of its own, so that no token (which a
# journal may make "pipeline 42") is taken for a pipeline.
PIPELINE, RUN = "pipeline ", "run "


def rows(database, since=None, level=None, judged=False):
    """[(run's start, run, device, level, abi, outcome, sha256)] in the order of the runs; a
    run is named as PIPELINE and RUN say. A device judged by another level's table (--level)
    says nothing of its own level: its rows are kept apart, and given only when `judged`."""
    query = ("SELECT runs.started, COALESCE(? || runs.pipeline, ? || runs.token), "
             "devices.device, devices.level, devices.abi, "
             "devices.outcome, devices.executable_sha256 FROM devices JOIN runs ON "
             "runs.token = devices.token")
    where, values = ["devices.judged_as IS %sNULL" % ("NOT " if judged else "")], [
        PIPELINE, RUN]
    if since is not None:
        where.append("runs.started >= ?")
        values.append(journal.utc_text(int(time.time() - since * 86400)))
    if level is not None:
        where.append("devices.level = ?")
        values.append(level)
    query += " WHERE " + " AND ".join(where)
    found = database.execute(query + " ORDER BY runs.started, runs.token, devices.device",
                             values).fetchall()
    # A device in two shards of one pipeline was in a job that CI retried: its newest attempt
    # is the pipeline's word on it, as in the merge.
    newest = {}
    for entry in found:
        newest[entry[1:3]] = max(newest.get(entry[1:3], ""), entry[0] or "")
    return [entry for entry in found if (entry[0] or "") == newest[entry[1:3]]]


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
            line["failing_since"][0] or "unknown", (line["failing_since"][1] or "unknown")[:12])
        return [line["runs"], line["pass"], line["failure"], line["error"], line["flaky"],
                line["last_pass"] or "never", since_text]
    order = sorted(groups, key=lambda key: (key[0] is None, key[0] or 0, key[1] or ""))
    levels = [[str(key[0]) if key[0] is not None else "none", key[1] or "-"] + cells(
        groups[key]) for key in order]
    per_device = [[key[0], str(key[1]) if key[1] is not None else "-", key[2] or "-"] + cells(
        devices[key]) for key in sorted(devices, key=lambda key: (key[1] or 0, key[0]))]
    apart = rows(database, since, level, judged=True)
    return "%d run(s)\n\n%s\n\n%s%s" % (
        len({entry[1] for entry in found}), text_table(["level", "abi"] + header, levels),
        text_table(["device", "level", "abi"] + header, per_device), "\n\n%d device run(s) "
        "judged as another level (--level) kept apart, in no figure: %s" % (
            len(apart), " ".join(sorted({entry[2] for entry in apart}))) if apart else "")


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
           ".devices td{width:auto;white-space:nowrap;text-align:left}"
           "</style></head><body>", "<h1>%d run(s)</h1>" % len(runs), "<p>" + " ".join(
               "<span style='background:%s;color:#fff;padding:2px 6px'>%s</span>" % (
                   colour, "%s %s" % (LETTERS[kind], kind if kind != "flaky" else
                                      "flaky (passed on a rerun)"))
               for kind, colour in COLOURS.items()) + "</p>",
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
                        (cell[1] or "")[:12]), LETTERS[cell[0]]))
        out.append("".join(row) + "</tr>")
    out.append("</table>")
    out += trends(found, keys, since)
    out += device_links(database, found, path)
    out.append("</body></html>")
    write_whole(path, lambda file: file.write(("\n".join(out) + "\n").encode("utf-8")))


TREND_DAYS = 28  # the plot's days, ending with the last run's, unless --since says fewer
# The plot's order, bottom up, and the words of each outcome.
TREND = (("pass", "passes"), ("flaky", "flaky"), ("error", "lab errors"),
         ("failure", "failures"))


def trends(found, keys, since):
    """Per level and ABI, the runs of each day of the last weeks by outcome (a run counted
    by its worst device of the level), as an inline SVG of stacked bars: no script, each bar
    titled with its day and counts."""
    days = {}
    for started, token, _, its_level, abi, outcome, _ in found:
        try:
            day = time.strftime("%Y-%m-%d", time.strptime((started or "")[:10], "%Y-%m-%d"))
        except ValueError:  # a journal's start of no date: on no day of the plot
            continue
        cell = days.setdefault((its_level, abi), {}).setdefault(day, {})
        if token not in cell or WORST.index(outcome) < WORST.index(cell[token]):
            cell[token] = outcome
    every = sorted({day for plot in days.values() for day in plot})
    if not every:
        return []
    count = int(min(TREND_DAYS, since or TREND_DAYS))
    end = calendar.timegm(time.strptime(every[-1], "%Y-%m-%d"))
    span = [time.strftime("%Y-%m-%d", time.gmtime(end - 86400 * back))
            for back in range(max(1, count) - 1, -1, -1)]
    out = ["<h2>Runs per day, the last %d day(s)</h2>" % len(span), "<p>" + " ".join(
        "<span style='background:%s;color:#fff;padding:2px 6px'>%s</span>" % (
            COLOURS[kind], words) for kind, words in reversed(TREND)) + "</p>"]
    width, height, bar = 12, 80, 10
    for key in keys:
        plot = days.get(key, {})
        counts = [[sum(1 for outcome in plot.get(day, {}).values() if outcome == kind)
                   for kind, _ in TREND] for day in span]
        most = max([sum(day) for day in counts] + [1])
        name = "level %s %s" % (key[0] if key[0] is not None else "none", key[1] or "")
        shapes = []
        for at, (day, kinds) in enumerate(zip(span, counts)):
            base = height
            for (kind, words), number in zip(TREND, kinds):
                if not number:
                    continue
                tall = number * height / most
                base -= tall
                shapes.append("<rect class='%s' x='%d' y='%.1f' width='%d' height='%.1f' "
                              "fill='%s'><title>%s: %s %d</title></rect>" % (
                                  kind, 30 + at * width, base, bar, tall, COLOURS[kind],
                                  day, words, number))
        out.append(
            "<h3>%s</h3><svg xmlns='http://www.w3.org/2000/svg' role='img' width='%d' "
            "height='%d' aria-label='%s: runs per day from %s to %s'>"
            "<text x='0' y='10' font-size='10'>%d</text>"
            "<line x1='28' y1='%d' x2='%d' y2='%d' stroke='#999'/>%s"
            "<text x='30' y='%d' font-size='10'>%s</text>"
            "<text x='%d' y='%d' font-size='10' text-anchor='end'>%s</text></svg>" % (
                html.escape(name), 30 + len(span) * width + 10, height + 16, html.escape(name),
                span[0], span[-1], most, height, 30 + len(span) * width, height,
                "".join(shapes), height + 14, span[0], 30 + len(span) * width, height + 14,
                span[-1]))
    return out


def device_links(database, found, path):
    """Each device of the page's rows (`found`) that failed as a product, with a link to its
    last failing run's evidence (the device's log in that journal's directory) while the
    directory is still there."""
    last = {}
    for started, token, device, its_level, abi, outcome, _ in found:
        if outcome == "failure":
            last[device] = (started, token, its_level, abi)
    if not last:
        return []
    directories = dict(database.execute("SELECT token, directory FROM runs").fetchall())
    out = ["<h2>Devices' last product failures</h2>", "<table class='devices'><tr>"
           "<th>device</th>"
           "<th>level</th><th>abi</th><th>last failure</th></tr>"]
    for device in sorted(last):
        started, token, its_level, abi = last[device]
        if token.startswith(PIPELINE):  # a shard of the pipeline that held the device
            token = database.execute(
                "SELECT runs.token FROM runs JOIN devices ON devices.token = runs.token WHERE "
                "runs.pipeline = ? AND devices.device = ? ORDER BY runs.started DESC", (
                    token[len(PIPELINE):], device)).fetchone()[0]
        else:
            token = token[len(RUN):]
        log = log_path(directories.get(token) or "", device)
        when = html.escape(started or "unknown")
        if directories.get(token) and os.path.isfile(log):
            relative = os.path.relpath(os.path.abspath(log), os.path.dirname(
                os.path.abspath(path)))
            when = "<a href='%s'>%s</a>" % (html.escape(urllib.parse.quote(relative)), when)
        out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>" % (
            html.escape(device), its_level if its_level is not None else "-",
            html.escape(abi or "-"), when))
    out.append("</table>")
    return out


# The verdicts a run has on a level and ABI, and what each counts.
VERDICTS = (("pass", "its devices of this level and ABI all passed"),
            ("failure", "a product failure on one of them"),
            ("error", "a lab error on one of them and no product failure"),
            ("flaky", "passed only after a lab error"))
PREFIX = "run_on_device_"


def label(value):
    """A label value in Prometheus' text format: backslash, double quote and newline escaped."""
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def metrics(database, path, since=None, level=None):
    """The history's figures per level and ABI in Prometheus' text exposition format, for
    node_exporter's textfile collector: written whole, then renamed, so that the collector
    never reads half a file. The counts are over the history (or the --since window)."""
    found = rows(database, since, level)
    groups, devices, last_run, rank = {}, {}, {}, {}
    for started, token, device, its_level, abi, outcome, digest in found:
        # A series is named by its labels' text: a level or ABI the runs never said and an ABI
        # a journal calls "none" are one series, never the same series twice.
        key = 'level="%s",abi="%s"' % (label(str(its_level) if its_level is not None else "none"),
                                       label(abi or "none"))
        rank.setdefault(key, (its_level is None, its_level or 0, key))
        groups.setdefault(key, []).append((started, token, outcome, digest))
        devices.setdefault(key, set()).add(device)
        if started and (key not in last_run or started >= last_run[key][0]):
            last_run[key] = (started, token)
    order = sorted(groups, key=rank.get)
    summaries = {key: summary(groups[key]) for key in order}
    out = ["# HELP %sruns Runs of the lab with devices of this level and ABI, by the verdict "
           "each has now (a run counted once, by its worst device of the level and ABI): %s. "
           "A gauge: a resume or a pipeline's later shard changes a run's verdict." % (
               PREFIX, "; ".join("%s: %s" % verdict for verdict in VERDICTS)),
           "# TYPE %sruns gauge" % PREFIX]
    out += ['%sruns{%s,verdict="%s"} %d' % (PREFIX, key, verdict, summaries[key][verdict])
            for key in order for verdict, _ in VERDICTS]
    out += ["# HELP %sdevices Devices of this level and ABI seen in the runs." % PREFIX,
            "# TYPE %sdevices gauge" % PREFIX]
    out += ["%sdevices{%s} %d" % (PREFIX, key, len(devices[key])) for key in order]
    out += ["# HELP %slast_pass_timestamp_seconds When the last run that passed on this level "
            "and ABI began (Unix time)." % PREFIX,
            "# TYPE %slast_pass_timestamp_seconds gauge" % PREFIX]
    out += ["%slast_pass_timestamp_seconds{%s} %.3f" % (PREFIX, key, unix_time(
        summaries[key]["last_pass"])) for key in order if unix_time(
            summaries[key]["last_pass"]) is not None]
    out += ["# HELP %slast_verdict The last run's verdict on this level and ABI: 1 for the one "
            "it was." % PREFIX, "# TYPE %slast_verdict gauge" % PREFIX]
    for key in order:
        if key not in last_run:
            continue
        worst = min((outcome for _, token, outcome, _ in groups[key]
                     if token == last_run[key][1]), key=WORST.index)
        out += ['%slast_verdict{%s,verdict="%s"} %d' % (PREFIX, key, kind,
                                                         kind == worst) for kind in COLOURS]
    text = "\n".join(out) + "\n"
    write_whole(path, lambda file: file.write(text.encode("utf-8")))


def unix_time(started):
    """Seconds since 1970 of a run's start as the journal writes it, or None."""
    try:
        whole = calendar.timegm(time.strptime(started[:19], "%Y-%m-%dT%H:%M:%S"))
    except (TypeError, ValueError):
        return None
    fraction = started[19:23]
    return whole + (float(fraction) if len(fraction) > 1 and fraction[0] == "." and
                    all(digit in "0123456789" for digit in fraction[1:]) else 0)
