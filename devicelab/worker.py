"""The per-device worker: a device of the run as chosen (Target), its whole run, its runs of
the sequence with the recovery between them under one deadline, the one rule for a device that
runs again (also the rule resume goes by), and the one event loop's scheduling of all the
devices."""

import time

from . import loop
from .adb import RELEASE_TIMEOUT, Device
from .errors import DEVICE_LOST, RESTARTED, RUNNER, Ended, Held, Unusable
from .health import EVIDENCE_BYTES, RECOVER_SECONDS, evidence, recover
from .judge import ERROR, SKIPPED, Outcome
from .protocol import new_token
from .logs import write_log
from .report import Transcript, device_line
from .session import run_device


class Target:
    """A device of the run as it was chosen: its server, its serial (None: the server's
    choice), its name in every result, fixed once, and what the fleet file says of it."""

    __slots__ = ("server", "serial", "name", "expected_level", "expected_abi")

    def __init__(self, server, serial, name, expected_level=None, expected_abi=None):
        self.server = server
        self.serial = serial
        self.name = name
        self.expected_level = expected_level
        self.expected_abi = expected_abi


async def run_one(target, state):
    """One device's whole run, whatever happens to it: its Outcome, never an exception. A
    sequence that ended with a lab error and no failure of the product is run again from its
    first step, up to --retries times, once the device is recovered, unless its refusal is one
    that no run can change; every run is kept. The device's deadline covers all of it, its
    runs and recoveries together, and so does the time its line shows."""
    earlier = []
    recovered = []
    token = new_token()
    first = (state.resumed or {}).get(target.name, 0)  # the runs it had before
    begun = time.monotonic()
    deadline = loop.Deadline(state.plan.device_timeout, RELEASE_TIMEOUT)
    # The device adb picks by itself (the only one) is named by its serial for a run again
    # and its recovery, so that these are of the device that ran, never of one that came
    # meanwhile; one whose serial cannot be had runs once.
    serial = target.serial
    if serial is None and state.plan.retries and not state.stop.stopped:
        serial = await picked_serial(target.server, state.stop)
    while True:
        outcome = await run_attempt(target, state, earlier, recovered, token, first, begun,
                                    deadline, serial)
        if outcome.passed_over:
            return outcome
        if earlier and outcome.setup_boot_id:
            rebooted(earlier[-1], outcome.setup_boot_id, state.journal)
        if (len(earlier) == state.plan.retries or not runs_again(outcome)
                or state.stop.stopped or target.server.refusal):
            break
        if serial is None:
            back, recovered = False, ["not run again: adb did not say which device it picked"]
        elif deadline.left() > 1:
            back, recovered = await recover(target.server, serial, deadline.in_reserve(
                state.stop, RECOVER_SECONDS))
        else:
            back, recovered = False, ["not recovered: %s passed" % deadline.text]
        left = deadline.left()
        if back and left < retry_seconds(deadline):
            # A run that cannot finish is not begun: it would count, and say less.
            back = False
            recovered.append("not run again: %.1f s of %s is left, and a run needs %.1f s" % (
                max(0, left), deadline.text, retry_seconds(deadline)))
        if not back:
            # No run follows: what the recovery did stays with the run before it.
            outcome.recovery = recovered
            outcome.seconds = time.monotonic() - begun
            if state.one:
                for line in recovered:
                    state.terminal.say(line)
            keep(state, outcome, earlier)
            break
        earlier.append(outcome)
    outcome.attempts = earlier
    if not state.one:
        state.terminal.say(device_line(outcome))
    return outcome


def retry_seconds(deadline):
    """The least of a device's time left in which another run of its sequence is begun: the
    set-up's calls and the release's reserve."""
    return deadline.share(10.0)


def keep(state, outcome, earlier):
    """The run's log and its record in the journal, as it reads now."""
    if state.plan.out:
        try:
            write_log(state.plan.out, outcome, earlier, state.log_before.get(outcome.name, ""))
        except (OSError, ValueError) as error:
            outcome.log_error = "cannot write its log: %s" % error
    state.journal.device(outcome)


def rebooted(outcome, boot_id, journal):
    """An earlier run whose device came back with another boot id: the step its connection
    was lost in was a reboot."""
    if not outcome.boot_id or outcome.boot_id == boot_id:
        return
    for step in outcome.steps:
        if step.outcome == ERROR and step.cause == DEVICE_LOST:
            step.error("the device rebooted during step %d" % step.number, RESTARTED)
            journal.device(outcome)  # the run's record again, as it now reads
            return


async def picked_serial(server, stop):
    """The serial of the device that adb picks by itself (adb get-serialno), or None when it
    picks none or cannot be asked (also when the run's `stop` ends the question)."""
    try:
        ok, text = await server.request("host:get-serialno", stop)
    except OSError:
        return None
    if not ok or text.strip() in ("", "unknown"):
        return None
    return text.strip()


async def run_attempt(target, state, earlier, recovered, token, first, begun, deadline,
                      serial):
    """One run of the device's sequence after the `earlier` ones (and `first` ones of the
    run resumed) on the device of `serial` (None: the one adb picks); `recovered`: what the
    recovery before it did; `begun`: when the device's time began; `deadline`: the device's,
    which its runs share."""
    attempt = first + len(earlier)
    server = target.server
    outcome = Outcome(target.name, state.plan.new_steps())
    outcome.expected_level = target.expected_level
    outcome.expected_abi = target.expected_abi
    outcome.attempt = attempt
    state.journal.begin(outcome)
    emit = Transcript(outcome.lines, state.terminal, echo=state.one)
    if attempt:
        emit("run %d of the sequence, after a lab error%s" % (
            attempt + 1, "" if earlier else " (resumed)"))
        for line in recovered:
            emit(line)
    device = Device(state.stop, server, serial, deadline)
    try:
        if state.stop.stopped:
            raise state.stop.stopped_error(" before the run began")
        if server.refusal:
            raise server.lost_error()
        await run_device(device, state.sequence, emit, outcome, token,
                         lambda step: state.journal.step(outcome, step), state.waiting)
    except Unusable as error:
        outcome.error, outcome.cause = str(error), error.cause
        if isinstance(error, Held) and state.plan.per_level and not earlier:
            # Another run holds it: a twin serves instead, and this device had no run.
            outcome.passed_over = error.holder
            state.journal.passed(outcome)
            return outcome
        emit("run-on-device: %s: cannot be used: %s" % (outcome.name, error))
    except Ended as ended:
        for step in outcome.steps:
            if step.outcome == SKIPPED and step.status is None:
                step.error(str(ended), ended.cause)
        emit("run-on-device: %s: %s" % (outcome.name, ended))
    except Exception as error:  # a fault of this runner: that device's error, no more
        outcome.error, outcome.cause = "run-on-device failed: %r" % error, RUNNER
        import traceback  # a fault of the runner's own: rare, and its import costs every start
        emit(traceback.format_exc().rstrip())
    if (outcome.failed() or outcome.lab_error()) and not (
            state.stop.stopped or server.refusal):
        outcome.evidence = await evidence(device)
        if state.stop.stopped and not outcome.evidence:  # the stop came while it was asked
            emit("the device's build and log were not asked to the end: %s" % (
                state.stop.stopped_error()))
        if outcome.evidence:
            emit("")
            emit("build fingerprint: %s" % (outcome.evidence["fingerprint"] or "(none)"))
            emit("the device's log (logcat -d, its end, at most %d KiB):" % (
                EVIDENCE_BYTES // 1024))
            for line in outcome.evidence["log"].split("\n"):
                emit.show(line)  # kept once, as the evidence
    outcome.seconds = time.monotonic() - begun
    keep(state, outcome, earlier)
    return outcome


def interleaved(targets):
    """The devices in the order they start: one of each server in turn, so that every server
    has devices in flight from the start, and none waits while another is crowded."""
    by_server = {}
    for target in targets:
        by_server.setdefault(target.server, []).append(target)
    queues = list(by_server.values())
    return [queue[at] for at in range(max(map(len, queues), default=0)) for queue in queues
            if at < len(queue)]


async def run_all(work, targets, jobs, waiting=None):
    """await work(target) for every Target: at most `jobs` at once over the run
    (None: all), and at most its server's `calls` at once on each server, the servers'
    devices interleaved; `waiting`, if any, is called every 0.2 s until all are done. An
    exception that escapes `work`, a fault of the runner's own, is printed, and the other
    devices go on. A device's time begins when it starts, not while it waits its turn."""
    everywhere = loop.Semaphore(jobs or max(1, len(targets)))
    for server in {target.server for target in targets}:
        server.slots = loop.Semaphore(server.calls)
    left = len(targets)
    wake = None  # the wait of the status line, ended at once by the last device's end

    async def one(target):
        nonlocal left
        # Its server's turn first: a device that waits for a crowded server holds none of
        # the run's places meanwhile.
        try:
            async with target.server.slots:
                async with everywhere:
                    try:
                        await work(target)
                    except Exception:
                        import traceback
                        traceback.print_exc()
        finally:
            left -= 1
            if not left and wake:
                wake.set()
    for target in interleaved(targets):
        loop.spawn(one(target))
    while left:
        if waiting:
            waiting()
        wake = loop.Future()
        timer = loop.call_at(time.monotonic() + 0.2, wake.set)
        await wake
        timer.cancel()


def runs_again(outcome):
    """Whether a device's run of its sequence runs again, in the retries and in a resume: it
    ended with a lab error, no failure of the product, and no refusal that another run cannot
    change (in use by another run, an ABI or level the driver does not run on)."""
    return outcome.lab_error() and not outcome.failed() and not outcome.refused
