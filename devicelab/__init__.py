"""The lab runner: the executable's scenarios on real or simulated devices through adb.

  abi.py      the Android ABIs, the executables given for them, a device's choice
  adb.py      the adb client calls: deadlines, the process-group kill, typed errors
  session.py  one device: set-up, lock, pushes, the steps in one shell call, release
  judge.py    the driver's report, the expectations table, each step's verdict
  report.py   the transcript, the summary and the JUnit file
  cli.py      the command line: usage checks, the per-device worker, main

tools/run-on-device starts it; the release bundle carries it as one archive."""
