"""The team's question per platform level: the fleet file (the devices a lab should have, each
with the level it should report), the levels a run requires, and each level's verdict: works,
product failure, lab error or not covered."""

import re

from .judge import LOWEST_LEVEL

# A bound above any level there will be: a number past it is a typing error, and a range up
# to it costs nothing to expand.
HIGHEST_LEVEL = 999
LEVELS = re.compile(r"[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*")


class FleetError(ValueError):
    """A fleet file or a level list that does not read; the message names the line."""


class Entry:
    def __init__(self, serial, level, required, line=0):
        self.serial = serial
        self.level = level
        self.required = required
        self.line = line            # its line's number in the fleet file


def parse_fleet(text, name="the fleet file"):
    """[Entry] of a fleet file: one device a line, "SERIAL LEVEL [required]"; # starts a
    comment, blank lines are allowed, a serial given twice is refused, and so is a level
    outside the driver's (19 up to HIGHEST_LEVEL)."""
    entries = []
    seen = set()
    for number, line in enumerate(text.lstrip("\ufeff").split("\n"), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) not in (2, 3) or not re.fullmatch(r"[0-9]+", words[1]) or (
                len(words) == 3 and words[2] != "required"):
            raise FleetError("%s, line %d: %r is not 'SERIAL LEVEL [required]'" % (
                name, number, line.strip()))
        if words[0] in seen:
            raise FleetError("%s, line %d: %s is listed twice" % (name, number, words[0]))
        if not LOWEST_LEVEL <= int(words[1]) <= HIGHEST_LEVEL:
            raise FleetError("%s, line %d: level %s is not one the driver runs on (%d to %d)" % (
                name, number, words[1], LOWEST_LEVEL, HIGHEST_LEVEL))
        seen.add(words[0])
        entries.append(Entry(words[0], int(words[1]), len(words) == 3, number))
    return entries


def parse_levels(text):
    """The set of levels of a list such as 19-36 or 19,21,29-36."""
    if not LEVELS.fullmatch(text or ""):
        raise FleetError("%r is no list of levels such as 19-36 or 19,21,29-36" % text)
    levels = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        if high and int(high) < int(low):
            raise FleetError("%s: the range runs backwards" % part)
        if not LOWEST_LEVEL <= int(low) <= int(high or low) <= HIGHEST_LEVEL:
            raise FleetError("%s: levels run from %d to %d" % (part, LOWEST_LEVEL, HIGHEST_LEVEL))
        levels.update(range(int(low), int(high or low) + 1))
    return levels


def ran(outcome):
    """Whether every step of the device ended with the driver's verdict, pass or failure."""
    return not outcome.error and all(step.outcome in ("pass", "failure")
                                     for step in outcome.steps)


def reason(outcome):
    """A device's first reason for not passing."""
    if outcome.error:
        return outcome.error
    for step in outcome.steps:
        if step.outcome in ("failure", "error"):
            return "step %d %s: %s" % (step.number, step.word, step.message)
    return outcome.log_error or ""


class Level:
    """One row of the level table."""

    def __init__(self, level, verdict, devices, bad, why):
        self.level = level
        self.verdict = verdict      # works, product failure, lab error or not covered
        self.devices = devices      # every device at the level
        self.bad = bad              # the devices behind a verdict other than works
        self.why = why              # the first reason


def level_table(outcomes, required):
    """[Level] for every level a device reported or was expected at, and every required one:
    a product failure wherever a step failed; else it works where a device passed every step;
    else a required level is not covered (the first reason, a lab error of one of its devices
    or none at all), and another one a lab error. The devices of no level at all (not found,
    or lost before they said it) have a row of their own, level None, last."""
    at = {}
    for outcome in outcomes:
        level = outcome.level if outcome.level is not None else outcome.expected_level
        at.setdefault(level, []).append(outcome)
    rows = []
    levels = sorted((set(at) | set(required)) - {None}) + ([None] if None in at else [])
    for level in levels:
        devices = at.get(level, [])
        failing = [outcome for outcome in devices if outcome.failed()]
        working = [outcome for outcome in devices if ran(outcome) and not outcome.failed()]
        erring = [outcome for outcome in devices if outcome.lab_error()]
        if failing:
            rows.append(Level(level, "product failure", devices, failing, reason(failing[0])))
        elif working:
            rows.append(Level(level, "works", devices, [], ""))
        elif erring and level not in required:
            rows.append(Level(level, "lab error", devices, erring, reason(erring[0])))
        else:
            rows.append(Level(level, "not covered", devices, devices, reason(erring[0]) if erring
                              else "no device at this level"))
    return rows


def uncovered(rows, required):
    """The required levels that no device covered: none of its devices ran every step."""
    covered = {row.level for row in rows if any(ran(outcome) for outcome in row.devices)}
    return sorted(set(required) - covered)
