"""Turns bench/run's measurements into the summary table, the goal checks and plot data.
    python3 summarize.py RESULTS SUMMARY_MD PLOT_DAT MACHINE CPUS
"""
import statistics
import sys
from collections import defaultdict

ORDER = ["direct", "timeout", "python", "dd", "reader", "floor", "driver"]
SIZES = {"flood:1024": "1 KiB", "flood:1048576": "1 MiB", "flood:16777216": "16 MiB",
         "flood:268435456": "256 MiB"}


def label(workload):
    if workload in SIZES:
        return "flood of " + SIZES[workload]
    if workload.startswith("sleep:"):
        return "answers after %s s" % workload[6:]
    return "answers at once"


def main():
    results, summary_path, plot_path, machine, cpus = sys.argv[1:6]
    samples = defaultdict(list)
    workloads = []
    for row in open(results):
        workload, contender, _run, wall, cpu, rss, status = row.split()
        if workload not in workloads:
            workloads.append(workload)
        samples[workload, contender].append((float(wall), float(cpu), int(rss), int(status)))

    def median(workload, contender, field):
        values = [s[field] for s in samples[workload, contender]]
        return statistics.median(values) if values else None

    runs = max(len(v) for v in samples.values())
    out = ["Machine: %s; %s; %d run(s) per contender, medians." % (machine, cpus, runs), "",
           "| workload | contender | wall ms | CPU ms (tree) | peak RSS MiB | exit | "
           "driver wall ÷ this |", "|---|---|---:|---:|---:|---:|---:|"]
    goals = []
    plot = []
    for workload in workloads:
        driver_wall = median(workload, "driver", 0)
        for contender in ORDER:
            if not samples[workload, contender]:
                continue
            wall = median(workload, contender, 0)
            ratio = "" if contender == "driver" else "%.2f" % (driver_wall / wall)
            statuses = sorted({s[3] for s in samples[workload, contender]})
            out.append("| %s | %s | %.1f | %.1f | %.1f | %s | %s |" % (
                label(workload), contender, wall, median(workload, contender, 1),
                median(workload, contender, 2) / 1024, ",".join(map(str, statuses)), ratio))
        if workload == "instant":
            ratio = driver_wall / median(workload, "floor", 0)
            goals.append(("instant answer: driver wall ≤ 1.15 × floor", "%.2f ×" % ratio,
                          ratio <= 1.15))
        if workload.startswith("sleep:"):
            supervision = median(workload, "driver", 1) - median(workload, "direct", 1)
            goals.append(("supervision CPU over a %s s pm ≤ 10 ms (driver tree − pm alone)"
                          % workload[6:], "%.1f ms" % supervision, supervision <= 10))
        if workload == "flood:268435456":
            to_floor = driver_wall / median(workload, "floor", 0)
            rss = median(workload, "driver", 2) / 1024
            goals += [("256 MiB flood: driver wall ≤ 1.08 × floor", "%.2f ×" % to_floor,
                       to_floor <= 1.08),
                      ("256 MiB flood: peak RSS ≤ 4 MiB", "%.1f MiB" % rss, rss <= 4)]
        if workload in SIZES:
            plot.append("%d %.3f %.3f %.3f %.3f %.3f" % (
                int(workload[6:]), driver_wall / median(workload, "floor", 0),
                driver_wall / median(workload, "reader", 0),
                driver_wall / median(workload, "dd", 0),
                median(workload, "driver", 2) / 1024, median(workload, "python", 2) / 1024))
    if goals:
        out += ["", "| goal | measured | met |", "|---|---:|---|"]
        out += ["| %s | %s | %s |" % (g, m, "yes" if ok else "**no**") for g, m, ok in goals]
    failed = sorted("%s/%s (exit %s)" % (workload, contender, ",".join(
        str(status) for status in sorted({v[3] for v in values} - {0})))
        for (workload, contender), values in samples.items() if any(v[3] for v in values))
    if failed:
        reason = "Runs that did not exit 0: " + ", ".join(failed)
        out += ["", reason]
        print("summarize.py: " + reason, file=sys.stderr)
    open(summary_path, "w").write("\n".join(out) + "\n")
    open(plot_path, "w").write("# bytes driver/floor driver/reader driver/dd driver_rss_mib "
                               "python_rss_mib\n" + "\n".join(plot) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
