"""The one thread's event loop that every device's coroutine runs in: sockets that wait for
epoll, timers, tasks, a semaphore, and signals taken between two turns of the loop. Small on
purpose: a wake-up here is a few attribute lookups, where a general loop's futures, handles and
contexts cost several times the work that a device's call does between two of them."""

import collections
import heapq
import itertools
import os
import select
import signal
import socket
import struct
import threading
import time

from .errors import DEADLINE, STOPPED, Ended, Silent

_running = []  # the loop that runs now, while it does
# Reads in a row that find data before a link's reader gives the other tasks their turn: at
# most a few MiB of work between two looks at the timers and the signals.
READS_PER_TURN = 16


def running():
    return _running[-1]


class Future:
    """A value to come: `await future` gives it, or raises its exception."""

    __slots__ = ("done", "value", "error", "waiters")

    def __init__(self):
        self.done = False
        self.value = None
        self.error = None
        self.waiters = []

    def set(self, value=None, error=None):
        if self.done:
            return
        self.done, self.value, self.error = True, value, error
        waiters, self.waiters = self.waiters, []
        ready = running().ready
        for task in waiters:
            ready.append(task)

    def __await__(self):
        if not self.done:
            yield self
        if self.error is not None:
            raise self.error
        return self.value


class Task(Future):
    """A coroutine that the loop runs; as a Future, its result."""

    __slots__ = ("coroutine",)

    def __init__(self, coroutine):
        super().__init__()
        self.coroutine = coroutine

    def step(self):
        try:
            waited = self.coroutine.send(None)
        except StopIteration as stop:
            running().tasks.discard(self)
            self.set(stop.value)
            return
        except BaseException as error:  # the awaiting task gets it
            running().tasks.discard(self)
            self.set(error=error)
            if not isinstance(error, Exception):
                raise
            return
        if waited is None:  # a turn given up: the task goes on after the others
            running().ready.append(self)
        else:
            waited.waiters.append(self)


class Turn:
    """`await Turn()` gives the other tasks, the timers and the signals their turn before the
    awaiting task goes on."""

    __slots__ = ()

    def __await__(self):
        yield None


class Timer:
    """A call at a monotonic time; cancel() before it is made."""

    __slots__ = ("when", "callback", "cancelled")

    def __init__(self, when, callback):
        self.when = when
        self.callback = callback
        self.cancelled = False

    def cancel(self):
        self.cancelled = True


class Loop:
    def __init__(self):
        # Each socket is registered once, edge-triggered, for both directions: a wait is
        # only ever begun after a read or write found nothing to do, so no edge is missed,
        # and no wait costs a system call of its own to say what it waits for.
        self.epoll = select.epoll()
        self.links = {}  # descriptor: its Link
        self.tasks = set()  # the tasks spawned that have not ended
        self.ready = collections.deque()
        self.timers = []
        self.order = itertools.count()
        self.signals = []      # numbers taken by the handler, for the next turn
        self.on_signal = None  # called with each, in the loop
        self.wake_in, self.wake_out = socket.socketpair()
        self.wake_in.setblocking(False)
        self.wake_out.setblocking(False)
        self.epoll.register(self.wake_in.fileno(), select.EPOLLIN)
        self.from_threads = collections.deque()  # callbacks other threads gave the loop

    def call_at(self, when, callback):
        timer = Timer(when, callback)
        heapq.heappush(self.timers, (when, next(self.order), timer))
        return timer

    def spawn(self, coroutine):
        task = Task(coroutine)
        self.ready.append(task)
        self.tasks.add(task)
        return task

    def call_from_thread(self, callback):
        """`callback()` in the loop's next turn, from another thread: the deque takes it
        whole, and the wake-up descriptor ends the loop's wait."""
        self.from_threads.append(callback)
        try:
            self.wake_out.send(b"\0")
        except OSError:  # full: a wake-up is pending already
            pass

    def take_signals(self, signums, callback):
        """`callback(signum)` in the loop for each of the signals: the handler only notes the
        number, and the wake-up descriptor ends the loop's wait."""
        self.on_signal = callback
        signal.set_wakeup_fd(self.wake_out.fileno())
        for signum in signums:
            signal.signal(signum, lambda number, _frame: self.signals.append(number))

    def close(self):
        try:
            signal.set_wakeup_fd(-1)
        except ValueError:
            pass
        self.epoll.close()
        self.wake_in.close()
        self.wake_out.close()

    def run(self, coroutine):
        """Runs `coroutine` and everything it spawns until it ends; its result."""
        main = self.spawn(coroutine)
        _running.append(self)
        try:
            while not main.done:
                self.turn(main)
        finally:
            try:
                self._end_tasks()
            finally:
                _running.pop()
        if main.error is not None:
            raise main.error
        return main.value

    def turn(self, main):
        """The tasks that were ready when the turn began, then the events and the timers that
        are due: a wait for the next of them when no task is ready, none when one is, so that
        a task that is always ready again (a read that always finds data) keeps no timer,
        deadline or signal from its turn."""
        ready, timers = self.ready, self.timers
        for _ in range(len(ready)):
            ready.popleft().step()
        self._signals()
        if main.done:
            return
        timeout = None
        while timers and timers[0][2].cancelled:
            heapq.heappop(timers)
        if ready:
            timeout = 0
        elif timers:
            timeout = max(0, timers[0][0] - time.monotonic())
        links, wake = self.links, self.wake_in.fileno()
        for fd, _ in self.epoll.poll(-1 if timeout is None else timeout):
            if fd == wake:  # the wake-up of a signal
                try:
                    while self.wake_in.recv(64):
                        pass
                except OSError:
                    pass
            else:
                link = links.get(fd)
                if link is not None and link.waiting is not None:
                    link.waiting.set()
        while self.from_threads:
            self.from_threads.popleft()()
        self._signals()
        now = time.monotonic()
        while timers and timers[0][0] <= now:
            timer = heapq.heappop(timers)[2]
            if not timer.cancelled:
                timer.callback()

    def _end_tasks(self):
        """Ends the tasks that still wait when the run is over (a session opened ahead that
        no call took, say), their `finally` run while the loop is theirs: left to the
        garbage collector, they would run it once there is no loop, and fail."""
        for task in list(self.tasks):
            self.tasks.discard(task)
            try:
                task.coroutine.close()
            except Exception:  # a task that awaits as it ends: nothing is left to do
                pass

    def _signals(self):
        while self.signals:
            number = self.signals.pop(0)
            if self.on_signal:
                self.on_signal(number)


def call_at(when, callback):
    return running().call_at(when, callback)


def spawn(coroutine):
    return running().spawn(coroutine)


async def sleep(seconds):
    future = Future()
    running().call_at(time.monotonic() + seconds, future.set)
    await future


async def woken_by(woken, until, stop=None):
    """Waits for the Future `woken` until the monotonic time `until` and, with `stop`, until
    the run's stop (at once where it came already)."""
    timer = call_at(until, woken.set)
    if stop is not None:
        stop.pauses.add(woken)
    try:
        if not (stop is not None and stop.stopped):
            await woken
    finally:
        timer.cancel()
        if stop is not None:
            stop.pauses.discard(woken)


async def within(future, until, stop=None):
    """`await future`, waited for until the monotonic time `until` and, with `stop`, until the
    run's stop: (True, its value) or (False, None) for a wait cut short. The future goes on:
    others may be waiting for it too."""
    if not future.done:
        woken = Future()

        async def relay():
            try:
                await future
            except BaseException:  # its error is given to its own waiters below
                pass
            woken.set()
        spawn(relay())
        await woken_by(woken, until, stop)
        if not future.done:
            return False, None
    if future.error is not None:
        raise future.error
    return True, future.value


async def in_thread(function, *args):
    """function(*args) in a thread of its own, awaited in the loop: its value or its error.
    For a blocking call the loop must not wait on (a database's), bounded by its own
    timeouts; the thread ends with it."""
    running_loop = running()
    future = Future()

    def work():
        try:
            value = function(*args)
        except BaseException as error:  # given to the awaiting task, in the loop
            running_loop.call_from_thread(lambda error=error: future.set(error=error))
        else:
            running_loop.call_from_thread(lambda value=value: future.set(value))
    threading.Thread(target=work, daemon=True).start()
    return await future


async def gather(tasks):
    """The results of the tasks, in their order, once all have ended; the first error."""
    return [await task for task in tasks]


class Stop:
    """The run's stop (a signal), which every device of the run shares: it ends every call
    that is `running` at once, and every pause, except the calls that release a device."""

    def __init__(self):
        self.running = set()  # the Links of the calls that a stop ends
        self.pauses = set()
        self.stopped_by = None  # the signal that stopped the run, once one did

    @property
    def stopped(self):
        return self.stopped_by is not None

    def stopped_error(self, when=""):
        """The Ended of a run stopped by a signal."""
        return Ended("interrupted by %s%s" % (signal.Signals(self.stopped_by).name, when),
                     STOPPED)

    def stop(self, signum):
        """A signal: every call but the releases is ended; a second signal changes nothing,
        so that the releases still end within their own bound."""
        if self.stopped_by is None:
            self.stopped_by = signum
        for link in list(self.running):
            link.end("stop")
        for pause in list(self.pauses):
            pause.set()

    async def pause(self, seconds):
        """A wait of `seconds` that a stop ends at once."""
        await woken_by(Future(), time.monotonic() + seconds, self)


class Deadline:
    """A device's deadline, the root of the scopes that its runs of the sequence, their
    recoveries and every call of theirs wait in: `seconds` from its start, moved on by a wait
    that counts against none of it (`shift`). Its last `reserve` seconds are kept for the
    release of the device's lock: every call's scope (`call`) ends by `calls_end`; what may
    run in that reserve (the evidence after an error, a recovery) has `in_reserve`, and the release
    alone `shielded`, which a stop does not end."""

    def __init__(self, seconds, reserve):
        self.seconds = seconds
        self.end = time.monotonic() + seconds
        self.reserve = self.share(reserve)
        self.text = "the device deadline (%g s)" % seconds

    def share(self, most):
        """The seconds of the device's time that one part of its run may take: `most`, and
        never more than a quarter of its deadline."""
        return min(most, self.seconds / 4)

    @property
    def calls_end(self):
        return self.end - self.reserve

    def shift(self, seconds):
        self.end += seconds

    def left(self):
        """Seconds until the end, the release's reserve with them."""
        return self.end - time.monotonic()

    def calls_left(self):
        """Seconds left for a call other than the release."""
        return self.calls_end - time.monotonic()

    def passed_error(self, during=""):
        """The Ended of a run past its deadline."""
        return Ended("%s passed%s" % (self.text, during), DEADLINE)

    def call(self, stop, seconds=None):
        """The scope of a call of `seconds` at most (None: until the calls' end), ended by the
        run's `stop`; Ended once the calls' time has passed."""
        left = self.calls_left()
        if left <= 0:
            raise self.passed_error()
        own = seconds if seconds is not None and seconds < left else None
        return Scope(self, stop, time.monotonic() + (left if own is None else own), own)

    def in_reserve(self, stop, seconds, shielded=False):
        """The scope of what may also run in the release's reserve, past the calls' end: at
        most `seconds`, and at most the deadline (half a second at the least, so that it is
        tried); ended by the stop unless `shielded` (the release alone)."""
        own = min(seconds, max(0.5, self.left()))
        return Scope(self, stop, time.monotonic() + own, own, shielded)


class Scope:
    """The time that one wait of a device's has, as a cancel scope: it ends at `end` (a
    monotonic time), and, unless `shielded`, when the run's `stop` comes. It comes from the
    device's Deadline, and never outlasts it. `own`: the seconds of its own bound, where that
    and not the deadline ends it."""

    def __init__(self, deadline, stop, end, own=None, shielded=False):
        self.deadline = deadline
        self.stop = stop
        self.end = end
        self.own = own
        self.shielded = shielded

    def left(self):
        return self.end - time.monotonic()

    @property
    def stopped(self):
        """Whether the run's stop ends what waits in this scope."""
        return not self.shielded and self.stop.stopped

    async def pause(self, seconds):
        """A wait of `seconds`, ended by the scope's end and, unless shielded, the stop."""
        await woken_by(Future(), min(time.monotonic() + seconds, self.end),
                       None if self.shielded else self.stop)


class Semaphore:
    """At most `count` holders at once, the others served in the order they came."""

    def __init__(self, count):
        self.count = count
        self.free = count
        self.waiting = collections.deque()

    def taken(self):
        return self.count - self.free

    async def __aenter__(self):
        if self.take():
            return
        future = Future()
        self.waiting.append(future)
        await future

    async def __aexit__(self, *_):
        self.give()

    async def taken_by(self, until):
        """A place, waited for until the monotonic time `until`: whether one was taken."""
        if self.take():
            return True
        future = Future()
        self.waiting.append(future)
        await woken_by(future, until)
        if future.value is True:
            return True
        if future in self.waiting:  # the time ran out first: no place is owed to it
            self.waiting.remove(future)
        return False

    def take(self):
        """A place if one is free now and nobody waits for one: whether it was taken."""
        if self.free > 0 and not self.waiting:
            self.free -= 1
            return True
        return False

    def give(self):
        """A place given back: straight to the next one that waits, else free."""
        while self.waiting:
            future = self.waiting.popleft()
            if not future.done:  # (one whose time ran out is passed by)
                future.set(True)
                return
        self.free += 1


# A connection whose peer falls silent (a host gone without a reset: a switch, a VPN) is
# ended by the kernel: probes after KEEPALIVE_IDLE seconds without a byte, KEEPALIVE_PROBES
# of them KEEPALIVE_INTERVAL apart, and data unacknowledged for UNACKED_MS.
KEEPALIVE_IDLE, KEEPALIVE_INTERVAL, KEEPALIVE_PROBES = 10, 5, 3
UNACKED_MS = 30000


def keep_alive(sock):
    options = [(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)]
    for name, value in (("TCP_KEEPIDLE", KEEPALIVE_IDLE), ("TCP_KEEPINTVL", KEEPALIVE_INTERVAL),
                        ("TCP_KEEPCNT", KEEPALIVE_PROBES), ("TCP_USER_TIMEOUT", UNACKED_MS)):
        if hasattr(socket, name):  # Linux has them all; other systems some
            options.append((socket.IPPROTO_TCP, getattr(socket, name), value))
    for level, name, value in options:
        try:
            sock.setsockopt(level, name, value)
        except OSError:
            pass


class Link:
    """One TCP connection of the loop's. Its deadline (`until`) and `end` close it at once: a
    read that waits then comes to the end of the stream, and `why` says what ended it."""

    def __init__(self, sock):
        self.sock = sock
        self.fd = sock.fileno()
        self.why = None
        self.timer = None
        self.waiting = None   # the future of the read or write that waits
        self.closed = False
        self.buffer = b""
        self.reads = 0        # reads in a row that found data, since the last wait
        self.heard = time.monotonic()  # when the peer last sent a byte (or the link began)
        self.answered = None  # when the peer last sent a byte, if it ever did
        self.on_answer = None  # called once, as the peer's first byte comes or the link ends
        events = running()
        events.epoll.register(self.fd, select.EPOLLIN | select.EPOLLOUT | select.EPOLLRDHUP
                              | select.EPOLLET)
        events.links[self.fd] = self

    @classmethod
    async def connect(cls, address, seconds):
        """A Link to (host, port), or OSError when none is made within `seconds`."""
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setblocking(False)
        keep_alive(sock)
        link = cls(sock)
        try:
            sock.connect(address)
        except BlockingIOError:
            link.until(time.monotonic() + seconds)
            await link._wait()
            if link.closed:
                raise Silent("no connection within %g s" % seconds) from None
            error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                link.close()
                raise OSError(error, os.strerror(error)) from None
        except OSError:
            link.close()
            raise
        return link

    def until(self, when):
        """Ends the link at the monotonic time `when`."""
        if self.timer:
            self.timer.cancel()
        self.timer = call_at(when, lambda: self.end("time"))

    def end(self, why):
        if self.why is None and not self.closed:
            self.why = why
        self.close()

    def round_trip(self):
        """The kernel's smoothed round trip of the connection in seconds (TCP_INFO's
        tcpi_rtt), or None where it does not tell: what the network takes, whatever the loop
        was doing meanwhile."""
        try:
            info = self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        except (OSError, AttributeError):
            return None
        return struct.unpack_from("I", info, 68)[0] / 1e6 if len(info) >= 72 else None

    def gone(self):
        """Whether a link that waited unused is no use now: closed, ended by its peer, or
        holding bytes that nothing asked for."""
        if self.closed or self.buffer:
            return True
        try:
            self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except BlockingIOError:  # nothing to read: open, and quiet
            return False
        except OSError:
            return True
        return True  # its end, or bytes

    def answered_once(self):
        callback, self.on_answer = self.on_answer, None
        callback()

    def close(self):
        if self.timer:
            self.timer.cancel()
            self.timer = None
        if self.on_answer is not None:
            self.answered_once()
        if self.closed:
            return
        self.closed = True
        if self.waiting is not None:
            self.waiting.set()
            self.waiting = None
        running().links.pop(self.fd, None)
        self.sock.close()  # which takes it out of the loop's epoll too

    async def _wait(self):
        # One waiter a link: an edge wakes the one that waits, and a second would be lost.
        if self.waiting is not None:
            raise RuntimeError("a read and a write wait on one link at once")
        future = Future()
        self.waiting = future
        await future
        self.waiting = None

    async def read(self):
        """What came next, b"" at the end of the stream (also one the peer reset or that was
        ended)."""
        if self.buffer:
            data, self.buffer = self.buffer, b""
            return data
        self.reads += 1
        if self.reads >= READS_PER_TURN:  # a peer that always has more waits its turn
            self.reads = 0
            await Turn()
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                self.reads = 0
                await self._wait()
                continue
            except OSError:  # reset, or ended by the kernel's keepalive (ETIMEDOUT)
                return b""
            self.heard = self.answered = time.monotonic()
            if self.on_answer is not None:
                self.answered_once()
            return data
        return b""

    async def exactly(self, count):
        """`count` bytes, or OSError when the stream ends first."""
        data, self.buffer = self.buffer, b""
        while len(data) < count:
            more = await self.read()
            if not more:
                raise OSError("the server's answer was cut short: %r" % data[:40])
            data += more
        self.buffer = data[count:]
        return data[:count]

    async def send(self, data):
        """All of `data`, or OSError (also when the link was ended meanwhile)."""
        view = memoryview(data)
        while view:
            if self.closed:
                raise OSError("the connection was closed")
            try:
                view = view[self.sock.send(view):]
            except BlockingIOError:
                await self._wait()
