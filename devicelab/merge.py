"""The journals of several runs as one result: the shards of one fleet (each one's part of
the devices, and what tells the shards of one fleet, pipeline and build from another's), or
runs apart on several hosts. A merge never fakes or loses a result: a shard that is missing or
ended before its devices began makes its devices errors, and journals that do not make one
result are refused in words."""

import hashlib
import os

from . import journal
from .errors import NOT_RUN, JournalError, MergeError, UsageError
from .journal import attempt_of, device_record, run_record, text_or_none
from .judge import Step, unused
from .protocol import NUMBER as DIGITS
from .report import warn


def names_digest(names):
    """What tells one fleet's shards from another's: a digest of all their devices' names."""
    return hashlib.sha256("\n".join(sorted(names)).encode("utf-8", "surrogatepass")
                          ).hexdigest()[:16]


def shard_part(names, index, count):
    """The names of shard `index` of `count`: the names in order, dealt out in turn, so that
    every job that has the same names takes the same part, and the parts' sizes are within
    one of each other."""
    return sorted(names)[index - 1::count]


def shard_of_run(run):
    """(I, N) of the --shard that a run's command line gave, else None: what a shard that was
    killed before its shard record knows of itself."""
    argv = run.get("argv", [])
    for at, word in enumerate(argv):
        value = argv[at + 1] if word == "--shard" and at + 1 < len(argv) else (
            word[len("--shard="):] if word.startswith("--shard=") else None)
        index, _, count = (value or "").partition("/")
        if DIGITS.fullmatch(index) and DIGITS.fullmatch(count):
            return int(index), int(count)
    return None


def sharded(records):
    """Whether the journal is a shard's: its shard record, or its run's --shard (a shard
    killed before it wrote the record)."""
    return any(record["kind"] == "shard" for record in records) or bool(
        shard_of_run(run_record(records)))


def builds(run):
    """{ABI: sha256} of the executables a run pushed."""
    executables = run.get("executables")
    return {abi: identity.get("sha256") for abi, identity in executables.items()
            if isinstance(identity, dict)} if isinstance(executables, dict) else {}


def builds_text(run):
    return ", ".join("%s %s" % (abi, str(digest)[:16]) for abi, digest in sorted(
        builds(run).items())) or "no executable recorded"


def once(journals):
    """The journals less those given again (one DIR twice, or a copy of it): a run is known by
    its token. (journals, [what was left out, in words])."""
    kept, seen, notes = [], {}, []
    for directory, records in journals:
        token = run_record(records).get("token")
        if token and token in seen:
            notes.append("%s holds the run of %s again: counted once" % (directory,
                                                                         seen[token]))
            continue
        seen[token] = directory
        kept.append((directory, records))
    return kept, notes


def result(journals, required=(), abis=(), unread=False):
    """The records of one result of `journals` [(DIR, records)], and what the merge says of
    them, in words: a run's own records, or their merge where there are several, levels or
    ABIs required besides theirs, a journal of several that could not be read (`unread`), or
    a shard alone, whose journal knows the shards it is one of. MergeError as merge's."""
    if len(journals) > 1 or required or abis or unread or any(
            sharded(records) for _, records in journals):
        return merge(journals, required, abis)
    return journals[0][1], []


def newest_attempts(journals):
    """The journals less a shard's earlier attempts: a shard of one pipeline (its index, its
    fleet) run again, as CI's retry of a failed job does, is its newest attempt, by the run's
    start. (journals, [what was left out, in words])."""
    keys, newest = [], {}  # newest: {(pipeline, [index, count], digest): (started, DIR)}
    for directory, records in journals:
        run = run_record(records)
        shard = next((record for record in records if record["kind"] == "shard"), None)
        pipeline = text_or_none(run.get("pipeline"))
        key = (pipeline, tuple(shard["shard"]), shard["digest"]) if shard and pipeline else None
        keys.append((key, run))
        started = text_or_none(run.get("started")) or ""
        if key and (key not in newest or started > newest[key][0]):
            newest[key] = (started, directory)
    kept, notes = [], []
    for (directory, records), (key, run) in zip(journals, keys):
        if key and newest[key][1] != directory:
            notes.append("%s is an earlier attempt (%s) of shard %d of %d of pipeline %s than "
                         "%s: left out" % (directory, attempt_text(run), key[1][0], key[1][1],
                                           key[0], newest[key][1]))
        else:
            kept.append((directory, records))
    return kept, notes


def attempt_text(run):
    attempt = attempt_of(run)
    return "attempt %s" % attempt if attempt is not None else "started %s" % (
        text_or_none(run.get("started")) or "unknown")


def merge(journals, required=(), abis=()):
    """The records of one result from the journals of several runs, [(DIR, records)]: all the
    shards of one fleet, or runs apart (on several hosts), and `required` levels (and `abis` at
    each) besides theirs; and what the merge says of them, in words. A journal given twice
    counts once. A missing shard makes its devices errors, and so does a shard that ended before
    its devices began; a device in two shards, shards of two fleets or of two builds, or runs of
    other scenarios are a MergeError that names both journals. Runs apart whose devices share a
    name have them named apart by their host."""
    journals, notes = once(journals)
    journals, older = newest_attempts(journals)
    notes += older
    runs = [(directory, run_record(records)) for directory, records in journals]
    run_of = dict(runs)
    first_dir, first = runs[0]
    for directory, run in runs[1:]:
        if run.get("scenarios") != first.get("scenarios"):
            raise MergeError("%s and %s ran other scenarios (%s; %s)" % (
                first_dir, directory, " ".join(first.get("scenarios", [])),
                " ".join(run.get("scenarios", []))))
    shards = {directory: next((record for record in records if record["kind"] == "shard"),
                              None) for directory, records in journals}
    dead = {directory: shard_of_run(run) for directory, run in runs
            if shards[directory] is None and shard_of_run(run)}
    names = {}  # DIR: {name in its journal: name in the result}
    extra = []
    if any(shards.values()) or dead:
        plain = [directory for directory, shard in shards.items()
                 if shard is None and directory not in dead]
        if plain:
            raise MergeError("%s is a shard and %s is not" % (
                next(directory for directory, shard in shards.items() if shard), plain[0]))
        if not any(shards.values()):
            raise MergeError("no shard of %s began its devices: the fleet they divide is not "
                             "known" % ", ".join(dead))
        lead_dir, lead = next((directory, shard) for directory, shard in shards.items()
                              if shard)
        by_index = {}
        for directory, shard in shards.items():
            index, count = shard["shard"] if shard else dead[directory]
            if shard and shard["digest"] != lead["digest"] or count != lead["shard"][1]:
                raise MergeError("%s and %s are shards of two different fleets" % (
                    lead_dir, directory))
            pipelines = {text_or_none(run_of[where].get("pipeline"))
                         for where in (lead_dir, directory)}
            if len(pipelines) > 1:
                raise MergeError("%s and %s are shards of two pipelines (%s)" % (
                    lead_dir, directory, "; ".join(sorted(map(str, pipelines)))))
            if builds(run_of[directory]) != builds(run_of[lead_dir]):
                raise MergeError("%s and %s are shards of two different builds (%s; %s)" % (
                    lead_dir, directory, builds_text(run_of[lead_dir]),
                    builds_text(run_of[directory])))
            if index in by_index:
                raise MergeError("%s and %s are both shard %d of %d" % (
                    by_index[index], directory, index, count))
            by_index[index] = directory
        owner = {}
        for directory, records in journals:
            for record in records:
                for name in record.get("devices", []) if record["kind"] == "order" else []:
                    if owner.setdefault(name, directory) != directory:
                        raise MergeError("%s is in the shards of %s and of %s" % (
                            name, owner[name], directory))
        count, everyone = lead["shard"][1], lead["devices"]
        ended = {dead[directory][0] for directory in dead}
        words = first.get("scenarios", [])
        # Every shard read the whole fleet: a missing shard's device has its line there.
        fleet = {entry[0]: entry[1:] for _, run in runs for entry in run.get("fleet", [])
                 if isinstance(entry, list) and len(entry) in (3, 4)}
        # Dealt as shard_part deals them: the work grows with the devices, not with N.
        for position, name in enumerate(sorted(everyone)):
            index = position % count + 1
            if index in by_index and index not in ended:
                continue
            why = ("shard %d of %d ended before its devices began" if index in ended
                   else "shard %d of %d is missing") % (index, count)
            # As any device that could not be used: one error, its steps skipped, at the
            # level (and ABI) its fleet line names.
            line = fleet.get(name, [])
            extra.append(device_record(unused(
                name, [Step(number, word) for number, word in enumerate(words, 1)], why,
                NOT_RUN, line[0] if line and type(line[0]) is int else None,
                text_or_none(line[2]) if len(line) > 2 else None)))
        extra.insert(0, {"kind": "order", "devices": everyone})
    else:
        seen = {}
        for directory, records in journals:
            for record in records:
                if record["kind"] == "order":
                    for name in record["devices"]:
                        seen.setdefault(name, set()).add(directory)
        hosts = [run.get("host") for _, run in runs]
        for directory, run in runs:
            # By its host; by its directory where two runs were of one host.
            tag = run.get("host") if run.get("host") and hosts.count(run.get("host")) == 1 \
                else directory
            names[directory] = {name: "%s@%s" % (name, tag) for name, where in seen.items()
                                if len(where) > 1 and directory in where}
        if len({builds_text(run) for _, run in runs}) > 1:
            notes += ["%s ran %s" % (directory, builds_text(run)) for directory, run in runs]
    starts = [text_or_none(run.get("started")) for _, run in runs]
    starts = [start for start in starts if start]
    hosts_of = {text_or_none(run.get("host")) for _, run in runs}
    merged = dict(first, required=sorted(set(required).union(*[
        run.get("required", []) for _, run in runs])), required_abis=sorted(set(abis).union(*[
            run.get("required_abis") or [] for _, run in runs])),
        fail_on_flaky=any(run.get("fail_on_flaky") for _, run in runs),
        merged={"journals": len(journals), "shards": any(shards.values()) or bool(dead)},
        # Of the merge, not of its first journal: its first start, one host where all were.
        attempt=None, started=min(starts) if starts else None,
        host=hosts_of.pop() if len(hosts_of) == 1 else None,
        fleet=[
            [names.get(directory, {}).get(entry[0], entry[0])] + entry[1:]
            for directory, run in runs for entry in run.get("fleet", [])
            if isinstance(entry, list) and entry])
    result = [merged] + extra
    for directory, records in journals:
        renamed = names.get(directory, {})
        for record in records:
            if record["kind"] in ("run", "resume", "shard"):
                continue
            record = dict(record)
            if "device" in record:
                record["device"] = renamed.get(record["device"], record["device"])
            if record["kind"] == "order":
                record["devices"] = [renamed.get(name, name) for name in record["devices"]]
            result.append(record)
    return result, notes


def read_journals(directories, say):
    """([(DIR, its records)] of the journals that hold a run; whether a DIR's run is still
    going; whether a journal of several holds none, so that what it held is not there). What
    a journal skipped and a run still going are said with `say`; a journal of one DIR that
    holds no run is left out, as one of several is. A journal that cannot be read at all is
    a UsageError."""
    journals, going, unread = [], False, False
    for directory in directories:
        try:
            records, skipped = journal.read(directory)
        except OSError as error:
            raise UsageError("%s: %s" % (os.path.join(directory, journal.NAME),
                                         error.strerror or error))
        except JournalError as error:
            warn("report: %s" % error)
            unread = len(directories) > 1
            continue
        for words in skipped:
            say("run-on-device: %s: %s" % (directory, words))
        holder = journal.holder(directory)
        if holder:
            say("run-on-device: %s: the run is still going (%s): what it has not ended yet "
                "is shown as such" % (directory, holder))
            going = True
        journals.append((directory, records))
    return journals, going, unread
