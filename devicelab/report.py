"""What a run tells its user: the terminal, each device's transcript, log and line, the summary
table with the reason for every error, the JUnit file and the page, each written whole or not
at all, and the exit status they give."""

import hashlib
import html
import os
import re
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

from . import journal
from .abi import abi_kind
from .coverage import level_table, reason, uncovered


# What XML 1.0 allows: TAB, LF, CR and the characters from 0x20 up, less the surrogates and
# U+FFFE, U+FFFF. Anything else a device prints is shown as U+FFFD.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
CELLS = {"pass": "ok", "failure": "UNEXPECTED"}
# Control characters a device may print (an escape sequence in a fingerprint, a NUL in a
# serial), which a terminal or a page would act on: shown as \xNN instead. TAB and LF stay.
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
# Which outcome a matrix cell of several devices shows: the worst.
WORST = ("failure", "error", "skipped", "pass")


# The list of the logs that a run wrote into its --out directory, so that the next run into
# it removes those and nothing else.
LOG_LIST = ".run-on-device-logs"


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
        len(devices), total, sum(1 for step in steps if step["outcome"] == "pass"),
        sum(1 for step in steps if step["outcome"] == "failure"),
        sum(1 for step in steps if step["outcome"] == "error") + sum(
            1 for device in devices if device["error"]), seconds)
    if waiting:
        holders = sorted(set(waiting.values()))
        line += "; %d waiting for %s" % (len(waiting), ", ".join(holders[:2]) + (
            " and %d more" % (len(holders) - 2) if len(holders) > 2 else ""))
    return line


def file_name(serial):
    """A serial as a file name inside the log directory: no '/', no control character, no
    leading dot, and short enough for any file system (a long serial keeps its start and a
    digest of the whole). A serial that had to be changed gets a digest of itself, so that no
    two serials share a log (a/b and a_b)."""
    name = re.sub("[/\x00-\x1f\x7f]", "_", serial)
    name = "_" * (len(name) - len(name.lstrip("."))) + name.lstrip(".")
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


def level_name(level):
    """A row's level in the level table and on the page: the devices of no level are "none"."""
    return "none" if level is None else str(level)


def level_text(outcome):
    if outcome.level is None:
        return "-"
    if outcome.judged_as != outcome.level:
        return "%d (judged as %d)" % (outcome.level, outcome.judged_as)
    return str(outcome.level)


def first_reason(outcome):
    """Why a run of a device's sequence (one that ran again: a lab error, no failure) did not
    pass, in a few words."""
    return reason(outcome) or "none"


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
    if outcome.flaky():
        words.append("passed after a lab error (%s)" % first_reason(outcome.attempts[-1]))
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


def summary(outcomes, words):
    """The table, then the reason for each device that could not be used and each error."""
    lines = ["", summary_table(outcomes, words)]
    flaky = [outcome for outcome in outcomes if outcome.flaky()]
    if flaky:
        lines.append("%d device(s) passed after a lab error: %s" % (
            len(flaky), " ".join(outcome.name for outcome in flaky)))
    for outcome in outcomes:
        for run in outcome.attempts:
            lines.append("%s: run %d of the sequence: lab error: %s" % (
                outcome.name, run.attempt + 1, first_reason(run)))
        if outcome.error:
            lines.append("%s: cannot be used: %s" % (outcome.name, outcome.error))
        for step in outcome.steps:
            if step.outcome == "error":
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


def write_whole(path, write):
    """A file written whole or not at all: under a temporary name beside it, then renamed."""
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".run-on-device-", dir=directory)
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
            if step.outcome in ("failure", "error"):
                ElementTree.SubElement(case, step.outcome, with_cause(
                    {"message": xml_text(step.message)}, step.cause)).text = xml_text(step.report)
            elif step.outcome == "skipped":
                ElementTree.SubElement(case, "skipped", {"message": xml_text(
                    step.message or "not run: " + (outcome.error or "the device was lost"))})
            # The earlier runs' errors of this step, as Maven Surefire writes them: flaky
            # when this run passed, a rerun error when it did not.
            again = "flakyError" if step.outcome == "pass" else "rerunError"
            # An earlier run that could not use the device: on the device's case, or where
            # this run has none, on its first step's.
            for run in outcome.attempts if number == 0 else ():
                if run.error:
                    rerun = ElementTree.SubElement(
                        case if device_case is None else device_case,
                        again if device_case is None else "rerunError", {
                            "message": xml_text("cannot be used: " + run.error),
                            "type": "lab error"})
                    ElementTree.SubElement(rerun, "system-out").text = xml_text(
                        "run %d of the sequence: cannot be used: %s" % (run.attempt + 1,
                                                                         run.error))
            for run in outcome.attempts:
                for earlier in run.steps:
                    if earlier.number == step.number and earlier.outcome == "error":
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


STYLE = """
body { font: 14px sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #bbb; padding: 3px 8px; text-align: left; vertical-align: top; }
.pass, .works { background: #b7e4b0; } .failure, .product-failure { background: #f4a3a3; }
.error, .lab-error { background: #f7d08a; } .skipped, .not-covered { background: #ddd; }
pre { white-space: pre-wrap; font-size: 12px; margin: 0; }
tbody.device { border-top: 2px solid #888; }
nav button.on { font-weight: bold; }
"""
SCRIPT = """
(function () {
  var devices = document.querySelectorAll("tbody.device");
  function filter(outcome) {
    devices.forEach(function (d) {
      d.hidden = outcome !== "all" && d.getAttribute("data-outcome") !== outcome;
    });
    document.querySelectorAll("nav button").forEach(function (b) {
      b.className = b.getAttribute("data-outcome") === outcome ? "on" : "";
    });
  }
  function openLevel(level, abi) {
    var first = null;
    devices.forEach(function (d) {
      var mine = d.getAttribute("data-level") === level &&
          (!abi || d.getAttribute("data-abi") === abi);
      d.hidden = !mine;
      if (mine) {
        d.querySelector("details").open = true;
        first = first || d;
      }
    });
    document.querySelectorAll("nav button").forEach(function (b) { b.className = ""; });
    if (first) first.scrollIntoView();
  }
  var nav = document.getElementById("filters");
  nav.hidden = false;
  nav.addEventListener("click", function (e) {
    if (e.target.getAttribute("data-outcome")) filter(e.target.getAttribute("data-outcome"));
  });
  document.querySelectorAll("#matrix [data-level]").forEach(function (cell) {
    cell.addEventListener("click", function (e) {
      e.preventDefault();
      openLevel(cell.getAttribute("data-level"), cell.getAttribute("data-abi"));
    });
  });
  var hash = location.hash.slice(1).split("=");
  if (hash[0] === "outcome") filter(hash[1]);
  if (hash[0] === "level") openLevel.apply(null, hash[1].split("/"));
})();
"""


def device_outcome(outcome):
    """A device's outcome by its last run: a failure of the product, a lab error, or a pass."""
    if outcome.failed():
        return "failure"
    if outcome.lab_error():
        return "error"
    return "pass"


def write_html(path, outcomes, rows, words):
    """One self-contained page, whole: the level matrix (levels by steps, each cell the worst
    of its devices' outcomes, with their counts, and a link to the level's first device), the
    level verdicts, and a row per device with its transcript folded under it. Readable
    without scripts; with them, buttons filter the devices by outcome and a level's cells
    show its devices alone, opened (also #outcome=failure or #level=29 in the address). What
    a device printed is shown with its control characters made visible."""
    def esc(text):
        return html.escape(xml_text(visible(text)))
    steps = ["%d %s" % (number, word) for number, word in enumerate(words, 1)]
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>run-on-device: %d device(s)</title>" % len(outcomes),
             "<style>%s</style></head><body>" % STYLE,
             "<h1>run-on-device: %d device(s), %d level(s), %d ABI(s)</h1>" % (
                 len(outcomes), len({row.level for row in rows}),
                 len({row.abi for row in rows if row.abi})),
             '<nav id="filters" hidden>Show: ' + " ".join(
                 '<button data-outcome="%s">%s</button>' % (outcome, outcome)
                 for outcome in ("all", "pass", "failure", "error")) + "</nav>",
             '<table id="matrix"><tr><th>level</th><th>abi</th><th>verdict</th>' + "".join(
                 "<th>%s</th>" % esc(step) for step in steps) + "<th>first reason</th></tr>"]
    for row in rows:
        # A journal merged from another job's says the ABI: escaped as all it says is.
        name = esc(level_name(row.level))
        abi = esc(row.abi) if row.abi else ""
        key = name + ("-" + abi if abi else "")
        cells = []
        for index in range(len(steps)):
            found = [outcome.steps[index].outcome for outcome in row.devices
                     if index < len(outcome.steps)]
            worst = next((outcome for outcome in WORST if outcome in found), "skipped")
            counts = ", ".join("%d %s" % (found.count(outcome), outcome) for outcome in WORST
                               if outcome in found)
            cells.append('<td class="%s" data-level="%s" data-abi="%s"><a href="#devices-level-%s">'
                         '%s</a></td>' % (worst, name, abi, key, counts) if counts else
                         '<td class="skipped">no device</td>')
        parts.append('<tr id="level-%s"><th>%s</th><th>%s</th><td class="%s">%s</td>%s<td>%s</td>'
                     '</tr>' % (key, name, abi or "-", row.verdict.replace(" ", "-"),
                                row.verdict, "".join(cells), esc(row.why)))
    parts.append('</table><table id="devices"><tr><th>device</th><th>level</th><th>abi</th>' + "".join(
        "<th>%s</th>" % esc(step) for step in steps) + "<th>time</th></tr>")
    anchored = set()
    for outcome in outcomes:
        level = esc(level_name(outcome.level if outcome.level is not None
                               else outcome.expected_level))
        abi = esc(outcome.abi or outcome.expected_abi or "")
        # The first device of each level and ABI is where the matrix's links lead.
        key = level + ("-" + abi if abi else "")
        anchor = ' id="devices-level-%s"' % key if key not in anchored else ""
        anchored.add(key)
        cells = "".join('<td class="%s" title="%s">%s</td>' % (
            step.outcome, esc(step.message), esc(
                "%s %s" % (step.status, CELLS[step.outcome]) if step.outcome in CELLS
                else step.outcome)) for step in outcome.steps)
        why = outcome.error or outcome.log_error or ""
        if outcome.flaky():
            why = "passed after a lab error"
        earlier = "".join(
            "<p>run %d of the sequence: lab error: %s</p><details><summary>transcript of run "
            "%d</summary><pre>%s</pre></details>" % (
                run.attempt + 1, esc(first_reason(run)), run.attempt + 1,
                esc("\n".join(run.lines))) for run in outcome.attempts)
        parts.append('<tbody class="device"%s data-outcome="%s" data-level="%s" data-abi="%s"><tr>'
                     '<td class="%s">%s</td><td>%s</td><td>%s</td>%s<td>%.1f s</td></tr>' % (
                         anchor, device_outcome(outcome), level, abi or "",
                         device_outcome(outcome),
                         esc(outcome.name), esc(level_text(outcome)), esc(
                             "%s (%s)" % (outcome.abi, abi_kind(outcome.abi))
                             if outcome.abi else "-"), cells, outcome.seconds))
        if outcome.evidence:
            earlier += ("<details><summary>the device's log (build %s)</summary><pre>%s</pre>"
                        "</details>" % (esc(outcome.evidence["fingerprint"]),
                                        esc(outcome.evidence["log"])))
        recovery = "\n".join([""] + outcome.recovery) if outcome.recovery else ""
        parts.append('<tr><td colspan="%d">%s%s<details><summary>transcript</summary>'
                     "<pre>%s</pre></details></td></tr></tbody>" % (
                         len(steps) + 4, "<p>%s</p>" % esc(why) if why else "", earlier,
                         esc("\n".join(outcome.lines) + recovery)))
    parts.append("</table><script>%s</script></body></html>" % SCRIPT)
    write_whole(path, lambda out: out.write("\n".join(parts).encode("utf-8")))


def warn(text):
    """A line on standard error, which may be gone too."""
    try:
        print("run-on-device: " + visible(text), file=sys.stderr)
    except OSError:
        pass


def render(records, junit, html, terminal, seconds=None, quiet=False):
    """The result files and the summary from the journal's records; the exit status they
    give: 1 a product failure, 3 a lab error or a required level not covered, else 0."""
    run_record, outcomes = journal.outcomes(records)
    outcomes += journal.servers(records, run_record.get("scenarios", []))
    required = set(run_record.get("required", []))
    abis = [abi for abi in run_record.get("required_abis") or [] if isinstance(abi, str)]
    shard = next((record["shard"] for record in records if record.get("kind") == "shard"),
                 None)
    if shard:  # what is covered is the merge's to say, over all the shards
        required, abis = set(), []
    rows = level_table(outcomes, required, abis)
    missing = uncovered(rows, required, abis)
    seconds = sum(outcome.seconds for outcome in outcomes) if seconds is None else seconds
    trouble = bool(missing) or any(outcome.lab_error() for outcome in outcomes) or (
        run_record.get("fail_on_flaky") and any(outcome.flaky() for outcome in outcomes))
    for path, write in ((junit, lambda path: write_junit(path, outcomes, seconds, rows,
                                                         missing, required, abis)),
                        (html, lambda path: write_html(path, outcomes, rows,
                                                       run_record.get("scenarios", [])))):
        if not path:
            continue
        try:
            write(path)
        except OSError as error:
            trouble = True
            warn("cannot write %s: %s" % (path, error))
    if not quiet:
        terminal.say(summary(outcomes, run_record.get("scenarios", [])))
    if not quiet or required:
        terminal.say(level_summary(rows))
    if shard:
        terminal.say("shard %d of %d: what is covered is said by run-on-device report over "
                     "the DIRs of all %d" % (shard[0], shard[1], shard[1]))
    if any(outcome.failed() for outcome in outcomes):
        return 1
    return 3 if trouble else 0
