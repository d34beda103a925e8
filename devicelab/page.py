"""The run's page: one self-contained HTML file, written whole, readable without scripts."""

import html

from .abi import abi_kind
from .coverage import reason
from .judge import FLAKY, PASS, SKIPPED, WORST
from .report import CELLS, level_name, level_text, visible, write_whole, xml_text


STYLE = """
body { font: 14px sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; }
#run { display: grid; grid-template-columns: max-content auto; gap: 2px 1em; margin: 0; }
#run dt { color: #555; } #run dd { margin: 0; font-family: monospace; }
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


def write_html(path, outcomes, rows, words, facts=()):
    """One self-contained page, whole: the level matrix (levels by steps, each cell the worst
    of its devices' outcomes, with their counts, and a link to the level's first device), the
    level verdicts, and a row per device with its transcript folded under it. Readable
    without scripts; with them, buttons filter the devices by outcome and a level's cells
    show its devices alone, opened (also #outcome=failure or #level=29 in the address). What
    a device printed is shown with its control characters made visible. `facts`: which run
    it is, [(what, text)], shown under the heading."""
    def esc(text):
        return html.escape(xml_text(visible(text)))
    steps = ["%d %s" % (number, word) for number, word in enumerate(words, 1)]
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>run-on-device: %d device(s)</title>" % len(outcomes),
             "<style>%s</style></head><body>" % STYLE,
             "<h1>run-on-device: %d device(s), %d level(s), %d ABI(s)</h1>" % (
                 len(outcomes), len({row.level for row in rows}),
                 len({row.abi for row in rows if row.abi})),
             '<dl id="run">%s</dl>' % "".join("<dt>%s</dt><dd>%s</dd>" % (esc(what), esc(text))
                                             for what, text in facts),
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
            worst = next((outcome for outcome in WORST if outcome in found), SKIPPED)
            counts = ", ".join("%d %s" % (found.count(outcome), outcome) for outcome in WORST
                               if outcome in found)
            cells.append('<td class="%s" data-level="%s" data-abi="%s"><a href="#devices-level-%s">'
                         '%s</a></td>' % (worst, name, abi, key, counts) if counts else
                         '<td class="skipped">no device</td>')
        parts.append('<tr id="level-%s"><th>%s</th><th>%s</th><td class="%s">%s</td>%s<td>%s</td>'
                     '</tr>' % (key, name, abi or "-", row.verdict.replace(" ", "-"),
                                row.verdict, "".join(cells), esc(row.why)))
    parts.append('</table><table id="devices"><tr><th>device</th><th>level</th><th>abi</th>'
                 + "".join("<th>%s</th>" % esc(step) for step in steps) + "<th>time</th></tr>")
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
        shown = PASS if outcome.verdict() == FLAKY else outcome.verdict()  # the filters'
        why = outcome.error or outcome.log_error or ""
        if outcome.flaky():
            why = "passed after a lab error"
        earlier = "".join(
            "<p>run %d of the sequence: lab error: %s</p><details><summary>transcript of run "
            "%d</summary><pre>%s</pre></details>" % (
                run.attempt + 1, esc(reason(run)), run.attempt + 1,
                esc("\n".join(run.lines))) for run in outcome.attempts)
        parts.append('<tbody class="device"%s data-outcome="%s" data-level="%s" data-abi="%s"><tr>'
                     '<td class="%s">%s</td><td>%s</td><td>%s</td>%s<td>%.1f s</td></tr>' % (
                         anchor, shown, level, abi or "", shown,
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
