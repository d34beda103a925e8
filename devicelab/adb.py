"""The adb servers, spoken to in their own socket protocol from one event loop: no adb client
process runs. A call is one connection to a device's server (the transport to the device,
then a shell or a sync service); its deadline and a stop end it by closing that connection,
which makes the server close the device's stream and the device end the command. A server is
used only once it answered at a version whose protocol this runner speaks, and only while it
is still that one. Failures are typed errors whose messages say the call and the server's or
the device's words, as adb's own client would print them; every such error is the device's or
the lab's fault, never the product's."""

import errno
import functools
import os
import re
import socket
import struct
import time

from . import loop
from .errors import (SERVER_LOST, SERVER_SILENT, AdbError, AdbTimeoutError, Ended,
                     Failed, LabError, NotAdb, ServerLost, Silent, TooLong, UNAVAILABLE,
                     Unusable, shortage, words_of)
from .loop import Link

CALL_TIMEOUT = 60     # seconds for one call of the set-up
RELEASE_TIMEOUT = 5   # seconds for the lock's release, kept inside the device's deadline
SOCKET_TIMEOUT = 10   # seconds for one request to a server about itself or a device
# Calls at once per server by default, one a device in flight (and its push ahead): what a
# server holds, not what its loop serves, since a far server's calls spend their time
# waiting on the way and cost it nothing meanwhile. Debian's aborts near 1000 descriptors,
# and each call holds two of them there at most: 400 calls leave it 200 of its own.
SERVER_CALLS = 400
# Connections at once that a near server has not answered yet: Debian's adb server listens
# with a backlog of 4.
BACKLOG = 4
# A far server's devices make their connections beside each other (a call's beside its
# device's features, the push's and the steps' beside the calls before them) only while it
# has at most this many places of its calls taken and fewer than BACKLOG connections
# unanswered: a lone device's round trips are its run's wall, but a hundred devices' extra
# connections at once overflow the server's queue, whose SYN retries cost a second each.
AHEAD_MOST = 4
# A server whose connections' round trip (the kernel's measure) is this long is far: the
# network's, not its queue's. Its connections are begun this far apart.
FAR_HANDSHAKE = 0.002
CONNECT_GAP = 0.001
ALIVE_FOR = 0.5       # seconds a server's last answer stands for it before a call
# Seconds a call may hear nothing before its server is asked whether it still answers: a
# device that is merely slow (a package manager that hangs) is never cut short by it, and a
# host that fell silent is told within this and one request's bound.
PROBE_AFTER = 15
# A server whose connection failed is asked again this often, for this long, before it is
# given up: a link that went down and came back, a server restarting, cost no device.
PROBE_AGAIN = 1.0
PROBE_AGAIN_FOR = 10.0
# Bytes at most of one call's output: far more than any call of the runner's prints on a
# healthy device, and what a device that never stops printing costs at most.
CALL_BYTES = 1024 * 1024
STREAM_BYTES = 4 * 1024 * 1024  # of the steps' call, whose steps may print the driver's most
# The servers whose protocol this runner speaks: host:version's answer. The services it uses
# (host-serial:S:features, host:transport:S, shell,v2,raw: and shell:, sync:) are older than
# the oldest; later versions may change them.
VERSIONS = range(32, 42)
SYNC_CHUNK = 64 * 1024  # a sync DATA packet's most, which every device takes
SYNC_WORDS = 64 * 1024  # a sync FAIL's words at most: a device's reason is a line


def server_address(text):
    """(host, port) of HOST:PORT, or ValueError."""
    host, colon, port = text.rpartition(":")
    if not (colon and re.fullmatch(r"[0-9]{1,5}", port) and 0 < int(port) < 65536
            and re.fullmatch(r"[A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\]", host)):
        raise ValueError("'%s' is not HOST:PORT" % text)
    return host.strip("[]"), int(port)


def host_name(host):
    """A host name as the resolver takes it: an ASCII one as bytes, which Python passes on
    as they are, where a str goes through the idna codec (whose import costs every start a
    few milliseconds)."""
    try:
        return host.encode("ascii")
    except UnicodeError:
        return host


def addresses(host):
    """The addresses a host name stands for, to tell one server named twice (127.0.0.1 and
    localhost) from two; the name itself when it does not resolve."""
    if host == "localhost":  # where adb's own client looks for it
        return {"127.0.0.1"}
    try:
        return {info[4][0] for info in socket.getaddrinfo(host_name(host), None,
                                                          type=socket.SOCK_STREAM)}
    except (OSError, UnicodeError):
        return {host}


def frame(service):
    """A request on a server's socket: its length in hex, in bytes (a serial need not be
    ASCII), then the request."""
    request = service.encode("utf-8")
    return b"%04x%s" % (len(request), request)


async def okay(link, name):
    """The server's OKAY to a request, or Failed with its words; NotAdb for what is no adb
    answer."""
    head = await link.exactly(4)
    if head == b"OKAY":
        return
    if head != b"FAIL":
        raise NotAdb("%s is not an adb server: it answered %r" % (
            name, (head + await link.read())[:40].decode("ascii", "replace")))
    raise Failed((await reply(link, name)).strip())


async def reply(link, name):
    """A reply's text: its length in four hex digits, then the text."""
    length = await link.exactly(4)
    if not re.fullmatch(rb"[0-9a-fA-F]{4}", length):
        raise NotAdb("%s is not an adb server: it answered %r" % (
            name, length.decode("ascii", "replace")))
    return (await link.exactly(int(length, 16))).decode("utf-8", "replace")


class Server:
    """One adb server, reached at HOST:PORT; `calls`: the devices in flight on it at once."""

    def __init__(self, host, port, calls=SERVER_CALLS):
        self.host = host
        self.port = port
        self.name = "%s:%d" % (host, port)
        # How a user reaches it with adb's own client, for the words that tell one to.
        self.client_args = ["-H", "127.0.0.1" if host == "localhost" else host, "-P", str(port)]
        self.calls = calls
        self.version = None     # the version it answered, once checked
        self.refusal = None     # why its devices are not run, once known
        self.cause = SERVER_LOST  # and its cause
        self.address = None     # (host, port) where it listens, resolved once
        self.seen = None        # when it last answered at its version (time.monotonic)
        self.asking = None      # the question whether it is still there, while asked
        self.running = set()    # the Links of the calls on it now
        self.slots = None      # the Semaphore of its `calls`, while a run's devices go
        self.accepting = loop.Semaphore(BACKLOG)  # a near one's connections not yet answered
        self.handshake = None   # seconds a connection to it takes to be made, on average
        self.unanswered = 0     # its connections begun and not yet answered
        self.next_connect = 0.0  # when a far one's next connection may be begun
        # {serial: when its list said "device"}: each stands for that device's first
        # get-state for ALIVE_FOR seconds (a far host's two round trips a device).
        self.listed = {}
        self.known = set()      # every serial it has listed, in any state
        self.addresses = addresses(host)
        # Its name as a job on another machine would say it: a local server by this host's.
        self.label = "%s:%d" % (socket.gethostname(), port) if self.addresses & {
            "127.0.0.1", "::1"} else self.name

    def same(self, host, port):
        """Whether HOST:PORT names this server."""
        return port == self.port and bool(addresses(host) & self.addresses)

    @property
    def far(self):
        """Whether its connections take the network's round trip to be made."""
        return self.handshake is not None and self.handshake >= FAR_HANDSHAKE

    def quiet(self):
        """Whether it is far and has few calls and connections in flight (AHEAD_MOST)."""
        taken = 0 if self.slots is None else self.slots.taken()
        return self.far and taken <= AHEAD_MOST and self.unanswered < BACKLOG

    async def connect(self, seconds=SOCKET_TIMEOUT):
        """A Link to the server, within `seconds`; OSError when there is none. The host name
        is resolved once, so that no connection waits for a resolver."""
        if self.address is None:
            self.address = socket.getaddrinfo(host_name(self.host), self.port,
                                              type=socket.SOCK_STREAM)[0][4][:2]
        # Paced to the server's listen backlog, so that no connection meets a full queue and
        # waits for the kernel's SYN retry, a second or more. A near server's connection
        # counts as being accepted until the server's first byte on it, and no more of them
        # are begun at once than its queue takes: the wait is the server's own. A far
        # server's connections spend their round trips on the way, not in its queue: one is
        # begun each CONNECT_GAP at most, so that their handshakes reach it apart too.
        until = time.monotonic() + seconds
        near = not self.far
        if near:
            if not await self.accepting.taken_by(until):
                raise Silent("no connection within %g s: the server was accepting %d others"
                             % (seconds, BACKLOG))
        else:
            now = time.monotonic()
            turn, self.next_connect = self.next_connect, max(now, self.next_connect) + (
                CONNECT_GAP)
            if turn > now:
                await loop.sleep(turn - now)
        begun = time.monotonic()
        self.unanswered += 1

        def answered():
            self.unanswered -= 1
            if near:
                self.accepting.give()
        try:
            link = await Link.connect(self.address, max(0.1, until - begun))
        except BaseException:
            answered()
            raise
        # The network's round trip, not the time until this task's turn came again: a busy
        # loop makes a near server's connections look slow.
        took = link.round_trip()
        if took is None:
            took = time.monotonic() - begun
        self.handshake = took if self.handshake is None else (
            0.8 * self.handshake + 0.2 * took)
        link.on_answer = answered
        return link

    async def request(self, service, stop=None):
        """The reply of one request about the server or a device: (True, text) for OKAY,
        (False, text) for FAIL; OSError when there is no server or no whole answer in
        time, or when `stop` (the run's, for a device's question) ended it."""
        if stop is not None and stop.stopped:
            raise OSError("the run was stopped")
        link = await self.connect()
        if stop is not None:
            stop.running.add(link)
        try:
            link.until(time.monotonic() + SOCKET_TIMEOUT)
            await link.send(frame(service))
            try:
                await okay(link, self.name)
            except Failed as failed:
                return False, str(failed)
            return True, await reply(link, self.name)
        except OSError:
            if link.why == "time":
                raise Silent("no answer within %d s" % SOCKET_TIMEOUT) from None
            raise
        finally:
            if stop is not None:
                stop.running.discard(link)
            link.close()

    async def check(self):
        """Whether this server may be used: it answers, at a version whose protocol this
        runner speaks; otherwise self.refusal says why, and what to do."""
        try:
            ok, text = await self.request("host:version")
            version = int(text, 16) if ok else None
        except NotAdb as error:
            self.refusal = str(error)
            return False
        except (OSError, ValueError) as error:
            self.refusal = "cannot reach adb server %s: %s" % (self.name, words_of(error))
            return False
        if version is None:
            self.refusal = "adb server %s refused host:version: %s" % (self.name, text)
            return False
        self.version = version
        if version not in VERSIONS:
            self.refusal = (
                "adb server %s is version %d, and this runner speaks the protocol of adb "
                "servers of versions %d to %d: restart the server from an adb of one of those "
                "versions on its host" % (self.name, version, VERSIONS[0], VERSIONS[-1]))
            return False
        self.seen = time.monotonic()
        return True

    async def alive(self, fresh=True):
        """Whether the server that was checked still answers, at its version; once it did not,
        it is lost for the rest of the run. Not `fresh`: an answer of the last ALIVE_FOR
        seconds will do, so that hundreds of calls a second do not each ask. One question at
        a time: the calls that need the answer meanwhile wait for it."""
        question = self.question(fresh)
        return question if isinstance(question, bool) else await question

    def question(self, fresh=True):
        """Whether the server still answers, where that is known without asking (refused, or
        `fresh` not asked and an answer of the last ALIVE_FOR seconds), else the Task of the
        one question asked of it now, which a caller may wait for within a bound of its own."""
        if self.refusal:
            return False
        if not fresh and self.seen and time.monotonic() - self.seen < ALIVE_FOR:
            return True
        if self.asking is None:
            self.asking = loop.spawn(self._ask())
        return self.asking

    async def _ask(self):
        """Whether the server still answers at its version. A failed connection (refused, a
        network that cannot reach it: a link that went down, a server restarting) is asked
        again on a fresh one every PROBE_AGAIN seconds for PROBE_AGAIN_FOR before the server
        is given up; silence past a request's bound, a peer that is no adb server and another
        server in its place give it up at once. The words say which."""
        try:
            ends = time.monotonic() + PROBE_AGAIN_FOR
            failed = False      # whether a connection failed on the way
            while True:
                try:
                    ok, text = await self.request("host:version")
                except Silent:
                    self.give_up("adb server %s stopped answering" % self.name, SERVER_SILENT)
                    return False
                except NotAdb as error:
                    self.give_up("adb server %s lost: %s" % (self.name, error))
                    return False
                except OSError as error:
                    # The runner's own shortage of descriptors tells nothing of the server.
                    if shortage(error) is not None:
                        return True
                    if time.monotonic() + PROBE_AGAIN < ends:
                        failed = True
                        await loop.sleep(PROBE_AGAIN)
                        continue
                    self.give_up("adb server %s lost: for %g s, %s" % (
                        self.name, PROBE_AGAIN_FOR, unreached(error)))
                    return False
                version = int(text, 16) if ok and HEX.fullmatch(text) else None
                if version == self.version:
                    stranger = await self._another() if failed else None
                else:
                    stranger = "version %d, not %d" % (version, self.version) if (
                        version is not None) else "host:version: %r" % text[:40]
                if not stranger:
                    self.seen = time.monotonic()
                    return True
                self.give_up("adb server %s lost: another server answers there now (%s)" % (
                    self.name, stranger))
                return False
        finally:
            self.asking = None

    async def _another(self):
        """After connections failed, whether the server that answers at the same version is
        another one: its list holds devices, and none that this one listed. A list of none is
        no sign (a restarted server finds its devices again a while later); None, or the words
        that say what it lists."""
        known = set(self.known)
        if not known:
            return None
        try:
            now = {serial for serial, _ in await self.devices()}
        except OSError:
            return None     # the next question tells
        if not now or now & known:
            return None
        return "it lists %s, none of the devices it listed" % " ".join(sorted(now)[:3])

    def give_up(self, words, cause=SERVER_LOST):
        """The server is not used again in this run, and the calls on it now end: none waits
        for an answer that cannot come."""
        if not self.refusal:
            self.refusal, self.cause = words, cause
        for link in list(self.running):
            link.end("lost")

    def lost_error(self):
        """The ServerLost of a device of this server, once it is given up."""
        return ServerLost(self.refusal, self.cause)

    async def probe(self):
        """Whether the server still answers, asked only where nothing it said in the last
        PROBE_AFTER seconds tells it already."""
        if self.seen and time.monotonic() - self.seen < PROBE_AFTER:
            return
        await self.alive(fresh=True)

    async def devices(self):
        """[(serial, state)] of the server's short list, every state (the long form is cut
        short past 64 KiB)."""
        ok, text = await self.request("host:devices")
        if not ok:
            raise OSError(text)
        answered = time.monotonic()
        devices = []
        for line in text.splitlines():
            serial, tab, state = line.partition("\t")
            serial, state = serial.strip(), state.strip()
            if tab and serial:
                devices.append((serial, state))
                self.known.add(serial)
                if state == "device":
                    self.listed[serial] = answered
        return devices

    def listed_ready(self, serial):
        """Whether the list said of `serial` "device" in the last ALIVE_FOR seconds; taken
        once, so that whatever asks after it asks the server."""
        answered = self.listed.pop(serial, None)
        return answered is not None and time.monotonic() - answered < ALIVE_FOR

    async def state(self, serial, stop=None):
        """(status, state, words) of one device, as adb get-state gives them; `stop`: the
        run's, which ends the question."""
        service = "host-serial:%s:get-state" % serial if serial else "host:get-state"
        ok, text = await self.request(service, stop)
        return (0, text, "") if ok else (1, "", "error: " + text)


async def check_servers(servers, listing=False, at_once=None):
    """Each server's version, all at once, before any device is touched; a server that fails
    is refused for its devices. With `listing`, each server's list is asked beside its
    version, so that a far host costs the two questions' wait once: {server: the Task of
    its Server.devices()}, for listed_devices. At most `at_once` questions are open at a
    time (a connection each), where the descriptors left bound them: the others wait their
    turn, and no server is taken for unreachable for the runner's own shortage."""
    slots = loop.Semaphore(at_once or 2 * len(servers) or 1)

    async def paced(question):
        async with slots:
            return await question
    asked = {server: loop.spawn(paced(server.devices())) for server in servers} if (
        listing) else {}
    await loop.gather([loop.spawn(paced(server.check())) for server in servers])
    return asked


HEX = re.compile(r"[0-9a-fA-F]{1,8}")


def unreached(error):
    """Why a connection to a server failed, in words that tell a refusal from a network."""
    if error.errno == errno.ECONNREFUSED:
        return "its host refuses the connection (nothing listens on its port)"
    if error.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH):
        return "its host cannot be reached (%s)" % os.strerror(error.errno)
    return "cannot connect (%s)" % words_of(error)


def service_word(name):
    """The word adb's client would say a call by: shell, sync, ..."""
    return name.partition(":")[0].partition(",")[0]


def adb_words(out, err):
    """What adb said, on either stream, as one line."""
    return " ".join(line.strip() for line in (err + "\n" + out).splitlines()
                    if line.strip()) or "(adb said nothing)"


class Device:
    """One device of one server; `serial` None leaves the choice to the server. Every call
    waits in a scope (loop.Scope) of the device's `deadline` (loop.Deadline): a call's own
    (`call`: its timeout, the deadline's calls' end, the run's `stop`), the reserve past the
    calls' end (`in_reserve`: the evidence after an error) or the release's, which alone a stop
    does not end (`shielded`). Whatever the call asks of its server waits in the same scope."""

    def __init__(self, stop, server, serial, deadline):
        self.stop = stop
        self.server = server
        self.serial = serial
        self.deadline = deadline
        self.features = None  # what the device's transport offers, once asked
        self.asking = None    # the question of its features, while asked
        self.reached = False  # whether a call's transport ever took the device

    def call(self, seconds=None):
        """The scope of a call of `seconds` at most (None: the calls' time left)."""
        return self.deadline.call(self.stop, seconds)

    def in_reserve(self, seconds):
        return self.deadline.in_reserve(self.stop, seconds)

    def shielded(self, seconds):
        return self.deadline.in_reserve(self.stop, seconds, shielded=True)

    def _ended(self, what, scope):
        """The error of a call that `what` names, ended in its `scope`: by a stop, its server
        given up, the device's deadline or its own bound."""
        if scope.stopped:
            return self.stop.stopped_error()
        if self.server.refusal:
            return self.server.lost_error()
        if scope.own is None:
            return self.deadline.passed_error(" during adb %s" % what)
        return AdbTimeoutError("adb %s gave no answer within %d s" % (what, scope.own))

    async def _server_checked(self, scope, what="call", fresh=False):
        """The server is the one checked at the start, still there; asked within the call's
        `scope`, so that a host that falls silent holds no call, release or stop past its
        bound: the call's error (`what` names it) once it passed."""
        question = self.server.question(fresh)
        if not isinstance(question, bool):
            answered, question = await loop.within(question, scope.end,
                                                   None if scope.shielded else self.stop)
            if not answered:
                raise self._ended(what, scope)
        if not question:
            raise self.server.lost_error()

    async def get_state(self, listed=False):
        """(status, state, words) of adb get-state, asked of the server itself; `listed`: the
        server's list of the last ALIVE_FOR seconds will do where it says "device". (Not with
        the features beside it: Debian's adb server listens with a backlog of 4, and every
        device's two connections at once overflow it, which costs a local host seconds.)"""
        await self._server_checked(self.call(), "get-state")
        if listed and self.server.listed_ready(self.serial):
            return 0, "device", ""
        try:
            return await self.server.state(self.serial, self.stop)
        except OSError as error:
            if self.stop.stopped:
                raise self.stop.stopped_error() from None
            if shortage(error):
                raise shortage(error) from None
            if not await self.server.alive():
                raise self.server.lost_error() from None
            raise AdbError("adb get-state: %s" % words_of(error)) from None

    async def _features(self, scope, what):
        """What the device's transport offers, asked once, on a connection of its own, as
        adb's client does (the calls that need it meanwhile wait for that answer, each in its
        own scope, as _server_checked); Failed with the server's words when the device
        cannot be reached."""
        if self.features is None:
            answered, _ = await loop.within(self._features_question(), scope.end,
                                            None if scope.shielded else self.stop)
            if not answered:
                raise self._ended(what, scope)
        return self.features

    def _features_question(self):
        """The Task that asks the device's features, begun unless one is asked already."""
        if self.asking is None:
            self.asking = loop.spawn(self._ask_features())
        return self.asking

    async def _ask_features(self):
        try:
            ok, text = await self.server.request(
                "host-serial:%s:features" % self.serial if self.serial else "host:features")
            if not ok:
                if "unknown host service" in text:  # so for each of its devices
                    self.server.refusal = (
                        "adb server %s does not tell a device's features, and this runner "
                        "speaks no protocol without them (%s)" % (self.server.name, text))
                    raise self.server.lost_error()
                raise Failed(text)
            self.features = set(text.strip().split(","))
        finally:
            self.asking = None

    async def _open(self, service, scope, ahead=None):
        """A Link to the device's `service` (a function of its features that names it),
        ended with its `scope`, on the connection switched to its transport `ahead` if that
        one is still open; Failed with the server's words when the device cannot be
        reached."""
        if scope.stopped:
            raise self.stop.stopped_error()
        what = service_word(service(self.features or set()))
        await self._server_checked(scope, what)
        link = await ahead.take() if ahead else None
        switching = switched = None
        if link is not None:
            link.until(scope.end)
        elif self.server.quiet():
            # The connection is made and switched to the device while its features are
            # still asked: the two round trips of each at once. Only the service's name
            # waits for them, and their error comes first, as it did alone.
            if self.features is None:  # their connection begun first
                self._features_question()
            switching = loop.spawn(self._switch(scope))
        try:
            name = service(await self._features(scope, what))
            if switching:
                link, switched = await switching
            elif link is None:
                link, switched = await self._switch(scope)
        except OSError as error:
            self._drop_switch(switching)
            if shortage(error):
                raise shortage(error) from None
            await self._server_checked(scope, what, fresh=True)
            raise AdbError("adb %s: %s" % (service_word(service(self.features or set())),
                                           words_of(error))) from None
        except BaseException:
            self._drop_switch(switching)
            raise
        try:
            if switched is not None:
                raise switched
            await link.send(frame(name))
            await okay(link, self.server.name)
        except BaseException as error:
            self._done(link)
            if link.why:  # no answer to the request within the call's time, or a stop
                raise self._ended(service_word(name), scope) from None
            if isinstance(error, OSError):  # cut short, or no answer of adb's
                await self._server_checked(scope, service_word(name), fresh=True)
                raise AdbError("adb %s: %s" % (service_word(name), words_of(error))) from None
            raise
        return link

    async def _switch(self, scope):
        """A connection to the server switched to the device's transport, ended with
        `scope`: (link, None), or (link, the error that ended the switch); OSError when no
        connection is made."""
        link = await self.server.connect(max(0.1, min(SOCKET_TIMEOUT, scope.left())))
        link.until(scope.end)
        self.server.running.add(link)
        if not scope.shielded:
            self.stop.running.add(link)
            self._watch(link)
        try:
            await link.send(frame("host:transport:%s" % self.serial if self.serial
                                  else "host:transport-any"))
            await okay(link, self.server.name)
        except Exception as error:  # the open's to judge, once the features are known
            return link, error
        self.reached = True
        return link, None

    def _drop_switch(self, switching):
        """The connection being switched closed, now or as soon as it is made."""
        if switching is None:
            return
        if switching.done:
            if switching.error is None:
                self._done(switching.value[0])
            return

        async def closed():
            try:
                link, _ = await switching
            except Exception:  # noqa: BLE001 - it was never the call's
                return
            self._done(link)
        loop.spawn(closed())

    def _watch(self, link):
        """The server asked whether it still answers whenever the call has heard nothing for
        PROBE_AFTER seconds, until the call ends."""
        def look():
            if link.closed:
                return
            now = time.monotonic()
            if now - link.heard >= PROBE_AFTER:
                loop.spawn(self.server.probe())
                # A probe that an answer of the server's made needless looks again once
                # that answer is PROBE_AFTER old, not a whole PROBE_AFTER later.
                again = (self.server.seen or 0) + PROBE_AFTER
                link.watch = loop.call_at(again if again > now else now + PROBE_AFTER, look)
            else:
                link.watch = loop.call_at(link.heard + PROBE_AFTER, look)
        link.watch = loop.call_at(time.monotonic() + PROBE_AFTER, look)

    def _done(self, link):
        # What the server sent on a connection to it made after it was checked is its own
        # answer: the next call asks it nothing more for ALIVE_FOR after that (on a far host
        # a question costs a round trip, and every call would ask one).
        if link.answered and link.why is None and not self.server.refusal:
            self.server.seen = max(self.server.seen or 0, link.answered)
        link.close()
        watch = getattr(link, "watch", None)
        if watch:
            watch.cancel()
        self.stop.running.discard(link)
        self.server.running.discard(link)

    @staticmethod
    def _shell(command):
        """The shell service of a command, by the device's features. Without the shell
        protocol (before level 24) the command runs on a pty: its output comes with CR LF,
        standard error with it, and no exit status."""
        return lambda features: ("shell,v2,raw:" if "shell_v2" in features else "shell:") + (
            command)

    async def shell(self, command, scope=None, most=CALL_BYTES, ahead=None):
        """(status, standard output, standard error) of a shell command, CRs removed, in its
        `scope` (a call's of CALL_TIMEOUT unless given: the release's and the evidence's
        are theirs), on the connection opened `ahead` if it is still open. An exception that
        ends the call carries what it had printed (`partial`). A call that prints more than
        `most` bytes is ended there: its status is None, its output what came. A device that
        cannot be reached gives status 1 and the server's words, as adb's client does. (The
        triple is what adb's client gave a caller, and what every caller still reads: the call
        keeps that shape without a client.)"""
        scope = scope or self.call(CALL_TIMEOUT)
        out, err = [], []
        status = 0
        total = 0
        try:
            link = await self._open(self._shell(command), scope, ahead)
        except Failed as failed:
            return 1, "", "error: %s" % failed
        try:
            async for kind, data in self._packets(link, most):
                if kind == "exit":
                    status = data
                    break
                (out if kind == 1 else err).append(data)
                total += len(data)
                if total > most:
                    status = None
                    break
        except TooLong as error:
            raise AdbError("adb shell: %s" % error) from None
        finally:
            self._done(link)
        text = b"".join(out).decode("utf-8", "replace").replace("\r", "")
        if link.why:
            error = self._ended("shell", scope)
            error.partial = text
            raise error
        return status, text, b"".join(err).decode("utf-8", "replace").replace("\r", "")

    async def _packets(self, link, most):
        """(1 or 2, bytes) for what came on standard output or error, and ("exit", status)
        at the end: the shell protocol's packets, or a pty's one stream and status 0. A
        packet whose header claims more than the call's bound of `most` bytes ends the call
        at once with TooLong: none is gathered past it. (A device's output past the bound in
        packets of a sane size is the caller's to end: it keeps what came.)"""
        if "shell_v2" not in self.features:
            while True:
                data = await link.read()
                if not data:
                    break
                yield 1, data
            yield "exit", 0
            return
        buffer = bytearray()
        while True:
            data = await link.read()
            if not data:
                break
            buffer += data
            while len(buffer) >= 5:
                kind, length = struct.unpack_from("<BI", buffer)
                if length > most:
                    raise TooLong("the device sent a packet of %d bytes, past the call's bound "
                                  "of %d KiB, and the call was ended" % (length, most // 1024))
                if len(buffer) < 5 + length:
                    break
                body = bytes(buffer[5:5 + length])
                del buffer[:5 + length]
                if kind in (1, 2):
                    yield kind, body
                elif kind == 3:
                    yield "exit", body[0] if body else 0
                    return
        # Without an exit packet, adb's client exits 0: the daemon went away mid-command.
        yield "exit", 0

    async def lines(self, command, ahead=None):
        """The command's output line by line as it comes, CRs removed; standard error with it.
        Bounded by the device's deadline alone: the steps may take the driver's 60 s each.
        On the connection opened `ahead`, if it is still open.
        The link closes as soon as its stream ends, so that a device's calls after it (the
        question whether it is still there) are never a second one at once."""
        scope = self.call(3600)
        try:
            link = await self._open(self._shell(command), scope, ahead)
        except Failed as failed:
            yield "error: %s" % failed
            return
        pending = b""
        total = 0
        try:
            packets = self._packets(link, STREAM_BYTES)
            while True:
                try:
                    kind, data = await packets.__anext__()
                except StopAsyncIteration:
                    break
                except TooLong as error:
                    raise Ended(str(error), error.cause) from None
                if kind == "exit":
                    break
                total += len(data)
                if total > STREAM_BYTES:
                    raise Ended("the device printed more than %d KiB in one call, which was "
                                "ended" % (STREAM_BYTES // 1024), UNAVAILABLE)
                if b"\n" not in data:  # no line ends here: the rest waits whole
                    pending += data
                    continue
                *whole, last = data.split(b"\n")
                whole[0] = pending + whole[0]
                pending = last
                for raw in whole:
                    yield raw.decode("utf-8", "replace").replace("\r", "")
            self._done(link)
            if link.why == "lost":  # the server given up: the stream ends, and says why
                return
            if link.why:
                raise self._ended("shell", scope)
            if pending:
                yield pending.decode("utf-8", "replace").replace("\r", "")
        finally:
            self._done(link)

    def ahead(self, scope, service=None):
        """The device's next connection opened now, beside the call before it, in `scope`:
        switched to its transport, and to `service` too where given (sync_service), so that
        the call that takes it finds it open: a far host's two round trips, or three. An
        Ahead, or None where its server is near (its round trips cost nothing worth a
        connection held idle), not quiet (AHEAD_MOST) or has no free place among its
        calls."""
        server = self.server
        if server.slots is None or not server.quiet() or not server.slots.take():
            return None
        return Ahead(self, scope, service)

    async def push(self, files, scope, ahead=None):
        """Each (local, remote path) in one sync session, in its `scope`, the one opened
        `ahead` if it is open; AdbError that says "push failed" in adb's client's words when
        one cannot be copied or the device cannot be reached. The files go one after another
        without waiting for each one's answer, which the device gives in their order: a far
        host's round trip is paid once for all of them."""
        link = await ahead.take() if ahead else None
        if link is None:
            try:
                link = await self._open(sync_service, scope)
            except Failed as failed:
                raise AdbError("push failed: adb: error: failed to get feature set: %s"
                               % failed)
        else:
            link.until(scope.end)
        try:
            unsent = None
            for local, remote in files:
                try:
                    await link.send(sync_send(local, remote))
                except OSError as error:
                    if link.why:
                        raise
                    unsent = error  # a device that refused a file ends the session: why
                    break           # is in its answers, read first
            for local, remote in files:
                answer = await link.exactly(8)
                if answer[:4] != b"OKAY":
                    words = repr(answer)
                    if answer[:4] == b"FAIL":
                        length = struct.unpack("<I", answer[4:])[0]
                        words = (await link.exactly(length)).decode("utf-8", "replace") if (
                            length <= SYNC_WORDS) else "(a FAIL of %d bytes, past the %d KiB " \
                            "a reason may have)" % (length, SYNC_WORDS // 1024)
                    raise AdbError("push failed: adb: error: failed to copy '%s' to '%s': "
                                   "remote %s" % (local, remote, words))
            if unsent is not None:
                raise unsent
            await link.send(b"QUIT" + struct.pack("<I", 0))
        except OSError as error:
            if link.why:
                raise self._ended("push", scope) from None
            await self._server_checked(self.call(), "push", fresh=True)
            raise AdbError("push failed: adb: error: %s" % words_of(error)) from None
        finally:
            self._done(link)


def sync_service(_features):
    """The sync service, whatever the device offers."""
    return "sync:"


class Ahead:
    """A device's connection being opened beside its other calls, in a place of its server's
    calls of its own until it is taken or dropped. Opening it is no call of the device's:
    whatever it meets, the call that wanted it opens its own, and says what that one met."""

    def __init__(self, device, scope, service=None):
        self.device = device
        self.wanted = True  # and so its place held, until it is taken or dropped
        self.task = loop.spawn(self._open(scope, service))

    async def _open(self, scope, service):
        try:
            if service:
                link = await self.device._open(service, scope)
            else:
                link, error = await self.device._switch(scope)
                if error is not None:
                    self.device._done(link)
                    return None
        except (LabError, Failed, OSError):
            return None
        if not self.wanted:
            self.device._done(link)
            return None
        return link

    def _release(self):
        """Whether it was still wanted: if so, it is no longer, and its place is given back."""
        if not self.wanted:
            return False
        self.wanted = False
        self.device.server.slots.give()
        return True

    async def take(self):
        """The open connection, which is the taker's call now; None if there is none, or if
        the server closed it while it waited (its device gone) or sent what nobody asked."""
        link = await self.task
        self._release()
        if link is not None and link.gone():
            self.device._done(link)
            return None
        return link

    def drop(self):
        """Not wanted: closed now, or as soon as it is open. (A connection that was taken is
        the taker's to close.)"""
        if self._release() and self.task.done and self.task.value is not None:
            self.device._done(self.task.value)


@functools.lru_cache(maxsize=None)
def sync_send(local, remote):
    """The sync requests that send a file: SEND with the remote path and the local mode,
    DATA of at most 64 KiB each, DONE with the mtime. Made once a run for each file and
    place, since every device gets the same ones."""
    status = os.stat(local)
    target = ("%s,%d" % (remote, status.st_mode)).encode("utf-8")
    parts = [b"SEND", struct.pack("<I", len(target)), target]
    with open(local, "rb") as file:
        while True:
            chunk = file.read(SYNC_CHUNK)
            if not chunk:
                break
            parts += [b"DATA", struct.pack("<I", len(chunk)), chunk]
    return b"".join(parts + [b"DONE", struct.pack("<I", int(status.st_mtime))])


async def listed_devices(server, asked=None, empty=False):
    """[(serial, state)] of the server's list, every state, or Unusable (also for a list of
    none, unless `empty`); `asked`: the list asked already (check_servers)."""
    try:
        devices = await (server.devices() if asked is None else asked)
    except OSError as error:
        await server.alive()
        raise ServerLost("adb devices of server %s: %s" % (server.name, words_of(error))
                         ) from None
    if not devices and not empty:
        raise Unusable("adb server %s lists no device" % server.name)
    return devices
