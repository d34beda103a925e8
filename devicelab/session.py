"""One device's session: the set-up (state, root shell, level, ABI, the run's lock, the pushes,
whether the package is installed), the scenarios in one shell call, and the lock's release on
every way out."""

import os
import re
import secrets
import shlex
import socket
import time

from .adb import CALL_TIMEOUT, Ended, Unusable, adb_words
from .judge import NUMBER, PACKAGE, FIXTURE_DIR, expected_status, judge, parse_report

REMOTE_EXE = "/data/local/tmp/pm_integration"
LOCK = "/data/local/tmp/.uidholder_pm_lock"
PUSH_TIMEOUT = 120
CHECK_TIMEOUT = 90    # the installed-check runs the driver: its 60 s deadline and some
RELEASE_TIMEOUT = 5
# The ELF class and machine each ABI runs: (1, 40) is ELF32 ARM.
ABI_RUNS = {"armeabi-v7a": {(1, 40)}, "armeabi": {(1, 40)}, "arm64-v8a": {(2, 183), (1, 40)},
            "x86": {(1, 3)}, "x86_64": {(2, 62), (1, 3)}}
MACHINES = {3: "x86", 40: "ARM", 62: "x86-64", 183: "AArch64"}


def elf_kind(path):
    """(class, machine) of an ELF file, or None for anything else."""
    with open(path, "rb") as file:
        head = file.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[4] not in (1, 2) or head[5] not in (1, 2):
        return None
    return head[4], int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def describe_elf(kind):
    return "ELF%d %s" % (32 if kind[0] == 1 else 64, MACHINES.get(kind[1], "machine %d" % kind[1]))


def sections(text, marker):
    """{name: (status, output lines)} of a script whose steps each end with a line
    "MARKER NAME STATUS"."""
    found = {}
    lines = []
    pattern = re.compile(re.escape(marker) + r" ([a-z0-9]+) ([0-9]+)")
    for line in text.split("\n"):
        match = pattern.fullmatch(line)
        if match:
            found[match.group(1)] = (int(match.group(2)), lines)
            lines = []
        else:
            lines.append(line)
    return found


def prelude(device, timeout_seconds, retry=True):
    """One shell call for what the set-up needs, each part's output read on its own: the
    shell's uid, the level, the ABI, the run's lock and the fixture directory."""
    marker = "PM_PRELUDE_" + secrets.token_hex(8)
    owner = "host=%s pid=%d time=%d" % (socket.gethostname(), os.getpid(), int(time.time()))
    parts = [("uid", "id -u"), ("level", "getprop ro.build.version.sdk"),
             ("abi", "getprop ro.product.cpu.abi"),
             ("lock", "mkdir %s && echo %s >%s/owner" % (LOCK, shlex.quote(owner), LOCK)),
             ("owner", "cat %s/owner" % LOCK), ("mkdir", "mkdir -p " + FIXTURE_DIR)]
    script = "\n".join('{ %s; } 2>&1; echo "%s %s $?"' % (command, marker, name)
                       for name, command in parts)
    status, out, err = device.shell(script)
    found = sections(out, marker)
    for name, command in parts:
        if name not in found:
            raise Unusable("the device's shell did not run '%s' (adb shell status %d: %s)"
                           % (command, status, adb_words(out, err)))
    for name in ("uid", "level", "abi", "mkdir"):
        if found[name][0] != 0:
            raise Unusable("'%s' failed on the device with status %d: %s" % (
                dict(parts)[name], found[name][0], " ".join(found[name][1]).strip()))
    text = {name: "\n".join(lines).strip() for name, (_, lines) in found.items()}
    if found["lock"][0] != 0:
        stamp = re.search(r"time=([0-9]+)", text["owner"])
        # A lock without its owner, or older than a run's deadline: the run that took it is
        # gone. Taken over once; a lock that still cannot be made is the device's error.
        stale = found["owner"][0] != 0 or (stamp and time.time() - int(stamp.group(1)) >
                                           timeout_seconds)
        if stale and retry:
            device.shell("rm -rf %s" % LOCK)
            return prelude(device, timeout_seconds, retry=False)
        if found["owner"][0] != 0:
            raise Unusable("cannot make the lock %s: %s" % (LOCK, text["lock"]))
        raise Unusable("the device is in use by another run (%s holds %s; remove it if that "
                       "run is gone)" % (text["owner"], LOCK))
    return text


def root_command(as_root, command):
    """The command as root: as it is in a root shell, its words after "su 0", one quoted word
    after "su -c"."""
    if not as_root:
        return command
    return "%s %s" % (as_root, shlex.quote(command) if as_root == "su -c" else command)


def installed_check(device, as_root):
    """Whether the package is installed before the run, asked through the driver (pm path),
    so that a package manager that hangs is stopped by the driver's own deadline."""
    command = "chmod 755 %s && %s" % (REMOTE_EXE, root_command(as_root, REMOTE_EXE + " path"))
    _, out, err = device.shell(command + " 2>&1", timeout=CHECK_TIMEOUT)
    report = parse_report(out.split("\n"))
    if report is None or report.finished != 1:
        raise Unusable("cannot tell whether %s is installed: the driver's 'path' gave %s" % (
            PACKAGE, "no report: " + adb_words(out, err) if report is None
            else "no answer from the package manager in time"))
    return any(line.startswith("package:") for line in report.output)


def run_device(device, plan, emit, outcome):
    """Runs the scenarios on one device; `emit` takes each line of its transcript. Fills
    outcome.level and outcome.steps, or raises Unusable or Ended."""
    out, err = device.check("adb get-state", "get-state", timeout=CALL_TIMEOUT)
    if out.strip() != "device":
        raise Unusable("its state is '%s', not 'device'" % adb_words(out, err))
    facts = prelude(device, plan.device_timeout)
    locked = True
    try:
        if facts["uid"] == "0":
            as_root = ""
        elif device.shell("su 0 id -u 2>/dev/null")[1].strip() == "0":
            as_root = "su 0"
        elif device.shell("su -c 'id -u' 2>/dev/null")[1].strip() == "0":
            as_root = "su -c"
        else:
            raise Unusable("the device gives no root shell (neither su 0 nor su -c)")
        level_text = str(plan.level) if plan.level else facts["level"]
        if not NUMBER.fullmatch(level_text):
            raise Unusable("cannot tell the platform level (ro.build.version.sdk is '%s')"
                           % level_text)
        outcome.level = int(level_text)
        if plan.executable_kind not in ABI_RUNS.get(facts["abi"], ()):
            raise Unusable("the executable is %s, which the device's ABI '%s' does not run"
                           % (describe_elf(plan.executable_kind), facts["abi"]))
        fixtures = [os.path.join(plan.fixtures, name) for name in ("fixture.apk",
                                                                      "invalid.apk")]
        for args in ([plan.executable, REMOTE_EXE], fixtures + [FIXTURE_DIR + "/"]):
            device.check("push failed", "push", *args, timeout=PUSH_TIMEOUT)
        installed = installed_check(device, as_root)
        emit("device platform level %d" % outcome.level)
        locked = run_steps(device, as_root, installed, outcome, emit, plan.expectations)
    finally:
        if locked:
            release(device)


def run_steps(device, as_root, installed, outcome, emit, expectations):
    """The scenarios in one adb call, each followed by a line with a token of this run and its
    exit status: one round trip for all of them, and the status comes from the device, since
    on a pty adb exits 0 whatever the command did; the token is one that nothing the package
    manager prints can know. The lock goes at the end of the same call. Returns whether the
    lock is still held."""
    marker = "PM_STEP_" + secrets.token_hex(8)
    for step in outcome.steps:
        step.command = root_command(as_root, "%s %s" % (REMOTE_EXE, step.word))
        step.expected = expected_status(expectations, step.word, installed, outcome.level)
        installed = {"install": True, "uninstall": False}.get(step.word, installed)
    script = "; ".join('%s 2>&1; echo "%s %d $?"' % (step.command, marker, step.number)
                       for step in outcome.steps)
    script += '; rm -rf %s; echo "%s done 0"' % (LOCK, marker)
    end = re.compile(r"(.*)" + re.escape(marker) + r" ([0-9]+|done) ([0-9]+)")
    lines = device.stream_shell(script)
    released = False
    done = 0
    try:
        for step in outcome.steps:
            emit("")
            emit("$ " + step.command)
            body = []
            for line in lines:
                match = end.fullmatch(line)
                if match:
                    if match.group(1):  # the step's output did not end its last line
                        body.append(match.group(1))
                        emit(match.group(1))
                    step.status = int(match.group(3))
                    break
                body.append(line)
                emit(line)
            if step.status is None:
                step.report = "\n".join(body)
                step.outcome = "error"
                step.message = "device lost after step %d" % done
                emit("device lost: the output ended before step %d's end" % step.number)
                break
            judge(step, body)
            done += 1
            emit("exit status %d (expected %d): %s" % (
                step.status, step.expected, {"pass": "as-expected", "failure": "UNEXPECTED"}
                .get(step.outcome, "ERROR: " + step.message)))
        for line in lines:
            if end.fullmatch(line) and line.endswith(" done 0"):
                released = True
    except Ended as ended:
        for step in outcome.steps[done:]:
            step.outcome, step.message = "error", str(ended)
        emit("ended: %s" % ended)
        return True
    emit("")
    unexpected = [step for step in outcome.steps if step.outcome != "pass"]
    if unexpected:
        emit("%d scenario(s) did not behave as level %d implies" % (len(unexpected),
                                                                     outcome.level))
    else:
        emit("all scenarios behaved as level %d implies" % outcome.level)
    return not released


def release(device):
    """The run's lock goes, also after an interrupt: a lock left behind would refuse the next
    run on the device until it is stale."""
    try:
        device.run("shell", "rm -rf %s" % LOCK, timeout=RELEASE_TIMEOUT, last=True)
    except (Unusable, Ended, OSError):
        pass
