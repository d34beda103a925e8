"""The --out directory's logs: each device's transcript whole as DIR/SERIAL.log, every run of
its sequence in turn, under a name that any file system takes, and the list of them that the
next run into DIR removes, and nothing else there."""

import hashlib
import os
import re


# The list of the logs that a run wrote into its --out directory, so that the next run into
# it removes those and nothing else.
LOG_LIST = ".run-on-device-logs"


# What no artifact store or checkout takes in a file's name (NTFS's reserved characters, the
# separators of both kinds, control characters): a shard's SERIAL@HOST:PORT has two colons.
UNPORTABLE = re.compile('[/\\\\"*:<>?|\x00-\x1f\x7f]')


def file_name(serial):
    """A serial as a file name inside the log directory that every file system, artifact store
    and checkout takes: none of UNPORTABLE, no leading dot, no trailing dot or space, and short
    enough for any file system (a long serial keeps its start and a digest of the whole). A
    serial that had to be changed gets a digest of itself, so that no two serials share a log
    (a/b and a_b, a:1 and a_1)."""
    name = UNPORTABLE.sub("_", serial)
    name = "_" * (len(name) - len(name.lstrip("."))) + name.lstrip(".")
    name = name.rstrip(". ") + "_" * (len(name) - len(name.rstrip(". ")))
    digest = hashlib.sha256(serial.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    if len(name.encode("utf-8", "replace")) > 200:
        return name.encode("utf-8", "replace")[:160].decode("utf-8", "ignore") + "-" + digest
    return name if name == serial else name + "-" + digest[:8]


def clear_logs(directory):
    """Removes the logs that the previous run listed in `directory`, and only those."""
    try:
        with open(os.path.join(directory, LOG_LIST)) as listed:
            names = [line.strip() for line in listed if line.strip()]
    except OSError:
        return
    for name in names + [LOG_LIST]:
        if name == os.path.basename(name) and (name.endswith(".log") or name == LOG_LIST):
            try:
                os.unlink(os.path.join(directory, name))
            except OSError:
                pass


def log_path(directory, name):
    return os.path.join(directory, file_name(name) + ".log")


def write_log(directory, outcome, earlier=(), before=""):
    """The device's transcript whole, every run of its sequence in turn, each with the end
    of the device's own log where it gave one; after `before`, what the runs of the run that
    was resumed wrote."""
    path = log_path(directory, outcome.name)
    with open(os.path.join(directory, LOG_LIST), "a") as listed:
        listed.write(os.path.basename(path) + "\n")
    with open(path, "w") as log:
        log.write(before)
        for run in list(earlier) + [outcome]:
            log.write("\n".join(run.lines) + "\n")
            if run.evidence:
                log.write(run.evidence["log"] + "\n")
            if run.recovery:
                log.write("\n".join([""] + run.recovery) + "\n")
