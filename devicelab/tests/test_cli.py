"""The command line: usage refused before any device is touched, report and resume over
journals, and the runner's words against servers that answer anything."""

import argparse
import collections
import contextlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import unittest.mock
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import adb, cli, errors, history, journal, logs, loop  # noqa: E402
from devicelab import plan as plan_module  # noqa: E402
from devicelab.tests import hostile  # noqa: E402
from devicelab.tests.lab import BOUNDED_RUNNER, RUNNER, TOP  # noqa: E402
from devicelab.tests.units import RUN_RECORD  # noqa: E402


class ReportCommand(unittest.TestCase):
    """run-on-device report DIR of journals that a crash or another runner left."""

    def test_rows(self):
        def line(record):
            return json.dumps(dict(record, format=1, token="t")) + "\n"
        run = line(dict(RUN_RECORD, scenarios=["path"], fleet=[]))
        order = line({"kind": "order", "devices": ["a", "b", "c", "d"]})
        one = line({"kind": "device", "device": "a", "attempt": 0, "level": 29,
                    "judged_as": 29, "error": None, "log_error": None, "seconds": 1.0,
                    "expected_level": None, "lines": [], "steps": [dict(
                        number=1, word="path", command="", expected=1, status=1, report="",
                        elapsed_ms=3, outcome="pass", message="")]})
        # lines: the journal's; status: the exit status; words: of the output; counts:
        # JUnit's tests and errors; options: given besides; most: the bytes a file may have
        Case = collections.namedtuple("Case", "name lines status words counts options most",
                                      defaults=((), None))
        alone = [run, line(dict(json.loads(order), devices=["a"])), one]
        rows = [
            Case("empty", [], status=3, words="holds no run", counts=None),
            Case("cut inside its first line", [run[:25]], status=3, words="holds no run",
                 counts=None),
            Case("four devices ordered, one ended", [run, order, one], status=3,
                 words="b: step 1 path: the run ended before it began", counts=("4", "3")),
            Case("its one device ended", alone, status=0, words="29     -    1        works",
                 counts=("1", "0")),
            Case("a required level that no device covers, every device clean", alone,
                 status=3, words="30     -    0        not covered", counts=("3", "1"),
                 options=["--require-levels", "29-30"]),
            Case("a required ABI that no device covers", alone, status=3,
                 words="29     x86_64  0        not covered", counts=("2", "1"),
                 options=["--require-levels", "29", "--require-abis", "x86_64"]),
            Case("a page that cannot be written at the end (past ulimit -f)", alone, status=3,
                 words="cannot write r.html: [Errno 27] File too large", counts=("1", "0"),
                 options=["--html", "r.html"], most=512),
        ]
        for name, lines, status, words, counts, options, most in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, journal.NAME), "w") as file:
                    file.write("".join(lines))
                junit = os.path.join(work, "r.xml")
                done = subprocess.run(
                    BOUNDED_RUNNER + ["report", work, "--junit", junit] + list(options),
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60, cwd=work,
                    preexec_fn=most and (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (
                        most, most))))
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(words, done.stdout + done.stderr)
                if counts:
                    root = ElementTree.parse(junit).getroot()
                    self.assertEqual((root.get("tests"), root.get("errors")), counts)
                else:
                    self.assertFalse(os.path.exists(junit))


class ReportOfARunGoing(unittest.TestCase):
    def test_what_has_not_ended_is_not_called_ended(self):
        # A run that still holds its directory (this process, here): report reads its
        # journal so far, and says that what has not ended is still going, not that the run
        # ended before it.
        run = dict(RUN_RECORD, scenarios=["path", "path"], fleet=[], format=1, token="t")
        step = dict(kind="step", device="a", attempt=0, level=29, judged_as=29, number=1,
                    word="path", command="", expected=1, status=1, report="", elapsed_ms=3,
                    outcome="pass", message="", format=1, token="t")
        lines = [run, dict(kind="order", devices=["a", "b"], format=1, token="t"),
                 dict(kind="begin", device="a", attempt=0, expected_level=None, format=1,
                      token="t"), step]
        for going in (True, False):
            with self.subTest(going=going), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, journal.NAME), "w") as file:
                    file.write("".join(json.dumps(line) + "\n" for line in lines))
                held = journal.hold(work) if going else None
                try:
                    done = subprocess.run(BOUNDED_RUNNER + ["report", work], capture_output=True,
                                          text=True, stdin=subprocess.DEVNULL, timeout=60)
                finally:
                    if held is not None:
                        os.close(held)
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertEqual("the run is still going (process %d" % os.getpid() in said,
                                 going, said)
                for words in ("a: step 2 path: ", "b: step 1 path: "):
                    self.assertIn(words + ("not" if going else "the run ended before"), said)
                self.assertEqual("ended before" in said, not going, said)


# A command line refused before any device is touched: its options, the words of the refusal,
# and where the row needs them, ADB ("%s" the recording adb) and the executable given.
Refusal = collections.namedtuple("Refusal", "name args words adb executable",
                                 defaults=(None, None))


class Usage(unittest.TestCase):
    """Refused with status 2 before any device is touched, and the runner's words against
    servers that answer anything. ADB names a program that records each call and answers
    none: the runner never runs an adb client."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        work = self.work.name
        self.calls = os.path.join(work, "calls")
        self.adb = os.path.join(work, "adb")
        with open(self.adb, "w") as script:
            script.write('#!/bin/sh\necho "$@" >>%s\nexit 1\n' % self.calls)
        os.chmod(self.adb, 0o755)
        self.fixtures = os.path.join(work, "fixtures")
        os.mkdir(self.fixtures)
        for name in ("fixture.apk", "invalid.apk"):
            open(os.path.join(self.fixtures, name), "w").close()
        self.executable = sys.executable

    def tearDown(self):
        self.work.cleanup()

    def fleet(self, text):
        """A fleet file of `text`, its path."""
        handle, path = tempfile.mkstemp(dir=self.work.name)
        with os.fdopen(handle, "w") as file:
            file.write(text)
        return path

    def held(self):
        """A directory that another run (this process) holds."""
        path = tempfile.mkdtemp(dir=self.work.name)
        self.addCleanup(os.close, journal.hold(path))
        return path

    def test_the_start_is_isolated_and_imports_what_the_command_uses(self):
        # A user's PYTHONPATH, a sitecustomize in it and a package that shadows the runner's
        # own reach no start of the launcher; a run's imports leave the history's SQLite, the
        # page and JUnit's writer for the commands that ask for them.
        work = self.work.name
        shadow = os.path.join(work, "shadow")
        os.makedirs(os.path.join(shadow, "devicelab"))
        marker = os.path.join(work, "site-ran")
        with open(os.path.join(shadow, "sitecustomize.py"), "w") as file:
            file.write("open(%r, 'w').close()\n" % marker)
        with open(os.path.join(shadow, "devicelab", "__init__.py"), "w") as file:
            file.write("raise SystemExit('the shadowing package ran')\n")
        done = subprocess.run(BOUNDED_RUNNER + ["--help"], env=dict(os.environ, PYTHONPATH=shadow),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("usage: run-on-device", done.stdout)
        self.assertFalse(os.path.exists(marker), "site ran")
        # A whole run with --out, its server refusing: none of the modules that a run has no
        # use for, each of which costs every start milliseconds, beyond those that the
        # standard library's own modules that the runner needs import in this Python.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        found = os.path.join(work, "imported")
        probe = ("import sys; a = sys.argv; unused = ('sqlite3', 'xml.etree.ElementTree', "
                 "'devicelab.history', 'devicelab.page', 'tempfile', 'shutil', 'datetime', "
                 "'typing', 'traceback', 'encodings.idna', 'pkgutil'); "
                 "import argparse, collections, contextlib, errno, fcntl, functools, hashlib, "
                 "heapq, itertools, json, os, re, resource, select, shlex, signal, socket, "
                 "struct, threading, time; known = set(sys.modules); sys.path.insert(0, a[1]); "
                 "from devicelab.cli import main; sys.argv = [a[0], '--all', '--server', "
                 "'127.0.0.1:' + a[2], '--out', a[3], a[5], a[6]]; status = main(); "
                 "open(a[4], 'w').write('%d %s' % (status, ' '.join(sorted(name for name in "
                 "unused if name in sys.modules and name not in known))))")
        done = subprocess.run([sys.executable, "-I", "-S", "-c", probe, TOP, str(port),
                               os.path.join(work, "out"), found, self.executable, self.fixtures],
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(found) as imported:
            self.assertEqual(imported.read(), "3 ", done.stdout)  # 3: a lab error

    def test_a_limit_on_file_sizes_leaves_no_bytecode_cut_short(self):
        # Started under ulimit -f from a tree without bytecode, the launcher must not leave
        # a module's bytecode cut at the limit, on which every later start would fail.
        tree = os.path.join(self.work.name, "tree")
        shutil.copytree(os.path.join(TOP, "devicelab"), os.path.join(tree, "devicelab"),
                        ignore=shutil.ignore_patterns("__pycache__", "tests"))
        os.mkdir(os.path.join(tree, "tools"))
        shutil.copy2(RUNNER, os.path.join(tree, "tools"))
        launcher = os.path.join(tree, "tools", "run-on-device")
        for limit in (512, None):
            done = subprocess.run(
                [launcher, "--help"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                timeout=60, preexec_fn=limit and (lambda: resource.setrlimit(
                    resource.RLIMIT_FSIZE, (limit, limit))))
            self.assertEqual(done.returncode, 0, done.stderr)

    def run_tool(self, args, adb=None, executable=None):
        return subprocess.run(BOUNDED_RUNNER + args + [executable or self.executable,
                                                       self.fixtures],
                              env=dict(os.environ, ADB=adb or self.adb), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)

    def test_an_adb_that_names_no_server_is_said(self):
        # The default server's port is one that nothing listens on: no server of the
        # machine's is reached.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = str(closed.getsockname()[1])
        rows = [  # ADB, whether the run says which server it takes instead
            ("adb", False), ("adb -H 127.0.0.1 -P " + port, False), (self.adb, True),
            ("/opt/lab/adb", True)]
        for adb_command, said in rows:
            with self.subTest(adb_command):
                done = subprocess.run(
                    BOUNDED_RUNNER + ["--all", self.executable, self.fixtures], env=dict(
                        os.environ, ADB=adb_command, ANDROID_ADB_SERVER_PORT=port),
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertEqual("names no server with -H or -P" in done.stderr, said,
                                 done.stderr)
                if said:
                    self.assertIn("the run uses adb's default server (localhost:%s)" % port,
                                  done.stderr)

    def test_rows(self):
        rows = [
            Refusal("no scenario", ["--scenarios", ""], "names no scenario"),
            Refusal("unknown scenario", ["--scenarios", "path x"], "unknown scenario 'x'"),
            Refusal("JUnit in a missing directory", ["--junit", self.work.name + "/missing/r.xml"],
                    "cannot write a file there"),
            Refusal("logs where no directory can be", ["--out", "/proc/x"], "--out /proc/x"),
            Refusal("ADB with an open quote", [], "ADB is not a command line", adb='adb "-P'),
            Refusal("an executable that is no ELF file", [], "is not an ELF executable",
                    executable="/etc/hostname"),
            Refusal("an empty serial", ["-s", ""], "-s takes a serial"),
            Refusal("no device deadline", ["--device-timeout", "0"], "--device-timeout"),
            Refusal("a device deadline of NaN", ["--device-timeout", "nan"],
                    "--device-timeout takes a number of seconds above 0, at most 86400, not nan"),
            Refusal("a device deadline of inf", ["--device-timeout", "inf"],
                    "at most 86400, not inf"),
            Refusal("a wait of NaN", ["--wait-for-device", "nan"],
                    "--wait-for-device takes a number of seconds from 0 to 86400, not nan"),
            Refusal("a wait of 1e300", ["--wait-for-device", "1e300"], "not 1e+300"),
            Refusal("logs to an empty path", ["--out", ""], "--out takes a path"),
            Refusal("JUnit to an empty path", ["--junit", ""], "--junit takes a path"),
            Refusal("level 0", ["--level", "0"], "--level takes a platform level from 19"),
            Refusal("level 5", ["--level", "5"], "--level takes a platform level from 19"),
            Refusal("level -3", ["--level", "-3"], "not -3"),
            Refusal("a level past the table", ["--level", "99"], "to 36, not 99"),
            Refusal("a server that is no HOST:PORT", ["--server", "labhost"],
                    "'labhost' is not HOST:PORT"),
            Refusal("a server port out of range", ["--server", "labhost:70000"],
                    "is not HOST:PORT"),
            Refusal("servers both in ADB and --server", ["--server", "a:1"],
                    "ADB names a server (-H/-P) and --server names others", adb="%s -H b -P 2"),
            Refusal("ADB with -L", [], "give the server as --server",
                    adb="%s -L localabstract:lab"),
            Refusal("several servers and no device named", ["--server", "a:1", "--server", "b:1"],
                    "with several servers, name the devices"),
            Refusal("a plain serial of several servers",
                    ["--server", "a:1", "--server", "b:1", "-s", "emulator-5554"],
                    "emulator-5554: with several servers, a device is SERIAL@HOST:PORT"),
            Refusal("a serial of a server not given",
                    ["--server", "a:1", "--server", "b:1", "-s", "emulator-5554@c:1"],
                    "emulator-5554@c:1 names the adb server c:1, which is not one of the run's "
                    "(a:1, b:1)"),
            Refusal("no call slot per server", ["--server-calls", "0"],
                    "--server-calls takes a number from 1 up"),
            Refusal("one device listed plainly and with its server",
                    ["--fleet", self.fleet("S 19\nS@localhost:5037 29\n")],
                    "line 2: S@localhost:5037 is listed twice (line 1: S)"),
            Refusal("a device of a server not given, with one server",
                    ["--server", "127.0.0.1:1", "--fleet", self.fleet("S@10.9.9.9:5037 29\n")],
                    "names the adb server 10.9.9.9:5037, which is not one of the run's"),
            Refusal("a fleet level below the driver's", ["--fleet", self.fleet("S 5\n")],
                    "level 5 is not one the driver runs on"),
            Refusal("an ABI that is none of the four", ["--require-abis", "arm64-v8a,mips"],
                    "'arm64-v8a,mips' is no list of ABIs"),
            Refusal("required levels without end", ["--require-levels", "19-200000"],
                    "19-200000: levels run from 19 to 999"),
            Refusal("more scenarios than a pty device's shell command holds",
                    ["--scenarios", " ".join(["install", "path", "uninstall"] * 5)],
                    "--scenarios: 15 scenarios make a shell command of "),
            Refusal("more shards than the fleet has devices",
                    ["--fleet", self.fleet("S1 29\nS2 29\n"), "--shard", "1/3"],
                    "--shard 1/3: the fleet has 2 device(s), so that some of 3 shards would have "
                    "none"),
            Refusal("devices by kind from no fleet", ["--per-level", "1", "--require-levels",
                                                      "29"], "give --fleet"),
            Refusal("devices by kind of no required level",
                    ["--per-level", "1", "--fleet", self.fleet("S1 29\n")],
                    "--per-level N takes N devices of each required level"),
            Refusal("devices by kind and by name", ["--per-level", "1", "-s", "S1", "--fleet",
                                                    self.fleet("S1 29 required\n")],
                    "not with -s, --all or --shard"),
            Refusal("no devices of each kind", ["--per-level", "0", "--fleet",
                                                self.fleet("S1 29 required\n")],
                    "--per-level takes a number from 1 up"),
            Refusal("a label without --per-level", ["--label", "pool=a"],
                    "--label chooses the devices of --per-level"),
            Refusal("a label that is no KEY=VALUE", ["--label", "pool"],
                    "--label 'pool' is not KEY=VALUE"),
            Refusal("logs into a directory another run holds", ["--out", self.held()],
                    "is in use by another run (process %d of host" % os.getpid()),
        ]
        for row in rows:
            with self.subTest(row.name):
                done = self.run_tool(row.args, row.adb and row.adb.replace("%s", self.adb),
                                     row.executable)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(row.words, done.stderr)
                self.assertFalse(os.path.exists(self.calls), "adb was called")

    def test_history_windows_and_levels_that_are_none(self):
        database = os.path.join(self.work.name, "lab.db")
        rows = [("--since", since, "--since takes a number of days above 0, at most 36500")
                for since in ("nan", "inf", "1e300", "0", "-1")] + [
                    ("--level", level, "--level takes a platform level from 0 to 2147483647")
                    for level in ("99999999999999999999", "-1")]
        for option, value, words in rows:
            with self.subTest(option + " " + value):
                done = subprocess.run(BOUNDED_RUNNER + ["history", "--db", database, option, value],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_hostile_servers_through_the_runner(self):
        # The whole runner: a lab error in words, no traceback, whatever the server sends.
        shell = "shell,v2,raw:*"
        rows = [
            ("a packet claiming 4 GiB, then an endless stream",
             {shell: [b"OKAY", hostile.packet(1, b"", 0xfffffff0),
                      hostile.Endless(b"x" * 65536)]}, "past the call's bound of 1024 KiB"),
            ("a FAIL whose length is not hex", {shell: [b"FAILzz!!"]},
             "adb shell: %s is not an adb server: it answered 'zz!!'"),
            ("get-state's FAIL whose length is not hex",
             {"host:devices": [hostile.okay("S\toffline\n")],
              "host-serial:S:get-state": [b"FAILzz!!"]},
             "adb get-state: %s is not an adb server: it answered 'zz!!'"),
            ("the transport closed after OKAY", {"host:transport:S": [b"OKAY"]},
             "adb shell: the server's answer was cut short"),
            # The push's session is opened beside the set-up, and is still waiting when the
            # run ends: it ends with the run, not after it. (A device frozen on purpose: its
            # deadline is what ends it.)
            ("the transport silent after OKAY", {"host:transport:S": [b"OKAY", hostile.SILENT]},
             "the device deadline (8 s) passed during adb shell", ["--device-timeout", "8"]),
        ]
        for name, answers, words, *options in rows:
            with self.subTest(name):
                with hostile.HostileServer(answers) as server:
                    done = self.run_tool(["-s", "S", "--server", server.name, "--retries",
                                          "0"] + (options[0] if options else []))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertIn(words.replace("%s", server.name), said)
                self.assertNotIn("Traceback", said)
                self.assertNotIn("Exception ignored", said)
                self.assertNotIn("run-on-device failed", said)

    def test_more_shards_than_the_servers_list_devices(self):
        with hostile.HostileServer(devices="A\tdevice\nB\tdevice\n") as server:
            done = self.run_tool(["--all", "--server", server.name, "--shard", "2/3"])
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("--shard 2/3: the fleet has 2 device(s)", done.stderr)
        # its list is asked beside its version: a far host pays the two waits once
        self.assertEqual(sorted(server.requests), ["host:devices", "host:version"])

    def test_a_journal_that_cannot_be_written(self):
        # A full disk under --out: every device still has its result, and the run says that
        # its journal is not whole (exit 3, never 1: no product failed).
        out = os.path.join(self.work.name, "out")
        os.mkdir(out)
        os.symlink("/dev/full", os.path.join(out, journal.NAME))
        with hostile.HostileServer({"host-serial:S:get-state": [hostile.okay("offline")]},
                                   devices="S\toffline\n") as server:
            done = self.run_tool(["-s", "S", "--server", server.name, "--out", out,
                                  "--retries", "0"])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertIn("the journal could not be written: No space left on device", said)
        self.assertIn("S: level -: cannot be used: its state is 'offline'", said)
        self.assertNotIn("Traceback", said)

    def test_few_descriptors_bound_the_devices_in_flight(self):
        # Few descriptors for the devices and servers: each device's own lab error, never a
        # server taken for lost or unreachable for the runner's own shortage (the checks
        # before the run are paced by the descriptors too), and the bound said once.
        rows = [  # servers, devices on each, ulimit -n
            (1, 12, 19), (40, 1, 64)]
        for servers, each, limit in rows:
            with self.subTest(servers=servers, each=each, limit=limit), \
                    contextlib.ExitStack() as stack:
                names = {}
                for number in range(servers):
                    serials = ["D%02d-%02d" % (number, device) for device in range(each)]
                    server = stack.enter_context(hostile.HostileServer(
                        {"shell,v2,raw:*": [b"OKAY"]}, devices="".join(
                            "%s\tdevice\n" % serial for serial in serials)))
                    names.update({serial: server.name for serial in serials})
                done = subprocess.run(
                    BOUNDED_RUNNER + ["--all", "--retries", "0"] + [
                        word for name in sorted(set(names.values()))
                        for word in ("--server", name)] + [self.executable, self.fixtures],
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (
                        limit, limit)))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertEqual(said.count("file descriptors (ulimit -n) leave room for 1 "
                                            "device(s) in flight"), 1, said)
                for serial, name in names.items():
                    shown = serial if servers == 1 else "%s@%s" % (serial, name)
                    self.assertIn("%s: level -: cannot be used: the device's shell did not run"
                                  % shown, said)
                for words in ("lost", "out of file descriptors", "Too many open files",
                              "cannot reach", "Traceback"):
                    self.assertNotIn(words, said)

    def test_a_far_hosts_questions_are_asked_together(self):
        # A server's list is asked beside its version: a far host's round trip is paid once
        # for the two. The server answers the version only once the list's question has
        # come, so a runner that waits for the one's answer before it asks the other gets no
        # answer of either until its call's bound.
        pairs = [("host:version", "host:devices")]
        released = {first: threading.Event() for first, _ in pairs}
        together = {}
        with hostile.HostileServer({
                "host:version": [hostile.Hold(released["host:version"]),
                                 hostile.okay("0029")]}) as server:
            def release(first, second):
                together[first] = server.wait_for(second, seconds=30)  # a hang guard
                released[first].set()
            watchers = [threading.Thread(target=release, args=pair) for pair in pairs]
            for watcher in watchers:
                watcher.start()
            try:
                done = self.run_tool(["--all", "--server", server.name, "--retries", "0"])
            finally:
                for event in released.values():
                    event.set()
                for watcher in watchers:
                    watcher.join()
        self.assertEqual(together, {"host:version": True}, done.stdout + done.stderr)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)

    def test_a_probe_that_an_answer_made_needless_looks_again_when_it_is_old(self):
        # A call silent for PROBE_AFTER whose server answered another call a second ago:
        # that answer stands for the server, and the next look comes when it is PROBE_AFTER
        # old, not a whole PROBE_AFTER later (which would let a host fall silent for twice
        # as long unseen).
        async def look():
            server = adb.Server("127.0.0.1", 1)
            server.seen = time.monotonic() - 1
            device = adb.Device(loop.Stop(), server, "S", loop.Deadline(30, 5))
            link = types.SimpleNamespace(closed=False,
                                         heard=time.monotonic() - adb.PROBE_AFTER)
            device._watch(link)
            link.watch.callback()
            await loop.sleep(0)
            return link.watch.when - server.seen, server.asking
        events = loop.Loop()
        try:
            after, asking = events.run(look())
        finally:
            events.close()
        self.assertIsNone(asking, "the server was asked")
        self.assertAlmostEqual(after, adb.PROBE_AFTER, delta=0.5)

    def test_a_host_that_falls_silent(self):
        # Two hosts, each with a device whose set-up call hears nothing for a while. The
        # second host falls silent: its device ends as the lab error that says so, long
        # before its deadline, while the first one's device, merely slow, is not cut short
        # and ends in its own words once its server answers. No verdict on speed: each waits
        # for the event.
        slow_done = threading.Event()
        shell = "shell,v2,raw:*"
        with hostile.HostileServer({shell: [b"OKAY", hostile.Hold(slow_done)]},
                                   devices="A\tdevice\n") as first, \
                hostile.HostileServer({shell: [b"OKAY", hostile.SILENT]},
                                      devices="B\tdevice\n") as second:
            out = os.path.join(self.work.name, "out")
            run = subprocess.Popen(
                BOUNDED_RUNNER + ["--server", first.name, "--server", second.name, "-s",
                 "A@" + first.name, "-s", "B@" + second.name, "--retries", "0", "--out", out,
                 self.executable, self.fixtures], stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
            lines = []
            try:
                self.assertTrue(second.wait_for("shell,v2,raw:"), "no shell call came")
                second.partition()
                for line in run.stdout:
                    lines.append(line)
                    if line.startswith("B@"):  # the silent host's device has ended
                        break
                # Meanwhile the first server was asked whether it answers, and did.
                self.assertGreater(first.requests.count("host:version"), 1, lines)
                slow_done.set()
                lines += run.stdout.readlines()
                run.wait(timeout=120)  # a hang guard: no answer
            finally:
                slow_done.set()
                run.kill()
                run.wait()
        said = "".join(lines)
        self.assertEqual(run.returncode, 3, said)
        self.assertIn("B@%s: level -: cannot be used: adb server %s stopped answering" % (
            second.name, second.name), said)
        self.assertIn("A@%s: level -: cannot be used: the device's shell did not run" % (
            first.name), said)
        records, _ = journal.read(out)
        ended = {record["device"]: record for record in records if record["kind"] == "device"}
        self.assertEqual(sorted(ended), ["A@" + first.name, "B@" + second.name])
        # Its cause is the server's silence, not a refusal that resume would not run again.
        self.assertEqual(ended["B@" + second.name]["cause"], errors.SERVER_SILENT)

    def test_a_stop_while_a_host_is_silent_ends_within_the_releases_bound(self):
        # A CI job stopped as docker stop and GitLab's runner stop one (SIGTERM, then SIGKILL
        # 10 s later) while its host has fallen silent mid-set-up: every question the
        # release needs of the server is bounded by the release's own few seconds, so the
        # run ends before the SIGKILL, its JUnit file and summary written.
        junit = os.path.join(self.work.name, "r.xml")
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]}) as server:
            run = subprocess.Popen(
                BOUNDED_RUNNER + ["-s", "S", "--server", server.name, "--junit", junit,
                                  self.executable, self.fixtures], stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                self.assertTrue(server.wait_for("shell,v2,raw:"), "no set-up call came")
                server.partition()
                run.send_signal(signal.SIGTERM)
                try:
                    said = run.communicate(timeout=10)[0].decode("utf-8", "replace")
                except subprocess.TimeoutExpired:  # as the CI's SIGKILL would
                    run.kill()
                    said = run.communicate()[0].decode("utf-8", "replace")
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
        self.assertEqual(run.returncode, 143, said)
        root = ElementTree.parse(junit).getroot()
        self.assertIn("interrupted by SIGTERM", root.find("testsuite/testcase/error").get(
            "message"))

    def test_server_calls_bound_the_devices_in_flight_end_to_end(self):
        # Six devices whose calls each hold their connection until the device's deadline:
        # never more than --server-calls of them at the server at once, and every one ends.
        listed = "".join("D%d\tdevice\n" % number for number in range(6))
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]},
                                   devices=listed) as server:
            done = self.run_tool(["--all", "--server", server.name, "--server-calls", "2",
                                  "--device-timeout", "4", "--retries", "0"])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertEqual(len(re.findall(r"(?m)^D[0-5]: level -: lab error in step 1 install: the "
                                        r"device deadline \(4 s\) passed", said)), 6, said)
        self.assertEqual(server.peak, 2, said)

    def test_the_default_bound_is_what_a_server_holds(self):
        # Forty devices whose calls each hold their connection until the device's deadline:
        # all forty at the server at once, since the default bound is what a server holds.
        listed = "".join("D%02d\tdevice\n" % number for number in range(40))
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]},
                                   devices=listed) as server:
            done = self.run_tool(["--all", "--server", server.name, "--device-timeout", "4",
                                  "--retries", "0"])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertEqual(server.peak, 40, said)

    def test_a_servers_connections_never_overflow_its_listen_queue(self):
        # A server kept busy (a pause before each accept) that listens with a backlog of 4,
        # and twelve devices at once: its queue never holds more than four connections, so
        # that none meets a full queue and waits for the kernel's SYN retry, and no
        # connection is lost: each device ends in the server's own words.
        listed = "".join("D%02d\tdevice\n" % number for number in range(12))
        with hostile.HostileServer({"shell,v2,raw:*": [hostile.fail("no shell here")]},
                                   devices=listed, backlog=4, accept_pause=0.02) as server:
            done = self.run_tool(["--all", "--server", server.name, "--retries", "0"])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertEqual(len(re.findall(r"(?m)^D\d\d: level -: cannot be used: .*no shell here",
                                        said)), 12, said)
        self.assertLessEqual(server.queued_most, 4, said)
        self.assertGreaterEqual(server.queued_most, 1, "the queue was never seen holding one")

    def test_one_deadline_across_a_devices_runs(self):
        # An early lab error (a set-up call cut short), a recovery that waits for the device
        # a few looks, then a retry whose set-up call hangs: it ends by the deadline of the
        # device's first start, not one of its own.
        device, offline = [hostile.okay("device")], [hostile.okay("offline")]
        answers = {"host-serial:S:get-state": hostile.Each(device, device, *[offline] * 7,
                                                           device),
                   "shell,v2,raw:*PM_PRELUDE_*": hostile.Each([b"OKAY"],
                                                              [b"OKAY", hostile.SILENT]),
                   "shell,v2,raw:*": [b"OKAY", hostile.packet(3, b"\0")]}
        out = os.path.join(self.work.name, "out")
        with hostile.HostileServer(answers) as server:
            done = self.run_tool(["-s", "S", "--server", server.name, "--device-timeout",
                                  "16", "--out", out])
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 3, said)
        self.assertIn("the device deadline (16 s) passed during adb shell", said)
        records, _ = journal.read(out)
        ended = [record for record in records if record["kind"] == "device"]
        self.assertEqual([record["attempt"] for record in ended], [0, 1], said)
        self.assertEqual(ended[1]["lines"][1:3], [
            "the device is offline: adb reconnect: unknown host service",
            "recovered: the device is back in state 'device'"], ended[1]["lines"])
        # Its whole time within its one deadline (the recovery's looks, a second apart, took
        # several seconds of it).
        self.assertLessEqual(ended[-1]["seconds"], 16.5, "the retry had a deadline of its own")

    def test_a_stop_is_heeded_whatever_the_server_sends(self):
        # A call that the server never answers, and a release that it never answers either:
        # SIGTERM ends the run within the release's own bound.
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.SILENT]}) as server:
            run = subprocess.Popen(
                BOUNDED_RUNNER + ["-s", "S", "--server", server.name, self.executable,
                                  self.fixtures],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                text=True)
            try:
                self.assertTrue(server.wait_for("shell,v2,raw:"), "no shell call came")
                run.send_signal(signal.SIGTERM)
                out, err = run.communicate(timeout=120)  # a hang guard: no answer
            finally:
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 143, out + err)
        self.assertIn("interrupted by SIGTERM", out + err)
        self.assertNotIn("Traceback", out + err)

    def test_a_server_that_lists_no_device(self):
        junit = os.path.join(self.work.name, "r.xml")
        with hostile.HostileServer(devices="") as server:
            done = self.run_tool(["--all", "--junit", junit, "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("adb server %s lists no device" % server.name, done.stderr)
        # its list is asked beside its version: a far host pays the two waits once
        self.assertEqual(sorted(server.requests), ["host:devices", "host:version"])
        self.assertFalse(os.path.exists(self.calls), "an adb client was run")
        root = ElementTree.parse(junit).getroot()
        self.assertEqual((root.get("tests"), root.get("errors")), ("6", "1"))

    def test_a_stop_ends_a_recovery_and_the_evidence_at_once(self):
        # SIGINT while the run waits on a device after its lab error: in its recovery (the
        # device stays offline, which the recovery would wait a minute for) and in the
        # evidence call (the log never comes, which the call would wait 20 s for). The stop
        # ends either at once, and says so; the guard is a hang's, short of the wait's own
        # bound by far more than any machine takes to end a run.
        # answers: the server's; retries: --retries; request: the one seen mid-wait, count
        # times; words: of the output; guard: the seconds of the hang guard
        Case = collections.namedtuple("Case", "name answers retries request count words guard")
        rows = [
            Case("the recovery", answers={
                "shell,v2,raw:*": [b"OKAY"],
                "host-serial:S:get-state": [hostile.okay("offline")]}, retries="1",
                request="host-serial:S:get-state", count=4,
                words="not recovered: interrupted by SIGINT during the recovery", guard=50),
            Case("the evidence", answers={
                "shell,v2,raw:getprop ro.build.fingerprint*": [b"OKAY", hostile.SILENT],
                "shell,v2,raw:*": [hostile.fail("closed")]}, retries="0",
                request="shell,v2,raw:getprop ro.build.fingerprint", count=1,
                words="the device's build and log were not asked to the end: interrupted by "
                "SIGINT", guard=15),
        ]
        for name, answers, retries, request, count, words, guard in rows:
            with self.subTest(name), hostile.HostileServer(answers) as server:
                out = tempfile.mkdtemp(dir=self.work.name)
                runner = subprocess.Popen(
                    BOUNDED_RUNNER + ["-s", "S", "--server", server.name, "--retries", retries,
                                      "--out", out, self.executable, self.fixtures],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    env=dict(os.environ, ADB=self.adb))
                try:
                    self.assertTrue(server.wait_for(request, count), server.requests)
                    runner.send_signal(signal.SIGINT)
                    said = runner.communicate(timeout=guard)[0].decode("utf-8", "replace")
                finally:
                    if runner.poll() is None:
                        runner.kill()
                        runner.wait()
                self.assertEqual(runner.returncode, 130, said)
                with open(os.path.join(out, "S.log")) as log:
                    self.assertIn(words, log.read())

    def test_a_recovery_ends_with_the_device_deadline(self):
        # A device that stays offline after its lab error, 12 s of deadline: the recovery
        # waits for it until the deadline, never its own minute, and says so.
        answers = {"shell,v2,raw:*": [b"OKAY"],
                   "host-serial:S:get-state": [hostile.okay("offline")]}
        with hostile.HostileServer(answers) as server:
            out = tempfile.mkdtemp(dir=self.work.name)
            done = self.run_tool(["-s", "S", "--server", server.name, "--retries", "1",
                                  "--device-timeout", "12", "--out", out])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        with open(os.path.join(out, "S.log")) as log:
            self.assertIn("not recovered: the device was not back in state 'device' within",
                          log.read())

    def test_a_serial_the_server_does_not_list(self):
        # A serial mistyped with -s is known from the server's list, asked beside its
        # version: refused at once, never recovered or retried. A network device's serial
        # that is not listed yet goes its own way (a recovery's adb connect may bring it).
        rows = [
            # name, the devices the server lists, -s, words
            ("a typo", "S\tdevice\nT\toffline\n", "X",
             "device 'X' not found: adb server %s lists S T"),
            ("a server that lists none", "", "X", "device 'X' not found: adb server %s lists "
             "no device"),
            ("a network device not connected yet", "S\tdevice\n", "10.0.0.9:5555", None),
        ]
        for name, devices, serial, words in rows:
            with self.subTest(name), hostile.HostileServer(devices=devices) as server:
                done = self.run_tool(["-s", serial, "--server", server.name, "--retries", "1"] + (
                    ["--retries", "0"] if ":" in serial else []))
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 3, said)
                self.assertIn("host:devices", server.requests)
                asked = [request for request in server.requests if serial in request]
                if words is None:  # the server is asked of it, as of any device
                    self.assertNotIn("not found", said)
                    self.assertTrue(asked, server.requests)
                else:
                    self.assertIn(words % server.name, said)
                    self.assertFalse(asked, server.requests)

    def test_a_fresh_list_stands_for_a_devices_first_state_only(self):
        # The list asked beside the version says what get-state would, for a device in state
        # "device": any other state, and the look at a device whose set-up was cut short, ask
        # the server itself.
        lost = {"shell,v2,raw:*": [b"OKAY"], "host-serial:S:get-state": [hostile.okay("offline")]}
        rows = [
            ("listed as a device", "S\tdevice\n", {"shell,v2,raw:*": [hostile.fail("closed")]},
             "host-serial:S:features", "the device's shell did not run"),
            ("listed offline", "S\toffline\n", {"host-serial:S:get-state": [
                hostile.okay("offline")]}, "host-serial:S:get-state",
             "its state is 'offline', not 'device'"),
            ("lost during the set-up", "S\tdevice\n", lost, "host-serial:S:features",
             "the device was lost during the set-up (adb get-state: offline)"),
            ("offline since the list, its set-up refused", "S\tdevice\n", {
                "host:transport:S": [hostile.fail("device offline")],
                "host-serial:S:get-state": [hostile.okay("offline")]}, "host-serial:S:features",
             "its state is 'offline', not 'device'"),
        ]
        for name, devices, answers, first, words in rows:
            with self.subTest(name), hostile.HostileServer(answers, devices=devices) as server:
                done = self.run_tool(["--all", "--server", server.name, "--retries", "0"])
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertIn(words, done.stdout)
                self.assertEqual(next(request for request in server.requests
                                      if request.startswith("host-serial:")), first)

    def test_a_listed_state_stands_once_and_briefly(self):
        server = adb.Server("127.0.0.1", 1)
        now = time.monotonic()
        for name, answered, serial, ready in [("fresh", now, "S", True),
                                              ("older than a server's answer stands",
                                               now - adb.ALIVE_FOR, "S", False),
                                              ("no serial named", now, None, False)]:
            with self.subTest(name):
                server.listed = {"S": answered}
                self.assertIs(server.listed_ready(serial), ready)
                self.assertFalse(server.listed_ready(serial), "taken twice")

    def test_a_port_that_does_not_speak_adb(self):
        with hostile.HostileServer(reply=b"HTTP/1.1 400 Bad Request\r\n\r\n") as server:
            done = self.run_tool(["--all", "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("%s is not an adb server: it answered 'HTTP/1.1 400 Bad Request" % (
            server.name), done.stdout + done.stderr)

    def test_a_serial_with_a_nul_byte_keeps_its_record(self):
        out = os.path.join(self.work.name, "out")
        with hostile.HostileServer(devices="bad\x00serial\tdevice\n") as server:
            done = self.run_tool(["--all", "--server", server.name, "--out", out])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("bad\\x00serial: level -: cannot be used: its serial holds a NUL byte",
                      done.stdout)
        self.assertTrue(os.path.isfile(logs.log_path(out, "bad\x00serial")))
        records, _ = journal.read(out)
        self.assertEqual([record["error"] for record in records if record["kind"] == "device"],
                         ["its serial holds a NUL byte, which no adb command line can carry"])

    def test_a_server_without_the_features_service(self):
        # A server older than the services the runner speaks: the device is refused in
        # words, and nothing is asked of its transport.
        with hostile.HostileServer({"host-serial:S:features": [
                hostile.fail("unknown host service")]}) as server:
            done = self.run_tool(["-s", "S", "--server", server.name])
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("adb server %s does not tell a device's features, and this runner "
                      "speaks no protocol without them (unknown host service)" % server.name,
                      done.stdout)
        # (its list, asked beside its version, stands for the device's state)
        self.assertEqual(sorted(server.requests[:2]) + server.requests[2:], [
            "host:devices", "host:version", "host-serial:S:features"])

    def test_a_request_of_a_serial_that_is_not_ascii_goes_whole(self):
        with hostile.HostileServer() as server:
            events = loop.Loop()
            try:
                events.run(adb.Server("127.0.0.1", server.port).state("t\u00e9l\u00e9phone-1"))
            finally:
                events.close()
        self.assertEqual(server.requests, ["host-serial:t\u00e9l\u00e9phone-1:get-state"])

    def test_a_shards_device_name_is_taken_as_it_stands(self):
        # A CI runner's host name that resolves to no loopback address (or to 127.0.1.1).
        with unittest.mock.patch.object(socket, "gethostname", lambda: "ci-runner-7.invalid"):
            server = adb.Server("127.0.0.1", 5037)
            plan = argparse.Namespace(servers=[server])
            self.assertEqual(plan_module.device_of(plan, "S@ci-runner-7.invalid:5037"),
                             (server, "S"))

    def test_one_server_named_twice_is_one(self):
        given = ["127.0.0.1:5037", "localhost:5037", "127.0.0.1:5038", "[::1]:5037"]
        self.assertEqual(plan_module.choose_servers(["adb"], given), [
            ("127.0.0.1", 5037), ("127.0.0.1", 5038), ("::1", 5037)])

    def test_servers_refused_and_unreachable(self):
        # A server whose protocol the runner does not speak is asked its version and
        # nothing more: the server records every request it gets.
        spoken = "this runner speaks the protocol of adb servers of versions 32 to 41"
        rows = [
            # name, the server's version (None: nothing listens), options, words in the
            # run's standard error and in the device's JUnit error
            ("an older version, --all", 31, ["--all"], "is version 31, and " + spoken),
            ("an older version, -s", 31, ["-s", "emulator-5554"], "is version 31, and " + spoken),
            ("a newer version", 42, ["--all"], "is version 42, and " + spoken),
            ("nothing there", None, ["--all"], "cannot reach adb server 127.0.0.1:"),
        ]
        for name, server_version, options, words in rows:
            with self.subTest(name):
                junit = os.path.join(self.work.name, "r.xml")
                out = tempfile.mkdtemp(dir=self.work.name)
                with hostile.HostileServer(version=server_version or 0,
                                           listen=server_version is not None) as server:
                    done = subprocess.run(
                        BOUNDED_RUNNER + ["--server", server.name, "--junit", junit, "--out", out
                         ] + options + [
                            self.executable, self.fixtures], env=dict(
                                os.environ, ADB=self.adb, HOME=self.work.name),
                        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertIn(words, done.stdout + done.stderr)
                # Its list, asked beside its version, is all it is asked: of no device.
                self.assertEqual(set(server.requests) - {"host:devices"},
                                 {"host:version"} if server_version else set(),
                                 "the server was asked more than its version and list")
                root = ElementTree.parse(junit).getroot()
                self.assertEqual(root.get("errors"), "1")
                self.assertIn(words, root.find("testsuite/testcase/error").get("message"))
                self.assertEqual(root.find("testsuite/testcase/error").get("type"),
                                 errors.SERVER_LOST)
                if "--all" not in options:
                    continue
                # The server's failure is its own record, shown as a row of the result, and
                # no device: neither resume nor the history takes it for one.
                records, _ = journal.read(out)
                self.assertEqual([(record["kind"], record.get("server"), record.get("cause"))
                                  for record in records if record["kind"] in (
                                      "server", "device")],
                                 [("server", server.name, errors.SERVER_LOST)])
                self.assertIn("adb server %s: cannot be used: " % server.name, done.stdout)
                _, todo, held, _, _ = cli.resume_plan([out])
                os.close(held)
                self.assertEqual(todo, {})
                with contextlib.closing(history.connect(":memory:")) as database:
                    history.load(database, out)
                    self.assertEqual(database.execute("SELECT COUNT(*) FROM devices"
                                                      ).fetchone(), (0,))


if __name__ == "__main__":
    unittest.main()
