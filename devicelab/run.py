"""A run of the devices: the devices chosen (the fleet's, -s's, each server's list, a shard's
part), the descriptors they may use, each device run into the journal, then the results
rendered from the journal and the run's exit status. cli.py checks the options and starts it."""

import datetime
import os
import resource
import socket
import time

from . import VERSION, journal
from .abi import executable_identity
from .adb import check_servers, listed_devices
from .errors import UNAVAILABLE, Ended, Unusable, UsageError, words_of
from .journal import names_digest
from .judge import Outcome
from .report import device_line, progress, render, warn
from .worker import device_name, run_all, run_one


def shard_words(shard, devices):
    return ("--shard %d/%d: the fleet has %d device(s), so that some of %d shards would have "
            "none: give N at most %d" % (shard[0], shard[1], devices, shard[1], devices))


async def chosen_devices(plan, options):
    """The devices to run, as (Server, serial), in order: the fleet's, -s's, and with --all
    each server's list; a fleet device that its server does not list comes back apart, as
    absent, and so does a server whose list could not be had (its name and why)."""
    if plan.resumed is not None:
        plan.journal.add({"kind": "order", "devices": list(plan.resumed)})
        return plan.resume_keys, [], []
    if not (plan.fleet or plan.serials or options.all):
        # adb's own choice: the device ANDROID_SERIAL names, which the server is asked about
        # too, or the only one.
        return [(plan.servers[0], os.environ.get("ANDROID_SERIAL") or None)], [], []
    listed, failed = set(), []
    for server in plan.servers:
        if not (plan.fleet or options.all) or (server.refusal and not options.all):
            continue
        try:
            if server.refusal:
                raise server.lost()
            listed.update((server, serial) for serial, _ in await listed_devices(server))
        except (Unusable, Ended) as error:
            failed.append((server, error))
    keys = list(plan.expected) + plan.serials + (
        sorted(listed, key=lambda key: (plan.servers.index(key[0]), key[1]))
        if options.all else [])
    keys = list(dict.fromkeys(keys))
    if plan.shard:
        names = {device_name(plan, *key): key for key in keys}
        if plan.shard[1] > len(names):
            raise UsageError(shard_words(plan.shard, len(names)))
        plan.shard_names = sorted(names)
        part = set(journal.shard_part(names, *plan.shard))
        keys = [key for key in keys if device_name(plan, *key) in part]
        plan.journal.add({"kind": "shard", "shard": list(plan.shard),
                          "digest": names_digest(plan.shard_names),
                          "devices": plan.shard_names})
    absent = [key for key in keys if key in plan.expected and key not in listed
              and not key[0].refusal]
    plan.journal.add({"kind": "order", "devices": [device_name(plan, *key) for key in keys]})
    return [key for key in keys if key not in absent], absent, failed


async def run(plan, options, started):
    """The devices, each step into the journal as it ends; then, from the journal, the result
    files, whole, and last the terminal's summary."""
    plan.journal.add({"kind": "resume" if plan.resumed is not None else "run",
                      "argv": plan.argv, "scenarios": plan.scenarios,
                      "host": socket.gethostname(), "runner": VERSION,
                      "started": datetime.datetime.now(datetime.timezone.utc).isoformat(
                          timespec="milliseconds").replace("+00:00", "Z"),
                      "executables": {abi: executable_identity(path)
                                      for abi, path in plan.executables.items()},
                      "fleet_text": plan.fleet_text,
                      "fail_on_flaky": options.fail_on_flaky,
                      "pipeline": options.pipeline or ci_pipeline(),
                      "required": sorted(plan.required),
                      "required_abis": plan.required_abis,
                      "fleet": [[device_name(plan, *key), level, key in plan.required_keys,
                                 plan.expected_abi.get(key)]
                                for key, level in plan.expected.items()]})
    await check_servers(plan.servers)
    serials, absent, failed = await chosen_devices(plan, options)
    fit_descriptors(serials)
    for server, error in failed:
        warn(str(error))
        plan.journal.server(server.name, error)
    for key in absent:
        outcome = Outcome(device_name(plan, *key), plan.new_steps(),
                          error="expected at level %d, not found" % plan.expected[key])
        outcome.cause = UNAVAILABLE
        outcome.expected_level = plan.expected[key]
        outcome.expected_abi = plan.expected_abi.get(key)
        plan.journal.device(outcome)
        plan.terminal.say(device_line(outcome))
    plan.one = plan.resumed is None and not (plan.fleet or plan.serials or options.all)
    if serials:
        total = len(serials) + len(absent)

        def waiting():
            if plan.terminal.tty and not plan.one:  # the status line: a terminal's only
                plan.terminal.status(progress(plan.journal.records, total,
                                              time.monotonic() - started, plan.waiting))
        await run_all(lambda key: run_one(key, plan), serials, options.jobs, waiting)
        plan.terminal.end_status()
    # On the disk before the summary says anything: what it says is there.
    lost = plan.journal.close()
    status = render(plan.journal.records, options.junit, options.html, plan.terminal,
                    time.monotonic() - started, quiet=plan.one)
    if lost is not None:
        warn("the journal could not be written: %s (%s): report and resume cannot read this "
             "run whole" % (words_of(lost), os.path.join(
                 plan.out, journal.NAME)))
        status = status if status == 1 else 3
    if plan.stop.stopped_by is not None:
        return 128 + plan.stop.stopped_by
    return status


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


def fit_descriptors(keys):
    """Each server's devices in flight lowered to what the descriptors left allow, said once:
    a run that runs out of them would take every call's failure for a server's."""
    try:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (OSError, ValueError):
        return
    if limit == resource.RLIM_INFINITY:
        return
    counts = {}
    for server, _ in keys:
        counts[server] = counts.get(server, 0) + 1
    room = limit - open_descriptors() - RUN_DESCRIPTORS - len(counts)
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
    """The pipeline's id that the CI running this job gives, else None: GitLab's, GitHub's
    (a re-run of a workflow is another attempt of the same run) or Jenkins'."""
    environment = os.environ
    if environment.get("CI_PIPELINE_ID"):
        return "gitlab-" + environment["CI_PIPELINE_ID"]
    if environment.get("GITHUB_RUN_ID"):
        return "github-%s-%s" % (environment["GITHUB_RUN_ID"],
                                 environment.get("GITHUB_RUN_ATTEMPT") or "1")
    if environment.get("BUILD_TAG"):
        return "jenkins-" + environment["BUILD_TAG"]
    return None
