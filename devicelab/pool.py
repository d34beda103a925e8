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


async def serve(state, targets, absent, started):
    """Every place of the run (`kinds`), each served by a device of its kind out of `targets`
    (the fleet's devices that their servers list); `absent`: the fleet's devices that are
    not listed, which are no twin and no error of the run. A place that no device served is
    a level not covered."""
    plan, say = state.plan, state.terminal.say
    for each, error, _ in absent:
        if (each.server, each.serial) in plan.pool:
            say("run-on-device: %s: %s: no twin of this run" % (each.name, error))
    taken = set()  # the devices this run took: in use, or used
    places = kinds(plan)
    everywhere = loop.Semaphore(plan.jobs or max(1, len(places)))
    for server in {each.server for each in targets}:
        server.slots = loop.Semaphore(server.calls)

    async def place(level, abi):
        kind = "level %d%s" % (level, ", " + abi if abi else "")
        waited, looks = 0.0, 0
        held = {}  # {name: holder} of the twins passed over since the last wait
        before = None  # the device whose lab error this place's next device takes over
        async with everywhere:
            while not state.stop.stopped:
                free = [each for each in targets if of_kind(plan, each, level, abi)
                        and each.name not in taken and each.name not in held]
                if not free:
                    left = plan.wait_for_device - waited
                    if not held or left <= 0:
                        say("run-on-device: %s: no free device of this kind%s" % (kind, (
                            " (held: %s)" % ", ".join(
                                "%s by %s" % item for item in sorted(held.items()))
                            if held else "")))
                        return
                    pause = min(left, WAIT_PAUSES[min(looks, len(WAIT_PAUSES) - 1)])
                    looks += 1
                    begun = time.monotonic()
                    await state.stop.pause(pause)
                    waited += time.monotonic() - begun
                    held.clear()
                    continue
                pick = free[0]
                taken.add(pick.name)
                state.journal.add({"kind": "order", "devices": [pick.name],
                                   "places": [[pick.server.name, pick.serial]]})
                async with pick.server.slots:
                    outcome = await run_one(pick, state)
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
                if not handed_on(outcome, state.stop):
                    return
                before = outcome

    await loop.gather([loop.spawn(place(level, abi)) for level, abi in places])
