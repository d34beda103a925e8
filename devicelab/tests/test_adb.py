"""The adb server's protocol: framing however the network cuts it, hostile peers, a server given
up only when it is gone."""

import collections
import errno
import os
import resource
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import tracemalloc
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import adb, errors, loop  # noqa: E402
from devicelab.tests import hostile  # noqa: E402
from devicelab.tests.lab import RUNNER_MEMORY  # noqa: E402


class Framing(unittest.TestCase):
    """Every reply of a server and every shell protocol packet read alike however the network
    cuts it: whole, every byte apart, or at random places."""

    CUTS = ["whole", "bytes"] + list(range(8))

    def read(self, streams, call):
        """What `call(device)` gives when each connection the device makes hears the next of
        `streams` in pieces; per way of cutting them."""
        results = {}
        for cuts in self.CUTS:
            queue = [hostile.pieces(stream, cuts) for stream in streams]
            ends = []

            async def connect(seconds=None):
                real, other = socket.socketpair()
                real.setblocking(False)
                ends.append(other)
                link = loop.Link(real)
                link.sock = hostile.Delivered(real, queue.pop(0))
                return link

            async def one():
                server = adb.Server("127.0.0.1", 1)
                server.version, server.seen = 0x29, time.monotonic() + 3600
                server.connect = connect
                device = adb.Device(loop.Stop(), server, "S",
                                    loop.Deadline(60, adb.RELEASE_TIMEOUT))
                try:
                    return await call(device)
                except (errors.Unusable, errors.Ended, errors.Failed) as error:
                    return type(error).__name__, str(error)
            events = loop.Loop()
            try:
                results[cuts] = events.run(one())
            finally:
                events.close()
                for end in ends:
                    end.close()
        return results

    def test_rows(self):
        features = hostile.okay("shell_v2,cmd")
        handshake = b"OKAYOKAY"  # the transport's, then the service's
        packets = (hostile.packet(1, b"out line 1\nout ") + hostile.packet(2, b"err\n")
                   + hostile.packet(1, b"line 2\n" + b"x" * 300) + hostile.packet(3, b"\x07"))

        async def lines(device):
            return [line async for line in device.lines("x")]

        async def push(device):
            return await device.push([(__file__, "/data/local/tmp/a"),
                                      (__file__, "/data/local/tmp/b")], device.call(60))
        rows = [
            ("a request's reply", [hostile.okay("0029")],
             lambda device: device.server.request("host:version"), (True, "0029")),
            ("a request's FAIL", [hostile.fail("device 'S' not found")],
             lambda device: device.server.request("host-serial:S:get-state"),
             (False, "device 'S' not found")),
            ("a shell call's packets", [features, handshake + packets],
             lambda device: device.shell("x"), (7, "out line 1\nout line 2\n" + "x" * 300,
                                                "err\n")),
            ("a pty's stream", [hostile.okay("cmd"), handshake + b"a\r\nb\r\n"],
             lambda device: device.shell("x"), (0, "a\nb\n", "")),
            ("the steps' call, line by line", [features, handshake + packets], lines,
             ["out line 1", "out err", "line 2", "x" * 300]),  # standard error with it
            ("a transport's FAIL", [features, hostile.fail("device offline")],
             lambda device: device.shell("x"), (1, "", "error: device offline")),
            ("a push's two files", [features, handshake + b"OKAY\0\0\0\0" * 2], push, None),
            ("a push's FAIL", [features, handshake + b"FAIL" + struct.pack("<I", 9)
                               + b"read-only"], push,
             ("AdbError", "push failed: adb: error: failed to copy '%s' to '/data/local/tmp/a': "
              "remote read-only" % __file__)),
        ]
        for name, streams, call, expected in rows:
            with self.subTest(name):
                results = self.read(streams, call)
                for cuts, result in results.items():
                    self.assertEqual(result, expected, "cut: %s" % (cuts,))


class HostilePeers(unittest.TestCase):
    """Every call against a server that answers anything ends by its bound, in memory bounded
    by the call's byte bound, with a lab error in words or a bounded answer: never a hang, a
    traceback or an error of another kind."""

    def call(self, server, kind, shell_timeout, device_timeout, files=None):
        """(what the call returned or raised, the peak of memory it took); `files`: the
        push's, if not the one small file."""
        events = loop.Loop()
        guard = []

        async def one():
            target = adb.Server("127.0.0.1", server.port)
            if not await target.check():
                return errors.Unusable(target.refusal)
            stop = loop.Stop()
            loop.call_at(time.monotonic() + 120, lambda: (guard.append(1), stop.stop(15)))
            device = adb.Device(stop, target, "S", loop.Deadline(device_timeout,
                                                                 adb.RELEASE_TIMEOUT))
            try:
                if kind == "shell":
                    return await device.shell("x", device.call(shell_timeout))
                if kind == "push":
                    return await device.push(files or [(self.small, "/data/local/tmp/f")],
                                             device.call(shell_timeout))
                lines = []  # the first and the count: a flood's lines are not all kept
                async for line in device.lines("x"):
                    lines = lines[:1] + [line]
                return lines
            except (errors.Unusable, errors.Ended) as error:
                return error
        tracemalloc.start()
        try:
            result = events.run(one())
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
            events.close()
        self.assertFalse(guard, "the call did not end by its own bound")
        return result, peak

    def setUp(self):
        handle, self.small = tempfile.mkstemp()
        os.write(handle, b"small")
        os.close(handle)
        self.addCleanup(os.unlink, self.small)
        # The calls run in this process: a bound broken is its MemoryError, not the OOM
        # killer's choice of a process on a shared machine.
        limits = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (RUNNER_MEMORY, limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_AS, limits)

    def test_rows(self):
        bound = "past the call's bound"
        huge = hostile.packet(1, b"", 0xfffffff0)
        endless = hostile.Endless(b"x" * 65536)
        shell, sync = "shell,v2,raw:*", "sync:"
        rows = [
            # name, the call, {request: answer}, what it gives: an error's class and words,
            # or the (status, output) it returns
            ("a packet claiming 4 GiB, then an endless stream", "shell",
             {shell: [b"OKAY", huge, endless]}, (errors.AdbError, bound)),
            ("a length of -1", "shell",
             {shell: [b"OKAY", hostile.packet(2, b"", 0xffffffff), endless]},
             (errors.AdbError, bound)),
            ("an exit packet of a huge length", "shell",
             {shell: [b"OKAY", hostile.packet(3, b"", 0xffffff00), endless]},
             (errors.AdbError, bound)),
            ("output past the bound in small packets, without end", "shell",
             {shell: [b"OKAY", hostile.Endless(hostile.packet(1, b"z" * 4096))]}, (None, "z")),
            ("a pty's output without end", "shell",
             {"host-serial:S:features": [hostile.okay("cmd")], "shell:*": [b"OKAY", endless]},
             (None, "x")),
            ("silence after OKAY", "shell", {shell: [b"OKAY", hostile.SILENT]},
             (errors.AdbTimeoutError, "adb shell gave no answer within 3 s")),
            ("silence after the transport's OKAY", "shell",
             {"host:transport:S": [b"OKAY", hostile.SILENT]},
             (errors.AdbTimeoutError, "adb shell gave no answer within 3 s")),
            ("a FAIL whose length is not hex", "shell", {shell: [b"FAILzz!!"]},
             (errors.AdbError, "adb shell: %s is not an adb server: it answered 'zz!!'")),
            ("a features FAIL whose length is not hex", "shell",
             {"host-serial:S:features": [b"FAILzz!!"]},
             (errors.AdbError, "adb shell: %s is not an adb server")),
            ("a FAIL in words", "shell", {shell: [hostile.fail("device offline")]},
             (1, "")),
            ("closed at once", "shell", {shell: []}, (errors.AdbError, "cut short")),
            ("a cut packet", "shell", {shell: [b"OKAY", hostile.packet(1, b"abc", 100)]},
             (0, "")),
            ("two exit packets", "shell", {shell: [b"OKAY", hostile.packet(1, b"a\n"),
                                                   hostile.packet(3, b"\x05"),
                                                   hostile.packet(3, b"\x00")]}, (5, "a\n")),
            ("output after the exit", "shell", {shell: [b"OKAY", hostile.packet(3, b"\x00"),
                                                        hostile.packet(1, b"late")]}, (0, "")),
            ("the steps' call: a packet claiming 4 GiB", "lines",
             {shell: [b"OKAY", huge, endless]}, (errors.Ended, bound)),
            ("the steps' call: lines without end", "lines",
             {shell: [b"OKAY", hostile.Endless(hostile.packet(1, (b"l" * 999 + b"\n") * 4))]},
             (errors.Ended, "printed more than 4096 KiB")),
            ("the steps' call: no line's end, without end", "lines",
             {shell: [b"OKAY", hostile.Endless(hostile.packet(1, b"q" * 60000))]},
             (errors.Ended, "printed more than 4096 KiB")),
            ("the steps' call: silence", "lines", {shell: [b"OKAY", hostile.SILENT]},
             (errors.Ended, "the device deadline (6 s) passed during adb shell")),
            ("a sync FAIL claiming 4 GiB, then an endless stream", "push",
             {sync: [b"OKAY", b"FAIL" + struct.pack("<I", 0xfffffff0), endless]},
             (errors.AdbError, "remote (a FAIL of 4294967280 bytes, past the 64 KiB")),
            ("a sync FAIL in words", "push",
             {sync: [b"OKAY", b"FAIL" + struct.pack("<I", 13) + b"No space left"]},
             (errors.AdbError, "to '/data/local/tmp/f': remote No space left")),
            ("a sync answer of no meaning", "push", {sync: [b"OKAY", b"WHAT????"]},
             (errors.AdbError, "remote b'WHAT????'")),
            ("a sync answer cut short", "push", {sync: [b"OKAY", b"OK"]},
             (errors.AdbError, "push failed")),
            ("silence after sync's OKAY", "push", {sync: [b"OKAY", hostile.SILENT]},
             (errors.AdbTimeoutError, "adb push gave no answer within 3 s")),
        ]
        for name, kind, answers, (expected, words) in rows:
            with self.subTest(name):
                # A call that ends by its bytes has all the time a loaded machine may need;
                # one that ends by its time, a short one of its own (the steps' call: the
                # device's deadline), well inside the device's.
                silent = any(hostile.SILENT in answer for answer in answers.values())
                bounds = ((3, 6) if kind == "lines" else (3, 30)) if silent else (60, 90)
                with hostile.HostileServer(answers) as server:
                    result, peak = self.call(server, kind, *bounds)
                self.assertLess(peak, 16 << 20, "memory past the call's bound")
                if isinstance(expected, type):
                    self.assertIsInstance(result, expected, result)
                    # What the call printed before it ended is the caller's to read.
                    self.assertIsInstance(getattr(result, "partial", ""), str)
                    self.assertIn(words.replace("%s", server.name), str(result))
                else:
                    self.assertEqual(result[0], expected, result)
                    self.assertTrue(result[1].startswith(words), result[1][:80])
                    self.assertLessEqual(len(result[1]), adb.CALL_BYTES + 65536)

    def test_the_runners_own_shortage_of_descriptors(self):
        # EMFILE is the runner's, never the server's: the server stays in use, the call says
        # why, and a release tries again once descriptors are free.
        from devicelab import lock
        connect = loop.Link.connect
        short = []  # the connections still to fail

        async def scarce(address, seconds):
            if short:
                short.pop()
                raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
            return await connect(address, seconds)

        async def calls(port):
            target = adb.Server("127.0.0.1", port)
            await target.check()
            device = adb.Device(loop.Stop(), target, "S",
                                loop.Deadline(60, adb.RELEASE_TIMEOUT))
            short.extend([1] * 2)
            try:
                await device.shell("x")
            except errors.Shortage as error:
                said = str(error)
            alive = await target.alive(True) and target.refusal is None
            short.extend([1] * 2)  # the release's first two tries find none free
            await lock.release(device, "t")
            return said, alive, len(short)
        # (No connection asked again: the shortage alone must keep the server in use.)
        with hostile.HostileServer({"shell,v2,raw:*": [b"OKAY", hostile.packet(3, b"\0")]}) \
                as server, unittest.mock.patch.object(loop.Link, "connect", scarce), \
                unittest.mock.patch.object(adb, "PROBE_AGAIN_FOR", 0):
            events = loop.Loop()
            try:
                said, alive, left = events.run(calls(server.port))
            finally:
                events.close()
        self.assertIn("this runner is out of file descriptors (EMFILE)", said)
        self.assertTrue(alive, "the server was taken for lost")
        self.assertEqual(left, 0)
        self.assertEqual(sum(request.startswith("shell") for request in server.requests), 1)

    def test_a_pushs_files_go_before_their_answers(self):
        # The device answers a sync session's files only once all of them have come: a
        # runner that waits for each file's answer before it sends the next gets none until
        # its call's bound, and pays a far host's round trip for every file.
        files = [(self.small, "/data/local/tmp/f%d" % number) for number in range(3)]
        with hostile.HostileServer({"sync:": [b"OKAY", hostile.SyncFiles(3)] + [
                b"OKAY\0\0\0\0"] * 3 + [hostile.SILENT]}) as server:
            result, _ = self.call(server, "push", 3, 30, files)
        self.assertIsNone(result)

    def test_a_push_opened_beside_the_call_before_it(self):
        # The set-up's call answers only once the sync session was asked for: a push whose
        # session waited for that call's end never comes. A session that no place was free
        # for, or that the server refused, is none of the push's: it opens its own. One that
        # is dropped gives its place back, and nothing stays open. Nor is one opened where
        # the server has a full backlog's worth of connections being made already.
        sync_came, dropped = threading.Event(), threading.Event()
        exit_packet = hostile.packet(3, b"\0")
        held = {"shell,v2,raw:*": [b"OKAY", hostile.Hold(sync_came), exit_packet]}
        sync = [b"OKAY", hostile.SyncFiles(1), b"OKAY\0\0\0\0", hostile.SILENT]
        answered = {"shell,v2,raw:*": [b"OKAY", exit_packet], "sync:": sync}
        # slots: the server's free places; far: whether it is far; pushed: whether
        # the push ends well; opened: whether a session is opened beside the call; syncs: the
        # sync sessions the server is asked for
        Case = collections.namedtuple("Case", "name slots far answers pushed opened syncs")
        rows = [
            Case("opened beside", slots=2, far=True, answers=dict(held, **{"sync:": sync}),
                 pushed=True, opened=True, syncs=1),
            Case("no place free", slots=0, far=True, answers=answered, pushed=True, opened=False,
                 syncs=1),
            Case("a near server", slots=2, far=False, answers=answered, pushed=True,
                 opened=False, syncs=1),
            Case("refused", slots=2, far=True, answers=dict(answered, **{"sync:": hostile.Each(
                [hostile.fail("closed")], sync)}), pushed=True, opened=True, syncs=2),
            Case("dropped", slots=2, far=True, answers=dict(
                held, **{"sync:": [b"OKAY", hostile.SILENT]}), pushed=False, opened=True,
                syncs=1),
            Case("dropped while being opened", slots=2, far=True, answers=dict(answered, **{
                "sync:": [hostile.Hold(dropped), b"OKAY", hostile.SILENT]}), pushed=False,
                opened=True, syncs=1),
        ]
        for name, slots, far, answers, pushed, opened, syncs in rows:
            with self.subTest(name), hostile.HostileServer(answers) as server:
                sync_came.clear()
                dropped.clear()
                waiter = threading.Thread(target=lambda: server.wait_for("sync:", seconds=30)
                                          and sync_came.set())
                waiter.start()
                events = loop.Loop()

                async def one():
                    target = adb.Server("127.0.0.1", server.port)
                    self.assertTrue(await target.check())
                    target.slots = loop.Semaphore(slots)
                    device = adb.Device(loop.Stop(), target, "S", loop.Deadline(
                        30, adb.RELEASE_TIMEOUT))
                    if far:
                        target.handshake = 1.0  # its round trip the network's
                    ahead = device.ahead(device.call(10), adb.sync_service)
                    self.assertEqual(ahead is not None, opened)
                    result = await device.shell("x", device.call(10))
                    if pushed:
                        result += (await device.push([(self.small, "/data/local/tmp/f")],
                                                     device.call(10), ahead),)
                    if ahead:
                        ahead.drop()
                    dropped.set()
                    if not pushed:
                        await ahead.task  # its end: closed as soon as it is open
                    return result, target.slots.free, target.running
                try:
                    result, free, running = events.run(one())
                finally:
                    events.close()
                    sync_came.set()
                    waiter.join()
                self.assertEqual(result, (0, "", "") + ((None,) if pushed else ()))
                self.assertEqual((free, running), (slots, set()))
                self.assertEqual(server.requests.count("sync:"), syncs)
                self.assertEqual(server.requests.count("host-serial:S:features"), 1)

    def test_a_calls_connections_made_beside_each_other(self):
        # A far server's held answers come only once the requests they wait for came on
        # other connections: a runner that makes one connection of a call only after another
        # was answered gets none until its call's bound. An ahead that the server closed
        # while it waited unused (its device gone) is not taken: the call opens its own.
        # Nothing is opened ahead to a far server that has a queue's worth of connections
        # unanswered or many devices in flight, nor to a near one.
        came = threading.Event()
        exit_packet = hostile.packet(3, b"\0")
        shells = {"shell,v2,raw:*": [b"OKAY", exit_packet]}

        async def plain(device):
            return [await device.shell("first", device.call(10))]

        async def busy(device):
            device.server.unanswered += adb.BACKLOG  # as the connections of others would
            ahead = device.ahead(device.call(10))
            device.server.unanswered -= adb.BACKLOG
            self.assertIsNone(ahead, "a connection opened ahead to a busy server")
            return [await device.shell("first", device.call(10))]

        async def crowded(device):
            server, own = device.server, device.server.slots
            server.slots = loop.Semaphore(adb.AHEAD_MOST + 2)
            for _ in range(adb.AHEAD_MOST + 1):  # as the devices in flight beside it hold them
                server.slots.take()
            ahead = device.ahead(device.call(10))
            server.slots = own
            self.assertIsNone(ahead, "a connection opened ahead to a server of many devices")
            return [await device.shell("first", device.call(10))]

        async def near(device):
            device.server.handshake = None  # as a near one's first connection leaves it
            self.assertIsNone(device.ahead(device.call(10)))
            return [await device.shell("first", device.call(10))]

        async def beside(device):
            ahead = device.ahead(device.call(10))
            self.assertIsNotNone(ahead)
            return [await device.shell("first", device.call(10)),
                    await device.shell("second", device.call(10), ahead=ahead)]

        async def closed_ahead(device):
            first = await device.shell("first", device.call(10))
            ahead = device.ahead(device.call(10))
            link = await ahead.task
            while not hostile.HostileServer.closed(link.sock):  # the server's FIN, here
                await loop.sleep(0.01)
            return [first, await device.shell("second", device.call(10), ahead=ahead)]

        # answers: over the healthy ones and `shells`; held: the request and its count that
        # the Hold waits for; transports: the connections that reached the device
        Case = collections.namedtuple("Case", "name answers held call transports")
        rows = [
            Case("the transport beside the features", {"host-serial:S:features": [
                hostile.Hold(came), hostile.okay("shell_v2,cmd")]}, ("host:transport:S", 1),
                plain, 1),
            Case("the steps' connection beside the call before", {"shell,v2,raw:first": [
                b"OKAY", hostile.Hold(came), exit_packet]}, ("host:transport:S", 2), beside,
                2),
            Case("an ahead that the server closed", {"host:transport:S": hostile.Each(
                [b"OKAY", hostile.NEXT], [b"OKAY"], [b"OKAY", hostile.NEXT])}, None,
                closed_ahead, 3),
            Case("a far server busy with connections unanswered: nothing ahead", {}, None,
                 busy, 1),
            Case("a far server with many devices in flight: nothing ahead", {}, None, crowded,
                 1),
            Case("a near server: nothing ahead", {}, None, near, 1),
        ]
        for row in rows:
            with self.subTest(row.name), hostile.HostileServer(
                    dict(shells, **row.answers)) as server:
                came.clear()
                waiter = threading.Thread(target=lambda: (
                    row.held is None or server.wait_for(*row.held, seconds=30)) and came.set())
                waiter.start()
                events = loop.Loop()

                async def one():
                    target = adb.Server("127.0.0.1", server.port)
                    self.assertTrue(await target.check())
                    target.slots = loop.Semaphore(4)
                    target.handshake = 1.0  # far: its round trip is the network's
                    device = adb.Device(loop.Stop(), target, "S", loop.Deadline(
                        30, adb.RELEASE_TIMEOUT))
                    return await row.call(device), target.slots.free, target.running
                try:
                    results, free, running = events.run(one())
                finally:
                    events.close()
                    came.set()
                    waiter.join()
                self.assertEqual(results, [(0, "", "")] * len(results))
                self.assertEqual((free, running), (4, set()))
                self.assertEqual(server.requests.count("host:transport:S"), row.transports)
                self.assertEqual(server.requests.count("host-serial:S:features"), 1)
                self.assertEqual(len([request for request in server.requests
                                      if request.startswith("shell")]), len(results))

    def test_a_busy_far_servers_call_asks_the_features_first(self):
        # A far server with a queue's worth of connections unanswered (a run's start): a
        # call's connection is begun only once the features are known. While the server
        # holds their answer, the call has begun no other connection.
        answered, begun = threading.Event(), []
        real = loop.Link.connect.__func__

        async def connect(cls, address, seconds):
            begun.append(address)
            return await real(cls, address, seconds)
        with hostile.HostileServer({"host-serial:S:features": [
                hostile.Hold(answered), hostile.okay("shell_v2,cmd")], "shell,v2,raw:*": [
                    b"OKAY", hostile.packet(3, b"\0")]}) as server, \
                unittest.mock.patch.object(loop.Link, "connect", classmethod(connect)), \
                unittest.mock.patch.object(adb, "CONNECT_GAP", 0):  # no turn waits for a gap
            events = loop.Loop()

            async def one():
                target = adb.Server("127.0.0.1", server.port)
                self.assertTrue(await target.check())
                target.handshake = 1.0
                target.unanswered += adb.BACKLOG
                device = adb.Device(loop.Stop(), target, "S", loop.Deadline(
                    30, adb.RELEASE_TIMEOUT))
                del begun[:]
                call = loop.spawn(device.shell("first", device.call(10)))
                while "host-serial:S:features" not in server.requests:
                    await loop.sleep(0.005)
                while_asked = len(begun)
                answered.set()
                return while_asked, await call
            try:
                while_asked, result = events.run(one())
            finally:
                events.close()
                answered.set()
        self.assertEqual(result, (0, "", ""))
        self.assertEqual(while_asked, 1, "connections begun while the features were asked")

    def test_a_far_servers_connections_begun_apart(self):
        # A far server's connections spend their round trip on the way: of twelve asked at
        # once, one is begun each CONNECT_GAP at most, so that their handshakes reach its
        # queue apart too (the loop may begin one late; the next keeps its own turn).
        begun = []
        real = loop.Link.connect.__func__

        async def connect(cls, address, seconds):
            begun.append(time.monotonic())
            return await real(cls, address, seconds)
        with hostile.HostileServer() as server, unittest.mock.patch.object(
                loop.Link, "connect", classmethod(connect)):
            events = loop.Loop()

            async def many():
                target = adb.Server("127.0.0.1", server.port)
                target.handshake = 1.0
                return await loop.gather([loop.spawn(target.request("host:version"))
                                          for _ in range(12)])
            try:
                answers = events.run(many())
            finally:
                events.close()
        self.assertEqual(answers, [(True, "0029")] * 12)
        since = [when - begun[0] for when in begun]
        for number, seconds in enumerate(since):
            self.assertGreaterEqual(seconds, number * adb.CONNECT_GAP * 0.99, since)

    def test_a_busy_loop_makes_no_near_server_far(self):
        # The loop is held (a task that blocks it) while a connection to a near server is
        # made: that connection's turn comes late, but its round trip is the network's, and
        # the server stays near, paced as one and given no connection ahead.
        with hostile.HostileServer() as server:
            events = loop.Loop()

            async def busy():
                time.sleep(0.05)

            async def one():
                target = adb.Server("127.0.0.1", server.port)
                connecting = loop.spawn(target.request("host:version"))
                loop.spawn(busy())
                answer = await connecting
                return answer, target.far, target.handshake
            try:
                answer, far, handshake = events.run(one())
            finally:
                events.close()
        self.assertEqual(answer, (True, "0029"))
        self.assertFalse(far, "a near server taken for far: %r s" % handshake)

    def test_a_refused_file_is_told_though_the_next_could_not_be_sent(self):
        # The device refuses the first file and ends the session while the next one, too big
        # for any buffer between them, is still being sent: the refusal's words, not the
        # broken send's.
        big = os.path.join(tempfile.mkdtemp(dir=os.path.dirname(self.small)), "big")
        self.addCleanup(shutil.rmtree, os.path.dirname(big))
        with open(big, "wb") as file:
            file.truncate(64 << 20)
        files = [(self.small, "/data/local/tmp/f"), (big, "/data/local/tmp/big")]
        with hostile.HostileServer({"sync:": [b"OKAY", b"FAIL" + struct.pack("<I", 13)
                                              + b"No space left"]}) as server:
            result, _ = self.call(server, "push", 30, 60, files)
        self.assertIsInstance(result, errors.AdbError)
        self.assertIn("failed to copy '%s' to '/data/local/tmp/f': remote No space left" % (
            self.small), str(result))

    def test_random_answers(self):
        # Seeded: a failure names the seed that made it, and runs again alike.
        for seed in range(40):
            kind = ("shell", "lines", "push")[seed % 3]
            request = "sync:" if kind == "push" else "shell,v2,raw:*"
            answer = hostile.random_answer(seed)
            with self.subTest(seed=seed, kind=kind):
                with hostile.HostileServer({request: [b"OKAY"] + answer}) as server:
                    result, peak = self.call(server, kind, shell_timeout=1, device_timeout=2)
                self.assertLess(peak, 16 << 20, "memory past the call's bound")
                if isinstance(result, Exception):
                    self.assertIsInstance(result, (errors.Unusable, errors.Ended))
                    self.assertTrue(str(result).strip())
                elif kind == "shell":
                    self.assertLessEqual(len(result[1]) + len(result[2]),
                                         adb.CALL_BYTES + 65536)


class ServerGivenUp(unittest.TestCase):
    def test_only_when_it_is_gone_and_in_words_of_why(self):
        refused = ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused")
        unreachable = OSError(errno.EHOSTUNREACH, "No route to host")
        rows = [
            # name, the answers to host:version in turn (the last one again), still used,
            # words of the refusal, whether it was asked again; then, where the row needs
            # them, the devices the server listed before and its list now
            ("refused twice, then answering", [refused, refused, (True, "0029")], True, None,
             True),
            ("refused for good", [refused], False, "lost: for 0.1 s, its host refuses the "
             "connection (nothing listens on its port)", True),
            ("a network that cannot reach it", [unreachable], False,
             "its host cannot be reached (No route to host)", True),
            ("silent past the request's bound", [errors.Silent("no answer within 10 s")],
             False, "stopped answering", False),
            ("no adb server there now", [errors.NotAdb(
                "127.0.0.1:1 is not an adb server: it answered 'HTTP'")], False,
             "lost: 127.0.0.1:1 is not an adb server", False),
            ("another server there now", [(True, "0020")], False,
             "lost: another server answers there now (version 32, not 41)", False),
            ("back at its version with none of its devices", [refused, (True, "0029")],
             False, "lost: another server answers there now (it lists S9, none of the "
             "devices it listed)", True, dict(known={"S1", "S2"}, now="S9\tdevice\n")),
            ("back with one of its devices", [refused, (True, "0029")], True, None, True,
             dict(known={"S1", "S2"}, now="S9\tdevice\nS2\toffline\n")),
            ("back listing nothing yet", [refused, (True, "0029")], True, None, True,
             dict(known={"S1"}, now="")),
            ("answering all along beside other devices", [(True, "0029")], True, None, False,
             dict(known={"S1"}, now="S9\tdevice\n")),
        ]
        for name, answers, alive, words, again, *listing in rows:
            with self.subTest(name):
                server = adb.Server("127.0.0.1", 1)
                server.version = 0x29
                listing = listing[0] if listing else dict(known=set(), now="")
                server.known = set(listing["known"])
                asked = []

                async def request(service, stop=None):
                    if service == "host:devices":
                        return True, listing["now"]
                    answer = answers[min(len(asked), len(answers) - 1)]
                    asked.append(service)
                    if isinstance(answer, BaseException):
                        raise answer
                    return answer
                server.request = request
                events = loop.Loop()
                try:
                    with unittest.mock.patch.object(adb, "PROBE_AGAIN", 0.01), \
                            unittest.mock.patch.object(adb, "PROBE_AGAIN_FOR", 0.1):
                        self.assertEqual(events.run(server.alive()), alive)
                finally:
                    events.close()
                self.assertEqual(server.refusal is None, words is None, server.refusal)
                if words:
                    self.assertIn(words, server.refusal)
                self.assertEqual(len(asked) > 1, again, asked)


if __name__ == "__main__":
    unittest.main()
