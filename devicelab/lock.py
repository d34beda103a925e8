"""The run's lock on a device: a directory made with its owner line already inside, which
another run takes over only when it has expired or its holder is provably gone, renewed by
each run of a device's sequence, and removed only by its own run."""

import functools
import os
import re
import shlex
import socket
import time

from . import loop
from .adb import RELEASE_TIMEOUT
from .errors import Ended, Held, Unusable
from .protocol import NUMBER


LOCK = "/data/local/tmp/.uidholder_pm_lock"
# The boot's id, a device's and this host's alike: what tells a holder's boot from another.
BOOT_ID = "/proc/sys/kernel/random/boot_id"


# The lock's owner line: key=value words; since and expires in seconds of the device's clock.
OWNER_WORD = re.compile(r"([a-z]+)=(\S*)")


LOCK_MARGIN = 60      # seconds a lock outlives its holder's own device deadline


LEGACY_DEADLINE = 420  # the device deadline of a runner that wrote no expiry: the default


def start_time(pid):
    """The process's start time in clock ticks, which tells it from a later one of its pid;
    None for a process that is gone or has only its exit status left."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rpartition(")")[2].split()
    except (OSError, ValueError):
        return None
    return None if fields[0] == "Z" else fields[19]


@functools.lru_cache(maxsize=None)
def own_start():
    """This process's start time, read once: it never changes."""
    return start_time(os.getpid())


def read_text(path):
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError:
        return ""


@functools.lru_cache(maxsize=None)
def own_space():
    """(this host's boot id, this process's pid namespace): a pid in a lock's owner is one of
    our own processes only where both are the same, never on another host or in another
    container of this one, which may have the same host name and the same pids."""
    try:
        space = os.readlink("/proc/self/ns/pid").partition("[")[2].rstrip("]")
    except OSError:
        space = ""
    return read_text(BOOT_ID), space


def alive(pid, start):
    """Whether the process `pid` of this host is the one that started at `start`."""
    return start is not None and start_time(pid) == start


def staging(token):
    """The directory in which this run's lock is made, and the shell that removes it and
    whatever of it a rename onto another run's lock left inside that one."""
    path = "%s.%s" % (LOCK, token)
    return path, "rm -rf %s %s/%s" % (path, LOCK, os.path.basename(path))


def lock_script(token, seconds, server):
    """Shell that takes the lock with its owner already inside: the owner is written into a
    directory of this run's own, which is then renamed to the lock, so that the lock never
    exists without its owner; a rename onto a lock that exists fails or lands inside it, and
    what landed there is removed. A lock that is this run's already (an earlier run of the
    device's sequence took it) gets the new owner line, whose expiry covers this run."""
    path, cleanup = staging(token)
    boot, space = own_space()
    owner = "host=%s pid=%d start=%s boot=%s pidns=%s run=%s server=%s" % (
        socket.gethostname(), os.getpid(), own_start(), boot or "-", space or "-", token,
        server)
    return ("mkdir %s && now=$(date +%%s) && echo %s since=$now expires=$((now + %d)) "
            ">%s/owner && mv %s %s 2>/dev/null; case \"$(cat %s/owner 2>/dev/null)\" in "
            "(*\" run=%s \"*) { mv %s/owner %s/owner || mv %s/%s/owner %s/owner; } 2>/dev/null "
            ";; esac; %s" % (
                path, shlex.quote(owner), seconds, path, path, LOCK, LOCK, token, path, LOCK,
                LOCK, os.path.basename(path), LOCK, cleanup))


def digits(text):
    """Whether an owner line's word is a number of ASCII digits (str.isdigit takes
    superscripts and other scripts' digits, which int() then refuses)."""
    return bool(text) and NUMBER.fullmatch(text) is not None


# A lock whose start is in the device's future (its clock went back since), by its owner line:
# the device's time this run first saw it.
FIRST_SEEN = {}


def expiry(words, now):
    """(the device-clock time the lock of the owner line's `words` expires at, why it is not
    the line's own), or (None, ""): no run holds a device longer than its lock's own length
    (expires - since), so a lock begun in the device's future expires at most that length
    after this run first saw it."""
    if not digits(words.get("expires")) or now is None:
        return None, ""
    expires = int(words["expires"])
    if not digits(words.get("since")) or int(words["since"]) <= now:
        return expires, ""
    length = max(0, expires - int(words["since"]))
    seen = FIRST_SEEN.setdefault(" ".join("%s=%s" % item for item in sorted(words.items())),
                                 now)
    return min(expires, seen + length), (
        "; it began %d s ahead of the device's clock, which went back since: judged as "
        "expiring within its own length of %d s" % (int(words["since"]) - now, length))


class Owner:
    """A lock's owner line as the device printed it (`text`), its key=value words read
    once (`words`)."""

    def __init__(self, text):
        self.text = text
        self.words = dict(OWNER_WORD.findall(text))


def stale(owner, now, timeout_seconds):
    """Why the lock whose Owner is `owner` may be taken over, or None while its holder
    may still be running: its expiry has passed on the device's clock, or its holder is
    provably gone: a process of this very pid namespace of this boot of this host (not one of
    the same host name only) that is gone or is another process now. A lock of an older
    runner (time=, no expiry) counts as stale once it is older than the default device
    deadline and the margin, whatever its pid."""
    words = owner.words
    if not words:
        return "it has no owner"
    boot, space = own_space()
    if (digits(words.get("pid")) and words.get("start") and boot and space
            and (words.get("boot"), words.get("pidns")) == (boot, space)
            and not alive(int(words["pid"]), words["start"])):
        return "its owner, process %s of this host, is gone" % words["pid"]
    expires, _ = expiry(words, now)
    if expires is not None:
        return "it expired" if now > expires else None
    if digits(words.get("time")):
        # Its holder's deadline is unknown: the default one, whatever this run's own.
        oldest = max(timeout_seconds, LEGACY_DEADLINE) + LOCK_MARGIN
        return "it is older than %g s" % oldest if (
            time.time() - int(words["time"]) > oldest) else None
    return None


def held(owner, now, serial, server):
    """The Held of a lock that another live run holds: who, since when and until when in
    local time, and the command that clears it."""
    words = owner.words
    expires, _ = expiry(words, now)
    return Held(held_by(owner, now, serial, server), "process %s of host %s" % (
        words.get("pid", "?"), words.get("host", "?")), None if expires is None else (
            expires - now))


def held_by(owner, now, serial, server):
    """The refusal for a lock held by another run: who, since when and until when in local
    time, and the command that clears it."""
    words = owner.words

    def local(key):
        if not digits(words.get(key)):
            return "an unknown time"
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(words[key])))
    until = "until " + local("expires")
    expires, why = expiry(words, now)
    if expires is not None:
        until += " (in %d s by the device's clock%s)" % (expires - now, why)
    clear = "adb%s%s shell rm -rf %s" % (
        "" if server.name == "localhost:5037" else " " + " ".join(server.client_args),
        " -s " + shlex.quote(serial) if serial else "", LOCK)
    return ("the device is in use by another run: process %s of host %s holds %s since %s, "
            "%s (%s); if that run is gone: %s" % (
                words.get("pid", "?"), words.get("host", "?"), LOCK,
                local("since" if "since" in words else "time"), until, owner.text, clear))


async def take_over(device, owner, token):
    """Moves the stale lock aside, atomically, and removes it if it is the one judged stale;
    a lock that another run took in the meantime goes back. Whether it was taken over. One
    call does all of it, so that no call that fails between two (no descriptor left, say)
    leaves the lock aside on the device."""
    aside = "%s.stale.%s" % (LOCK, token)
    _, out, _ = await device.shell(
        'mv %s %s 2>/dev/null || exit 0; if [ "$(cat %s/owner 2>/dev/null)" = %s ]; then '
        'rm -rf %s; echo taken; else mv %s %s; fi' % (
            LOCK, aside, aside, shlex.quote(owner.strip()), aside, aside, LOCK))
    return out.strip() == "taken"


def unlock_script(token):
    """Shell that removes the lock if it is this run's, and leaves another run's alone; and
    this run's staging directory, should the set-up have been cut short while it took the
    lock."""
    return ('%s; case "$(cat %s/owner 2>/dev/null)" in *" run=%s "*) rm -rf %s ;; esac' % (
        staging(token)[1], LOCK, token, LOCK))


async def release(device, token):
    """The run's lock goes, also after an interrupt: a lock left behind would refuse the next
    run on the device until it expires. Tried again while the device's time lasts when the
    call cannot even start (no descriptor left, say)."""
    for attempt in range(3):
        try:
            await device.shell(unlock_script(token), device.shielded(RELEASE_TIMEOUT))
            return
        except OSError:
            await loop.sleep(0.2 * (attempt + 1))
        except (Unusable, Ended):
            return
