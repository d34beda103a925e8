"""The result's summaries for CI: --summary FILE, one JSON document that a job's later steps
read (its fields below), and the Markdown one that a CI page shows (GitHub's
$GITHUB_STEP_SUMMARY, appended to, as each step of a job does)."""

import json

from .coverage import reason
from .errors import PRODUCT
from .journal import attempt_of
from .judge import ERROR, FLAKY, PASS
from .report import STATUS_WORDS, level_name, run_facts, warn, write_whole

# The document's fields, for the README and for whoever reads it:
#   format       this layout's number, raised when a field changes its meaning
#   runner       the runner's version
#   run          token, started, host, pipeline, attempt, executables {ABI: sha256}, and for
#                a merge merged {"journals": N, "shards": whether they were shards}
#   exit_status  what run-on-device exits with, and status_words what it says
#   devices      one each: device, outcome (pass, flaky, failure, error), level, judged_as,
#                abi, cause (PRODUCT for a failure, an error's cause, else null), reason
#                (null for a pass), seconds, runs (of its sequence, retries counted)
#   levels       one a row of the level table: level (null: none), abi, verdict, devices
#   not_covered  the required levels (and ABIs) that no device covered: {level, abi}
FORMAT = 1


def cause(outcome):
    """Why a device did not pass, as a cause: PRODUCT for a failure, else its error's."""
    if outcome.failed():
        return PRODUCT
    if outcome.error is not None or outcome.log_error is not None:
        return outcome.cause
    return next((step.cause for step in outcome.steps if step.outcome == ERROR), None)


def document(run, outcomes, rows, missing, status):
    """The summary of a result, as --summary writes it."""
    executables = run.get("executables")
    return {
        "format": FORMAT, "runner": run.get("runner"),
        "run": {"token": run.get("token"), "started": run.get("started"),
                "host": run.get("host"), "pipeline": run.get("pipeline"),
                "attempt": attempt_of(run), "merged": run.get("merged"),
                "executables": {abi: identity.get("sha256") for abi, identity in sorted(
                    executables.items()) if isinstance(identity, dict)} if isinstance(
                        executables, dict) else {}},
        "exit_status": status, "status_words": STATUS_WORDS.get(status),
        "devices": [{"device": outcome.name, "outcome": outcome.verdict(),
                     "level": outcome.level, "judged_as": outcome.judged_as,
                     "abi": outcome.abi, "cause": cause(outcome),
                     "reason": None if outcome.verdict() in (PASS, FLAKY) else reason(
                         outcome), "seconds": outcome.seconds,
                     "runs": len(outcome.attempts) + 1} for outcome in outcomes],
        "levels": [{"level": row.level, "abi": row.abi, "verdict": row.verdict,
                    "devices": [outcome.name for outcome in row.devices]} for row in rows],
        "not_covered": [{"level": level, "abi": abi} for level, abi in missing]}


def write_summary(path, run, outcomes, rows, missing, status):
    text = json.dumps(document(run, outcomes, rows, missing, status), indent=1,
                      sort_keys=True) + "\n"
    write_whole(path, lambda out: out.write(text.encode("utf-8", "surrogateescape")))


def cell(text):
    """A table cell's text in Markdown: nothing in it starts markup or ends the cell."""
    text = " ".join(str(text).split())
    for special in "\\`*_[]<>|#":
        text = text.replace(special, "\\" + special)
    return text


def markdown(run, outcomes, rows, status):
    """The result as a CI page shows it: which run, the level table, and every device that
    did not pass with its reason."""
    lines = ["### run-on-device: %d device(s), exit status %d" % (len(outcomes), status), ""]
    lines += ["- %s: %s" % (what, cell(text)) for what, text in run_facts(run, status)]
    lines += ["", "| level | abi | verdict | devices | first reason |", "|---|---|---|---|---|"]
    lines += ["| %s | %s | %s | %d | %s |" % (level_name(row.level), cell(row.abi or "-"),
                                              row.verdict, len(row.devices), cell(row.why))
              for row in rows]
    bad = [outcome for outcome in outcomes if outcome.verdict() != PASS]
    if bad:
        lines += ["", "| device | outcome | reason |", "|---|---|---|"]
        lines += ["| %s | %s | %s |" % (cell(outcome.name), outcome.verdict(), cell(
            reason(outcome) if outcome.verdict() != FLAKY else "passed after a lab error"))
                  for outcome in bad]
    return "\n".join(lines) + "\n"


def append_step_summary(path, run, outcomes, rows, status):
    """The Markdown summary appended to `path`, the file CI names for the step's page
    (GitHub's GITHUB_STEP_SUMMARY); a failure is a warning: the page is CI's, not a result of
    the run."""
    try:
        with open(path, "a", encoding="utf-8", errors="replace") as page:
            page.write(markdown(run, outcomes, rows, status))
    except OSError as error:
        warn("cannot append the summary to GITHUB_STEP_SUMMARY (%s): %s" % (path, error))
