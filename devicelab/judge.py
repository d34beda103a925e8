"""What a step came to: the driver's report at the end of its output, the expectations table
(what the driver must report on each platform level) and the verdict, pass or failure, that the
two give. A step without a report is an error: the device or the lab failed, not the product."""

import os
import re

from .errors import NO_REPORT, NOT_RUN, PRODUCT, REFUSED, RUNNER, SHORTAGE, STOPPED
from .protocol import NUMBER


# The driver's fixed names, which the expectations table's placeholders stand for.
PACKAGE = "com.quendel.diagnosis.uidholder.t20261109"
FIXTURE_DIR = "/data/local/tmp/.uidholder_pm_20261109"
FIXTURES = ("fixture.apk", "invalid.apk")
LOWEST_LEVEL = 19     # the lowest platform level the driver supports
# ASCII digits only: str.isdigit takes superscripts and other scripts' digits too.
RESULT = re.compile(r'PM_RESULT \{"ok":([01]),"finished":([01]),"launch_failed":([01]),'
                    r'"elapsed_ms":([0-9]+)\}')

# A step's outcome, and a device's verdict: the worst of its steps, or FLAKY for a device that
# passed only on a run after a lab error.
PASS, FAILURE, ERROR, SKIPPED, FLAKY = "pass", "failure", "error", "skipped", "flaky"


class Step:
    """One scenario of a device's sequence and how it ended: outcome pass, failure, error or
    skipped; status None when the step did not end; with an error or a failure, its cause
    (errors.py)."""

    def __init__(self, number, word, command="", expected=0, status=None, report="",
                 elapsed_ms=0, outcome=SKIPPED, message="", cause=None):
        self.number = number
        self.word = word
        self.command = command
        self.expected = expected    # the exit status the driver must give
        self.status = status        # the one it gave
        self.report = report
        self.elapsed_ms = elapsed_ms
        self.outcome = outcome
        self.message = message
        self.cause = cause

    def error(self, message, cause):
        """The step ended as a lab error: its words and its cause."""
        self.outcome, self.message, self.cause = ERROR, message, cause


# The causes of a run's end that are the runner's own, never the device's or the lab's: the
# runner killed (the steps it had not ended are "not run"), stopped by a signal, out of
# descriptors, or at fault itself. A device whose earlier run ended so and that then passed
# did not pass after a lab error.
RUNNERS_OWN = (NOT_RUN, STOPPED, SHORTAGE, RUNNER)


# The outcomes of a step (failure, error, skipped, pass) and of a device (failure, error,
# flaky, pass), worst first: a cell of several shows the worst of them.
WORST = (FAILURE, ERROR, FLAKY, SKIPPED, PASS)


class Outcome:
    """One device's result: its steps, its level, and why it could not be used, if so."""

    def __init__(self, name, steps, level=None, error=None, seconds=0.0):
        self.name = name
        self.steps = steps
        self.level = level
        self.judged_as = level      # the level of the table it is judged by
        self.error = error          # why it could not be used: a lab error
        self.log_error = None       # why its transcript could not be kept: a lab error
        self.expected_level = None  # the level its line of the fleet file says
        self.boot_id = None         # the device's boot id when its steps began
        self.setup_boot_id = None   # and when its set-up began
        self.attempt = 0            # which run of its sequence this is, from 0
        self.attempts = []          # the earlier runs' Outcomes, each ended by a lab error
        self.evidence = None        # with a failure or an error: {"fingerprint", "log"}
        self.recovery = []          # what a recovery after it did, when no run followed
        self.cause = None           # its error's cause (errors.py)
        self.fingerprint = None     # its build's fingerprint, as its set-up read it
        self.abi = None             # the ABI whose executable it ran
        self.expected_abi = None    # the ABI its line of the fleet file says
        self.twin = None            # the device whose run served its level after its lab error
        self.passed_over = None     # the run that held it, when a twin served instead
        self.seconds = seconds
        self.lines = []             # the transcript

    @property
    def refused(self):
        """Its error is one that no other run can change."""
        return self.cause == REFUSED

    def verdict(self):
        """The device's outcome by its last run: a failure of the product, a lab error, a
        pass after a lab error (flaky), or a pass."""
        if self.failed():
            return FAILURE
        if self.lab_error():
            return ERROR
        return FLAKY if self.retried() else PASS

    def retried(self):
        """The earlier runs that ended with a fault of the device or the lab, not with the
        runner's own end."""
        return [run for run in self.attempts if run.lab_fault()]

    def lab_fault(self):
        """Whether this run ended with an error of the device or the lab: one whose cause is
        not the runner's own."""
        causes = [self.cause] if self.error is not None or self.log_error is not None else []
        causes += [step.cause for step in self.steps if step.outcome == ERROR]
        return any(cause not in RUNNERS_OWN for cause in causes)

    def failed(self):
        """A fault of the product: a step that ended, and not as the level implies."""
        return any(step.outcome == FAILURE for step in self.steps)

    def flaky(self):
        """Passed, after an earlier run of the sequence ended with a lab error."""
        return self.verdict() == FLAKY

    def lab_error(self):
        """A fault of the device or the lab."""
        return (self.error is not None or self.log_error is not None
                or any(step.outcome == ERROR for step in self.steps))


def unused(name, steps, error, cause, expected_level=None, expected_abi=None):
    """The Outcome of a device that could not be used: why, in words (`error`), and its
    cause, its `steps` skipped, at the level and ABI its fleet line names."""
    outcome = Outcome(name, steps, error=error)
    outcome.cause = cause
    outcome.expected_level = expected_level
    outcome.expected_abi = expected_abi
    return outcome


class Report:
    def __init__(self, ok, finished, launch_failed, elapsed_ms, output):
        self.ok = ok
        self.finished = finished
        self.launch_failed = launch_failed
        self.elapsed_ms = elapsed_ms
        self.output = output        # the lines between PM_OUTPUT_BEGIN and PM_OUTPUT_END


def parse_report(lines):
    """The driver's report at the end of a step's lines, or None: the last line must be the
    PM_RESULT line and the one before it PM_OUTPUT_END, after a PM_OUTPUT_BEGIN. Whatever the
    package manager printed lies inside the output block and is never read as the report."""
    lines = list(lines)
    while lines and not lines[-1].strip():
        lines.pop()
    if len(lines) < 3 or lines[-2] != "PM_OUTPUT_END" or "PM_OUTPUT_BEGIN" not in lines[:-2]:
        return None
    match = RESULT.fullmatch(lines[-1])
    if not match:
        return None
    begin = lines.index("PM_OUTPUT_BEGIN")
    return Report(*(int(group) for group in match.groups()), output=lines[begin + 1:-2])


def parse_expectations(text):
    """{level: {step: row}} of the expectations table, each row a dict keyed by the names of
    the table's header line (the last comment line before the rows, its names tab-separated).
    ValueError names a line that does not fit."""
    table = {}
    columns = None
    last_comment = None
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("#"):
            last_comment = line
            continue
        if not line.strip():
            continue
        if columns is None:
            if last_comment is None or "\t" not in last_comment:
                raise ValueError("line %d: no header line of tab-separated names before the "
                                 "first row" % number)
            columns = last_comment.lstrip("# ").split("\t")
            if columns[:2] != ["level", "step"]:
                raise ValueError("the header line names %s, not level and step first"
                                 % ", ".join(columns))
        fields = line.split("\t")
        if len(fields) != len(columns) or not NUMBER.fullmatch(fields[0]):
            raise ValueError("line %d: %d fields, a level of %r; the header has %d" % (
                number, len(fields), fields[0], len(columns)))
        table.setdefault(int(fields[0]), {})[fields[1]] = dict(zip(columns, fields))
    return table


def read_expectations():
    """The table that ships with this package, also from inside the release archive."""
    # The package's loader reads it from the directory or the archive alike (pkgutil would
    # do the same, at the cost of importing typing on every start).
    return parse_expectations(__loader__.get_data(os.path.join(
        os.path.dirname(__file__), "expectations")).decode("utf-8"))


def level_rows(table, level):
    """The level's rows; a level the table does not have is judged as the nearest level below
    it (or the lowest)."""
    known = sorted(table)
    below = [known_level for known_level in known if known_level <= level]
    return table[below[-1] if below else known[0]]


def expected_status(table, word, installed, level):
    """The exit status the driver must give, from the package's state and the level's rows."""
    step = word if word in ("install", "invalid") else "%s-%s" % (
        word, "installed" if installed else "missing")
    return int(level_rows(table, level)[step]["exit"])


def output_pattern(output, apk=""):
    """A row's output column as a regular expression over the whole output block: \\n a line
    end, \\t a tab, ... any text, {FIXTURE} {INVALID} {PKG} {APK} the names they stand for, {R}
    22 characters of URL-safe base64."""
    text = output.replace("\\n", "\n").replace("\\t", "\t")
    placeholders = {"{FIXTURE}": FIXTURE_DIR + "/fixture.apk", "{INVALID}": FIXTURE_DIR + "/invalid.apk",
              "{PKG}": PACKAGE, "{APK}": apk}
    regex = ""
    for part in re.split(r"(\.\.\.|\{FIXTURE\}|\{INVALID\}|\{PKG\}|\{APK\}|\{R\})", text):
        if part == "...":
            regex += ".*"
        elif part == "{R}":
            regex += "[A-Za-z0-9_-]{22}"
        elif part in placeholders:
            regex += re.escape(placeholders[part])
        else:
            regex += re.escape(part)
    return re.compile(regex, re.DOTALL)


# The signals of a program's own fault, which a shell reports as status 128 + N (the same
# numbers on every Android ABI): a driver killed by one crashed, a failure of the product.
CRASHES = {4: "SIGILL", 6: "SIGABRT", 7: "SIGBUS", 8: "SIGFPE", 11: "SIGSEGV"}
SIGKILL = 9


def judge(step, lines):
    """The step's outcome from its lines and the exit status it ended with. A step without
    the driver's report is an error of the device or the lab, unless the driver crashed."""
    step.report = "\n".join(lines)
    report = parse_report(lines)
    if report is None:
        signal = step.status - 128 if step.status is not None and step.status > 128 else None
        step.error("no report from the driver (exit status %s)" % step.status, NO_REPORT)
        if signal in CRASHES:
            step.outcome, step.cause = FAILURE, PRODUCT
            step.message = ("the driver crashed: killed by %s (exit status %d), a fault of the "
                            "product" % (CRASHES[signal], step.status))
        elif signal == SIGKILL:
            step.message = ("no report from the driver: it was killed by SIGKILL (exit status "
                            "%d), as a device's low-memory killer does: a lab error"
                            % step.status)
        return
    step.elapsed_ms = report.elapsed_ms
    ok_wanted = 1 if step.expected == 0 else 0
    if (step.status == step.expected and report.ok == ok_wanted and report.finished == 1
            and report.launch_failed == 0):
        step.outcome = PASS
    else:
        step.outcome, step.cause = FAILURE, PRODUCT
        step.message = ("expected exit status %d with ok %d, got exit status %d with ok %d"
                        " (finished %d, launch_failed %d)" % (
                            step.expected, ok_wanted, step.status, report.ok, report.finished,
                            report.launch_failed))


