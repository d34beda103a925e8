"""The lab runner: the executable's scenarios on real or simulated devices through adb.

  abi.py       the Android ABIs, the executables given for them, the one a device gets
  adb.py       the adb server's protocol: requests, shell and push calls, deadlines, errors
  cli.py       the command line: options, usage checks, main, report, resume and history
  coverage.py  the fleet file, the required levels and ABIs, each level's verdict
  health.py    a device's boot and room, its recovery, its own words with a failure
  history.py   yesterday's runs: journals into SQLite, each level's and device's record
  journal.py   the journal every result goes through, DIR's lock, the Outcomes read back
  judge.py     Step, Outcome, the driver's report, the expectations table, each verdict
  loop.py      the one thread's event loop: tasks, timers, sockets, signals
  lock.py      the run's lock on a device: owner, expiry, takeover, release
  protocol.py  the shell-call protocol: end lines, one write per part, reading the parts
  report.py    the terminal, the transcript, the summary, logs, JUnit, the page, the exit status
  run.py       a run: the devices chosen, their descriptors, each run into the journal, results
  session.py   one device's sequence: set-up, pushes, the steps in one shell call
  worker.py    the per-device worker: its runs and recoveries, a run again, the event loop's turns

tools/run-on-device starts it; the release bundle carries it as one archive."""

VERSION = "1.0.0"  # the project's, which the journal records as the runner's
