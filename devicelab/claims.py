"""The lab's fair queue in the team's PostgreSQL (--queue): each place a run asks for is a
request row, served in the order asked among the requests of its kind; a device is claimed
with SELECT ... FOR UPDATE SKIP LOCKED, and every claim and request is a lease that its run
renews while it runs, so that a runner that died blocks nobody past its lease. The on-device
lock is still taken: runs without the queue stay safe beside runs with it.

Its calls block, so each runs in a thread of its own (loop.in_thread), one at a time on the
run's one connection."""

import select
import socket
import sys
import threading
import time

from . import loop

CHANNEL = "lab_queue"  # what a run NOTIFYs as it frees a device or ends a request
LEASE = 60           # seconds a claim or a request lasts unless its run renews it
RENEW = LEASE / 4    # how often a run renews its leases
CONNECT_TIMEOUT = 10
STATEMENT_TIMEOUT = 10  # seconds: a query that takes longer is the queue gone
# A lease further ahead than a run ever sets one (a clock run wild, a row someone wrote) is
# none: the device or the request is taken as free, or as gone.
LONGEST_LEASE = 2 * LEASE

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS lab_devices ("
    " device TEXT PRIMARY KEY, level INTEGER NOT NULL, abi TEXT,"
    " labels TEXT NOT NULL DEFAULT '',"
    " run TEXT, host TEXT, pipeline TEXT, since TIMESTAMPTZ, expires TIMESTAMPTZ)",
    "CREATE TABLE IF NOT EXISTS lab_requests ("
    " id BIGSERIAL PRIMARY KEY, run TEXT NOT NULL, host TEXT NOT NULL, pipeline TEXT,"
    " level INTEGER NOT NULL, abi TEXT, labels TEXT NOT NULL DEFAULT '',"
    " asked TIMESTAMPTZ NOT NULL DEFAULT now(), expires TIMESTAMPTZ NOT NULL,"
    " device TEXT)",
)
# Whether a lease is one: not passed, and not further ahead than any run sets one.
LIVE = "(%s > now() AND %s <= now() + interval '" + str(LONGEST_LEASE) + " seconds')"


def labels_text(labels):
    """A device's or a request's labels as one text, the same for the same labels."""
    return " ".join("%s=%s" % item for item in sorted(labels.items()))


def labels_of(text):
    """{key: value} of a labels text, as labels_text wrote it."""
    return dict(word.partition("=")[::2] for word in (text or "").split() if "=" in word)


class QueueError(Exception):
    """The queue cannot be reached or refused a call; the message never holds a password."""


class Queue:
    """The run's connection to the queue: its requests and claims, renewed while it runs."""

    def __init__(self, target, run, pipeline):
        # The history's module holds how a database URI is read and shown; imported only
        # for a queue, as for a history, since a run's start does without it.
        from .history import passwords_of, redacted
        self.target = target
        self.shown = redacted(target)
        self.secrets = passwords_of(target)
        self.run = run
        self.host = socket.gethostname()
        self.pipeline = pipeline
        self.lock = threading.Lock()  # one call at a time on the one connection
        self.connection = None
        self.gone = None  # why the queue went away mid-run, once it did
        self.waiters = set()  # the Futures of the places that wait for their turn
        self.ended = threading.Event()  # the listener's end

    # The blocking part: each a transaction of its own, called in a thread (`call`).

    def _error(self, error):
        text = str(error).strip() or type(error).__name__
        for secret in self.secrets:
            text = text.replace(secret, "***")
        return QueueError(text)

    def _call(self, work):
        from .history import psycopg_module
        psycopg = psycopg_module()
        with self.lock:
            try:
                if self.connection is None:
                    self.connection = psycopg.connect(
                        self.target, connect_timeout=CONNECT_TIMEOUT,
                        options="-c statement_timeout=%d" % (STATEMENT_TIMEOUT * 1000))
                with self.connection.transaction():
                    return work(self.connection)
            except psycopg.Error as error:
                broken = self.connection is not None and self.connection.closed
                if broken:
                    self.connection = None
                raise self._error(error) from None

    def open(self, devices):
        """The tables made where they are not yet, and the run's devices [(name, level, abi,
        labels)] listed in them (a device's holder left as it is)."""
        def work(connection):
            # One runner at a time makes the tables: two CREATE IF NOT EXISTS at once clash.
            connection.execute("SELECT pg_advisory_xact_lock(20261109)")
            for sql in SCHEMA:
                connection.execute(sql)
            for name, level, abi, labels in devices:
                connection.execute(
                    "INSERT INTO lab_devices (device, level, abi, labels) VALUES (%s, %s, %s, "
                    "%s) ON CONFLICT (device) DO UPDATE SET level = EXCLUDED.level, "
                    "abi = EXCLUDED.abi, labels = EXCLUDED.labels",
                    (name, level, abi, labels_text(labels)))
        self._call(work)

    def ask(self, level, abi, labels):
        def work(connection):
            return connection.execute(
                "INSERT INTO lab_requests (run, host, pipeline, level, abi, labels, expires) "
                "VALUES (%s, %s, %s, %s, %s, %s, now() + interval '%s seconds') RETURNING id",
                (self.run, self.host, self.pipeline, level, abi, labels_text(labels),
                 LEASE)).fetchone()[0]
        return self._call(work)

    def claim(self, request, level, abi, labels, names):
        """The first of `names` (the devices of the place's kind, in the fleet's order) that
        no live claim holds, claimed for `request`; None while an older live request of the
        same kind waits for each free one, or none is free."""
        def work(connection):
            older = connection.execute(
                "SELECT count(*) FROM lab_requests WHERE device IS NULL AND id < %s AND "
                "level = %s AND abi IS NOT DISTINCT FROM %s AND labels = %s AND "
                + LIVE % ("expires", "expires"), (request, level, abi, labels_text(labels))
            ).fetchone()[0]
            free = [row[0] for row in connection.execute(
                "SELECT device FROM lab_devices WHERE device = ANY(%s) AND (expires IS NULL "
                "OR NOT " + LIVE % ("expires", "expires") + ") "
                "ORDER BY array_position(%s, device) FOR UPDATE SKIP LOCKED", (names, names))]
            # The older requests of this kind are served first: this one takes a device only
            # where one is left for each of them.
            if len(free) <= older:
                return None
            device = free[older]
            connection.execute(
                "UPDATE lab_devices SET run = %s, host = %s, pipeline = %s, since = now(), "
                "expires = now() + interval '%s seconds' WHERE device = %s",
                (self.run, self.host, self.pipeline, LEASE, device))
            connection.execute("UPDATE lab_requests SET device = %s WHERE id = %s",
                               (device, request))
            return device
        return self._call(work)

    def free(self, device, request, again):
        """The run's claim on `device` ended; its request served (deleted) or, `again`,
        waiting again for another device."""
        def work(connection):
            connection.execute(
                "UPDATE lab_devices SET run = NULL, host = NULL, pipeline = NULL, since = NULL, "
                "expires = NULL WHERE device = %s AND run = %s", (device, self.run))
            if again:
                connection.execute("UPDATE lab_requests SET device = NULL WHERE id = %s",
                                   (request,))
            else:
                connection.execute("DELETE FROM lab_requests WHERE id = %s", (request,))
            connection.execute("NOTIFY " + CHANNEL)  # the runs that wait look again
        self._call(work)

    def done(self, request):
        def work(connection):
            connection.execute("DELETE FROM lab_requests WHERE id = %s AND run = %s",
                               (request, self.run))
            connection.execute("NOTIFY " + CHANNEL)
        self._call(work)

    def leave(self):
        """The run's claims and requests ended, as it ends."""
        def work(connection):
            connection.execute(
                "UPDATE lab_devices SET run = NULL, host = NULL, pipeline = NULL, since = NULL, "
                "expires = NULL WHERE run = %s", (self.run,))
            connection.execute("DELETE FROM lab_requests WHERE run = %s", (self.run,))
            connection.execute("NOTIFY " + CHANNEL)
        self._call(work)

    def status(self):
        """([(device, level, ABI, {labels}, its holder while its lease is live, else None)],
        [the live requests that wait, each a dict]): the queue as it stands; empty where no
        run made its tables yet."""
        stamp = "to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"

        def work(connection):
            if connection.execute("SELECT to_regclass('lab_requests') IS NULL").fetchone()[0]:
                return [], []
            devices = [(name, level, abi, labels_of(labels), {
                "run": run, "host": host, "pipeline": pipeline, "since": since,
                "expires": expires} if live else None)
                for name, level, abi, labels, run, host, pipeline, since, expires, live in
                connection.execute(
                    "SELECT device, level, abi, labels, run, host, pipeline, %s, %s, "
                    "run IS NOT NULL AND expires IS NOT NULL AND %s FROM lab_devices "
                    "ORDER BY device" % (stamp % "since", stamp % "expires",
                                         LIVE % ("expires", "expires")))]
            waiting = [{"run": run, "host": host, "pipeline": pipeline, "level": level,
                        "abi": abi, "labels": labels_of(labels), "asked": asked,
                        "expires": expires}
                       for run, host, pipeline, level, abi, labels, asked, expires in
                       connection.execute(
                           "SELECT run, host, pipeline, level, abi, labels, %s, %s FROM "
                           "lab_requests WHERE device IS NULL AND %s ORDER BY id" % (
                               stamp % "asked", stamp % "expires",
                               LIVE % ("expires", "expires")))]
            return devices, waiting
        return self._call(work)

    def renew(self):
        def work(connection):
            for table in ("lab_devices", "lab_requests"):
                connection.execute(
                    "UPDATE %s SET expires = now() + interval '%d seconds' WHERE run = %%s"
                    % (table, LEASE), (self.run,))
        self._call(work)

    def listen(self, running_loop):
        """A thread of its own that hears the other runs' NOTIFY as they free a device or end
        a request, and wakes every place that waits for its turn; without it (it could not
        listen) the places look again each QUEUE_LOOK s all the same."""
        from .history import psycopg_module
        psycopg = psycopg_module()

        def hear():
            try:
                with psycopg.connect(self.target, autocommit=True,
                                     connect_timeout=CONNECT_TIMEOUT) as listener:
                    heard = []
                    listener.add_notify_handler(heard.append)
                    listener.execute("LISTEN " + CHANNEL)
                    while not self.ended.is_set():
                        if select.select([listener.fileno()], [], [], 1.0)[0]:
                            listener.execute("SELECT 1")  # takes in what came
                        if heard:
                            heard.clear()
                            running_loop.call_from_thread(self.wake)
            except (psycopg.Error, OSError, ValueError):
                pass  # the places look again each QUEUE_LOOK s, and a call says it is gone
        threading.Thread(target=hear, daemon=True).start()

    def wake(self):
        for waiter in list(self.waiters):
            waiter.set()

    async def turn(self, seconds, stop):
        """Waits for the next NOTIFY of the queue, `seconds` at most, ended by the stop."""
        woken = loop.Future()
        self.waiters.add(woken)
        try:
            await loop.woken_by(woken, time.monotonic() + seconds, stop)
        finally:
            self.waiters.discard(woken)

    def close(self):
        self.ended.set()
        with self.lock:
            if self.connection is not None:
                self.connection.close()
                self.connection = None

    # The loop's part: each call awaited in a thread, the queue gone on any error.

    async def call(self, method, *args):
        """`method(*args)` in a thread; None once the queue is gone (and said so once)."""
        if self.gone is not None:
            return None
        try:
            return await loop.in_thread(method, *args)
        except QueueError as error:
            self.gone = str(error)
            return None

    async def renewing(self, stop, ended):
        """The run's leases renewed every RENEW s until `ended` (a Future) or the stop."""
        while not (ended.done or stop.stopped or self.gone is not None):
            await loop.woken_by(ended, time.monotonic() + RENEW, stop)
            if not (ended.done or stop.stopped):
                await self.call(self.renew)


def shown(target):
    """The URI as every message shows it, its password as ***."""
    from .history import redacted
    return redacted(target)


def without_psycopg(target):
    """The words for a queue asked of a Python that has no psycopg."""
    return ("--queue %s: this Python (%s, %s) has no psycopg, which the queue needs: install "
            "Debian's python3-psycopg and run with Debian's /usr/bin/python3" % (
                shown(target), sys.executable, sys.version.split()[0]))


def passwords(target):
    """The passwords a URI holds (none, as it should be)."""
    from .history import passwords_of
    return passwords_of(target)


def opened(target, run, pipeline, devices):
    """The run's Queue, its tables made and `devices` listed; QueueError in words where it
    cannot be reached or is no PostgreSQL database, ImportError where this Python has no
    psycopg."""
    from .history import is_postgres, redacted
    if not is_postgres(target):
        raise QueueError("--queue takes a PostgreSQL database, postgresql://USER@HOST:PORT/DB, "
                         "not %s" % redacted(target))
    queue = Queue(target, run, pipeline)
    queue.open(devices)
    return queue
