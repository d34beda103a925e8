"""What a run tells its user: each device's transcript and its line, the summary table with the
reason for every error, and the JUnit file, written whole or not at all."""

import os
import re
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

# What XML 1.0 allows: TAB, LF, CR and the characters from 0x20 up, less the surrogates and
# U+FFFE, U+FFFF. Anything else a device prints is shown as U+FFFD.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
CELLS = {"pass": "ok", "failure": "UNEXPECTED"}


class Transcript:
    """A device's lines: kept for its log, and shown as they come when `echo` (one device)."""

    def __init__(self, lines, echo):
        self.lines = lines
        self.echo = echo

    def __call__(self, line):
        self.lines.append(line)
        if self.echo:
            print(line, flush=True)


def file_name(serial):
    """A serial as a file name inside the log directory: no '/', no leading dot."""
    name = serial.replace("/", "_")
    return "_" * (len(name) - len(name.lstrip("."))) + name.lstrip(".")


def write_log(directory, outcome):
    with open(os.path.join(directory, file_name(outcome.name) + ".log"), "w") as log:
        log.write("\n".join(outcome.lines) + "\n")


def device_line(outcome):
    """The line the terminal shows for a device as it finishes."""
    bad = [step for step in outcome.steps if step.outcome != "pass"]
    verdict = ("cannot be used: " + outcome.error if outcome.error else
               "%d step(s) not as expected" % len(bad) if bad else "as expected")
    return "%s: level %s: %s (%.1f s)" % (outcome.name, outcome.level or "-", verdict,
                                         outcome.seconds)


def summary_table(outcomes, words):
    header = ["serial", "level"] + ["%d %s" % (n, w) for n, w in enumerate(words, 1)] + ["time"]
    rows = []
    for outcome in outcomes:
        cells = [outcome.name, str(outcome.level or "-")]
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


def print_summary(outcomes, words, out=sys.stdout):
    """The table, then the reason for each device that could not be used and each error."""
    print(file=out)
    print(summary_table(outcomes, words), file=out)
    for outcome in outcomes:
        if outcome.error:
            print("%s: cannot be used: %s" % (outcome.name, outcome.error), file=out)
        for step in outcome.steps:
            if step.outcome == "error":
                print("%s: step %d %s: %s" % (outcome.name, step.number, step.word,
                                              step.message), file=out)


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
            "name": "platform_level", "value": str(outcome.level or "")})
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
