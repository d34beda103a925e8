"""A hostile adb server for the lab tests: a socket on a free port of 127.0.0.1 that answers
each request with whatever bytes a test gives it, at whatever pace, and records every request.
Its usual answers are those of a healthy server with one device, S, that speaks the shell
protocol; a test replaces the answer of any request. An answer is a list of actions:

  bytes         sent as they are
  NEXT          the next request comes on the same connection (after host:transport's OKAY)
  SILENT        nothing more is sent or read; the connection stays open until the server stops
  Endless(b)    b sent again and again until the peer closes the connection
  Hold(event)   nothing is sent until the test sets the threading.Event
  SyncFiles(n)  nothing is sent until n files of a sync session have come whole

and a connection closes after its answer's last action. No answer depends on a time: a test
waits for a request to arrive (`seen`), never for a while."""

import fnmatch
import random
import select
import socket
import struct
import threading

NEXT, SILENT = object(), object()


class Endless:
    def __init__(self, chunk):
        self.chunk = chunk


class Hold:
    def __init__(self, event):
        self.event = event


class SyncFiles:
    """The peer's sync requests read until `count` files have come whole (SEND, DATA...,
    DONE each), nothing sent meanwhile: what a runner that waits for each file's answer
    before it sends the next never gets past."""

    def __init__(self, count):
        self.count = count


class Each:
    """Answers taken in turn by the requests that match, the last one again after them."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.taken = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            self.taken += 1
            return self.answers[min(self.taken, len(self.answers)) - 1]


def okay(text):
    return b"OKAY%04x%s" % (len(text.encode()), text.encode())


def fail(text):
    return b"FAIL%04x%s" % (len(text.encode()), text.encode())


def packet(kind, body=b"", length=None):
    """A shell protocol packet; `length` what its header claims, if not its body's."""
    return struct.pack("<BI", kind, len(body) if length is None else length) + body


def healthy(version=0x29, devices="S\tdevice\n", features="shell_v2,cmd"):
    """{request: answer} of a healthy server; a request it does not list gets FAIL."""
    return {"host:version": [okay("%04x" % version)], "host:devices": [okay(devices)],
            "host-serial:*:get-state": [okay("device")],
            "host-serial:*:features": [okay(features)],
            "host:transport:*": [b"OKAY", NEXT]}


def queued(listener):
    """The connections in a listening socket's queue, made and not yet accepted: TCP_INFO's
    tcpi_unacked, which for a listener is the kernel's count of them."""
    try:
        info = listener.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 32)
    except OSError:
        return 0
    return struct.unpack_from("I", info, 24)[0]


class HostileServer:
    """`answers`: {request or a pattern of them (fnmatch's, * for any text): answer or
    Each(answer, ...)}, over the healthy ones, a request's own before any pattern, the patterns
    in their order; `reply`: bytes that answer every
    request instead."""

    def __init__(self, answers=None, reply=None, listen=True, backlog=64, accept_pause=0,
                 **usual):
        self.answers = dict(healthy(**usual), **(answers or {}))
        self.reply = reply
        self.requests = []
        self.seen = threading.Condition()
        self.stopping = threading.Event()
        self.partitioned = threading.Event()
        self.parked = threading.Event()  # the accepting thread has stopped accepting
        self.fillers = []
        self.calls = set()  # connections that reached a device (host:transport)
        self.peak = 0       # the most of them open at once, as each new one began
        self.connections = []
        self.threads = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.name = "127.0.0.1:%d" % self.port
        self.listening = listen
        self.accept_pause = accept_pause  # seconds before each accept: a server kept busy
        self.queued_most = 0  # the most connections its listen queue held, as it accepted
        if listen:
            self.listener.listen(backlog)
        else:  # nothing listens there
            self.listener.close()

    def __enter__(self):
        if self.listening:
            self.start(self.accept)
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(thread)
        thread.start()

    def stop(self):
        self.stopping.set()
        if self.listening:
            # Shut down first: a close alone leaves the accept that blocks on it waiting.
            for sock in [self.listener] + list(self.connections) + self.fillers:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.listener.close()
        for thread in list(self.threads):
            thread.join(10)
            assert not thread.is_alive(), "the hostile server did not stop"

    def wait_for(self, start, count=1, seconds=120):
        """Until `count` requests beginning with `start` came; False if they did not within
        `seconds` (a hang guard, no verdict on speed)."""
        with self.seen:
            return self.seen.wait_for(lambda: sum(
                request.startswith(start) for request in self.requests) >= count, seconds)

    def answer(self, request):
        if self.reply is not None:
            return [self.reply]
        found = self.answers.get(request)
        for pattern, answer in self.answers.items():
            if found is None and "*" in pattern and fnmatch.fnmatchcase(request, pattern):
                found = answer
        if found is None:
            return [fail("unknown host service")]
        return found.next() if isinstance(found, Each) else found

    def partition(self):
        """The host falls silent, as one behind a switch or a VPN that went away: no new
        connection is made (the listener's backlog is filled, so that the kernel drops every
        SYN, and no reset comes) and the connections open hear nothing more than their
        answers had sent."""
        self.partitioned.set()
        self.parked.wait()
        self.listener.listen(0)
        for _ in range(2):  # a backlog of 0 holds one; the second waits for room
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(filler)

    def accept(self):
        self.listener.settimeout(0.05)  # to see a partition begin
        while not self.stopping.is_set():
            if self.partitioned.is_set():
                self.parked.set()
                self.stopping.wait()
                return
            if self.accept_pause:
                self.stopping.wait(self.accept_pause)
            self.queued_most = max(self.queued_most, queued(self.listener))
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            self.connections.append(client)
            self.start(self.serve, client)

    @staticmethod
    def exactly(client, count):
        data = b""
        while len(data) < count:
            more = client.recv(count - len(data))
            if not more:
                return None
            data += more
        return data

    @staticmethod
    def closed(sock):
        """Whether the peer has closed its end: its FIN is in the kernel already, whether or
        not a thread of this server has read it yet."""
        try:
            return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def serve(self, client):
        call = False
        with client:
            try:
                while True:
                    length = self.exactly(client, 4)
                    request = length and self.exactly(client, int(length, 16))
                    if request is None:
                        return
                    with self.seen:
                        self.requests.append(request.decode("utf-8", "replace"))
                        if request.startswith(b"host:transport") and not call:
                            # The calls open when this one began: a runner closes one before
                            # it begins the next, so that the count races no thread of ours.
                            call = True
                            self.calls = {sock for sock in self.calls if not self.closed(sock)}
                            self.calls.add(client)
                            self.peak = max(self.peak, len(self.calls))
                        self.seen.notify_all()
                    if not self.act(client, self.answer(request.decode("utf-8", "replace"))):
                        return
            except (OSError, ValueError):
                return
            finally:
                with self.seen:
                    self.calls.discard(client)

    def quiet(self, client):
        """Nothing sent, what comes dropped, until the peer closes or the server stops."""
        while not self.stopping.is_set():
            if select.select([client], [], [], 0.05)[0]:
                try:
                    if not client.recv(65536):
                        return
                except OSError:
                    return

    def act(self, client, answer):
        """Whether the connection goes on with a next request."""
        for action in answer:
            if self.partitioned.is_set():  # nothing crosses a partition
                self.stopping.wait()
                return False
            if action is NEXT:
                return True
            if action is SILENT:
                self.quiet(client)
                return False
            elif isinstance(action, Hold):
                while not (action.event.wait(0.05) or self.stopping.is_set()):
                    pass
            elif isinstance(action, SyncFiles):
                done = 0
                while done < action.count:
                    header = self.exactly(client, 8)
                    if header is None:
                        return False
                    kind, length = header[:4], struct.unpack("<I", header[4:])[0]
                    if kind == b"DONE":
                        done += 1
                    elif self.exactly(client, length) is None:
                        return False
            elif isinstance(action, Endless):
                while not self.stopping.is_set():
                    client.sendall(action.chunk)
            else:
                client.sendall(action)
        return False


def random_answer(seed):
    """A seeded answer of random parts that a broken or hostile peer might send: packets of
    any kind and claimed length, cut ones, OKAY and FAIL with any length, bytes of no
    meaning; then an end of any kind."""
    chance = random.Random(seed)
    parts = []
    for _ in range(chance.randrange(1, 6)):
        pick = chance.randrange(8)
        body = bytes(chance.randrange(256) for _ in range(chance.randrange(0, 40)))
        if pick == 0:
            parts.append(packet(chance.randrange(256), body))
        elif pick == 1:  # a claimed length of any size, its body short of it
            parts.append(packet(chance.choice((1, 2, 3)), body,
                                chance.choice((0xffffffff, 0xfffffff0, 1 << 31, 5 << 20,
                                               len(body) + chance.randrange(1, 100)))))
        elif pick == 2:
            parts.append(packet(3, bytes([chance.randrange(256)])))
        elif pick == 3:
            parts.append(b"FAIL" + chance.choice((b"zz!!", b"ffff", b"-001", b"0010")) + body)
        elif pick == 4:
            parts.append(b"OKAY")
        elif pick == 5:
            parts.append(b"DATA" + struct.pack("<I", chance.choice((0, 8, 0xffffffff))) + body)
        elif pick == 6:
            parts.append(body)
        else:
            parts.append(packet(1, body))
    end = chance.randrange(4)
    return parts + [[], [SILENT], [Endless(packet(1, b"y" * 4096))],
                    [Endless(bytes(chance.randrange(256) for _ in range(512)))]][end]


def pieces(data, cuts):
    """`data` cut as a network may deliver it: "whole" in one piece, "bytes" every byte apart,
    or an int, the seed of random cuts."""
    if cuts == "whole":
        return [data]
    if cuts == "bytes":
        return [data[at:at + 1] for at in range(len(data))]
    chance = random.Random(cuts)
    parts, at = [], 0
    while at < len(data):
        step = chance.randrange(1, 12)
        parts.append(data[at:at + step])
        at += step
    return parts


class Delivered:
    """A socket for a Link whose peer's bytes arrive in the pieces given, one a read, then the
    end of the stream; what the Link sends is taken whole. The real socket it stands for keeps
    the Link's place in the loop's epoll."""

    def __init__(self, real, parts):
        self.real = real
        self.parts = list(parts)

    def recv(self, _size):
        return self.parts.pop(0) if self.parts else b""

    def send(self, data):
        return len(data)

    def fileno(self):
        return self.real.fileno()

    def close(self):
        self.real.close()
