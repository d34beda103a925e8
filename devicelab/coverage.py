"""The team's question per platform level: the fleet file (the devices a lab should have, each
with the level it should report), the levels a run requires, and each level's verdict: works,
product failure, lab error or not covered."""

import re

from .abi import ABIS
from .errors import FleetError
from .judge import ERROR, FAILURE, LOWEST_LEVEL, PASS

# A bound above any level there will be: a number past it is a typing error, and a range up
# to it costs nothing to expand.
HIGHEST_LEVEL = 999
LEVELS = re.compile(r"[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*")
# A label of a fleet line or of --label: KEY=VALUE, the key a word, the value any word.
LABEL = re.compile(r"([A-Za-z_][A-Za-z0-9_.-]*)=(\S*)")
FORM = "'SERIAL LEVEL [ABI] [required] [KEY=VALUE]...'"


class Entry:
    def __init__(self, serial, level, required, line=0, abi=None, labels=None):
        self.serial = serial
        self.level = level
        self.required = required
        self.line = line            # its line's number in the fleet file
        self.abi = abi              # the ABI the device must report, if the line says
        self.labels = labels or {}  # {key: value} of its KEY=VALUE words (pool=nightly)


def parse_fleet(text, name="the fleet file"):
    """[Entry] of a fleet file: one device a line, "SERIAL LEVEL [ABI] [required]
    [KEY=VALUE]..."; # starts a comment, blank lines are allowed, a serial given twice is
    refused, and so is a level outside the driver's (19 up to HIGHEST_LEVEL), an ABI that is
    none of the four, or a label given twice."""
    entries = []
    seen = set()
    for number, line in enumerate(text.lstrip("\ufeff").split("\n"), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        labels = {}
        while len(words) > 2 and LABEL.fullmatch(words[-1]):
            key, value = LABEL.fullmatch(words.pop()).groups()
            if key in labels:
                raise FleetError("%s, line %d: the label %s is given twice" % (
                    name, number, key))
            labels[key] = value
        wrong = wrong_word(words)
        if wrong:
            raise FleetError("%s, line %d: %r is not %s: %s" % (
                name, number, line.strip(), FORM, wrong))
        required = words[-1] == "required" and len(words) > 2
        abi = words[2] if len(words) > 2 + required else None
        if words[0] in seen:
            raise FleetError("%s, line %d: %s is listed twice" % (name, number, words[0]))
        if not LOWEST_LEVEL <= int(words[1]) <= HIGHEST_LEVEL:
            raise FleetError("%s, line %d: level %s is not one the driver runs on (%d to %d)" % (
                name, number, words[1], LOWEST_LEVEL, HIGHEST_LEVEL))
        seen.add(words[0])
        entries.append(Entry(words[0], int(words[1]), required, number, abi,
                             dict(reversed(list(labels.items())))))
    return entries


def wrong_word(words):
    """What is wrong with a fleet line's words, naming the word, or None."""
    if len(words) < 2:
        return "it names no level"
    if not re.fullmatch(r"[0-9]+", words[1]):
        return "%r is no platform level" % words[1]
    rest = words[2:]
    if rest and rest[-1] == "required":
        rest = rest[:-1]
    if rest and rest[0] in ABIS:
        rest = rest[1:]
    if not rest:
        return None
    if rest[0] == "required":
        return "'required' comes after the ABI, before the labels"
    if LABEL.fullmatch(rest[0]):
        return "the label %r comes last, after the ABI and 'required'" % rest[0]
    if rest[0] in ABIS:
        return "%r is a second ABI: a device has one here" % rest[0]
    return "%r is neither an ABI (one of %s), 'required' nor a label KEY=VALUE" % (
        rest[0], ", ".join(ABIS))


def parse_labels(texts):
    """{key: value} of --label's KEY=VALUE words; a key given twice is refused."""
    labels = {}
    for text in texts:
        found = LABEL.fullmatch(text)
        if not found:
            raise FleetError("--label %r is not KEY=VALUE (such as pool=nightly)" % text)
        if found.group(1) in labels:
            raise FleetError("--label %s is given twice" % found.group(1))
        labels[found.group(1)] = found.group(2)
    return labels


def parse_abis(text):
    """The ABIs of a list such as arm64-v8a,x86_64, in its order."""
    abis = [abi for abi in (text or "").split(",")]
    for abi in abis:
        if abi not in ABIS:
            raise FleetError("%r is no list of ABIs such as arm64-v8a,x86_64 (each one of %s)"
                             % (text, ", ".join(ABIS)))
    return list(dict.fromkeys(abis))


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
    return not outcome.error and all(step.outcome in (PASS, FAILURE)
                                     for step in outcome.steps)


def reason(outcome):
    """A device's (or one run of its sequence's) first reason for not passing, in a few
    words; "none" for a run that had none."""
    if outcome.error:
        return outcome.error
    for step in outcome.steps:
        if step.outcome in (FAILURE, ERROR):
            return "step %d %s: %s" % (step.number, step.word, step.message)
    return outcome.log_error or "none"


class Level:
    """One row of the level table: a level and the ABI whose executable its devices ran."""

    def __init__(self, level, abi, verdict, devices, bad, why):
        self.level = level
        self.abi = abi              # None: of no ABI (not found, or lost before it said)
        self.verdict = verdict      # works, product failure, lab error or not covered
        self.devices = devices      # every device at the level and ABI
        self.bad = bad              # the devices behind a verdict other than works
        self.why = why              # the first reason


def row_order(key):
    level, abi = key
    return (level is None, level or 0, abi is None, abi or "")


def level_table(outcomes, required, abis=()):
    """[Level] for every level and ABI that a device ran or was expected at, and every
    required one: a product failure wherever a step failed; else it works where a device
    passed every step; else a required one is not covered (the first reason, a lab error of
    one of its devices or none at all), and another one a lab error. `abis`: the ABIs
    required at each required level; without them a required level is covered by a device
    of any ABI. The devices of no level at all (not found, or lost before they said it) have
    rows of their own, level None, last."""
    at = {}
    for outcome in outcomes:
        if outcome.twin:  # its level is its twin's to say, which ran its sequence again
            continue
        level = outcome.level if outcome.level is not None else outcome.expected_level
        at.setdefault((level, outcome.abi or outcome.expected_abi), []).append(outcome)
    keys = set(at)
    for level in required:
        if abis:
            keys |= {(level, abi) for abi in abis}
        elif not any(key[0] == level for key in keys):
            keys.add((level, None))
    covered = {key[0] for key, devices in at.items() if any(ran(outcome) for outcome in devices)}
    rows = []
    for key in sorted(keys, key=row_order):
        level, abi = key
        devices = at.get(key, [])
        failing = [outcome for outcome in devices if outcome.failed()]
        working = [outcome for outcome in devices if ran(outcome) and not outcome.failed()]
        erring = [outcome for outcome in devices if outcome.lab_error()]
        needed = level in required and (abi in abis if abis else level not in covered)
        if failing:
            rows.append(Level(level, abi, "product failure", devices, failing,
                              reason(failing[0])))
        elif working:
            rows.append(Level(level, abi, "works", devices, [], ""))
        elif erring and not needed:
            rows.append(Level(level, abi, "lab error", devices, erring, reason(erring[0])))
        else:
            rows.append(Level(level, abi, "not covered", devices, devices, reason(erring[0])
                              if erring else "no device at this level" + (
                                  " and ABI" if abis else "")))
    return rows


def uncovered(rows, required, abis=()):
    """The required levels (as (level, None)), or with `abis` the required pairs of a level
    and an ABI, that no device covered: none of its devices ran every step."""
    ran_at = {(row.level, row.abi) for row in rows if any(ran(outcome) for outcome in row.devices)}
    if abis:
        return sorted((level, abi) for level in required for abi in abis
                      if (level, abi) not in ran_at)
    return sorted((level, None) for level in required
                  if not any(key[0] == level for key in ran_at))
