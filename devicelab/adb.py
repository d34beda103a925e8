"""The adb client calls: each with a deadline, each in a session of its own so that the whole
of it can be killed, and failures as typed errors that carry the command, the serial, the
status and adb's words. Every such error is the device's or the lab's fault, never the
product's."""

import os
import selectors
import signal
import subprocess
import sys
import threading
import time

CALL_TIMEOUT = 60     # seconds for one adb call of the set-up
RELEASE_TIMEOUT = 5   # seconds for the lock's release, kept inside the device's deadline


class Unusable(Exception):
    """The device cannot be used; the message says why, in adb's or the device's words."""


class AdbError(Unusable):
    """An adb call that failed or gave no answer."""

    def __init__(self, message, command, serial, status=None, stdout="", stderr=""):
        super().__init__(message)
        self.command = command
        self.serial = serial
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


class AdbTimeoutError(AdbError):
    """An adb call that gave no answer within its own timeout."""


class Ended(Exception):
    """The device's run ended early: its deadline passed, or the run was interrupted."""


def adb_words(out, err):
    """What adb said, on either stream, as one line."""
    return " ".join(line.strip() for line in (err + "\n" + out).splitlines()
                    if line.strip()) or "(adb said nothing)"


def kill(process):
    """The process's whole session goes, and the process is reaped."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


# The watchdog: a process of its own that learns each adb call's process group as it starts
# ("+PGID") and ends ("-PGID"), and kills the groups still running when its standard input
# ends, that is when the runner has died, even by SIGKILL. Plain enough for any Python 3.
WATCHDOG = """
import os, signal, sys
groups = set()
for line in sys.stdin:
    if line[:1] in ("+", "-") and line[1:].strip().isdigit():
        (groups.add if line[0] == "+" else groups.discard)(int(line[1:]))
for group in groups:
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
"""


class AdbCalls:
    """The adb command line, the calls of it running now and a stop request (a signal), which
    the workers of a run share: a stop kills every call at once, except the ones that release
    a device (`last`), and a watchdog kills whatever is left if the runner dies."""

    def __init__(self, argv):
        self.argv = argv
        self.running = set()
        self.releasing = set()
        self.lock = threading.Lock()
        self.stopped_by = None
        self.stopping = threading.Event()
        self.watchdog = subprocess.Popen(
            [sys.executable, "-c", WATCHDOG], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)

    def _tell_watchdog(self, line):
        try:
            self.watchdog.stdin.write(line.encode())
            self.watchdog.stdin.flush()
        except (OSError, ValueError):
            pass

    def close(self):
        """The run is over: the watchdog ends with nothing to kill."""
        try:
            self.watchdog.stdin.close()
        except OSError:
            pass
        self.watchdog.wait()

    def interrupted(self, when=""):
        """The Ended of a run stopped by a signal."""
        return Ended("interrupted by %s%s" % (signal.Signals(self.stopped_by).name, when))

    def start(self, args, last=False, **kwargs):
        with self.lock:
            if self.stopping.is_set() and not last:
                raise self.interrupted()
            # In a session of its own, so that the whole of it can be killed, and so that a
            # Ctrl-C at the terminal reaches this runner only, which then ends the calls.
            process = subprocess.Popen(self.argv + args, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, start_new_session=True, **kwargs)
            (self.releasing if last else self.running).add(process)
            self._tell_watchdog("+%d\n" % process.pid)
        return process

    def finish(self, process):
        kill(process)
        with self.lock:
            self.running.discard(process)
            self.releasing.discard(process)
            self._tell_watchdog("-%d\n" % process.pid)

    def stop(self, signum, _frame=None):
        """A signal: every call but the releases is killed; a second signal changes nothing,
        so that the releases still end within their own bound."""
        with self.lock:
            if self.stopped_by is None:
                self.stopped_by = signum
            self.stopping.set()
            running = list(self.running)
        for process in running:
            kill(process)


class Device:
    """One device through adb; `serial` None leaves the choice to adb. Its time counts from
    its own start: every call ends by the sooner of its own timeout and the device's deadline,
    which leaves the release of the device room before `timeout` seconds are over."""

    def __init__(self, calls, serial, timeout, timeout_text):
        self.calls = calls
        self.serial_args = ["-s", serial] if serial else []
        self.serial = serial
        self.end = time.monotonic() + timeout
        self.deadline = self.end - min(RELEASE_TIMEOUT, timeout / 4)
        self.timeout_text = timeout_text

    def _limit(self, timeout):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Ended("the device deadline (%s) passed" % self.timeout_text)
        return min(timeout, left)

    def _no_answer(self, args, timeout):
        return AdbTimeoutError("adb %s gave no answer within %d s" % (args[0], timeout),
                               args, self.serial)

    def _ended(self, args, timeout):
        if self.calls.stopping.is_set():
            return self.calls.interrupted()
        if time.monotonic() >= self.deadline:
            return Ended("the device deadline (%s) passed during adb %s" % (self.timeout_text,
                                                                            args[0]))
        return self._no_answer(args, timeout)

    def run(self, *args, timeout=CALL_TIMEOUT, last=False):
        """(status, standard output, standard error) of one adb call; `last`: the call that
        cleans up, made also after an interrupt or the deadline, within its own timeout."""
        args = list(args)
        limit = min(timeout, max(0.5, self.end - time.monotonic())) if last else self._limit(
            timeout)
        process = self.calls.start(self.serial_args + args, stderr=subprocess.PIPE, last=last)
        try:
            out, err = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            if last:
                raise self._no_answer(args, timeout) from None
            raise self._ended(args, timeout) from None
        finally:
            self.calls.finish(process)
        if self.calls.stopping.is_set() and not last:
            raise self._ended(args, timeout)
        return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8",
                                                                               "replace")

    def check(self, what, *args, timeout=CALL_TIMEOUT):
        """Standard output and error of an adb call that must exit 0; otherwise an AdbError that says
        `what` failed, in adb's words (adb writes some errors, push's among them, on standard
        output)."""
        status, out, err = self.run(*args, timeout=timeout)
        if status != 0:
            raise AdbError("%s: %s" % (what, adb_words(out, err)), list(args), self.serial,
                           status, out, err)
        return out, err

    def shell(self, command, timeout=CALL_TIMEOUT):
        """The command's output, without the CRs of a pty, with adb's standard error."""
        status, out, err = self.run("shell", command, timeout=timeout)
        return status, out.replace("\r", ""), err

    def stream_shell(self, command):
        """The command's output line by line as it comes, CRs removed; standard error with it.
        Bounded by the device's deadline alone: the steps may take the driver's 60 s each."""
        process = self.calls.start(self.serial_args + ["shell", command],
                                   stderr=subprocess.STDOUT)
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        pending = b""
        try:
            while True:
                if not selector.select(self._limit(3600)):
                    continue  # the deadline is checked again at the top
                data = os.read(process.stdout.fileno(), 65536)
                if not data:
                    break
                pending += data
                *lines, pending = pending.split(b"\n")
                for raw in lines:
                    yield raw.decode("utf-8", "replace").replace("\r", "")
            if pending:
                yield pending.decode("utf-8", "replace").replace("\r", "")
        finally:
            selector.close()
            self.calls.finish(process)
            process.stdout.close()
        if self.calls.stopping.is_set():
            raise self._ended(["shell"], 0)


def listed_devices(calls):
    """[(serial, state)] of `adb devices`, every state, or Unusable with adb's words."""
    device = Device(calls, None, CALL_TIMEOUT, "%d s" % CALL_TIMEOUT)
    out, err = device.check("adb devices", "devices")
    devices = []
    for line in out.splitlines():
        serial, tab, state = line.partition("\t")
        if tab and serial.strip():
            devices.append((serial.strip(), state.strip()))
    if not devices:
        raise Unusable("adb lists no device: " + adb_words(out, err))
    return devices
