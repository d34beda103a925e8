"""A resume of a run from its journal: the command line that run had, the devices to run
again (whose sequence did not end, or ended with a lab error and no failure of the product)
and where each of them is."""

from . import journal
from .argv import RESULT_FILES, without
from .plan import device_of
from .run import target
from .worker import runs_again


def command_line(records, parse, options):
    """(the command line of the run whose journal `records` are, with --junit, --html and
    --summary as `options` give them now and --out the journal's DIR; {the names of the
    devices to run again: the runs they had}; the fleet file's text as that run read it, or
    None; {device name: (server, serial)} as the journal places them). `parse` parses a
    command line of a run."""
    run_record, outcomes = journal.outcomes(records)
    todo = {outcome.name: outcome.attempt + 1 for outcome in outcomes if runs_again(outcome)}
    original = parse(run_record["argv"])
    argv = [word for word in run_record["argv"] if word not in (
        original.executable, original.fixtures)]
    fleet_text = run_record.get("fleet_text")
    if not isinstance(fleet_text, str):
        fleet_text = None
    argv = without(argv, RESULT_FILES + ("--out",) + (("--fleet",) if fleet_text is not None else ()))
    for name in RESULT_FILES:
        path = getattr(options, name[2:])
        if path:
            argv += [name, path]
    return argv + ["--out", options.directory, original.executable, original.fixtures], (
        todo), fleet_text, journal.locations(records)


def target_of(plan, name, locations):
    """The Target of a device that a resume runs again, by its name and its place (server and
    serial) as the journal keeps them; a journal of a runner that kept no places names its
    devices only, as -s would."""
    place = locations.get(name)
    if place is not None:
        server = next((server for server in plan.servers if server.name == place[0]), None)
        if server is not None:
            return target(plan, server, place[1], name)
    return target(plan, *device_of(plan, name), name=name)
