"""A run that chooses its devices by what they are (--per-level N): N devices of each required
level (and ABI), taken from the fleet's twins of that kind as they are free. A twin that
another run holds is passed over at once for the next; with none free, the run waits for the
first that frees, at most --wait-for-device seconds; a device whose run ends with a lab error
hands its sequence on to a free twin, its own run kept and naming the twin."""

import time

from . import loop
from .report import device_line
from .session import WAIT_PAUSES
from .worker import keep, run_one


def kinds(plan):
    """The (level, ABI) each of the run's places serves, N of each: every required level,
    with each required ABI (None: any ABI)."""
    return [(level, abi) for level in sorted(plan.required)
            for abi in plan.required_abis or [None] for _ in range(plan.per_level)]


def of_kind(plan, target, level, abi):
    """Whether a device of the fleet serves (level, ABI): its line's level, its line's ABI
    where one is required, and every --label."""
    entry = plan.pool.get((target.server, target.serial))
    return entry is not None and entry.level == level and abi in (None, entry.abi)


def handed_on(outcome, stop):
    """Whether a device's run goes on to a twin: it ended with a lab error and no failure
    of the product, and the run was not stopped."""
    return outcome.lab_error() and not outcome.failed() and not stop.stopped


def queue_name(target):
    """A device's name in the queue, the same in every run of the lab: its serial and its
    server's."""
    return "%s@%s" % (target.serial, target.server.name)


QUEUE_LOOK = 5.0  # seconds at most between two asks of the queue for a place that waits


async def serve(state, targets, absent):
    """Every place of the run (`kinds`), each served by a device of its kind out of `targets`
    (the fleet's devices that their servers list); `absent`: the fleet's devices that are
    not listed, which are no twin and no error of the run. A place that no device served is
    a level not covered. With the queue (plan.queue), each place is a request there, and a
    device is taken as the queue gives it."""
    plan, say = state.plan, state.terminal.say
    queue = plan.queue
    for each, error, _ in absent:
        if (each.server, each.serial) in plan.pool:
            say("run-on-device: %s: %s: no twin of this run" % (each.name, error))
    taken = set()  # the devices this run took: in use, or used
    places = kinds(plan)
    everywhere = loop.Semaphore(plan.jobs or max(1, len(places)))
    for server in {each.server for each in targets}:
        server.slots = loop.Semaphore(server.calls)
    told = []  # that the queue is gone, once said

    async def asked(method, *args):
        """A call of the queue; None once it is gone, which is said once."""
        value = await queue.call(method, *args)
        if queue.gone is not None and not told:
            told.append(True)
            say("run-on-device: --queue %s is gone (%s): the run goes on under its on-device "
                "locks, first come" % (queue.shown, queue.gone))
        return value

    async def chosen(free, request, level, abi):
        """The device of `free` this place takes: the queue's claim, else the first; None
        while the queue serves older requests of its kind first, or others' claims hold
        every free twin."""
        if queue is None or request is None:
            return free[0]
        name = await asked(queue.claim, request, level, abi, plan.labels,
                           [queue_name(each) for each in free])
        if queue.gone is not None:
            return free[0]
        return next((each for each in free if queue_name(each) == name), None)

    async def place(level, abi, request):
        kind = "level %d%s" % (level, ", " + abi if abi else "")
        waited, looks = 0.0, 0
        held = {}  # {name: holder} of the twins passed over since the last wait
        before = None  # the device whose lab error this place's next device takes over
        async with everywhere:
            while not state.stop.stopped:
                free = [each for each in targets if of_kind(plan, each, level, abi)
                        and each.name not in taken and each.name not in held]
                pick = await chosen(free, request, level, abi) if free else None
                if pick is None:
                    left = plan.wait_for_device - waited
                    if not (held or free) or left <= 0:
                        say("run-on-device: %s: no free device of this kind%s" % (kind, (
                            " (held: %s)" % ", ".join(
                                "%s by %s" % item for item in sorted(held.items()))
                            if held else " (the queue's turn of other runs)" if free else "")))
                        if request is not None:  # it waits no more: no younger one waits on it
                            await asked(queue.done, request)
                        return
                    # The queue's turn comes as another run frees a device (its NOTIFY), or
                    # is looked for again soon; a device's lock, after pauses that grow.
                    begun = time.monotonic()
                    if free and queue.gone is None:
                        await queue.turn(min(left, QUEUE_LOOK), state.stop)
                    else:
                        await state.stop.pause(min(left, WAIT_PAUSES[
                            min(looks, len(WAIT_PAUSES) - 1)]))
                        looks += 1
                    waited += time.monotonic() - begun
                    held.clear()
                    continue
                taken.add(pick.name)
                state.journal.add({"kind": "order", "devices": [pick.name],
                                   "places": [[pick.server.name, pick.serial]]})
                async with pick.server.slots:
                    outcome = await run_one(pick, state)
                again = bool(outcome.passed_over) or handed_on(outcome, state.stop)
                if request is not None:
                    await asked(queue.free, queue_name(pick), request, again)
                if outcome.passed_over:
                    taken.discard(pick.name)
                    held[pick.name] = outcome.passed_over
                    say("run-on-device: %s: in use by %s: passed over for a twin" % (
                        pick.name, outcome.passed_over))
                    continue
                if before is not None:
                    before.twin = pick.name
                    before.lines.append("run-on-device: %s: its sequence ran again on its "
                                        "twin %s" % (before.name, pick.name))
                    keep(state, before, before.attempts)
                    say(device_line(before))
                if not again:
                    return
                before = outcome

    requests = []
    for level, abi in places:  # asked in order, so that the queue serves them so
        requests.append(await asked(queue.ask, level, abi, plan.labels) if queue else None)
    ended = loop.Future()
    if queue is not None:
        loop.spawn(queue.renewing(state.stop, ended))
        queue.listen(loop.running())
    try:
        await loop.gather([loop.spawn(place(level, abi, request))
                           for (level, abi), request in zip(places, requests)])
    finally:
        ended.set()
        if queue is not None:
            await asked(queue.leave)
            queue.close()
