"""What a run tells its user as it goes and at its end: the terminal and its status line, each
device's transcript and line, the summary table with the reason for every error, the level
table, and the JUnit file, written whole or not at all (as every result file is)."""

import errno
import os
import re
import sys

from .abi import abi_kind
from .coverage import reason
from .journal import attempt_of, text_or_none
from .judge import ERROR, FAILURE, PASS, SKIPPED


# What XML 1.0 does not allow: the controls but TAB, LF and CR, the surrogates, U+FFFE and
# U+FFFF. Anything of it that a device prints is shown as U+FFFD. (Named as what it takes:
# the class of what XML allows, negated, costs every start 4 to 6 ms to compile.)
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
CELLS = {PASS: "ok", FAILURE: "UNEXPECTED"}
# Control characters a device may print (an escape sequence in a fingerprint, a NUL in a
# serial), which a terminal or a page would act on: shown as \xNN instead. TAB and LF stay.
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def visible(text):
    """The text with its control characters (other than TAB and LF) shown as \\xNN."""
    return CONTROL.sub(lambda match: "\\x%02x" % ord(match.group()), text)


class Terminal:
    """Standard output, which may be closed or full: a write that fails costs nothing but the
    terminal, never a device's result or a file. On a terminal one status line is redrawn in
    place below the other lines; elsewhere (CI) there is none."""

    def __init__(self):
        self.gone = False
        self.status_text = ""
        try:
            self.tty = sys.stdout.isatty()
        except (OSError, ValueError):
            self.tty = False

    def status(self, text):
        """Redraws the status line (on a terminal only)."""
        if self.tty:
            # A lock's holder is the device's words: made visible as every line is.
            self.status_text = visible(text)
            self._write("\r%s\x1b[K" % self.status_text)

    def end_status(self):
        if self.tty and self.status_text:
            self.status_text = ""
            self._write("\r\x1b[K")

    def say(self, text=""):
        if self.status_text:
            self._write("\r\x1b[K")
        self._write(visible(text) + "\n")
        if self.status_text:
            self._write("\r%s\x1b[K" % self.status_text)

    def _write(self, text):
        if self.gone:
            return
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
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
        self.show(line)

    def show(self, line):
        """A line shown as it comes and not kept: one that is kept elsewhere."""
        if self.echo:
            self.terminal.say(line)


def progress(records, total, seconds, waiting=None):
    """The status line of a run: devices done of all, steps passed, failures, errors, time,
    and the devices that wait for another run (`waiting`: {name: its holder}), by holder."""
    steps = [record for record in records if record.get("kind") == "step"]
    devices = [record for record in records if record.get("kind") == "device"]
    line = "%d of %d device(s) done, %d step(s) passed, %d failure(s), %d error(s), %d s" % (
        len(devices), total, sum(1 for step in steps if step["outcome"] == PASS),
        sum(1 for step in steps if step["outcome"] == FAILURE),
        sum(1 for step in steps if step["outcome"] == ERROR) + sum(
            1 for device in devices if device["error"]), seconds)
    if waiting:
        holders = sorted(set(waiting.values()))
        line += "; %d waiting for %s" % (len(waiting), ", ".join(holders[:2]) + (
            " and %d more" % (len(holders) - 2) if len(holders) > 2 else ""))
    return line


def level_name(level):
    """A row's level in the level table and on the page: the devices of no level are "none"."""
    return "none" if level is None else str(level)


def level_text(outcome):
    if outcome.level is None:
        return "-"
    if outcome.judged_as != outcome.level:
        return "%d (judged as %d)" % (outcome.level, outcome.judged_as)
    return str(outcome.level)


def device_line(outcome):
    """The line the terminal shows for a device as it finishes: whose fault, and what."""
    failed = [step for step in outcome.steps if step.outcome == FAILURE]
    errors = [step for step in outcome.steps if step.outcome == ERROR]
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
    if outcome.flaky():
        words.append("passed after a lab error (%s)" % reason(outcome.retried()[-1]))
    if outcome.twin:
        words.append("its sequence ran again on its twin " + outcome.twin)
    return "%s: level %s%s: %s (%.1f s)" % (
        outcome.name, level_text(outcome), ", " + outcome.abi if outcome.abi else "",
        "; ".join(words) or "as expected", outcome.seconds)


def summary_table(outcomes, words):
    header = ["serial", "level", "abi"] + ["%d %s" % (n, w) for n, w in enumerate(words, 1)] + [
        "time"]
    rows = []
    for outcome in outcomes:
        cells = [outcome.name, level_text(outcome), outcome.abi or "-"]
        for step in outcome.steps:
            if step.outcome in CELLS:
                cells.append("%d %s" % (step.status, CELLS[step.outcome]))
            else:
                cells.append(step.outcome)
        cells.append("%.1f s" % outcome.seconds)
        rows.append(cells)
    return text_table(header, rows)


def text_table(header, rows):
    """Columns two blanks apart, each as wide as its widest cell (a number as its text), no
    blanks at line ends."""
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    return "\n".join("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths))
                     .rstrip() for row in [header] + rows)


def flaky_lines(outcomes):
    """The line that names the devices that passed only after a lab error, if any did."""
    flaky = [outcome for outcome in outcomes if outcome.flaky()]
    return ["%d device(s) passed after a lab error: %s" % (
        len(flaky), " ".join(outcome.name for outcome in flaky))] if flaky else []


def summary(outcomes, words):
    """The table, then the reason for each device that could not be used and each error."""
    lines = ["", summary_table(outcomes, words)] + flaky_lines(outcomes)
    for outcome in outcomes:
        for run in outcome.attempts:
            lines.append("%s: run %d of the sequence: %s: %s" % (
                outcome.name, run.attempt + 1, "lab error" if run.lab_fault() else
                "ended by the runner", reason(run)))
        if outcome.error:
            lines.append("%s: cannot be used: %s" % (outcome.name, outcome.error))
        for step in outcome.steps:
            if step.outcome == ERROR:
                lines.append("%s: step %d %s: %s" % (outcome.name, step.number, step.word,
                                                     step.message))
        if outcome.log_error:
            lines.append("%s: %s" % (outcome.name, outcome.log_error))
    return "\n".join(lines)


def level_summary(rows):
    """The level table: each level's verdict, its devices, and for a verdict other than works
    the devices behind it and the first reason."""
    header = ["level", "abi", "devices", "verdict", "devices behind it", "first reason"]
    cells = [[level_name(row.level), row.abi or "-", str(len(row.devices)), row.verdict,
              " ".join(outcome.name for outcome in row.bad), row.why] for row in rows]
    return "\n" + text_table(header, cells)


def xml_text(text):
    return NOT_XML.sub("\ufffd", text)


def new_file(directory):
    """(descriptor, path) of a new file of this user's alone in `directory`, under a name
    that no other file has: tempfile's mkstemp, without the imports (shutil, random) that it
    would add to every start."""
    for _ in range(100):
        path = os.path.join(directory, ".run-on-device-" + os.urandom(6).hex())
        try:
            return os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(
                os, "O_CLOEXEC", 0), 0o600), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a new file", directory)


def write_whole(path, write):
    """A file written whole or not at all: under a temporary name beside it, then renamed."""
    handle, temporary = new_file(os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(handle, "wb") as out:
            write(out)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def with_cause(attributes, cause):
    """A failure's or an error's attributes, with its cause as its type where it has one."""
    return dict(attributes, type=xml_text(cause)) if cause else attributes


def write_junit(path, outcomes, seconds, rows=(), missing=(), required=(), abis=()):
    """The JUnit file, whole. With required levels, a suite "coverage" holds a case per
    required level (with required `abis`, per required level and ABI): an error for each one
    `missing`, which no device covered."""
    import xml.etree.ElementTree as ElementTree  # JUnit's, only when it is asked for
    suites = ElementTree.Element("testsuites")
    totals = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
    for outcome in outcomes:
        counts = {"tests": len(outcome.steps) + (1 if outcome.error else 0),
                  "failures": sum(1 for step in outcome.steps if step.outcome == FAILURE),
                  "errors": sum(1 for step in outcome.steps if step.outcome == ERROR) + (
                      1 if outcome.error else 0),
                  "skipped": sum(1 for step in outcome.steps if step.outcome == SKIPPED)}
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
        if outcome.abi:  # the ABI whose executable it ran, and that executable's kind
            ElementTree.SubElement(properties, "property", {"name": "abi", "value": outcome.abi})
            ElementTree.SubElement(properties, "property", {
                "name": "executable", "value": abi_kind(outcome.abi)})
        device_case = None
        if outcome.error:
            device_case = ElementTree.SubElement(suite, "testcase", {
                "name": "device", "classname": xml_text(outcome.name), "time": "0"})
            ElementTree.SubElement(device_case, "error", with_cause(
                {"message": xml_text(outcome.error)}, outcome.cause))
        for number, step in enumerate(outcome.steps):
            case = ElementTree.SubElement(suite, "testcase", {
                "name": "%d %s" % (step.number, step.word),
                "classname": xml_text(outcome.name), "time": "%.3f" % (step.elapsed_ms / 1000)})
            if step.outcome in (FAILURE, ERROR):
                ElementTree.SubElement(case, step.outcome, with_cause(
                    {"message": xml_text(step.message)}, step.cause)).text = xml_text(step.report)
            elif step.outcome == SKIPPED:
                ElementTree.SubElement(case, "skipped", {"message": xml_text(
                    step.message or "not run: " + (outcome.error or "the device was lost"))})
            # The earlier runs' errors of this step, as Maven Surefire writes them: flaky
            # when this run passed, a rerun error when it did not.
            again = "flakyError" if step.outcome == PASS else "rerunError"
            # An earlier run that could not use the device: on the device's case, or where
            # this run has none, on its first step's.
            for run in outcome.retried() if number == 0 else ():
                if run.error:
                    rerun = ElementTree.SubElement(
                        case if device_case is None else device_case,
                        again if device_case is None else "rerunError", {
                            "message": xml_text("cannot be used: " + run.error),
                            "type": "lab error"})
                    ElementTree.SubElement(rerun, "system-out").text = xml_text(
                        "run %d of the sequence: cannot be used: %s" % (run.attempt + 1,
                                                                         run.error))
            for run in outcome.retried():
                for earlier in run.steps:
                    if earlier.number == step.number and earlier.outcome == ERROR:
                        rerun = ElementTree.SubElement(case, again, {
                            "message": xml_text(earlier.message), "type": "lab error"})
                        ElementTree.SubElement(rerun, "system-out").text = xml_text(
                            "run %d of the sequence: %s" % (run.attempt + 1,
                                                            earlier.report or ""))
            if step.report:
                ElementTree.SubElement(case, "system-out").text = xml_text(step.report)
        said = []
        if outcome.evidence:  # what the device said of itself, after the cases
            said.append("build fingerprint: %s\n\n%s" % (outcome.evidence["fingerprint"],
                                                         outcome.evidence["log"]))
        if outcome.recovery:  # and what the recovery after the last run did
            said.append("the recovery after run %d of the sequence:\n%s" % (
                outcome.attempt + 1, "\n".join(outcome.recovery)))
        if said:
            ElementTree.SubElement(suite, "system-err").text = xml_text("\n\n".join(said))
    if required:
        targets = sorted((level, abi) for level in required for abi in abis) if abis else [
            (level, None) for level in sorted(required)]
        suite = ElementTree.SubElement(suites, "testsuite", {
            "name": "coverage", "tests": str(len(targets)), "failures": "0",
            "errors": str(len(missing)), "skipped": "0", "time": "0"})
        missing = set(missing)
        for level, abi in targets:
            case = ElementTree.SubElement(suite, "testcase", {
                "name": "level %d" % level + (" " + abi if abi else ""),
                "classname": "coverage", "time": "0"})
            if (level, abi) in missing:
                row = next(row for row in rows if row.level == level and (
                    abi is None or row.abi == abi))
                ElementTree.SubElement(case, "error", {"message": xml_text(
                    "not covered: %s" % (row.why or row.verdict))})
        totals["tests"] += len(targets)
        totals["errors"] += len(missing)
    for key, value in totals.items():
        suites.set(key, str(value))
    suites.set("time", "%.3f" % seconds)
    write_whole(path, lambda out: ElementTree.ElementTree(suites).write(
        out, encoding="utf-8", xml_declaration=True))


# What each exit status says of a run, for the page and the summaries.
STATUS_WORDS = {0: "every step passed and every required level is covered",
                1: "a step failed: a fault of the product",
                3: "no step failed, but a device or the lab had an error, or a required level "
                   "is not covered"}


def run_facts(run, status):
    """[(what, text)] that say which run a result is of, for the page and the summaries:
    when it began, where, its pipeline and attempt, its executables' digests, how many
    journals a merge took, and its exit status."""
    facts = [("started", text_or_none(run.get("started")) or "unknown"),
             ("host", text_or_none(run.get("host")) or "unknown")]
    pipeline, attempt = text_or_none(run.get("pipeline")), attempt_of(run)
    if pipeline:
        facts.append(("pipeline", pipeline + (", attempt " + attempt if attempt else "")))
    executables = run.get("executables")
    for abi, identity in sorted(executables.items()) if isinstance(executables, dict) else ():
        digest = identity.get("sha256") if isinstance(identity, dict) else None
        facts.append(("executable", "%s sha256 %s" % (abi, digest if isinstance(
            digest, str) else "unknown")))
    merged = run.get("merged")
    if isinstance(merged, dict) and type(merged.get("journals")) is int:
        count = merged["journals"]
        facts.append(("merged from", "%d %s%s" % (count, "shard" if merged.get(
            "shards") else "run", "" if count == 1 else "s")))
    facts.append(("exit status", "%d: %s" % (status, STATUS_WORDS.get(status, ""))))
    return facts


def warn(text):
    """A line on standard error, which may be gone too."""
    try:
        print("run-on-device: " + visible(text), file=sys.stderr)
    except OSError:
        pass
