"""A run of the devices: the devices chosen (the fleet's, -s's, each server's list, a shard's
part), the descriptors they may use, each device run into the journal, then the results
rendered from the journal (also of journals alone: run-on-device report) and the exit status
they give. cli.py checks the options and starts it."""

import os
import resource
import signal
import socket
import time

from . import VERSION, journal, loop
from .abi import executable_identity
from .adb import check_servers, listed_devices
from .health import NETWORK_SERIAL
from .coverage import level_table, uncovered
from .errors import REFUSED, UNAVAILABLE, Ended, Unusable, UsageError, words_of
from .judge import unused
from .logs import clear_logs, log_path
from .merge import names_digest, shard_part
from .pool import serve
from .protocol import new_token
from .report import (Terminal, device_line, flaky_lines, level_summary, progress, run_facts,
                     summary, warn, write_junit)
from .worker import Target, keep, run_all, run_one


def shard_words(shard, devices):
    return ("--shard %d/%d: the fleet has %d device(s), so that some of %d shards would have "
            "none: give N at most %d" % (shard[0], shard[1], devices, shard[1], devices))


class RunState:
    """A run's state beside its options (`plan`, fixed once checked): the journal, the stop,
    the terminal, the devices that wait for another run's lock; with a resume, the runs each
    device had, its Targets as the journal names them and the logs as the runs before wrote
    them."""

    def __init__(self, plan, journal, stop, resumed=None, targets=(), log_before=None):
        self.plan = plan
        self.sequence = plan.sequence()
        self.journal = journal
        self.stop = stop
        self.terminal = Terminal()
        self.resumed = resumed            # resume: {device name: the runs it had}
        self.resume_targets = list(targets)
        self.log_before = log_before or {}
        self.waiting = {}                 # {device name: the holder of the lock it waits for}
        # One device chosen by adb: its transcript on the terminal, and no status line.
        self.one = resumed is None and not (plan.fleet or plan.serials or plan.all)


def device_name(plan, server, serial):
    """How a device is named in every result: by its serial alone with one server, else with
    its server too, since two hosts may hold the same serial; in a shard always with its
    server, a local one by the host's name, so that no two jobs' names clash."""
    if serial is None:
        return os.environ.get("ANDROID_SERIAL") or "device"
    if plan.shard:
        return "%s@%s" % (serial, server.label)
    return serial if len(plan.servers) == 1 else "%s@%s" % (serial, server.name)


def target(plan, server, serial, name=None):
    """The Target of a device, named once, here (or as a journal named it: `name`)."""
    key = (server, serial)
    return Target(server, serial, name or device_name(plan, server, serial),
                  plan.expected.get(key), plan.expected_abi.get(key))


def order_record(targets):
    """The journal's record of the devices to run, in order: each one's name, and where it is
    (its server and serial), which resume runs it by."""
    return {"kind": "order", "devices": [each.name for each in targets],
            "places": [[each.server.name, each.serial] for each in targets]}


async def chosen_devices(run, asked):
    """The devices to run, as Targets, in order: the fleet's, -s's, and with --all each
    server's list (`asked`: the lists asked already, by server); a fleet device that its
    server does not list comes back apart, as absent, and so does a server whose list could
    not be had (the server and the error)."""
    plan = run.plan
    if run.resumed is not None:
        run.journal.add(order_record(run.resume_targets))
        return run.resume_targets, [], []
    if not (plan.fleet or plan.serials or plan.all):
        # adb's own choice: the device ANDROID_SERIAL names, which the server is asked about
        # too, or the only one.
        server = plan.servers[0]
        return [target(plan, server, os.environ.get("ANDROID_SERIAL") or None)], [], []
    failed, had = [], {}  # had: {server: the serials of its list}
    named = {server for server, _ in plan.serials}
    for server in plan.servers:
        if not (plan.fleet or plan.all or server in named) or (
                server.refusal and not plan.all):
            continue
        try:
            if server.refusal:
                raise server.lost_error()
            devices = await listed_devices(server, asked.get(server),
                                           empty=not (plan.fleet or plan.all))
            had[server] = [serial for serial, _ in devices]
        except (Unusable, Ended) as error:
            if plan.fleet or plan.all:  # else each device named says it, in its own words
                failed.append((server, error))
    listed = {(server, serial) for server, serials in had.items() for serial in serials}
    keys = list(plan.expected) + plan.serials + (
        sorted(listed, key=lambda key: (plan.servers.index(key[0]), key[1]))
        if plan.all else [])
    targets = [target(plan, *key) for key in dict.fromkeys(keys)]
    if plan.shard:
        names = [each.name for each in targets]
        if plan.shard[1] > len(names):
            raise UsageError(shard_words(plan.shard, len(names)))
        part = set(shard_part(names, *plan.shard))
        targets = [each for each in targets if each.name in part]
        run.journal.add({"kind": "shard", "shard": list(plan.shard),
                         "digest": names_digest(names), "devices": sorted(names)})
    absent = []
    for each in targets:
        key = (each.server, each.serial)
        if key in listed:
            continue
        if key in plan.expected and not each.server.refusal:
            absent.append((each, "expected at level %d, not found" % each.expected_level,
                           UNAVAILABLE))
        elif key in plan.serials and each.server in had and not NETWORK_SERIAL.fullmatch(
                each.serial):
            # A serial that -s names and its server's list does not (a typo, most often) is
            # known now, and no wait brings it; a network device's may, through adb connect.
            absent.append((each, unlisted_words(each, had[each.server]), REFUSED))
    if not plan.per_level:  # a run that chooses by kind orders each device as it takes it
        run.journal.add(order_record(targets))
    gone = {each for each, _, _ in absent}
    return [each for each in targets if each not in gone], absent, failed


def unlisted_words(each, serials):
    """Why a device that -s names is not run: its server does not list it, and what it
    lists (`serials`)."""
    shown = " ".join(serials[:UNLISTED_SHOWN]) or "no device"
    if len(serials) > UNLISTED_SHOWN:
        shown += " and %d more" % (len(serials) - UNLISTED_SHOWN)
    return "device '%s' not found: adb server %s lists %s" % (each.serial, each.server.name,
                                                             shown)


UNLISTED_SHOWN = 10  # serials of a server's list named with a device it does not list


def start(plan, resumed=None, resumed_targets=()):
    """The run of `plan`, from its start to its exit status: the logs that an earlier run into
    --out left removed (a resume's `resumed` devices' logs are appended to, and read first),
    the descriptors raised, the devices run on one loop whose signals stop them, and the
    journal closed at the end."""
    started = time.monotonic()
    if plan.out and resumed is None:
        clear_logs(plan.out)
    raise_descriptor_limit()
    log_before = {}
    for name in resumed or ():  # appended to, not written over
        try:
            with open(log_path(plan.out, name), encoding="utf-8", errors="replace") as log:
                log_before[name] = log.read()
        except OSError:
            pass
    state = RunState(plan, journal.Journal(plan.out, append=resumed is not None, token=new_token()),
                loop.Stop(), resumed, list(resumed_targets), log_before)
    events = loop.Loop()
    try:
        # A dropped ssh session (SIGHUP) ends the run as SIGTERM does.
        events.take_signals((signal.SIGINT, signal.SIGTERM, signal.SIGHUP), state.stop.stop)
        try:
            return events.run(run_and_render(state, started))
        except UsageError as error:
            warn(str(error))
            return 2
    finally:
        # The results are written: a late signal (a second Ctrl-C) changes nothing now, nor
        # while the interpreter winds down, which would otherwise die of it.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        events.close()
        state.journal.close()


async def run_and_render(state, started):
    """The devices, each step into the journal as it ends; then, from the journal, the result
    files, whole, and last the terminal's summary; the run's exit status."""
    plan = state.plan
    pipeline, attempt = ci_pipeline()
    state.journal.add({"kind": "resume" if state.resumed is not None else "run",
                       "argv": plan.argv, "scenarios": plan.scenarios,
                       "host": socket.gethostname(), "runner": VERSION,
                       "started": journal.utc_text(time.time()),
                       "executables": {abi: executable_identity(path)
                                       for abi, path in plan.executables.items()},
                       "fleet_text": plan.fleet_text,
                       "fail_on_flaky": plan.fail_on_flaky,
                       "pipeline": plan.pipeline or pipeline, "attempt": attempt,
                       "required": sorted(plan.required),
                       "required_abis": plan.required_abis,
                       "fleet": [[device_name(plan, *key), level, key in plan.required_keys,
                                  plan.expected_abi.get(key)]
                                 for key, level in plan.expected.items()]})
    asked = await check_servers(plan.servers, listing=state.resumed is None and bool(
        plan.fleet or plan.all or plan.serials), at_once=descriptor_room())
    targets, absent, failed = await chosen_devices(state, asked)
    fit_descriptors(targets)
    for server, error in failed:
        warn(str(error))
        state.journal.server(server.name, error)
    if plan.per_level:
        await serve(state, targets, absent)
        absent, targets = [], []
    for each, error, cause in absent:
        outcome = unused(each.name, plan.new_steps(), error, cause, each.expected_level,
                         each.expected_abi)
        outcome.lines.append("run-on-device: %s: cannot be used: %s" % (each.name, error))
        keep(state, outcome, [])  # its log says it too, as any device's that could not be used
        state.terminal.say(device_line(outcome))
    if targets:
        total = len(targets) + len(absent)

        def waiting():
            if state.terminal.tty and not state.one:  # the status line: a terminal's only
                state.terminal.status(progress(state.journal.records, total,
                                               time.monotonic() - started, state.waiting))
        await run_all(lambda each: run_one(each, state), targets, plan.jobs, waiting)
        state.terminal.end_status()
    # On the disk before the summary says anything: what it says is there.
    lost = state.journal.close()
    status = render(state.journal.records, plan, state.terminal, time.monotonic() - started,
                    quiet=state.one)
    if lost is not None:
        warn("the journal could not be written: %s (%s): report and resume cannot read this "
             "run whole" % (words_of(lost), os.path.join(plan.out, journal.NAME)))
        status = status if status == 1 else 3
    if state.stop.stopped_by is not None:
        return 128 + state.stop.stopped_by
    return status


def render(records, outputs, terminal, seconds=None, quiet=False, going=False):
    """The result files (`outputs`: the junit, html and summary paths, any of them None) and
    the summary from the journal's records (of one run, or of a merge; `going`: of a run that
    is still going); the exit status that they give."""
    run_record, outcomes = journal.outcomes(records, going)
    outcomes += journal.servers(records, run_record.get("scenarios", []))
    required = set(run_record.get("required", []))
    abis = [abi for abi in run_record.get("required_abis") or [] if isinstance(abi, str)]
    shard = next((record["shard"] for record in records if record.get("kind") == "shard"),
                 None)
    if shard:  # what is covered is the merge's to say, over all the shards
        required, abis = set(), []
    rows = level_table(outcomes, required, abis)
    missing = uncovered(rows, required, abis)
    seconds = sum(outcome.seconds for outcome in outcomes) if seconds is None else seconds
    unwritten = False

    def status():
        return exit_status(outcomes, missing, unwritten, run_record.get("fail_on_flaky"))
    # In this order, so that the page and the summary say a JUnit file that was not written.
    for path, write in ((outputs.junit, lambda path: write_junit(
            path, outcomes, seconds, rows, missing, required, abis)),
                        (outputs.html, lambda path: write_page(
                            path, outcomes, rows, run_record.get("scenarios", []),
                            run_facts(run_record, status()))),
                        (outputs.summary, lambda path: write_summary(
                            path, run_record, outcomes, rows, missing, status()))):
        if not path:
            continue
        try:
            write(path)
        except OSError as error:
            unwritten = True
            warn("cannot write %s: %s" % (path, error))
    step_summary = os.environ.get("GITHUB_STEP_SUMMARY")
    if step_summary:
        from .summaries import append_step_summary
        append_step_summary(step_summary, run_record, outcomes, rows, status())
    if not quiet:
        terminal.say(summary(outcomes, run_record.get("scenarios", [])))
    else:  # one device, whose transcript was the output: only that it passed after a retry
        for line in flaky_lines(outcomes):
            terminal.say(line)
    if not quiet or required:
        terminal.say(level_summary(rows))
    if shard:
        terminal.say("shard %d of %d: what is covered is said by run-on-device report over "
                     "the DIRs of all %d" % (shard[0], shard[1], shard[1]))
    return status()


def write_summary(path, *facts):
    from .summaries import write_summary  # imported only when a summary is asked for
    write_summary(path, *facts)


def write_page(path, outcomes, rows, words, facts):
    from .page import write_html  # imported only when a page is asked for
    write_html(path, outcomes, rows, words, facts)


def exit_status(outcomes, missing, unwritten, fail_on_flaky):
    """1 when a step failed somewhere (a fault of the product); 3 when none did, but a device
    or the lab had an error (that no twin's run took over), a required level (or level and
    ABI) is `missing`, a result file is `unwritten`, or, `fail_on_flaky`, a device passed
    only after a lab error or a twin ran in its place; else 0."""
    if any(outcome.failed() for outcome in outcomes):
        return 1
    trouble = (bool(missing) or unwritten
               or any(outcome.lab_error() and not outcome.twin for outcome in outcomes)
               or fail_on_flaky and any(outcome.flaky() or outcome.twin for outcome in outcomes))
    return 3 if trouble else 0


# Descriptors a device in flight holds at most (its call, and a question about its server or
# a request of its own beside it), and what the run keeps besides (the journal, its lock, a
# log being written, the loop's own, a result file).
DEVICE_DESCRIPTORS = 2
RUN_DESCRIPTORS = 16


def raise_descriptor_limit():
    """The soft limit on open descriptors raised to the hard one: a run of many servers needs
    more than the common 1024."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (OSError, ValueError):
        pass


def open_descriptors():
    for place in ("/proc/self/fd", "/dev/fd"):
        try:
            return len(os.listdir(place))
        except OSError:
            pass
    return 0


def descriptors_left():
    """(the limit on open descriptors, how many of them the run's connections may take), or
    None where no limit is set."""
    try:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (OSError, ValueError):
        return None
    if limit == resource.RLIM_INFINITY:
        return None
    return limit, limit - open_descriptors() - RUN_DESCRIPTORS


def descriptor_room():
    """How many connections the descriptors left allow at once (at least one), or None
    where no limit is set."""
    left = descriptors_left()
    return None if left is None else max(1, left[1])


def fit_descriptors(targets):
    """Each server's devices in flight lowered to what the descriptors left allow, said once:
    a run that runs out of them would take every call's failure for a server's."""
    left = descriptors_left()
    if left is None:
        return
    limit = left[0]
    counts = {}
    for each in targets:
        counts[each.server] = counts.get(each.server, 0) + 1
    room = left[1] - len(counts)
    wanted = sum(min(server.calls, count) for server, count in counts.items())
    if not counts or wanted * DEVICE_DESCRIPTORS <= room:
        return
    each = max(1, room // (DEVICE_DESCRIPTORS * len(counts)))
    for server in counts:
        server.calls = min(server.calls, each)
    warn("%d file descriptors (ulimit -n) leave room for %d device(s) in flight on each of "
         "the %d server(s), not the %d wanted: the others wait their turn" % (
             limit, each, len(counts), wanted))


def ci_pipeline():
    """(the pipeline's id, this job's attempt) that the CI running this job gives, else
    (None, None): GitLab's pipeline and its job (a retried job is a new job of the same
    pipeline), GitHub's run and its attempt (a re-run of failed jobs is another attempt of
    the same run), Jenkins' build."""
    environment = os.environ
    if environment.get("CI_PIPELINE_ID"):
        return "gitlab-" + environment["CI_PIPELINE_ID"], environment.get("CI_JOB_ID")
    if environment.get("GITHUB_RUN_ID"):
        return "github-" + environment["GITHUB_RUN_ID"], environment.get("GITHUB_RUN_ATTEMPT")
    if environment.get("BUILD_TAG"):
        return "jenkins-" + environment["BUILD_TAG"], None
    return None, None
