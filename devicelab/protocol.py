"""The shell-call protocol: each part of a script sent in one adb shell call ends with a line
"MARKER NAME STATUS", MARKER a token made for the call that nothing the device prints can
know; a part's output comes in one write when it has ended; and the reading of those parts,
whole or as they come."""

import os
import re

# A status, a count, a clock: ASCII digits, which a device's words cannot pass for.
NUMBER = re.compile(r"[0-9]+")
END_NAME = re.compile(r"[a-z0-9]+")


def new_token():
    """16 random hex digits: a run's token or a call's marker, which nothing the device
    prints can know."""
    return os.urandom(8).hex()


def end_line(line, marker, anywhere=False):
    """(what came before, name, status) of a line "MARKER NAME STATUS", NAME of a-z and 0-9,
    or None; `anywhere`: the marker may come after other text on the line (a step's output
    that did not end its last line). No pattern holds the marker: one of its own for every
    run's marker would be compiled anew each time."""
    at = line.rfind(marker + " ") if anywhere else (0 if line.startswith(marker + " ") else -1)
    if at < 0:
        return None
    name, _, status = line[at + len(marker) + 1:].partition(" ")
    if not (END_NAME.fullmatch(name) and NUMBER.fullmatch(status)):
        return None
    return line[:at], name, int(status)


def sections(text, marker):
    """{name: (status, output lines)} of a script whose steps each end with a line
    "MARKER NAME STATUS"."""
    found = {}
    lines = []
    for line in text.split("\n"):
        end = end_line(line, marker)
        if end:
            found[end[1]] = (end[2], lines)
            lines = []
        else:
            lines.append(line)
    return found


def one_write(script):
    """Shell that prints the output of `script` in one write when it has ended (mksh's
    print; its echo would read backslashes in it): a part of a few lines then reaches the
    runner as one read, not a read per line, each of which costs a wake-up of the runner
    and a packet through the adb server."""
    return 'pm_out=$(%s); print -r -- "$pm_out"' % script


async def section(lines, marker, emit):
    """The lines up to the next end line, and that line's name and status; None and None when
    the output ended first. A last line without its newline still belongs to the section.
    `lines`: an asynchronous iterator of the call's lines."""
    body = []
    async for line in lines:
        end = end_line(line, marker, anywhere=True)
        if end:
            if end[0]:
                body.append(end[0])
                emit(end[0])
            return body, end[1], end[2]
        body.append(line)
        emit(line)
    return body, None, None


async def read_ids(lines, marker):
    """(boot id, system_server's pid) of the next ids part of the steps' call, "" for what
    the device did not tell (a toolbox has no pidof); None when the output ended first."""
    body, name, _ = await section(lines, marker, lambda line: None)
    if name != "ids":
        return None
    body = [line.strip() for line in body] + ["", ""]
    return body[0], body[1]
