"""One device's session: the set-up (state, root shell, level, ABI, the run's lock, the pushes,
whether the package is installed), the scenarios in one shell call, and the lock's release on
every way out."""

import collections
import functools
import os
import re
import shlex
import time

from .abi import abi_kind, choose, device_abis, file_digest
from .adb import CALL_TIMEOUT, adb_words, sync_service
from .errors import (DEVICE_LOST, RESTARTED, AdbError, AdbTimeoutError, Ended, Held, Refused,
                     ServerLost, Unusable)
from .health import UNAUTHORIZED, booted, check_data_space, unauthorized
from .judge import (FAILURE, FIXTURES, FIXTURE_DIR, LOWEST_LEVEL, PACKAGE, PASS, Step,
                    expected_status, judge, parse_report)
from .lock import (BOOT_ID, LOCK, LOCK_MARGIN, Owner, held, lock_script, release, stale,
                   take_over, unlock_script)
from .protocol import NUMBER, end_line, new_token, one_write, read_ids, section, sections


# What a device's sequence needs of the run's options: the level to judge it as (None: its
# own), the expectations table, {ABI: executable}, the fixtures' directory, and how long it
# may wait for another run's lock.
Sequence = collections.namedtuple("Sequence", (
    "level", "expectations", "executables", "fixtures", "wait_for_device"))

REMOTE_EXE = "/data/local/tmp/pm_integration"
PUSH_TIMEOUT = 120


def uid_of(text):
    """The uid that `id` or `id -u` printed: a bare number (toybox, coreutils) or the whole
    line that a toolbox id prints whatever its arguments (uid=0(root) gid=0(root) ...)."""
    line = text.strip().split("\n")[0].strip() if text.strip() else ""
    match = re.fullmatch(r"([0-9]+)", line) or re.match(r"uid=([0-9]+)(\(|\s|$)", line)
    return int(match.group(1)) if match else None


# A probe of root through su, run by the prelude only where it is needed: the lock is this
# run's (no su of a device that another run holds) and the shell is not root already.
# It says when it starts a su, so that a call that ends in the middle can tell a su that waits
# for a grant on the screen from a device that stopped answering.
SU_PROBE = ('case "$(cat %s/owner 2>/dev/null)" in *" run=%%s "*) case "$(id)" in "uid=0("*) '
            'echo 0 ;; *) echo "%%s"; %%s ;; esac ;; esac' % LOCK)
SU_FORMS = (("su0", "su 0", "su 0 id -u"), ("suc", "su -c", "su -c 'id -u'"))


async def prelude(device, timeout_seconds, token, emit, retry=True):
    """One shell call for what the set-up needs, each part's output read on its own: the
    shell's uid, the level, the ABI, the device's clock, the run's lock (to expire a margin
    after `timeout_seconds`, the device's time left), the fixture directory and, where the
    shell is not root, what each form of su gives. A stale lock is taken over once, and the
    transcript says so."""
    marker = "PM_PRELUDE_" + new_token()
    parts = [("boot", "cat " + BOOT_ID),
             ("booted", "getprop sys.boot_completed"), ("room", "df /data"),
             ("uid", "id -u"), ("level", "getprop ro.build.version.sdk"),
             ("abi", "getprop ro.product.cpu.abi"),
             ("abilist", "getprop ro.product.cpu.abilist"),
             ("abi2", "getprop ro.product.cpu.abi2"), ("now", "date +%s"),
             ("lock", lock_script(token, int(timeout_seconds) + LOCK_MARGIN, device.server.name)),
             ("owner", "cat %s/owner" % LOCK), ("mkdir", "mkdir -p " + FIXTURE_DIR),
             ("digests", DIGESTS)] + [
                 (name, SU_PROBE % (token, "%s %s begins" % (marker, name), probe))
                 for name, _, probe in SU_FORMS]
    ended = ['{ %s; } 2>&1; echo "%s %s $?"' % (command, marker, name)
             for name, command in parts]
    # The quick parts come in one write; the su probes as they go, since a su that waits
    # for a grant is told by the line its probe printed before it.
    quick = len(parts) - len(SU_FORMS)
    script = "\n".join([one_write("\n".join(ended[:quick]))] + ended[quick:])
    try:
        status, out, err = await device.shell(script)
    except (AdbTimeoutError, Ended) as error:
        # Which part it was waiting for: a su that waits for a grant on the screen hangs.
        partial = error.partial.replace("\r", "")
        reached = sections(partial, marker)
        waiting = next((form for name, form, _ in SU_FORMS if name not in reached and (
            "%s %s begins" % (marker, name)) in partial.split("\n")), None)
        if waiting:
            hint = "(is it waiting for a grant on the device's screen?)"
            if isinstance(error, Ended):
                if device.stop.stopped:
                    raise
                raise Ended("%s, waiting for %s %s" % (error, waiting, hint),
                            error.cause) from None
            raise Unusable("the device gives no root shell: %s gave no answer within %d s %s"
                           % (waiting, CALL_TIMEOUT, hint)) from None
        raise
    found = sections(out, marker)
    for name, command in parts:
        if name not in found:
            await lost_in_setup(device)
            raise Unusable("the device's shell did not run '%s' (adb shell status %s: %s)"
                           % (command, status, adb_words(out, err)))
    for name in ("uid", "level", "abi", "mkdir"):
        if found[name][0] != 0:
            raise Unusable("'%s' failed on the device with status %d: %s" % (
                dict(parts)[name], found[name][0], " ".join(found[name][1]).strip()))
    text = {name: "\n".join(line for line in lines if line != "%s %s begins" % (marker, name))
            .strip() for name, (_, lines) in found.items()}
    if "run=%s" % token not in text["owner"]:
        now = int(text["now"]) if NUMBER.fullmatch(text["now"]) else None
        seen = Owner(text["owner"] if found["owner"][0] == 0 else "")  # else cat's complaint
        why = stale(seen, now, timeout_seconds)
        if why and retry and await take_over(device, seen.text, token):
            emit("took over the lock %s of another run: %s (%s)" % (LOCK, why,
                                                                   seen.text.strip()))
            return await prelude(device, timeout_seconds, token, emit, retry=False)
        if found["owner"][0] != 0:
            raise Unusable("cannot make the lock %s: %s" % (LOCK, text["lock"] or text["owner"]))
        raise held(seen, now, device.serial, device.server)
    return text


# The files a run pushes, where they rest on the device between runs.
AT_REST = [REMOTE_EXE] + ["%s/%s" % (FIXTURE_DIR, name) for name in FIXTURES]
# Their digests as the device computes them, by the digest tool its level has (toybox's
# sha256sum, else its md5sum; a toolbox has none): a push is skipped only for bytes that the
# device proves it holds, never by a name, a size or a time.
DIGESTS = ('if sha256sum /dev/null >/dev/null 2>&1; then sha256sum %(files)s; '
           'elif md5sum /dev/null >/dev/null 2>&1; then md5sum %(files)s; fi 2>/dev/null; true'
           % {"files": " ".join(AT_REST)})
DIGEST_KINDS = {64: "sha256", 32: "md5"}  # a digest's kind by its length in hex


def digests_on_device(text):
    """{path on the device: (kind, hex digest)} of what DIGESTS printed."""
    found = {}
    for line in text.split("\n"):
        digest, _, path = line.strip().partition("  ")
        kind = DIGEST_KINDS.get(len(digest))
        if kind and path in AT_REST and re.fullmatch("[0-9a-f]+", digest):
            found[path] = (kind, digest)
    return found


# A local file's digest, once a run for each file and kind: every device gets the same ones.
local_digest = functools.lru_cache(maxsize=None)(file_digest)


WAIT_PAUSES = (1, 2, 4, 8, 15)  # seconds between two looks at a device another run holds


async def claimed(device, wait_for_device, waiting, token, emit, outcome):
    """The set-up's facts once the device's lock is this run's. A device in use by another
    run is waited for, --wait-for-device seconds at most and never past its holder's lock
    expiry (which then makes it stale), looked at again after pauses that grow to 15 s; the
    wait moves the device's deadline on, so that it costs none of it, and the transcript and
    the status line name the holder. Held once the wait is over."""
    waited = 0.0
    said = None
    looks = 0
    while True:
        try:
            return await prelude(device, device.deadline.left(), token, emit)
        except Held as busy:
            left = wait_for_device - waited
            if busy.expires_in is not None:
                left = min(left, busy.expires_in + 1)
            if left <= 0 or device.stop.stopped:
                if said:
                    emit("waited %.0f s for the device: it is still in use" % waited)
                raise
            if busy.holder != said:
                emit("waiting for the device, at most %g s: in use by %s" % (
                    min(left, wait_for_device - waited), busy.holder))
                said = busy.holder
            waiting[outcome.name] = busy.holder
            pause = min(left, WAIT_PAUSES[min(looks, len(WAIT_PAUSES) - 1)])
            looks += 1
            begun = time.monotonic()
            try:
                await device.stop.pause(pause)
            finally:
                waiting.pop(outcome.name, None)
            spent = time.monotonic() - begun
            waited += spent
            device.deadline.shift(spent)  # a wait for another run's lock costs none of it
            if device.stop.stopped:
                raise device.stop.stopped_error(" while it waited for another run's lock")


async def lost_in_setup(device):
    """A set-up call that ended early: if the device is gone, that is what the user reads."""
    try:
        status, out, err = await device.get_state()
    except ServerLost:
        raise
    except (Unusable, OSError):
        return
    if status == 0 and out.strip() != "device" and not device.reached:
        # No call took the device: it was in that state before the set-up (the list that
        # stood for its state is half a second old), not lost in it.
        raise Unusable("its state is '%s', not 'device'" % adb_words(out, err))
    if status != 0 or out.strip() != "device":
        raise Unusable("the device was lost during the set-up (adb get-state: %s)"
                       % adb_words(out, err))


def root_shell(facts):
    """How this device runs a command as root: "" in a root adb shell, "su 0" or "su -c";
    otherwise Unusable with what each su said."""
    if uid_of(facts["uid"]) == 0:
        return ""
    said = []
    for name, form, _ in SU_FORMS:
        if uid_of(facts[name]) == 0:
            return form
        said.append("%s said: %s" % (form, adb_words(facts[name], "")))
    raise Unusable("the device gives no root shell (neither su 0 nor su -c): %s; grant the "
                   "shell root or use a device whose adb shell is root" % "; ".join(said))


def root_command(as_root, command):
    """The command as root: as it is in a root shell, its words after "su 0", one quoted word
    after "su -c"."""
    if not as_root:
        return command
    return "%s %s" % (as_root, shlex.quote(command) if as_root == "su -c" else command)


async def run_device(device, sequence, emit, outcome, token, on_step, waiting):
    """Runs the scenarios on one device as `sequence` says; `emit` takes each line of its
    transcript, `on_step` each step as it ends; `waiting`: {device name: the holder it waits
    for}, while it waits for another run's lock. Fills outcome.level and outcome.steps, or
    raises Unusable or Ended. The lock is released on every way out that can still reach the
    device, also one before the set-up knew whether it took the lock: the release removes
    only this run's own. `token` names the run's lock; a
    device's runs of its sequence share it, so that a lock that a lost run could not release
    is the next run's own."""
    if "\0" in (device.serial or ""):
        raise Refused("its serial holds a NUL byte, which no adb command line can carry")
    status, out, err = await device.get_state(listed=True)
    if status != 0:
        words = adb_words(out, err)
        if outcome.expected_level is not None and "not found" in words:
            raise Unusable("expected at level %d, not found (adb get-state: %s)" % (
                outcome.expected_level, words))
        if unauthorized(words):
            raise Refused("adb get-state: %s: %s" % (words, UNAUTHORIZED))
        if device.serial is None and "more than one device" in words:
            raise Unusable("adb sees more than one device and none was named: pick them with "
                           "-s SERIAL (any number of times) or --all (adb get-state: %s)"
                           % words)
        raise AdbError("adb get-state: %s" % words)
    if unauthorized(out):
        raise Refused("its state is 'unauthorized': %s" % UNAUTHORIZED)
    if out.strip() != "device":
        raise Unusable("its state is '%s', not 'device'" % adb_words(out, err))
    # The push's session and the steps' connection opened beside the set-up, except for a
    # device that may wait for another run's lock: that wait would hold them idle.
    ahead = steps_ahead = None
    if not sequence.wait_for_device:
        ahead = device.ahead(device.call(PUSH_TIMEOUT), sync_service)
        steps_ahead = device.ahead(device.call())
    locked = True
    try:
        facts = await (claimed(device, sequence.wait_for_device, waiting, token, emit, outcome)
                       if sequence.wait_for_device
                       else prelude(device, device.deadline.left(), token, emit))
        outcome.setup_boot_id = facts["boot"] or None
        await booted(device, facts["booted"], emit)
        check_data_space(facts, sequence.executables, sequence.fixtures)
        as_root = root_shell(facts)
        own = facts["level"].strip()
        level_text = str(sequence.level) if sequence.level is not None else own
        if not NUMBER.fullmatch(level_text):
            raise Unusable("cannot tell the platform level (ro.build.version.sdk is '%s')"
                           % level_text)
        if int(level_text) < LOWEST_LEVEL:
            raise Refused("its platform level %s is below %d, the lowest the driver supports"
                           % (level_text, LOWEST_LEVEL))
        # The device's own level, also when --level judges it as another: the history and
        # the coverage file it by what it is, and the judged level apart.
        outcome.level = int(own) if NUMBER.fullmatch(own) else None
        outcome.judged_as = min(int(level_text), max(sequence.expectations))
        if outcome.expected_level is not None and outcome.level is not None and (
                outcome.expected_level != outcome.level):
            raise Refused("it reports platform level %d; the fleet file says %d" % (
                outcome.level, outcome.expected_level))
        reported = facts["abi"].strip()
        if outcome.expected_abi is not None and outcome.expected_abi != reported:
            raise Refused("it reports ABI %s; the fleet file says %s" % (
                reported or "none", outcome.expected_abi))
        outcome.abi = choose(device_abis(facts), sequence.executables)
        executable = sequence.executables[outcome.abi]
        staged = await push(device, sequence.fixtures, executable,
                            digests_on_device(facts["digests"]), emit, ahead)
        emit("device platform level %s" % (outcome.level if outcome.level is not None else
                                            "unknown") + (
            " (judged as %d)" % outcome.judged_as if outcome.judged_as != outcome.level else ""))
        emit("device ABIs %s: the %s executable (%s)" % (
            ", ".join(device_abis(facts)), outcome.abi, abi_kind(outcome.abi)))
        locked = await run_steps(device, as_root, staged, outcome, emit, sequence.expectations,
                                 token, on_step, steps_ahead)
    finally:
        for opened in (ahead, steps_ahead):
            if opened:
                opened.drop()
        if locked:
            await release(device, token)


async def push(device, fixtures, executable, on_device, emit, ahead=None):
    """The executable and the fixtures in one sync session (the one opened `ahead`, if any),
    all into the fixture directory, less those that the device holds already
    (`on_device`: {path at rest: (kind, digest)}); the
    executable's path there, which the steps' call moves to its place, or None when it is in
    its place already. (An executable named like a fixture goes straight to its place.)"""
    name = os.path.basename(executable)
    staged = None if name in FIXTURES else "%s/%s" % (FIXTURE_DIR, name)
    files = [(executable, staged or REMOTE_EXE, REMOTE_EXE)] + [
        (os.path.join(fixtures, fixture), "%s/%s" % (FIXTURE_DIR, fixture),
         "%s/%s" % (FIXTURE_DIR, fixture)) for fixture in FIXTURES]
    sent = []
    for local, target, at_rest in files:
        kind, digest = on_device.get(at_rest, (None, None))
        if kind and local_digest(local, kind) == digest:
            emit("%s already on the device (%s %s)" % (at_rest, kind, digest))
            if at_rest == REMOTE_EXE:
                staged = None
        else:
            sent.append((local, target))
    if sent:
        await device.push(sent, device.call(PUSH_TIMEOUT), ahead)
    return staged


def changed(before, after, number):
    """Why step `number` is no verdict of the product's: the device rebooted or its runtime
    restarted since the first step began; None while neither did."""
    if after is None:
        return None
    if before[0] and after[0] != before[0]:
        return "the device rebooted during step %d" % number
    if before[1] and after[1] != before[1]:
        return "the Android runtime restarted during step %d" % number
    return None


async def run_steps(device, as_root, staged, outcome, emit, expectations, token, on_step,
                    ahead=None):
    """The executable put in its place, whether the package is installed before the run
    (asked through the driver, so that a package manager that hangs is stopped by the
    driver's own deadline), and the scenarios, in one adb call, each part followed by a line
    with a token of this run and its exit status: one round trip for all of them, and the
    status comes from the device, since on a pty adb exits 0 whatever the command did; the
    token is one that nothing the package manager prints can know. The lock goes at the end
    of the same call. `on_step` takes each step as it ends. Returns whether the lock is
    still held. The call goes on the connection opened `ahead`, if it is still open."""
    marker = "PM_STEP_" + new_token()
    place = ("mv %s %s && " % (shlex.quote(staged), REMOTE_EXE) if staged else "") + (
        "chmod 755 " + REMOTE_EXE)
    for step in outcome.steps:
        step.command = root_command(as_root, "%s %s" % (REMOTE_EXE, step.word))
    script = steps_script(place, outcome.steps, marker, as_root, token)
    lines = device.lines(script, ahead)
    try:
        return await read_steps(device, lines, marker, place, outcome, emit, expectations,
                                on_step)
    finally:
        await lines.aclose()


def steps_script(place, steps, marker, as_root, token):
    """The steps' call: the executable put in its `place`, the installed-check, then each
    step (its `command` set), each part followed by its end line."""
    # The boot and the runtime before the first step and after each: a reboot or a
    # runtime restart in a step makes it no verdict of the product's. Each part comes in one
    # write as it ends: the executable's place, the check and the first probes; each step
    # with its end line and probes; the last one with the lock's release.
    ids = '{ cat %s; pidof system_server; } 2>/dev/null; echo "%s ids 0"' % (BOOT_ID, marker)
    # The exec probe: the executable run with no argument must refuse (64) and print
    # nothing; a device whose kernel does not run it says so in its shell's words, whatever
    # its properties claim.
    first = ('{ %s; } 2>&1; s=$?; echo "%s exe $s"; [ $s = 0 ] || exit; '
             'p=$(%s 2>&1 </dev/null); s=$?; [ -z "$p" ] || print -r -- "$p"; '
             'echo "%s probe $s"; [ $s = 64 ] && [ -z "$p" ] || exit; %s 2>&1; '
             'echo "%s check $?"; %s' % (place, marker, REMOTE_EXE, marker, root_command(
                 as_root, REMOTE_EXE + " path"), marker, ids))
    # An exit inside the command substitution ends only that subshell: the script ends here
    # unless the executable is in its place and runs, which the part's last line tells.
    script = one_write(first) + '; case "$pm_out" in *"%s ids 0"*) ;; *) exit 1 ;; esac' % (
        marker)
    parts = ['%s 2>&1; echo "%s %d $?"; %s' % (step.command, marker, step.number, ids)
             for step in steps]
    # The build's fingerprint comes last, with the release: an update over the air shows in
    # the history, and no byte of it comes before the steps.
    parts.append('%s; getprop ro.build.fingerprint; echo "%s done 0"' % (unlock_script(token),
                                                                         marker))
    parts[-2:] = ["; ".join(parts[-2:])]
    return script + "".join("; " + one_write(part) for part in parts)


# The longest shell command adb sends to a device without the shell protocol (before level
# 24): its client refuses a longer one ("shell command too long").
PTY_COMMAND = 4096 - len("shell:")


def longest_steps_call(executable, words):
    """The length in bytes of the steps' call for these scenarios at its longest (through
    su -c, which quotes each command)."""
    steps = [Step(number, word, command=root_command("su -c", "%s %s" % (REMOTE_EXE, word)))
             for number, word in enumerate(words, 1)]
    place = "mv %s %s && chmod 755 %s" % (shlex.quote("%s/%s" % (
        FIXTURE_DIR, os.path.basename(executable))), REMOTE_EXE, REMOTE_EXE)
    return len(steps_script(place, steps, "PM_STEP_" + new_token(), "su -c", new_token())
               .encode("utf-8"))


async def read_steps(device, lines, marker, place, outcome, emit, expectations, on_step):
    """run_steps' reading of its call's output."""
    def quiet(_line):  # the set-up's parts stay out of the transcript
        pass
    body, name, status = await section(lines, marker, quiet)
    if name != "exe" or status != 0:
        if name is None:
            await lost_in_setup(device)
        raise Unusable("cannot put the executable in its place ('%s' gave status %s: %s)" % (
            place, status, " ".join(body).strip() or "nothing"))
    body, name, status = await section(lines, marker, quiet)
    if name != "probe" or status != 64 or any(line.strip() for line in body):
        if name is None:
            await lost_in_setup(device)
        raise Refused("the device does not run the %s executable: %s" % (
            abi_kind(outcome.abi), "its shell's run of it without arguments gave "
            "exit status %s and %s" % (status, "said: " + adb_words("\n".join(body), "")
                                       if any(line.strip() for line in body)
                                       else "printed nothing")))
    body, name, status = await section(lines, marker, quiet)
    report = parse_report(body) if name == "check" else None
    if report is None or report.finished != 1:
        if name is None:
            await lost_in_setup(device)
        raise Unusable("cannot tell whether %s is installed: the driver's 'path' gave %s" % (
            PACKAGE, "no report: " + adb_words("\n".join(body), "") if report is None
            else "no answer from the package manager in time"))
    installed = any(line.startswith("package:") for line in report.output)
    before = await read_ids(lines, marker)
    if before is None:
        await lost_in_setup(device)
        raise Unusable("the device's shell ended before the first step")
    outcome.boot_id = before[0]
    for step in outcome.steps:
        step.expected = expected_status(expectations, step.word, installed, outcome.judged_as)
        installed = {"install": True, "uninstall": False}.get(step.word, installed)
    released = False
    done = 0
    restarted = None  # the reboot or runtime restart seen, once seen
    try:
        for step in outcome.steps:
            emit("")
            emit("$ " + step.command)
            body, _, step.status = await section(lines, marker, emit)
            after = await read_ids(lines, marker) if step.status is not None else None
            first = step.status is not None and restarted is None
            if first:
                restarted = changed(before, after, step.number)
            if step.status is None:
                step.report = "\n".join(body)
                if not await device.server.alive():
                    for rest in outcome.steps[done:]:
                        rest.error(device.server.refusal, device.server.cause)
                    emit("the output ended before step %d's end: %s" % (
                        step.number, device.server.refusal))
                    for rest in outcome.steps[done:]:
                        on_step(rest)
                    return True
                step.error("device lost after step %d" % done, DEVICE_LOST)
                emit("device lost: the output ended before step %d's end" % step.number)
                on_step(step)
                break
            if restarted is None:
                judge(step, body)
            else:
                step.report = "\n".join(body)
                step.error(restarted if first else "not judged: " + restarted, RESTARTED)
            on_step(step)
            done += 1
            emit("exit status %d (expected %d): %s" % (
                step.status, step.expected, {PASS: "as-expected", FAILURE: "UNEXPECTED"}
                .get(step.outcome, "ERROR: " + step.message)))
        before = ""
        async for line in lines:
            if (end_line(line, marker, anywhere=True) or ())[1:] == ("done", 0):
                released = True
                outcome.fingerprint = before.strip() or None
            before = line
    except Ended as ended:
        for step in outcome.steps[done:]:
            step.error(str(ended), ended.cause)
        emit("ended: %s" % ended)
        return True
    emit("")
    unexpected = [step for step in outcome.steps if step.outcome != PASS]
    if unexpected:
        emit("%d scenario(s) did not behave as level %d implies" % (len(unexpected),
                                                                     outcome.judged_as))
    else:
        emit("all scenarios behaved as level %d implies" % outcome.judged_as)
    return not released


