"""The command line: the options, everything that can be checked before a device is touched,
main, which runs the devices and renders the results from the journal, report, which renders
them again from journals alone, resume and history."""

import argparse
import contextlib
import os
import sys

from . import VERSION, claims, journal, merge, resume
from .abi import bundle_lines, executables_of
from .adb import SERVER_CALLS, Server
from .argv import absolute
from .coverage import parse_abis, parse_fleet, parse_labels, parse_levels
from .errors import DirectoryHeld, FleetError, JournalError, MergeError, UsageError
from .judge import read_expectations
from .plan import Plan, adb_command, choose_servers, device_of
from .report import Terminal, new_file, warn
from .claims import LEASE
from .pool import queue_name
from .protocol import new_token
from .run import ci_pipeline, render, shard_words, start, target
from .session import LOWEST_LEVEL, PTY_COMMAND, longest_steps_call


WORDS = ("path", "uninstall", "install", "invalid")
DEFAULT_SCENARIOS = "install path uninstall path invalid"
DEFAULT_DEVICE_TIMEOUT = 420
# The longest a device's deadline or a wait for one may be: a day. A number past it (inf, or
# one that no clock adds to) and a NaN, which compares false with every bound, are refused.
LONGEST_WAIT = 86400
LONGEST_HISTORY = 36500  # days: a century of a lab's runs
LONGEST_LEVEL = 2 ** 31 - 1  # the platform's own bound of ro.build.version.sdk, an int

USAGE = """run-on-device [--level N] [--scenarios "install path uninstall path invalid"]
                     [--server HOST:PORT]... [-s SERIAL]... [--all] [--fleet FILE]
                     [--require-levels LIST] [--require-abis LIST] [--per-level N]
                     [--label KEY=VALUE]... [--queue URI] [-j N] [--server-calls N]
                     [--device-timeout SECONDS] [--retries N] [--wait-for-device SECONDS]
                     [--shard I/N] [--pipeline ID] [--fail-on-flaky] [--out DIR]
                     [--junit FILE] [--html FILE] [--summary FILE] EXECUTABLE FIXTURE_DIR
       run-on-device --version
       run-on-device report DIR [DIR...] [--junit FILE] [--html FILE] [--summary FILE]
                     [--require-levels LIST] [--require-abis LIST]
       run-on-device resume DIR [--junit FILE] [--html FILE] [--summary FILE]
       run-on-device history --db FILE|URI [DIR...] [--since DAYS] [--level N] [--html FILE]
                     [--metrics FILE]
       run-on-device status [--server HOST:PORT]... [--fleet FILE] [--queue URI] [--json]"""
DESCRIPTION = """Pushes EXECUTABLE to /data/local/tmp/pm_integration and FIXTURE_DIR's fixture.apk
and invalid.apk to /data/local/tmp/.uidholder_pm_20261109/ on each device through adb, runs
each scenario as root (su 0, su -c, or a root adb shell) and checks that it ended as the
device's platform level implies. Each step is a pass, a failure (the driver reported, and not
as the level implies: a fault of the product), an error (no report, the device lost, a
deadline, an interrupt: a fault of the device or the lab) or skipped. A device that cannot be
used (not in state "device", no root shell, no platform level, an executable for another ABI,
a failed push, in use by another run) is an error in adb's or the device's own words. Two runs
never share a device: a run holds the lock directory /data/local/tmp/.uidholder_pm_lock on it,
and another run that finds it is refused (or waits, with --wait-for-device) until the lock has
expired by the device's clock (a minute past what is left of its holder's deadline) or its
holder is provably gone."""
EPILOG = """EXECUTABLE is one driver, or a folder of ABI/pm_integration (the bundle's layout): each
device gets the executable of the first of its own ABIs that one was given for. report DIR
renders the results again from DIR/journal.jsonl alone, also of a run that was killed; resume
DIR runs again the devices that ended with a lab error or never began. Each behaviour (the
servers, the executable a device gets, deadlines, health, reboots, retries, the lock, the
journal, shards and their merge, the history, the page, JUnit) has a heading of its own in
devicelab/README.md of the source.

environment: ADB may name the server the way adb's client is told it (ADB="adb -H labhost
-P 5037"), and the runner speaks to it itself; ANDROID_SERIAL names the device when neither
-s, --all nor --fleet is given.

exit status: 0 when every step on every device passed and every required level (and ABI) is
covered; 1 when a step failed somewhere (a fault of the product); 3 when none failed but a
device or the lab had an error, or a required level is not covered: run again when the lab is
mended; 2 on a usage error; 129, 130 or 143 after SIGHUP, SIGINT or SIGTERM, with the results
written."""


def shard_of(text):
    """(I, N) of "I/N", 1 <= I <= N."""
    index, slash, count = text.partition("/")
    if not (slash and index.isdigit() and count.isdigit() and 1 <= int(index) <= int(count)):
        raise argparse.ArgumentTypeError("'%s' is not I/N with 1 <= I <= N" % text)
    return int(index), int(count)


def formatter(kind=argparse.HelpFormatter):
    """argparse's formatter `kind` at the terminal's width (COLUMNS, else the terminal's,
    else 80), found without shutil, which argparse imports for it as each option is added:
    a few milliseconds of every start."""
    def make(prog):
        try:
            width = int(os.environ["COLUMNS"])
        except (KeyError, ValueError):
            width = 0
        if width <= 0:
            try:
                width = os.get_terminal_size(sys.__stdout__.fileno()).columns
            except (AttributeError, ValueError, OSError):
                width = 0
        return kind(prog, width=(width or 80) - 2)
    return make


class Version(argparse.Action):
    """--version: the runner's and the bundle's, read only when asked (the digests cost a
    read of every executable)."""

    def __init__(self, option_strings, dest, **options):
        super().__init__(option_strings, dest, nargs=0, **options)

    def __call__(self, parser, namespace, values, option_string=None):
        # The bundle is the folder the runner came in: the archive's, or tools/ of a checkout.
        folder = os.path.dirname(os.path.realpath(sys.argv[0]))
        print("\n".join(["run-on-device %s (Python %s)" % (VERSION, sys.version.split()[0])]
                        + bundle_lines(folder)))
        parser.exit()


SUMMARY_HELP = (
    "write the result as one JSON document for CI's later steps: the run (its pipeline, "
    "attempt, executables), each device's outcome, level, ABI and cause, the level table and "
    "the exit status; whole or not at all (with GITHUB_STEP_SUMMARY set, a Markdown summary "
    "is appended to that file as well)")


def parser():
    result = argparse.ArgumentParser(
        prog="run-on-device", usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
        formatter_class=formatter(argparse.RawDescriptionHelpFormatter))
    result.add_argument("--level", type=int, metavar="N", help=(
        "judge every device as platform level N (%d to the table's last) instead of its "
        "ro.build.version.sdk; a device above the table's last level is judged as the last"
        % LOWEST_LEVEL))
    result.add_argument("--scenarios", default=DEFAULT_SCENARIOS, metavar="LIST", help=(
        "the scenarios in order, words of %s (default: %s)" % (", ".join(WORDS),
                                                               DEFAULT_SCENARIOS)))
    result.add_argument("--server", dest="servers", action="append", default=[],
                        metavar="HOST:PORT", help=(
                            "an adb server whose devices the run may use; any number of them "
                            "(default: ADB's -H and -P, else localhost:5037)"))
    result.add_argument("-s", dest="serials", action="append", default=[], metavar="SERIAL",
                        help="a device to run on (SERIAL@HOST:PORT with several servers); any "
                             "number of them, a device given twice counts once")
    result.add_argument("--all", action="store_true", help=(
        "every device that each server lists, whatever its state; with neither -s nor --all "
        "nor --fleet, adb's own choice (ANDROID_SERIAL, or the only device) of the one server"))
    result.add_argument("--fleet", metavar="FILE", help=(
        "the devices the lab should have, one a line: SERIAL LEVEL [ABI] [required] "
        "[KEY=VALUE]... (# a comment); a device that reports another level or ABI is an error; "
        "each is run (with -s and --all, as well), a listed device that adb does not list is "
        "an error 'expected at level N, not found', one that reports another level an error; "
        "'required' makes its level required"))
    result.add_argument("--require-levels", metavar="LIST", help=(
        "levels such as 19-36 or 19,21,29-36 that must each have a device whose steps all "
        "ran; one that has none is 'not covered' (exit status 3)"))
    result.add_argument("--require-abis", metavar="LIST", help=(
        "ABIs such as arm64-v8a,x86_64 each required at every required level: a level and "
        "ABI that no device whose steps all ran covers is 'not covered' (exit status 3)"))
    result.add_argument("--per-level", type=int, metavar="N", help=(
        "choose the devices by what they are: N devices of each required level (and each "
        "required ABI), whichever of the fleet's are free; one that another run holds is "
        "passed over for a free twin at once, and with none free the run waits for the first "
        "twin that frees, at most --wait-for-device SECONDS; a device that ends with a lab "
        "error has its sequence run again on a free twin, its own run kept"))
    result.add_argument("--label", dest="labels", action="append", default=[],
                        metavar="KEY=VALUE", help=(
                            "with --per-level, only the fleet's devices whose line carries "
                            "the label KEY=VALUE (pool=nightly); any number of them, all "
                            "must be carried"))
    result.add_argument("--queue", metavar="URI", help=(
        "with --per-level, take the devices through the lab's fair queue in a PostgreSQL "
        "database, postgresql://USER@HOST:PORT/DB (its password in PGPASSWORD or ~/.pgpass): "
        "the runs waiting for a kind are served in the order they asked, and a runner that "
        "died blocks nobody past its lease (%d s)" % LEASE))
    result.add_argument("-j", dest="jobs", type=int, metavar="N", help=(
        "at most N devices at once over the run (default: all of them: a device in flight "
        "costs one connection to its server); each device's deadline counts from its own "
        "start"))
    result.add_argument("--server-calls", type=int, default=SERVER_CALLS, metavar="N", help=(
        "at most N calls at once on each server, one a device in flight, and one more for a "
        "device's push opened beside its set-up where a place is free (default: %d, what a "
        "server holds: it fails near 1000 open descriptors, two a call); the other devices "
        "wait their turn, their deadlines not yet begun. Whatever N, a server's connections "
        "are paced to its listen backlog of 4" % SERVER_CALLS))
    result.add_argument("--device-timeout", type=float, default=DEFAULT_DEVICE_TIMEOUT,
                        metavar="SECONDS", help=(
                            "the deadline of each device for all its steps (default: %d: five "
                            "scenarios that hang for the driver's 60 s each, and the set-up); a "
                            "device that passes it gets its remaining steps as errors"
                            % DEFAULT_DEVICE_TIMEOUT))
    result.add_argument("--retries", type=int, default=1, metavar="N", help=(
        "run a device's whole sequence again, up to N times (default: 1), when it ended with "
        "a lab error and no failure of the product, once the device is recovered (adb "
        "connect again for a network device, a reconnect for any, and a wait for it); every "
        "run is kept, the last one counts"))
    result.add_argument("--shard", type=shard_of, metavar="I/N", help=(
        "run the I-th of N parts of the devices that the fleet (or --all) names, the same "
        "parts in every job; the devices are named SERIAL@HOST:PORT, and report over all the "
        "shards' DIRs gives the one result"))
    result.add_argument("--wait-for-device", type=float, default=0, metavar="SECONDS", help=(
        "wait for a device that another run holds, at most SECONDS and never past its "
        "lock's expiry, then take it; the wait counts against no deadline and no retry "
        "(default: 0, such a device is refused at once)"))
    result.add_argument("--pipeline", metavar="ID", help=(
        "the CI pipeline this run is a part of, kept in the journal: the history takes a "
        "pipeline's shards as one run, and the merge refuses shards of two (default: the "
        "CI's own: CI_PIPELINE_ID, GITHUB_RUN_ID or BUILD_TAG; a retried job's attempt, "
        "CI_JOB_ID or GITHUB_RUN_ATTEMPT, is kept beside it, and the merge takes a shard's "
        "newest attempt)"))
    result.add_argument("--fail-on-flaky", action="store_true", help=(
        "exit status 3 also when a device passed only after a lab error"))
    result.add_argument("--out", metavar="DIR", help=(
        "keep each device's transcript whole as DIR/SERIAL.log, named as every artifact "
        "store takes it (each of / \\ \" : < > | * ? and control characters in a serial, its "
        "leading dots and trailing dots and spaces become '_', and a digest of the serial is "
        "added; a very long serial is shortened with a digest); the logs of an earlier run "
        "into DIR are removed first, and nothing else there"))
    result.add_argument("--junit", metavar="FILE", help=(
        "write JUnit XML: one <testsuite> per device (its level a property), one <testcase> "
        "per step, and a 'coverage' suite with a case per required level; whole or not at all"))
    result.add_argument("--html", metavar="FILE", help=(
        "write one self-contained page: the level matrix (levels by steps), a row per device "
        "with its transcript folded under it; whole or not at all"))
    result.add_argument("--summary", metavar="FILE", help=SUMMARY_HELP)
    result.add_argument("--version", action=Version, help=(
        "print the runner's version and the build of the bundle it came in (its executables' "
        "digests), for CI logs, and exit"))
    result.add_argument("executable", metavar="EXECUTABLE", help=(
        "the driver to push: one static executable, or a folder of ABI/pm_integration (the "
        "bundle's layout), of which each device gets its own ABI's"))
    result.add_argument("fixtures", metavar="FIXTURE_DIR", help=(
        "the directory holding fixture.apk and invalid.apk"))
    return result


def usage_checks(parser, options, argv, fleet_text=None):
    """Everything that can be checked before a device is touched; exit 2 on any of it. Returns
    the run's Plan, fixed. `argv`: the command line; `fleet_text`: the fleet file as a
    resumed run read it."""
    scenarios = options.scenarios.split()
    if not scenarios:
        parser.error("--scenarios names no scenario")
    for word in scenarios:
        if word not in WORDS:
            parser.error("unknown scenario '%s'" % word)
    # The executable's name is part of the command (the directory's are pm_integration).
    name = options.executable if os.path.isfile(options.executable) else "pm_integration"
    length = longest_steps_call(name, scenarios)
    if length > PTY_COMMAND:
        fit = max(count for count in range(1, len(scenarios) + 1)
                  if longest_steps_call(name, scenarios[:count]) <= PTY_COMMAND)
        parser.error("--scenarios: %d scenarios make a shell command of %d bytes, and adb sends "
                     "at most %d to a device without the shell protocol (levels below 24): "
                     "name at most %d, or run the rest in another run" % (
                         len(scenarios), length, PTY_COMMAND, fit))
    for path in (options.executable, os.path.join(options.fixtures, "fixture.apk"),
                 os.path.join(options.fixtures, "invalid.apk")):
        if not (os.path.isfile(path) or path == options.executable and os.path.isdir(path)):
            parser.error("%s is missing" % path)
    try:
        executables = executables_of(options.executable)
    except OSError as error:
        parser.error("cannot read %s: %s" % (error.filename or options.executable,
                                             error.strerror))
    except ValueError as error:
        parser.error(str(error))
    for name, value in (("--out", options.out), ("--junit", options.junit),
                        ("--html", options.html), ("--summary", options.summary),
                        ("--fleet", options.fleet),
                        ("--require-levels", options.require_levels),
                        ("--require-abis", options.require_abis)):
        if value == "":
            parser.error("%s takes a path, not an empty string" % name)
    if options.serials and options.all:
        parser.error("-s and --all do not go together")
    if any(not serial for serial in options.serials):
        parser.error("-s takes a serial, not an empty string")
    if options.jobs is not None and options.jobs < 1:
        parser.error("-j takes a number from 1 up")
    if not 0 <= options.wait_for_device <= LONGEST_WAIT:
        parser.error("--wait-for-device takes a number of seconds from 0 to %d, not %s" % (
            LONGEST_WAIT, options.wait_for_device))
    if options.retries < 0:
        parser.error("--retries takes a number from 0 up")
    if not 0 < options.device_timeout <= LONGEST_WAIT:
        parser.error("--device-timeout takes a number of seconds above 0, at most %d, not %s"
                     % (LONGEST_WAIT, options.device_timeout))
    if options.server_calls < 1:
        parser.error("--server-calls takes a number from 1 up")
    servers = choose_servers(adb_command(), options.servers)
    fleet, required = [], set()
    try:
        if options.fleet and fleet_text is None:
            # utf-8-sig: a byte order mark that an editor put first is no part of a serial.
            with open(options.fleet, encoding="utf-8-sig") as text:
                fleet_text = text.read()
        if fleet_text is not None:
            fleet = parse_fleet(fleet_text, options.fleet or "the fleet file")
        if options.require_levels:
            required = parse_levels(options.require_levels)
        required_abis = parse_abis(options.require_abis) if options.require_abis else []
        labels = parse_labels(options.labels)
    except OSError as error:
        parser.error("--fleet %s: %s" % (options.fleet, error.strerror or error))
    except UnicodeDecodeError as error:
        parser.error("--fleet %s: not UTF-8 text (%s)" % (options.fleet, error.reason))
    except FleetError as error:
        parser.error(str(error))
    required |= {entry.level for entry in fleet if entry.required}
    if options.per_level is not None:
        if options.per_level < 1:
            parser.error("--per-level takes a number from 1 up")
        if options.serials or options.all or options.shard:
            parser.error("--per-level chooses the devices by what they are: not with -s, "
                         "--all or --shard")
        if not fleet:
            parser.error("--per-level chooses among the devices of a fleet file: give --fleet")
        if not required:
            parser.error("--per-level N takes N devices of each required level: give "
                         "--require-levels (or 'required' in the fleet)")
    elif labels or options.queue:
        parser.error("%s chooses the devices of --per-level: give --per-level N" % (
            "--label" if labels else "--queue"))
    plan_servers = [Server(host, port, options.server_calls) for host, port in servers]
    try:
        expectations = read_expectations()
    except (OSError, ValueError) as error:
        parser.error("cannot read the expectations table: %s" % error)
    if not expectations:
        parser.error("the expectations table has no rows")
    if options.level is not None and not LOWEST_LEVEL <= options.level <= max(expectations):
        parser.error("--level takes a platform level from %d to %d, not %d" % (
            LOWEST_LEVEL, max(expectations), options.level))
    if options.out:
        try:
            os.makedirs(options.out, exist_ok=True)
            handle, probe = new_file(options.out)
            os.close(handle)
            os.unlink(probe)
        except OSError as error:
            parser.error("--out %s: %s" % (options.out, error.strerror or error))
    # After --out is made: a result file may be kept in it (--summary DIR/summary.json).
    check_outputs(parser, options)
    plan = Plan(options, executables, expectations, fleet, required)
    plan.argv = absolute(argv, {name for action in parser._actions
                                for name in action.option_strings if action.nargs != 0})
    plan.fleet_text = fleet_text
    plan.required_abis = required_abis
    plan.servers = plan_servers
    lines = {}
    for entry in fleet:
        key = device_of(plan, entry.serial)
        if key in lines:  # one device, named once plainly and once with its server
            parser.error("%s, line %d: %s is listed twice (line %d: %s)" % (
                options.fleet or "the fleet file", entry.line, entry.serial, lines[key].line,
                lines[key].serial))
        lines[key] = entry
        plan.expected[key] = entry.level
        if entry.abi:
            plan.expected_abi[key] = entry.abi
        if entry.required:
            plan.required_keys.add(key)
        if options.per_level and all(entry.labels.get(name) == value
                                     for name, value in labels.items()):
            plan.pool[key] = entry
    plan.serials = list(dict.fromkeys(device_of(plan, serial)
                                      for serial in options.serials))
    plan.labels = labels
    if options.queue:
        plan.queue = queue_of(parser, options.queue, plan)
        # The journal keeps the command line: a password in the URI is kept out of it.
        shown = claims.shown(options.queue)
        plan.argv = [word.replace(options.queue, shown) for word in plan.argv]
    if options.shard and not (fleet or options.all):
        parser.error("--shard divides the devices of --fleet or --all")
    if options.shard and not options.all and options.shard[1] > len(fleet):
        parser.error(shard_words(options.shard, len(fleet)))
    if len(plan.servers) > 1 and not (fleet or options.serials or options.all):
        parser.error("with several servers, name the devices: -s SERIAL@HOST:PORT, --all or "
                     "--fleet")
    return plan.fixed()


def queue_of(parser, uri, plan):
    """The run's Queue, its tables made and the pool's devices listed there; a usage error in
    words where it cannot be had: no waiting on a queue that is not there."""
    if claims.passwords(uri):
        warn("--queue %s holds a password, which other users of this host can read on its "
             "command line: give it in PGPASSWORD or ~/.pgpass instead" % claims.shown(uri))
    try:
        return claims.opened(uri, new_token(), plan.pipeline or ci_pipeline()[0], [
            (queue_name(target_of), entry.level, entry.abi, entry.labels)
            for target_of, entry in ((target(plan, *key), entry)
                                     for key, entry in plan.pool.items())])
    except ImportError:
        parser.error(claims.without_psycopg(uri))
    except claims.QueueError as error:
        parser.error("--queue %s: %s" % (claims.shown(uri), error))


def check_outputs(parser, options):
    """Each result file can be written where it is to go."""
    for name, path in (("--junit", options.junit), ("--html", options.html),
                       ("--summary", getattr(options, "summary", None)),
                       ("--metrics", getattr(options, "metrics", None))):
        if not path:
            continue
        directory = os.path.dirname(os.path.abspath(path))
        if os.path.isdir(path) or not os.path.isdir(directory) or not os.access(
                directory, os.W_OK | os.X_OK):
            parser.error("%s %s: cannot write a file there" % (name, path))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["report"]:
        return report(argv[1:])
    if argv[:1] == ["history"]:
        return history_command(argv[1:])
    if argv[:1] == ["status"]:
        return status_command(argv[1:])
    resumed = held = locations = None
    fleet_text = None
    if argv[:1] == ["resume"]:
        argv, resumed, held, fleet_text, locations = resume_plan(argv[1:])
    options_parser = parser()
    options = options_parser.parse_args(argv)
    try:
        plan = usage_checks(options_parser, options, argv, fleet_text)
        targets = [resume.target_of(plan, name, locations) for name in resumed or ()]
    except UsageError as error:
        options_parser.error(str(error))
    if plan.out and held is None:
        held = hold(options_parser, plan.out)
    try:
        return start(plan, resumed, targets)
    finally:
        if held is not None:
            os.close(held)


def resume_plan(argv):
    """`run-on-device resume DIR ...`: the command line of the run whose journal is in DIR,
    to run again the devices whose sequence did not end or ended with a lab error, with
    --junit, --html and --summary as given now; {those devices' names: runs they had}; DIR's
    lock, taken before the journal is read; the fleet file's text as that run read it; and
    {device name: (server, serial)} as the journal places them."""
    _, options, records, _, held = journal_command(argv, "resume", (
        "Runs again the devices of DIR/journal.jsonl whose sequence did not end or ended "
        "with a lab error, as that run would have, and renders one combined result."))
    argv, todo, fleet_text, locations = resume.command_line(records, parser().parse_args, options)
    return argv, todo, held, fleet_text, locations


def hold(options_parser, directory):
    """DIR's lock for the whole run, or a usage error that says who holds it."""
    try:
        return journal.hold(directory)
    except DirectoryHeld as error:
        options_parser.error(str(error))
    except OSError as error:
        options_parser.error("cannot lock %s: %s" % (directory, error.strerror or error))


def database_down(shown, error, status=3):
    """The history's database refused or is out of reach: no usage error, but a lab's (exit
    status 3), in its words: the history is loaded again once the database is back. (Status
    2 for one of a newer runner's tables, which that runner reads.)"""
    warn("history: --db %s: %s" % (shown, error))
    return status


def journal_command(argv, name, description):
    """The options of `run-on-device NAME DIR [--junit FILE] [--html FILE]`, checked, and
    DIR's journal: (parser, options, records, what was skipped of it, DIR's lock).
    A journal that holds no run, or of another format, ends the command with status 3: the
    run's result is not there to be read."""
    options_parser, options = journal_options(argv, name, description)
    held = hold(options_parser, options.directory)
    try:
        records, skipped = journal.read(options.directory)
    except OSError as error:
        options_parser.error("%s: %s" % (os.path.join(options.directory, journal.NAME),
                                         error.strerror or error))
    except JournalError as error:
        warn("%s: %s" % (name, error))
        sys.exit(3)
    return options_parser, options, records, skipped, held


def journal_options(argv, name, description, several=False):
    """The parser and the checked options of a command on journals: `run-on-device NAME DIR
    [--junit FILE] [--html FILE]`, with `several` DIRs, --require-levels and --require-abis."""
    options_parser = argparse.ArgumentParser(prog="run-on-device " + name,
                                             description=description,
                                             formatter_class=formatter())
    if several:
        options_parser.add_argument("directories", metavar="DIR", nargs="+", help=(
            "a directory of a run's --out (its journal.jsonl): one run, each shard of one, "
            "or runs on several hosts"))
        options_parser.add_argument("--require-levels", metavar="LIST", help=(
            "levels such as 19-36 that must each have a device whose steps all ran, besides "
            "those the runs required; one that has none is 'not covered' (exit status 3)"))
        options_parser.add_argument("--require-abis", metavar="LIST", help=(
            "ABIs such as arm64-v8a,x86_64 each required at every required level, besides "
            "those the runs required"))
    else:
        options_parser.add_argument("directory", metavar="DIR",
                                    help="the directory of the run's --out")
    options_parser.add_argument("--junit", metavar="FILE", help=(
        "write the JUnit XML of the result, whole or not at all"))
    options_parser.add_argument("--html", metavar="FILE", help=(
        "write the result's page, whole or not at all"))
    options_parser.add_argument("--summary", metavar="FILE", help=SUMMARY_HELP)
    options = options_parser.parse_args(argv)
    check_outputs(options_parser, options)
    return options_parser, options


def report(argv):
    """run-on-device report DIR [DIR...] [--junit FILE] [--html FILE] [--require-levels
    LIST]: one result from the journals of one run, of all the shards of one, or of runs
    apart."""
    options_parser, options = journal_options(argv, "report", (
        "Renders the summary, the level table, the JUnit file and the page from the "
        "journals alone: DIR/journal.jsonl of one run, of each shard of one, or of runs "
        "on several hosts, as one result."), several=True)
    try:
        required = parse_levels(options.require_levels) if options.require_levels else set()
        abis = parse_abis(options.require_abis) if options.require_abis else []
    except FleetError as error:
        options_parser.error(str(error))
    terminal = Terminal()
    try:
        journals, going, unread = merge.read_journals(options.directories, terminal.say)
    except UsageError as error:
        options_parser.error(str(error))
    if not journals:
        return 3
    try:
        records, notes = merge.result(journals, required, abis, unread)
    except MergeError as error:
        options_parser.error(str(error))
    for words in notes:
        terminal.say("run-on-device: %s" % words)
    status = render(records, options, terminal,
                    going=going and len(journals) == 1)
    return 3 if unread and status == 0 else status


def history_command(argv):
    """run-on-device history --db FILE|URI [DIR...] [--since DAYS] [--level N] [--html FILE]
    [--metrics FILE]."""
    options_parser = argparse.ArgumentParser(prog="run-on-device history", description=(
        "Loads the journals of DIRs into the history (a run already there is not loaded "
        "twice), then says per level and ABI and per device how the runs went."),
        formatter_class=formatter())
    options_parser.add_argument("directories", metavar="DIR", nargs="*", help=(
        "directories of runs' --out, each journal loaded once (a resume's later records "
        "update its run)"))
    options_parser.add_argument("--db", metavar="FILE|URI", required=True, help=(
        "an SQLite file, or a PostgreSQL database as postgresql://USER@HOST:PORT/DB (its "
        "password in PGPASSWORD or ~/.pgpass)"))
    options_parser.add_argument("--since", type=float, metavar="DAYS", help=(
        "only the runs that began in the last DAYS days (7: the last week)"))
    options_parser.add_argument("--level", type=int, metavar="N", help=(
        "only the devices of platform level N"))
    options_parser.add_argument("--html", metavar="FILE", help=(
        "write the history's page: the runs by level and ABI, a plot per level of the last "
        "weeks, and links to the last product failures' logs"))
    options_parser.add_argument("--metrics", metavar="FILE", help=(
        "the history's figures in Prometheus' text format, for node_exporter's textfile "
        "collector"))
    options = options_parser.parse_args(argv)
    # Only the history needs its database's module: a run and a report start without it.
    from . import history
    options.junit = None
    if options.since is not None and not 0 < options.since <= LONGEST_HISTORY:
        options_parser.error("--since takes a number of days above 0, at most %d, not %s" % (
            LONGEST_HISTORY, options.since))
    if options.level is not None and not 0 <= options.level <= LONGEST_LEVEL:
        options_parser.error("--level takes a platform level from 0 to %d, not %d" % (
            LONGEST_LEVEL, options.level))
    check_outputs(options_parser, options)
    shown = history.redacted(options.db)
    if history.passwords_of(options.db):
        warn("history: --db %s holds a password, which other users of this host can read on "
             "its command line: give it in PGPASSWORD or ~/.pgpass instead" % shown)
    try:
        database = history.connect(options.db)
    except ImportError:
        options_parser.error(
            "--db %s: this Python (%s, %s) has no psycopg, which a PostgreSQL history "
            "needs: install Debian's python3-psycopg and run the history with Debian's "
            "/usr/bin/python3 (/usr/bin/python3 %s history ...)" % (
                shown, sys.executable, sys.version.split()[0], os.path.abspath(sys.argv[0])))
    except history.NewerSchema as error:  # another runner's to read: no outage
        return database_down(shown, error, 2)
    except history.DatabaseError as error:
        return database_down(shown, error)
    say = Terminal().say
    with contextlib.closing(database):
        try:
            taken = history.load_all(database, options.directories, say)
        except history.DatabaseError as error:
            return database_down(shown, error)
        try:
            if not history.render(database, options.since, options.level, options.html,
                                  options.metrics, say):
                return 3
        except history.DatabaseError as error:
            warn("history: --db %s could not be read: %s" % (shown, error))
            return 3
    if options.directories and not taken:
        # A CI job whose glob matched nothing, or whose every load failed, loaded nothing:
        # that is no success, though the history read well.
        warn("history: none of the %d DIR(s) given was loaded" % len(options.directories))
        return 3
    return 0


def status_command(argv):
    """run-on-device status [--server HOST:PORT]... [--fleet FILE] [--queue URI] [--json]."""
    options_parser = argparse.ArgumentParser(prog="run-on-device status", description=(
        "Says every device of the lab as it stands: its state, level, ABI, labels and "
        "holder (read from its own lock, and from the queue), and the runs that wait in the "
        "queue with what they want."), formatter_class=formatter())
    options_parser.add_argument("--server", dest="servers", action="append", default=[],
                                metavar="HOST:PORT", help=(
                                    "an adb server whose devices to show; any number of them "
                                    "(default: ADB's -H and -P, else localhost:5037)"))
    options_parser.add_argument("--fleet", metavar="FILE", help=(
        "the fleet file: each device's level, ABI and labels, and the devices the servers do "
        "not list"))
    options_parser.add_argument("--queue", metavar="URI", help=(
        "the lab's queue (postgresql://USER@HOST:PORT/DB): the holders it knows and the runs "
        "that wait"))
    options_parser.add_argument("--json", action="store_true", help="the status as JSON")
    options = options_parser.parse_args(argv)
    try:
        plan = argparse.Namespace(servers=[Server(host, port) for host, port in
                                           choose_servers(adb_command(), options.servers)])
        fleet = {}
        if options.fleet:
            with open(options.fleet, encoding="utf-8-sig") as text:
                for entry in parse_fleet(text.read(), options.fleet):
                    fleet[device_of(plan, entry.serial)] = entry
    except (UsageError, ValueError) as error:  # FleetError, and a fleet that is no UTF-8
        options_parser.error(str(error))
    except OSError as error:
        options_parser.error("--fleet %s: %s" % (options.fleet, error.strerror or error))
    from . import loop, status
    events = loop.Loop()
    try:
        rows, unreachable = events.run(status.from_servers(plan.servers, fleet, loop.Stop()))
    finally:
        events.close()
    devices, waiting = [], None
    if options.queue:
        try:
            queue = claims.Queue(options.queue, None, None)
            devices, waiting = queue.status()
            queue.close()
        except ImportError:
            options_parser.error(claims.without_psycopg(options.queue))
        except claims.QueueError as error:
            unreachable.append("--queue %s: %s" % (claims.shown(options.queue), error))
    for words in unreachable:
        warn("status: %s" % words)
    print(status.render(status.with_queue(rows, devices, waiting), options.json))
    return 3 if unreachable else 0
