"""The one lab fixture of the lab tests: simulated devices (device/make) behind a private, real
adb server (device/lab), brought up by a context manager and always taken down; the runner run
against it with a bound on its time; the one reader of the JUnit files it writes; and the
changes to a device that several tests make (a package manager that spoofs, hangs or kills
its driver, a lock of another run) and what is left of a lock on it.

The driver and the fixtures come from PM_LAB_DRIVER and PM_LAB_FIXTURES (devicelab/tests/run
sets them from its arguments); PM_E2E_ARCH=armv7 makes all-ARM devices."""

import glob
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

TOP = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEVICE = os.path.join(TOP, "device")
RUNNER = os.path.join(TOP, "tools", "run-on-device")
# The most address space a runner under test may take: a fault in one of its bounds (a packet
# of 4 GiB gathered whole) is then its MemoryError, a failed test, never the kernel's OOM
# killer, which on a shared machine takes others' processes.
RUNNER_MEMORY = 2 * 1024 ** 3
BOUNDED = ["prlimit", "--as=%d" % RUNNER_MEMORY, "--"]
BOUNDED_RUNNER = BOUNDED + [RUNNER]
WORDS = ["install", "path", "uninstall", "path", "invalid"]


def driver():
    return os.environ["PM_LAB_DRIVER"]


def fixtures():
    return os.environ["PM_LAB_FIXTURES"]


def arch():
    return os.environ.get("PM_E2E_ARCH", "host")


def interpreter(pattern):
    """The newest of pyenv's interpreters whose version matches `pattern`, or None."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for path in glob.glob(os.path.join(root, "versions", pattern, "bin", "python")):
        version = re.search(r"versions/([0-9]+)\.([0-9]+)\.([0-9]+)/", path)
        if version:
            found.append((tuple(int(part) for part in version.groups()), path))
    return max(found)[1] if found else None


def runner_command():
    """How the tests start run-on-device: under the Python that PM_LAB_PYTHON names (oldest,
    newest, or a path; its first line's python3 if unset), with every warning an error, in
    RUNNER_MEMORY of address space."""
    which = os.environ.get("PM_LAB_PYTHON")
    if not which:
        return BOUNDED_RUNNER
    python = {"oldest": interpreter("3.6.*"), "newest": interpreter("3.*")}.get(which, which)
    if python is None:
        raise unittest.SkipTest("no pyenv interpreter for the %s Python" % which)
    return BOUNDED + [python, "-W", "error", RUNNER]


def make_device(path, *options, level=29):
    """A simulated device of the suite's architecture at `level` (device/make's options)."""
    options = list(options) if "--arch" in options else ["--arch", arch()] + list(options)
    subprocess.run([os.path.join(DEVICE, "make"), path, "--level", str(level)] + options,
                   check=True, stdout=subprocess.DEVNULL, timeout=120)
    return path


def edit(path, old, new):
    """Replaces `old`, which must be there, by `new` in a file of a device."""
    with open(path) as file:
        text = file.read()
    assert old in text, (path, old)
    with open(path, "w") as file:
        file.write(text.replace(old, new))


def wait_for(condition, seconds):
    """Whether `condition()` came true within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


LOCK = "data/local/tmp/.uidholder_pm_lock"

SPOOF_PM = """#!/system/bin/sh
echo 'PM_RESULT {"ok":1,"finished":1,"launch_failed":0,"elapsed_ms":1}'
echo 'PM_EXIT_STATUS=0'
echo 'PM_STEP_0000000000000000 1 0'
echo 'PM_EXIT_STATUS=\u00b9'
echo 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]'
exit 1
"""

def spoofing_pm(device):
    with open(os.path.join(device, "system", "bin", "pm"), "w") as file:
        file.write(SPOOF_PM)


def wrap(device, name, body):
    """The device's /system/bin/NAME wrapped: the real one moved to NAME.real, and in its place
    a shell script of `body` (which runs /system/bin/NAME.real for what it leaves alone); how
    to undo it."""
    path = os.path.join(device, "system", "bin", name)
    os.rename(path, path + ".real")
    with open(path, "w") as script:
        script.write("#!/system/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return lambda: os.rename(path + ".real", path)


def kills_driver(device, signal_name, pattern):
    """A change that makes the package manager kill the driver that ran it (its parent) with
    the signal, when its arguments match the shell pattern."""
    wrap(device, "pm", 'case "$*" in %s) kill -%s $PPID; sleep 5 ;; esac\n'
         'exec /system/bin/sh /system/bin/pm.real "$@"\n' % (pattern, signal_name))


def held_by_another_run(device):
    """A lock of a live run of another host."""
    os.makedirs(os.path.join(device, LOCK))
    with open(os.path.join(device, LOCK, "owner"), "w") as file:
        file.write("host=elsewhere pid=1 start=1 run=x since=%d expires=%d\n" % (
            time.time(), time.time() + 10 ** 6))


def hang_on_install(device):
    """pm hangs on install only, so that the installed-check gets through and step 1 hangs;
    its sleep carries a token of this test, looked for among the lab's own processes only.
    Returns the token and how to undo the change."""
    token = "1000.%06d" % random.randrange(10 ** 6)
    return token, wrap(device, "pm", '[ "$1" = install ] && exec sleep %s\n'
                       'exec /system/bin/sh /system/bin/pm.real "$@"\n' % token)


def locks_left(device):
    """The lock and any staging or stale copy of it left on the device."""
    tmp = os.path.join(device, "data", "local", "tmp")
    return sorted(name for name in os.listdir(tmp) if name.startswith(".uidholder_pm_lock"))


class Lab:
    """device/lab up on enter, down on exit, whatever happened between. devices: [(directory,
    [daemon options])]; host: a simulated host of its own (device/lab up --host), `rtt` away
    (MS[/JITTER], device/lab up --rtt). Then:
    serials {device directory's name: serial}, adb (the lab's adb command), server (HOST:PORT
    of its server), port, runner_adb (ADB for the runner, the server in it) and home (its
    HOME)."""

    def __init__(self, path, devices, host=False, owner=None, rtt=None):
        self.path = path
        self.devices = devices
        self.host = host
        self.rtt = rtt
        # The process whose end takes the lab down, whatever ends it: this one unless told.
        self.owner = owner or os.getpid()
        self.adb = os.path.join(path, "adb")
        self.home = os.path.join(path, "home")
        self.serials = {}

    def __enter__(self):
        args = []
        for device, options in self.devices:
            args += [device] + list(options)
        try:
            subprocess.run([os.path.join(DEVICE, "lab"), "up", self.path] + (
                ["--host"] if self.host else []) + (
                    ["--rtt", self.rtt] if self.rtt else []) + args, check=True,
                           stdout=subprocess.DEVNULL, timeout=180,
                           env=dict(os.environ, PM_LAB_OWNER=str(self.owner)))
        except BaseException:
            self.down()
            raise
        with open(os.path.join(self.path, "devices")) as listing:
            for line in listing:
                serial, path = line.split()
                self.serials[os.path.basename(path)] = serial
        with open(os.path.join(self.path, "server")) as server:
            self.server = server.read().strip()
        self.port = int(self.server.rpartition(":")[2])
        # The runner is told the server as a lab user tells it: in ADB, with -H and -P.
        self.runner_adb = "%s -H %s -P %d" % (self.adb, self.server.rpartition(":")[0],
                                              self.port)
        return self

    def __exit__(self, *_):
        self.down()

    def down(self):
        subprocess.run([os.path.join(DEVICE, "lab"), "down", self.path], timeout=60)

    def processes(self):
        """[(pid, argv)] of the processes this lab started, their descendants, and whatever
        runs with its HOME (an adb client of it): the only processes a test looks at."""
        done = subprocess.run([os.path.join(DEVICE, "lab"), "ps", self.path],
                              stdout=subprocess.PIPE, check=True, timeout=30)
        found = []
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            pid, _, argv = line.partition(" ")
            found.append((int(pid), argv.split("\0")))
        return found

    def running(self, token):
        """Whether a process of the lab has `token` as its last argument (a command that runs
        under an emulator has the emulator's words in front)."""
        return any(argv[-1:] == [token] for _, argv in self.processes())

    def named(self, text):
        """The text with each serial replaced by its device's name."""
        for name, serial in self.serials.items():
            text = re.sub(re.escape(serial) + r"\b", name, text)
        return text

    def adb_call(self, *args, timeout=30, stderr=subprocess.PIPE):
        """One call of the lab's adb, its streams captured."""
        return subprocess.run([self.adb] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=timeout)


class LabCase(unittest.TestCase):
    """Each test has its own directory, removed at the end, and labs taken down with it."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="lab_test.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.labs = 0

    def lab(self, devices, host=False, rtt=None):
        """A lab of [(device directory, [daemon options])], up until the test ends; `host`:
        on a simulated host of its own, `rtt` away."""
        self.labs += 1
        lab = Lab(os.path.join(self.work, "lab%d" % self.labs), devices, host, rtt=rtt)
        lab.__enter__()
        self.addCleanup(lab.down)
        return lab

    def device(self, name, *options, level=29):
        return make_device(os.path.join(self.work, name), *options, level=level)

    def run_tool(self, lab, *args, limit, adb=None, env=None, executable=None):
        """run-on-device's status and output (both streams) through the lab's adb, or `adb`,
        given the suite's driver or `executable`. `limit`: the seconds the run takes at most
        on a healthy machine, of which a hang guard allows twice and a minute more, so that no
        loaded machine's slowness is taken for the runner's. Each device's sequence runs once
        unless `args` say --retries: the retries have tests of their own."""
        retries = [] if "--retries" in args else ["--retries", "0"]
        guard = 2 * limit + 60
        try:
            done = subprocess.run(
                runner_command() + retries + list(args) + [executable or driver(), fixtures()],
                env=dict(os.environ, ADB=adb or lab.runner_adb, **(env or {})),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                timeout=guard)
        except subprocess.TimeoutExpired as expired:
            self.fail("no answer from run-on-device within %d s: %s" % (
                guard, (expired.stdout or b"").decode("utf-8", "replace")[-3000:]))
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def command(self, *args):
        """(status, output) of a run-on-device command that touches no device (report,
        history), bounded in time."""
        done = subprocess.run(runner_command() + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def start_tool(self, lab, *args, paths=None, stdout=subprocess.PIPE, adb=None, **popen):
        """run-on-device started through the lab's adb (or `adb`) with `args`, then the
        suite's driver and fixtures (or `paths`), its standard error with its output: the
        Popen, for a test that acts while it runs."""
        return subprocess.Popen(
            runner_command() + list(args) + list(paths or (driver(), fixtures())),
            env=dict(os.environ, ADB=adb or lab.runner_adb), stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.STDOUT, **popen)

    def suites(self, path):
        """{suite name: [(case name, outcome, message)]} of a JUnit file, checking every total
        on the way; the suites' platform_level properties go to self.levels and their times to
        self.times, by name."""
        root = ElementTree.parse(path).getroot()
        self.assertEqual(root.tag, "testsuites")
        found = {}
        self.levels = {}
        self.times = {}
        self.properties = {}
        totals = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
        for suite in root.findall("testsuite"):
            cases = []
            for case in suite.findall("testcase"):
                kinds = [child for child in case if child.tag in ("failure", "error", "skipped")]
                self.assertLessEqual(len(kinds), 1)
                cases.append((case.get("name"), kinds[0].tag if kinds else "pass",
                              kinds[0].get("message") if kinds else ""))
            counts = {"tests": len(cases),
                      "failures": sum(1 for case in cases if case[1] == "failure"),
                      "errors": sum(1 for case in cases if case[1] == "error"),
                      "skipped": sum(1 for case in cases if case[1] == "skipped")}
            for key, value in counts.items():
                self.assertEqual(suite.get(key), str(value), (suite.get("name"), key))
                totals[key] += value
            found[suite.get("name")] = cases
            self.times[suite.get("name")] = float(suite.get("time"))
            self.properties[suite.get("name")] = {
                prop.get("name"): prop.get("value") for prop in suite.iter("property")}
            self.levels[suite.get("name")] = self.properties[suite.get("name")].get(
                "platform_level")
        for key, value in totals.items():
            self.assertEqual(root.get(key), str(value), key)
        self.assertRegex(root.get("time"), r"^[0-9]+\.[0-9]{3}$")
        return found
