"""What a run does (`Plan`), from the options once they passed the usage checks: the steps of
each device's sequence, its executables and fixtures, the devices chosen and what the fleet
expects of them, the result files; fixed then, so that no part of the run changes what
another part reads."""

import os
import shlex

from .adb import addresses, server_address
from .argv import walk
from .errors import UsageError
from .judge import Step
from .report import warn
from .session import Sequence


class Plan:
    """What the run does, from the options once they passed the usage checks: fixed then
    (`fixed`), so that no part of the run changes what another part reads. (The servers in
    it are the run's, whose state is theirs.)"""

    def __init__(self, options, executables, expectations, fleet, required):
        self.level = options.level
        self.scenarios = options.scenarios.split()
        self.executables = executables  # {ABI: the executable for it}
        self.fixtures = options.fixtures
        self.expectations = expectations
        self.device_timeout = options.device_timeout
        self.retries = options.retries
        self.out = options.out
        self.junit = options.junit
        self.html = options.html
        self.summary = options.summary
        self.jobs = options.jobs
        self.all = options.all
        self.fail_on_flaky = options.fail_on_flaky
        self.pipeline = options.pipeline
        self.fleet = fleet
        self.servers = []           # the run's Servers, in the order given
        self.expected = {}          # the fleet's level by device, (Server, serial)
        self.required_keys = set()  # the fleet's devices marked required
        self.expected_abi = {}      # the fleet's ABI by device, where its line names one
        self.required_abis = []     # the ABIs required at each required level
        self.fleet_text = None      # the fleet file's text, kept in the journal for resume
        self.serials = []           # the devices -s names, as (Server, serial)
        self.required = required
        self.argv = []              # the command line, kept in the journal for resume
        self.wait_for_device = options.wait_for_device
        self.shard = options.shard  # (I, N) of a sharded run, else None
        self.per_level = options.per_level  # N devices of each required level, else None
        self.pool = {}              # with per_level: {(Server, serial): its fleet Entry}
        self.labels = {}            # --label's {key: value}
        self.queue = None           # the claims.Queue of --queue, opened once checked

    def fixed(self):
        self._fixed = True
        return self

    def __setattr__(self, name, value):
        if getattr(self, "_fixed", False):
            raise AttributeError("the run's plan is fixed once checked: %s" % name)
        object.__setattr__(self, name, value)

    def new_steps(self):
        return [Step(number, word) for number, word in enumerate(self.scenarios, 1)]

    def sequence(self):
        # A run that chooses by kind waits for the first twin that frees, not for one device.
        return Sequence(self.level, self.expectations, self.executables, self.fixtures,
                        0 if self.per_level else self.wait_for_device)


def adb_command():
    """The words of ADB (adb's client as a lab names it, never run), or UsageError."""
    try:
        adb = shlex.split(os.environ.get("ADB", "adb"))
    except ValueError as error:
        raise UsageError("ADB is not a command line (%s): %s" % (error, os.environ.get("ADB")))
    if not adb:
        raise UsageError("ADB names no command: %r" % os.environ.get("ADB"))
    return adb


def choose_servers(adb, given):
    """The run's servers as (host, port): those `given` (--server's), else the one of the
    ADB command line's -H and -P (the command line itself is never run), else adb's own
    default."""
    host, port = None, None
    for word, value, _ in walk(adb[1:], ("-H", "-P", "-L"), joined=False):
        if word in ("-H", "-P", "-L"):
            if value is None:
                raise UsageError("ADB's %s has no value: %r" % (word, os.environ.get("ADB")))
            if word == "-L":
                raise UsageError("ADB's -L %s: give the server as --server HOST:PORT" % value)
            host, port = (value, port) if word == "-H" else (host, value)
    if given and (host or port):
        raise UsageError("ADB names a server (-H/-P) and --server names others: give them all "
                         "with --server")
    if not (given or host or port) and os.environ.get("ADB", "adb").strip() != "adb":
        # A wrapper (a lab's own adb script) may name its server inside, where the runner,
        # which never runs it, cannot see: say which server the run takes instead.
        warn("ADB=%s names no server with -H or -P, and the runner never runs it: the run "
             "uses adb's default server (localhost:%s); give another with --server HOST:PORT"
             % (os.environ["ADB"], os.environ.get("ANDROID_ADB_SERVER_PORT") or "5037"))
    try:
        if given:
            servers = [server_address(text) for text in given]
        else:
            default = os.environ.get("ANDROID_ADB_SERVER_PORT") or "5037"
            servers = [server_address("%s:%s" % (host or "localhost", port or default))]
    except ValueError as error:
        raise UsageError("--server: %s" % error if given else "ADB's server: %s" % error)
    # One server named twice (by two names of one address) is one server.
    unique = []
    for host, port in servers:
        if not any(port == other_port and addresses(host) & addresses(other_host)
                   for other_host, other_port in unique):
            unique.append((host, port))
    return unique


def device_of(plan, text):
    """(Server, serial) of a device named by -s or the fleet file: SERIAL@HOST:PORT of one
    of the plan's servers, or a plain SERIAL when there is one server."""
    serial, at, where = text.rpartition("@")
    if at:
        # A name the runner made (a shard's, in a journal) names its server as it was named
        # then: taken as it stands, never resolved again.
        for server in plan.servers:
            if where in (server.name, server.label):
                return server, serial
        try:
            address = server_address(where)
        except ValueError:
            address = None
        if address:
            for server in plan.servers:
                if server.same(*address):
                    return server, serial
            raise UsageError("%s names the adb server %s, which is not one of the run's (%s): "
                             "give it with --server" % (text, where, ", ".join(
                                 server.name for server in plan.servers)))
    if len(plan.servers) == 1:
        return plan.servers[0], text
    raise UsageError("%s: with several servers, a device is SERIAL@HOST:PORT of one of them "
                     "(%s)" % (text, ", ".join(server.name for server in plan.servers)))
