"""What a run tells its user: each device's transcript and its line, the summary table with the
reason for every error, and the JUnit file, written whole or not at all."""

import hashlib
import os
import re
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

# What XML 1.0 allows: TAB, LF, CR and the characters from 0x20 up, less the surrogates and
# U+FFFE, U+FFFF. Anything else a device prints is shown as U+FFFD.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
CELLS = {"pass": "ok", "failure": "UNEXPECTED"}


# The list of the logs that a run wrote into its --out directory, so that the next run into
# it removes those and nothing else.
LOG_LIST = ".run-on-device-logs"


class Terminal:
    """Standard output, which may be closed or full: a write that fails costs nothing but the
    terminal, never a device's result or a file."""

    def __init__(self):
        self.gone = False

    def say(self, text=""):
        if self.gone:
            return
        try:
            print(text, flush=True)
        except (OSError, ValueError):
            self.gone = True
            # What is still buffered would fail again at exit: standard output goes nowhere.
            try:
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            except (OSError, ValueError):
                pass


class Transcript:
    """A device's lines: kept for its log, and shown as they come when `echo` (one device)."""

    def __init__(self, lines, terminal, echo):
        self.lines = lines
        self.terminal = terminal
        self.echo = echo

    def __call__(self, line):
        self.lines.append(line)
        if self.echo:
            self.terminal.say(line)


def file_name(serial):
    """A serial as a file name inside the log directory: no '/', no leading dot, and short
    enough for any file system (a long serial keeps its start and a digest of the whole)."""
    name = serial.replace("/", "_")
    name = "_" * (len(name) - len(name.lstrip("."))) + name.lstrip(".")
    if len(name.encode("utf-8")) > 200:
        name = name.encode("utf-8")[:160].decode("utf-8", "ignore") + "-" + hashlib.sha256(
            serial.encode("utf-8")).hexdigest()[:16]
    return name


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


def write_log(directory, outcome):
    name = file_name(outcome.name) + ".log"
    with open(os.path.join(directory, LOG_LIST), "a") as listed:
        listed.write(name + "\n")
    with open(os.path.join(directory, name), "w") as log:
        log.write("\n".join(outcome.lines) + "\n")


def level_text(outcome):
    if outcome.level is None:
        return "-"
    if outcome.judged_as != outcome.level:
        return "%d (judged as %d)" % (outcome.level, outcome.judged_as)
    return str(outcome.level)


def device_line(outcome):
    """The line the terminal shows for a device as it finishes: whose fault, and what."""
    failed = [step for step in outcome.steps if step.outcome == "failure"]
    errors = [step for step in outcome.steps if step.outcome == "error"]
    words = []
    if outcome.error:
        words.append("cannot be used: " + outcome.error)
    if failed:
        words.append("%d step(s) not as expected" % len(failed))
    if errors:
        words.append("lab error in step %d %s: %s" % (errors[0].number, errors[0].word,
                                                      errors[0].message))
    if outcome.log_error:
        words.append("lab error: " + outcome.log_error)
    return "%s: level %s: %s (%.1f s)" % (outcome.name, level_text(outcome),
                                         "; ".join(words) or "as expected", outcome.seconds)


def summary_table(outcomes, words):
    header = ["serial", "level"] + ["%d %s" % (n, w) for n, w in enumerate(words, 1)] + ["time"]
    rows = []
    for outcome in outcomes:
        cells = [outcome.name, level_text(outcome)]
        for step in outcome.steps:
            if step.outcome in CELLS:
                cells.append("%d %s" % (step.status, CELLS[step.outcome]))
            else:
                cells.append(step.outcome)
        cells.append("%.1f s" % outcome.seconds)
        rows.append(cells)
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                     for row in [header] + rows)


def summary(outcomes, words):
    """The table, then the reason for each device that could not be used and each error."""
    lines = ["", summary_table(outcomes, words)]
    for outcome in outcomes:
        if outcome.error:
            lines.append("%s: cannot be used: %s" % (outcome.name, outcome.error))
        for step in outcome.steps:
            if step.outcome == "error":
                lines.append("%s: step %d %s: %s" % (outcome.name, step.number, step.word,
                                                     step.message))
        if outcome.log_error:
            lines.append("%s: %s" % (outcome.name, outcome.log_error))
    return "\n".join(lines)


def xml_text(text):
    return NOT_XML.sub("\ufffd", text)


def write_junit(path, outcomes, seconds):
    """The JUnit file, whole: written under a temporary name beside it, then renamed."""
    suites = ElementTree.Element("testsuites")
    totals = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
    for outcome in outcomes:
        counts = {"tests": len(outcome.steps) + (1 if outcome.error else 0),
                  "failures": sum(1 for step in outcome.steps if step.outcome == "failure"),
                  "errors": sum(1 for step in outcome.steps if step.outcome == "error") + (
                      1 if outcome.error else 0),
                  "skipped": sum(1 for step in outcome.steps if step.outcome == "skipped")}
        for key, value in counts.items():
            totals[key] += value
        suite = ElementTree.SubElement(suites, "testsuite", dict(
            {key: str(value) for key, value in counts.items()},
            name=xml_text(outcome.name), time="%.3f" % outcome.seconds))
        properties = ElementTree.SubElement(suite, "properties")
        ElementTree.SubElement(properties, "property", {
            "name": "platform_level", "value": "" if outcome.level is None else str(
                outcome.level)})
        if outcome.judged_as != outcome.level:
            ElementTree.SubElement(properties, "property", {
                "name": "judged_as_level", "value": str(outcome.judged_as)})
        if outcome.error:
            case = ElementTree.SubElement(suite, "testcase", {
                "name": "device", "classname": xml_text(outcome.name), "time": "0"})
            ElementTree.SubElement(case, "error", {"message": xml_text(outcome.error)})
        for step in outcome.steps:
            case = ElementTree.SubElement(suite, "testcase", {
                "name": "%d %s" % (step.number, step.word),
                "classname": xml_text(outcome.name), "time": "%.3f" % (step.elapsed_ms / 1000)})
            if step.outcome in ("failure", "error"):
                ElementTree.SubElement(case, step.outcome, {
                    "message": xml_text(step.message)}).text = xml_text(step.report)
            elif step.outcome == "skipped":
                ElementTree.SubElement(case, "skipped", {"message": xml_text(
                    step.message or "not run: " + (outcome.error or "the device was lost"))})
            if step.report:
                ElementTree.SubElement(case, "system-out").text = xml_text(step.report)
    for key, value in totals.items():
        suites.set(key, str(value))
    suites.set("time", "%.3f" % seconds)
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".junit-", dir=directory)
    try:
        with os.fdopen(handle, "wb") as out:
            ElementTree.ElementTree(suites).write(out, encoding="utf-8", xml_declaration=True)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
