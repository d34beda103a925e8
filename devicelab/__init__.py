"""The lab runner: the executable's scenarios on real or simulated devices through adb.

  errors.py    every error, one tree, each with its cause
  argv.py      a command line as words: walked, rebuilt, its paths made absolute
  protocol.py  the shell-call protocol: end lines, one write per part, reading the parts
  logs.py      the --out directory's logs: names, their list, each device's transcript whole
  loop.py      the one thread's event loop: tasks, timers, sockets, signals; Stop, Deadline, Scope
  abi.py       the Android ABIs, the executables given for them, the one a device gets
  judge.py     Step, Outcome, the driver's report, the expectations table, each verdict
  adb.py       the adb server's protocol: requests, shell and push calls, each bounded
  coverage.py  the fleet file, the required levels and ABIs, each level's verdict
  health.py    a device's boot and its space on /data, its recovery, its own words
  journal.py   the journal every result goes through, DIR's lock, the Outcomes read back
  lock.py      the run's lock on a device: owner, expiry, takeover, release
  merge.py     the shards' parts, the merge of several journals into one result
  report.py    the terminal, the transcript, the summary, the level table, JUnit
  page.py      the run's page
  summaries.py the result for CI: --summary's JSON, the Markdown of GITHUB_STEP_SUMMARY
  history.py   yesterday's runs: journals into SQLite, each level's and device's record
  session.py   one device's sequence: set-up, pushes, the steps in one shell call
  worker.py    a device as chosen (Target), its runs and recoveries, the devices' scheduling
  plan.py      what a run does (Plan): its steps, devices, files; fixed once checked
  claims.py    the lab's fair queue in PostgreSQL: requests, claims, their leases
  pool.py      a run by kind (--per-level): each place served by a free twin
  status.py    run-on-device status: every device's state and holder, the runs that wait
  resume.py    a resume: that run's command line from its journal, what runs again
  run.py       a run (RunState): the devices chosen, each into the journal, results, exit status
  cli.py       the command line: options, usage checks, main, report, resume, history, status

tools/run-on-device starts it; the release bundle carries it as one archive."""

VERSION = "1.0.0"  # the project's, which the journal records as the runner's
