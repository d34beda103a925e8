"""run-on-device status: every device of the lab as it stands (its state, level, ABI, labels
and holder) and the runs that wait, with what they want: from the servers (each device's own
lock), a fleet file, and the queue where there is one."""

import json
import time

from . import loop
from .adb import CALL_TIMEOUT, RELEASE_TIMEOUT, Device
from .errors import words_of
from .lock import LOCK, Owner, digits
from .report import text_table

SHOWN = "%Y-%m-%dT%H:%M:%SZ"


def utc(seconds):
    return time.strftime(SHOWN, time.gmtime(seconds)) if seconds is not None else None


def holder_of(text):
    """The holder a lock's owner line names, or None for no lock."""
    words = Owner(text.strip()).words
    if not words:
        return None
    return {"run": words.get("run"), "host": words.get("host"), "pipeline": None,
            "since": utc(int(words["since"])) if digits(words.get("since")) else None,
            "expires": utc(int(words["expires"])) if digits(words.get("expires")) else None}


async def from_servers(servers, fleet, stop):
    """{device name: its row} of every device the servers list and every device of the
    `fleet` ({(Server, serial): Entry}), each holder read from its own lock; and the servers
    that could not be asked, with why."""
    rows, unreachable = {}, []
    for server in servers:
        if not await server.check():
            unreachable.append(server.refusal)
            continue
        try:
            listed = await server.devices()
        except OSError as error:
            unreachable.append("adb server %s: %s" % (server.name, words_of(error)))
            continue
        for serial, state in listed:
            rows[(server, serial)] = {"state": state, "holder": None}
            if state == "device":
                device = Device(stop, server, serial, loop.Deadline(CALL_TIMEOUT,
                                                                    RELEASE_TIMEOUT))
                try:
                    _, text, _ = await device.shell("cat %s/owner 2>/dev/null" % LOCK,
                                                    device.call(CALL_TIMEOUT / 4))
                except Exception as error:  # its state says enough: a status never fails
                    rows[(server, serial)]["state"] = "device (%s)" % words_of(error)
                    continue
                rows[(server, serial)]["holder"] = holder_of(text)
    result = {}
    for key in list(rows) + [key for key in fleet if key not in rows]:
        server, serial = key
        entry = fleet.get(key)
        row = rows.get(key, {"state": "not listed", "holder": None})
        result["%s@%s" % (serial, server.name)] = dict(
            row, level=entry.level if entry else None, abi=entry.abi if entry else None,
            labels=dict(entry.labels) if entry else {})
    return result, unreachable


def with_queue(rows, devices, waiting):
    """The rows with the queue's devices ([(name, level, abi, labels, holder)]) joined in,
    the queue's holder where its lease is live; the waiting requests as they are."""
    for name, level, abi, labels, holder in devices:
        row = rows.setdefault(name, {"state": "-", "holder": None, "level": level, "abi": abi,
                                     "labels": labels})
        if row["level"] is None:
            row.update(level=level, abi=abi, labels=labels)
        if holder is not None:
            row["holder"] = holder
    return {"devices": [dict(row, device=name) for name, row in rows.items()],
            "waiting": waiting}


def labels_words(labels):
    return " ".join("%s=%s" % item for item in sorted(labels.items())) or "-"


def holder_words(holder):
    if holder is None:
        return "free"
    return "run %s of host %s%s, since %s until %s" % (
        holder["run"] or "?", holder["host"] or "?",
        ", pipeline %s" % holder["pipeline"] if holder.get("pipeline") else "",
        holder["since"] or "?", holder["expires"] or "?")


def render(status, as_json):
    """The status as text: a table of the devices and one of the runs that wait; or JSON."""
    if as_json:
        return json.dumps(status, indent=2, sort_keys=True)
    table = text_table(["device", "state", "level", "abi", "labels", "holder"], [
        [row["device"], row["state"], row["level"] if row["level"] is not None else "-",
         row["abi"] or "-", labels_words(row["labels"]), holder_words(row["holder"])]
        for row in status["devices"]])
    if status["waiting"] is None:
        return table + "\n\nthe runs that wait are known to the queue alone: give --queue"
    if not status["waiting"]:
        return table + "\n\nno run waits"
    return table + "\n\n" + text_table(
        ["waiting run", "host", "pipeline", "wants", "asked", "until"], [
            [each["run"], each["host"], each["pipeline"] or "-", "level %d%s%s" % (
                each["level"], ", " + each["abi"] if each["abi"] else "",
                ", " + labels_words(each["labels"]) if each["labels"] else ""),
             each["asked"], each["expires"]] for each in status["waiting"]])
