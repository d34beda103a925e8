"""The adb servers and the adb client calls. A server is asked what it alone can tell (its
version, its devices, a device's state) over its own socket; everything else goes through
adb client processes, each with a deadline, each in a session of its own so that the whole of
it can be killed, at most so many at once per server, and each only after the server has
shown that it is the one of the version this client speaks: a client that meets a server of
another version tells it to die, and a client of a server that is gone starts a local one.
Failures are typed errors whose messages say the call and adb's words;
every such error is the device's or the lab's fault, never the product's."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

CALL_TIMEOUT = 60     # seconds for one adb call of the set-up
RELEASE_TIMEOUT = 5   # seconds for the lock's release, kept inside the device's deadline
SOCKET_TIMEOUT = 10   # seconds for one request on a server's socket
# adb calls at once per server by default: a server aborts near 1000 descriptors, and each
# call holds one or two of them there.
SERVER_CALLS = 64
ALIVE_FOR = 0.5       # seconds a server's last answer stands for it before a client call
# Bytes at most of one call's output: far more than any call of the runner's prints on a
# healthy device, and what a device that never stops printing costs at most.
CALL_BYTES = 1024 * 1024
STREAM_BYTES = 4 * 1024 * 1024  # of the steps' call, whose steps may print the driver's most


class Unusable(Exception):
    """The device cannot be used; the message says why, in adb's or the device's words."""


class Refused(Unusable):
    """The device cannot be used, for a reason that another run of its sequence cannot
    change (in use by another run, an ABI or a level the driver does not run on): never
    retried."""


class AdbError(Unusable):
    """An adb call that failed or gave no answer; the message says which and adb's words."""


class AdbTimeoutError(AdbError):
    """An adb call that gave no answer within its own timeout."""


class Ended(Exception):
    """The device's run ended early: its deadline passed, or the run was interrupted.
    `partial`: what the call that it ended had printed so far."""

    partial = ""


class ServerLost(Unusable):
    """The adb server of the device is gone, or another one answers in its place."""


class NotAdb(OSError):
    """Something listens at the server's address, and it does not speak adb's protocol."""


def server_address(text):
    """(host, port) of HOST:PORT, or ValueError."""
    host, colon, port = text.rpartition(":")
    if not (colon and re.fullmatch(r"[0-9]{1,5}", port) and 0 < int(port) < 65536
            and re.fullmatch(r"[A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\]", host)):
        raise ValueError("'%s' is not HOST:PORT" % text)
    return host.strip("[]"), int(port)


def addresses(host):
    """The addresses a host name stands for, to tell one server named twice (127.0.0.1 and
    localhost) from two; the name itself when it does not resolve."""
    if host == "localhost":  # the one the client calls are given for it
        return {"127.0.0.1"}
    try:
        return {info[4][0] for info in socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)}
    except (OSError, UnicodeError):
        return {host}


class Server:
    """One adb server, reached at HOST:PORT. Its client calls carry -H and -P; for
    "localhost" the client is given 127.0.0.1, the same server, since a client started for
    "localhost" starts a server of its own when it finds none there."""

    def __init__(self, host, port, calls=SERVER_CALLS):
        self.host = host
        self.port = port
        self.name = "%s:%d" % (host, port)
        self.client_args = ["-H", "127.0.0.1" if host == "localhost" else host, "-P", str(port)]
        self.slots = threading.BoundedSemaphore(calls)
        self.version = None     # the version it answered, once checked
        self.refusal = None     # why its devices are not run, once known
        self.lock = threading.Lock()
        self.address = None     # where it listens, resolved once
        self.seen = None        # when it last answered at its version (time.monotonic)
        self.addresses = addresses(host)

    def same(self, host, port):
        """Whether HOST:PORT names this server."""
        return port == self.port and bool(addresses(host) & self.addresses)

    def request(self, service):
        """The reply of one request on the server's socket: (True, text) for OKAY, (False,
        text) for FAIL; OSError when there is no server or no whole answer."""
        if self.address is None:
            family, kind, _, _, address = socket.getaddrinfo(
                self.host, self.port, type=socket.SOCK_STREAM)[0]
            self.address = (family, kind, address)
        family, kind, address = self.address
        request = service.encode("utf-8")
        with socket.socket(family, kind) as sock:
            sock.settimeout(SOCKET_TIMEOUT)
            sock.connect(address)
            # The length is the request's in bytes: a serial need not be ASCII.
            sock.sendall(b"%04x%s" % (len(request), request))
            reply = b""
            length = None
            while length is None or len(reply) < 8 + length:
                data = sock.recv(65536)
                if not data:
                    break
                reply += data
                if length is None and len(reply) >= 8:
                    if reply[:4] not in (b"OKAY", b"FAIL") or not re.fullmatch(
                            rb"[0-9a-fA-F]{4}", reply[4:8]):
                        raise NotAdb("%s is not an adb server: it answered %r" % (
                            self.name, reply[:40].decode("ascii", "replace")))
                    length = int(reply[4:8], 16)
        if length is None or len(reply) < 8 + length:
            raise OSError("the server's answer to %s was cut short: %r" % (service, reply[:40]))
        return reply[:4] == b"OKAY", reply[8:8 + length].decode("utf-8", "replace")

    def check(self, client_version):
        """Whether this server may be used by a client of `client_version`: it answers, and at
        that version; otherwise self.refusal says why, and what to do."""
        try:
            ok, text = self.request("host:version")
            version = int(text, 16) if ok else None
        except NotAdb as error:
            self.refusal = str(error)
            return False
        except (OSError, ValueError) as error:
            self.refusal = "cannot reach adb server %s: %s" % (self.name, getattr(
                error, "strerror", None) or error)
            return False
        if version is None:
            self.refusal = "adb server %s refused host:version: %s" % (self.name, text)
            return False
        self.version = version
        if version != client_version:
            self.refusal = (
                "adb server %s is version %d and this adb client is version %d; a client of "
                "another version would tell the server to die, so none is sent: use an adb of "
                "version %d with this server (ADB=...), or restart the server from an adb of "
                "version %d on its host" % (self.name, version, client_version, version,
                                            client_version))
            return False
        return True

    def alive(self, fresh=True):
        """Whether the server that was checked still answers, at its version; once it did not,
        it is lost for the rest of the run. Not `fresh`: an answer of the last ALIVE_FOR
        seconds will do, so that hundreds of calls a second do not each ask."""
        with self.lock:
            if self.refusal:
                return False
            if not fresh and self.seen and time.monotonic() - self.seen < ALIVE_FOR:
                return True
            try:
                ok, text = self.request("host:version")
                if ok and int(text, 16) == self.version:
                    self.seen = time.monotonic()
                    return True
            except (OSError, ValueError):
                pass
            self.refusal = "adb server %s lost" % self.name
            return False

    def devices(self):
        """[(serial, state)] of the server's short list, every state (the long form is cut
        short past 64 KiB)."""
        ok, text = self.request("host:devices")
        if not ok:
            raise OSError(text)
        devices = []
        for line in text.splitlines():
            serial, tab, state = line.partition("\t")
            if tab and serial.strip():
                devices.append((serial.strip(), state.strip()))
        return devices

    def state(self, serial):
        """(status, state, adb's words) of one device, as adb get-state gives them."""
        service = "host-serial:%s:get-state" % serial if serial else "host:get-state"
        ok, text = self.request(service)
        return (0, text, "") if ok else (1, "", "error: " + text)


def check_servers(calls, servers):
    """Each server's version against the client's, all at once, before any client call; a
    server that fails is refused for its devices. Waited for in slices, so that a signal is
    taken at once."""
    try:
        version = calls.client_version()
    except Unusable as error:
        for server in servers:
            server.refusal = str(error)
        return
    threads = [threading.Thread(target=server.check, args=(version,), daemon=True)
               for server in servers]
    for thread in threads:
        thread.start()
    for thread in threads:
        while thread.is_alive():
            thread.join(0.2)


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
# ends, that is when the runner has died, even by SIGKILL. Plain enough for any Python 3, and
# started without site (-I -S): it needs nothing installed, and a site can take a tenth of a
# second to import.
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
        self.devnull = os.open(os.devnull, os.O_RDONLY)  # every call's standard input
        self.watchdog = subprocess.Popen(
            [sys.executable, "-I", "-S", "-c", WATCHDOG], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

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
        os.close(self.devnull)

    def interrupted(self, when=""):
        """The Ended of a run stopped by a signal."""
        return Ended("interrupted by %s%s" % (signal.Signals(self.stopped_by).name, when))

    def client_version(self):
        """The adb client's own version (41 of "version 1.0.41"): it tells no server anything.
        Unusable with adb's words when it cannot be told."""
        try:
            done = subprocess.run(self.argv + ["version"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=CALL_TIMEOUT, start_new_session=True)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise Unusable("cannot run adb version: %s" % error) from None
        text = done.stdout.decode("utf-8", "replace")
        match = re.search(r"Android Debug Bridge version [0-9]+\.[0-9]+\.([0-9]+)", text)
        if not match:
            raise Unusable("cannot tell the adb client's version (adb version said: %s)"
                           % adb_words(text, ""))
        return int(match.group(1))

    def start(self, server, args, last=False, **kwargs):
        with self.lock:
            if self.stopping.is_set() and not last:
                raise self.interrupted()
            # In a session of its own, so that the whole of it can be killed, and so that a
            # Ctrl-C at the terminal reaches this runner only, which then ends the calls.
            process = subprocess.Popen(self.argv + server.client_args + args,
                                       stdin=self.devnull, stdout=subprocess.PIPE,
                                       start_new_session=True, **kwargs)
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
    """One device of one server; `serial` None leaves the choice to adb. Its time counts from
    its own start: every call ends by the sooner of its own timeout and the device's
    deadline, which leaves the release of the device room before `timeout` seconds are
    over."""

    def __init__(self, calls, server, serial, timeout, timeout_text, end=None):
        """`end`: the monotonic time the device's time is over, when it began before this
        run of its sequence (its runs and recoveries share one deadline)."""
        self.calls = calls
        self.server = server
        self.serial_args = ["-s", serial] if serial else []
        self.serial = serial
        self.end = time.monotonic() + timeout if end is None else end
        self.deadline = self.end - min(RELEASE_TIMEOUT, timeout / 4)
        self.timeout_text = timeout_text

    def _limit(self, timeout):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Ended("the device deadline (%s) passed" % self.timeout_text)
        return min(timeout, left)

    def _no_answer(self, args, timeout):
        return AdbTimeoutError("adb %s gave no answer within %d s" % (args[0], timeout))

    def _ended(self, args, timeout):
        if self.calls.stopping.is_set():
            return self.calls.interrupted()
        if time.monotonic() >= self.deadline:
            return Ended("the device deadline (%s) passed during adb %s" % (self.timeout_text,
                                                                            args[0]))
        return self._no_answer(args, timeout)

    def _server_checked(self, fresh=False):
        """The server is the one checked at the start, still there: a client never meets
        another one, which it would kill, or none, in whose place it would start one."""
        if not self.server.alive(fresh):
            raise ServerLost(self.server.refusal)

    def _slot(self, limit, last):
        """One of the server's call slots, within `limit` seconds."""
        if not self.server.slots.acquire(timeout=limit):
            if last:
                raise AdbTimeoutError("no adb call slot of server %s within %d s" % (
                    self.server.name, limit))
            raise Ended("the device deadline (%s) passed waiting for adb server %s" % (
                self.timeout_text, self.server.name))

    def get_state(self):
        """(status, state, words) of adb get-state, asked of the server itself."""
        self._server_checked()
        try:
            return self.server.state(self.serial)
        except OSError:
            self.server.alive()
            raise ServerLost(self.server.refusal or "adb server %s lost" % self.server.name)

    def run(self, *args, timeout=CALL_TIMEOUT, last=False, most=CALL_BYTES):
        """(status, standard output, standard error) of one adb call; `last`: the call that
        cleans up, made also after an interrupt or the deadline, within its own timeout. An
        exception that ends the call carries what it had printed (`partial`). A call that
        prints more than `most` bytes is ended there: its status is None, its output what
        came."""
        args = list(args)
        limit = min(timeout, max(0.5, self.end - time.monotonic())) if last else self._limit(
            timeout)
        self._server_checked()
        begun = time.monotonic()
        self._slot(limit, last)
        try:
            limit = max(0.1, limit - (time.monotonic() - begun))
            process = self.calls.start(self.server, self.serial_args + args,
                                       stderr=subprocess.PIPE, last=last)
            end = time.monotonic() + limit
            try:
                out, err, ended = read_to_end(process, end, most)
                if ended:
                    process.wait(timeout=max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                ended = False
            finally:
                self.calls.finish(process)
            try:
                if ended is False:
                    error = self._no_answer(args, timeout) if last else self._ended(args,
                                                                                    timeout)
                    error.partial = b"".join(out + read_to_end(process, None, most)[0]).decode(
                        "utf-8", "replace")
                    raise error
            finally:
                process.stdout.close()
                process.stderr.close()
        finally:
            self.server.slots.release()
        if self.calls.stopping.is_set() and not last:
            raise self._ended(args, timeout)
        return (None if ended is None else process.returncode, b"".join(out).decode(
            "utf-8", "replace"),
                b"".join(err).decode("utf-8", "replace"))

    def check(self, what, *args, timeout=CALL_TIMEOUT):
        """Standard output and error of an adb call that must exit 0; otherwise an AdbError
        that says `what` failed, in adb's words (adb writes some errors, push's among them, on
        standard output), or ServerLost when the server is gone."""
        status, out, err = self.run(*args, timeout=timeout)
        if status != 0:
            self._server_checked(fresh=True)
            raise AdbError("%s: %s" % (what, adb_words(out, err)))
        return out, err

    def shell(self, command, timeout=CALL_TIMEOUT):
        """The command's output, without the CRs of a pty, with adb's standard error."""
        status, out, err = self.run("shell", command, timeout=timeout)
        return status, out.replace("\r", ""), err

    def stream_shell(self, command):
        """The command's output line by line as it comes, CRs removed; standard error with it.
        Bounded by the device's deadline alone: the steps may take the driver's 60 s each."""
        self._server_checked()
        self._slot(self._limit(3600), False)
        try:
            process = self.calls.start(self.server, self.serial_args + ["shell", command],
                                       stderr=subprocess.STDOUT)
        except BaseException:
            self.server.slots.release()
            raise
        poller = select.poll()
        poller.register(process.stdout, select.POLLIN)
        pending = b""
        total = 0
        try:
            while True:
                if not poller.poll(self._limit(3600) * 1000):
                    continue  # the deadline is checked again at the top
                data = os.read(process.stdout.fileno(), 65536)
                if not data:
                    break
                total += len(data)
                if total > STREAM_BYTES:
                    raise Ended("the device printed more than %d KiB in one call, which was "
                                "ended" % (STREAM_BYTES // 1024))
                pending += data
                *lines, pending = pending.split(b"\n")
                for raw in lines:
                    yield raw.decode("utf-8", "replace").replace("\r", "")
            if pending:
                yield pending.decode("utf-8", "replace").replace("\r", "")
        finally:
            self.calls.finish(process)
            process.stdout.close()
            self.server.slots.release()
        if self.calls.stopping.is_set():
            raise self._ended(["shell"], 0)


def read_to_end(process, end, most=None):
    """(chunks of standard output, chunks of standard error, whether both ended) of a call,
    read until both end, the monotonic time `end` comes (None: no limit, for a call that was
    killed) or more than `most` bytes came (then None for the last: a device that never stops
    printing costs no more than that). A plain poll: a selector's own bookkeeping costs about
    as much again as the wake-up it waits for."""
    chunks = {stream.fileno(): [] for stream in (process.stdout, process.stderr) if stream}
    open_fds = set(chunks)
    poller = select.poll()
    for fd in open_fds:
        poller.register(fd, select.POLLIN)
    total = 0
    while open_fds:
        left = None if end is None else (end - time.monotonic()) * 1000
        if left is not None and left <= 0:
            break
        for fd, _ in poller.poll(left):
            data = os.read(fd, 65536)
            if data:
                chunks[fd].append(data)
                total += len(data)
            else:
                poller.unregister(fd)
                open_fds.discard(fd)
        if most is not None and total > most:
            break
    out, err = (chunks[stream.fileno()] if stream else [] for stream in (process.stdout,
                                                                        process.stderr))
    return out, err, None if open_fds and most is not None and total > most else not open_fds


def listed_devices(server):
    """[(serial, state)] of the server's list, every state, or Unusable."""
    try:
        devices = server.devices()
    except OSError as error:
        server.alive()
        raise ServerLost("adb devices of server %s: %s" % (server.name, getattr(
            error, "strerror", None) or error)) from None
    if not devices:
        raise Unusable("adb server %s lists no device" % server.name)
    return devices
