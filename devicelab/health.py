"""A device's health and its own words: whether it finished booting and has room on /data
before the steps, its recovery after a lab error (through its server alone), and what it says
of itself with a failure or an error (its build and the end of its log)."""

import os
import re
import time

from .errors import Ended, Unusable, words_of
from .judge import FIXTURES
from .protocol import new_token, sections


EVIDENCE_BYTES = 64 * 1024  # of the device's log kept with a failure or an error
EVIDENCE_LINES = 2000
EVIDENCE_TIMEOUT = 20
# Bytes at most of the evidence call: 2000 lines of a log at far more than their usual length.
EVIDENCE_CALL = 1024 * 1024


async def evidence(device):
    """What the device says of itself with a failure or an error: {"fingerprint": its build's,
    "log": the end of logcat -d, at most EVIDENCE_BYTES, whole lines}, or None when it cannot
    be asked (gone, or the call failed): asking is never itself an error."""
    try:
        status, state, _ = await device.get_state()
        if status != 0 or state.strip() != "device":
            return None
        marker = "PM_LOG_" + new_token()
        status, out, _ = await device.shell(
            'getprop ro.build.fingerprint; echo "%s fp $?"; logcat -d -t %d 2>&1; '
            'echo "%s log $?"' % (marker, EVIDENCE_LINES, marker),
            device.in_reserve(EVIDENCE_TIMEOUT), most=EVIDENCE_CALL)
    except (Unusable, Ended, OSError):
        return None
    text = out
    found = sections(text, marker)
    if "log" not in found and status is None and "fp" in found:
        # A log that did not end within the bound: its end is the end of what came, whole
        # lines, and the log says where it was cut.
        lines = text.split("%s fp %d\n" % (marker, found["fp"][0]), 1)[-1].split("\n")[:-1]
        found["log"] = (None, lines + ["(the log went on past %d KiB: the call was ended)" % (
            EVIDENCE_CALL // 1024)])
    if "log" not in found:
        return None
    log = "\n".join(found["log"][1]).strip("\n").encode("utf-8")
    if len(log) > EVIDENCE_BYTES:
        log = log[-EVIDENCE_BYTES:].partition(b"\n")[2]
    return {"fingerprint": "\n".join(found.get("fp", (0, []))[1]).strip(),
            "log": log.decode("utf-8", "replace")}


UNITS = {"": 1, "K": 1, "M": 1024, "G": 1024 ** 2, "T": 1024 ** 3}


def free_kib(text):
    """The KiB left on /data by `df /data`: toybox's (and coreutils') 1K-blocks "Available"
    column, or toolbox's "Free" column with its unit (1.8G); None when it tells no such
    number."""
    lines = [line.split() for line in text.strip().split("\n") if line.strip()]
    if len(lines) < 2:
        return None
    header = lines[0]
    if header[-2:] == ["Mounted", "on"]:  # one column of two words
        header = header[:-2] + ["Mounted on"]
    row = next((line for line in lines[1:] if "/data" in (line[0], line[-1])), None)
    if row is None or len(row) != len(header):
        return None
    for name, units in (("Available", False), ("Free", True)):
        if name in header:
            match = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)([KMGT]?)", row[header.index(name)])
            if match and (units or not match.group(2)):
                return int(float(match.group(1)) * UNITS[match.group(2)])
    return None


def check_data_space(facts, executables, fixtures):
    """/data has room for the executable and the fixtures, twice over and a MiB: else
    Unusable. A df that tells nothing readable is no error."""
    free = free_kib(facts["room"])
    need = 2 * sum(os.path.getsize(path) for path in [max(
        executables.values(), key=os.path.getsize)] + [
            os.path.join(fixtures, name) for name in FIXTURES]) // 1024 + 1024
    if free is not None and free < need:
        raise Unusable("/data has %d KiB left, less than the %d KiB that the executable and "
                       "the fixtures need with a margin" % (free, need))


BOOT_WAIT = 120  # seconds at most for a device to finish booting


async def booted(device, value, emit):
    """Waits for a device that has not finished booting (sys.boot_completed is not 1: its
    package manager may not answer yet), BOOT_WAIT at most and never more than its share of
    the deadline, or Unusable."""
    begun = time.monotonic()
    scope = None
    while value.strip() != "1":
        scope = scope or device.call(device.deadline.share(BOOT_WAIT))
        if scope.left() <= 0:
            raise Unusable("it has not finished booting: sys.boot_completed is '%s' after "
                           "%.0f s" % (value.strip(), time.monotonic() - begun))
        await scope.pause(2)
        if scope.stopped:
            raise device.stop.stopped_error(" while the device finished booting")
        # A call of its own, in the device's time: the boot wait's end is told by the look
        # above, never by a call cut short.
        _, value, _ = await device.shell("getprop sys.boot_completed")
    if time.monotonic() - begun > 0.1:
        emit("waited %.0f s for the device to finish booting" % (time.monotonic() - begun))


RECOVER_SECONDS = 60  # for a device to be back in state "device" after a lab error
# A device that waits for a person to allow this host's key: no run or wait can change it.
UNAUTHORIZED = ("it waits for a person to allow this computer's adb key (a confirmation dialog "
                "on its screen; 'Always allow from this computer' keeps it allowed): allow it, "
                "then run again")
NETWORK_SERIAL = re.compile(r".+:[0-9]+")


def unauthorized(text):
    """Whether adb says of a device that it is unauthorized: as its state, or in a FAIL's
    words ("device unauthorized. This adb server's ...")."""
    return "unauthorized" in text


async def recover(server, serial, scope):
    """Brings a device back after a lab error, through its server alone and touching no
    other device (never kill-server, never a disconnect): nothing when it is in state
    "device" already; else adb connect again for a network device (HOST:PORT) and a
    reconnect for any, then a wait for state "device", connecting again meanwhile, until the
    end of its `scope`, whose stop ends it at once, whatever it waits for. (Whether it is
    back, the transcript's lines of what was done.)"""
    stop = scope.stop
    async def ask(service):
        try:
            ok, text = await server.request(service, stop)
            return text.strip() or ("done" if ok else "refused")
        except OSError as error:
            return "no answer: %s" % words_of(error)

    async def state():
        try:
            status, text, words = await server.state(serial, stop)
        except OSError:
            return "no answer"
        if unauthorized(text + words):
            return "unauthorized"
        return text.strip() if status == 0 else "not listed"
    now = await state()
    if now == "device":
        return True, ["the device is in state 'device'"]
    if now == "unauthorized":  # no wait brings a person to its screen
        return False, ["not recovered: " + UNAUTHORIZED]
    network = bool(NETWORK_SERIAL.fullmatch(serial))
    said = ["the device is %s: %s" % (now, "adb reconnect: " + await ask(
        "host-serial:%s:reconnect" % serial))]
    answered = None
    while scope.left() > 0 and not stop.stopped and await server.alive():
        if network:
            answer = await ask("host:connect:" + serial)
            if answer != answered:  # said once, not once a second
                said.append("adb connect %s: %s" % (serial, answer))
                answered = answer
        now = await state()
        if now == "device":
            said.append("recovered: the device is back in state 'device'")
            return True, said
        await scope.pause(1)
    if stop.stopped:
        said.append("not recovered: %s" % stop.stopped_error(" during the recovery"))
        return False, said
    said.append("not recovered: %s" % (server.refusal or "the device was not back in state "
                                       "'device' within %.0f s (last: %s)" % (scope.own, now)))
    return False, said
