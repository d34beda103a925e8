"""Every error of the lab runner, in one tree. An error of a device or a call carries its
`cause`, one of the words below: what a retry, a resume, the history and the JUnit file decide
by and show. Its message is for the user alone; nothing decides by its words.

  LabError                  a device's run could not go on (cause: device unavailable)
    Unusable                the device cannot be used now, in adb's or the device's words
      Refused               ... for a reason that no other run can change (cause: refused)
        Held                another live run holds the device's lock
      AdbError              a call failed or gave no answer
        AdbTimeoutError     a call gave no answer within its own bound
      ServerLost            the device's adb server is gone (server lost, server silent)
      Shortage              the runner itself is out of descriptors (runner shortage)
    Ended                   the device's run ended early (deadline, stopped, device lost)
    TooLong                 a peer claimed or sent more than the call's bound
  Silent (OSError)          a peer gave no answer in time
  NotAdb (OSError)          what listens at a server's address does not speak adb
  Failed                    a server answered FAIL: its words
  UsageError, FleetError    the command line or the fleet file cannot be run
  JournalError, MergeError  journals that cannot be read, or not as one result
  DirectoryHeld             another run writes into the directory

A step that ended as an error carries one of the causes too (`Step.cause`): the causes of
the errors above, and those of a step's own (no report, device restarted, not run). A failure
of the product is `PRODUCT`, and never a LabError."""

import errno
import os

UNAVAILABLE = "device unavailable"
REFUSED = "refused"
SERVER_LOST = "server lost"
SERVER_SILENT = "server silent"
DEADLINE = "deadline"
STOPPED = "stopped"
DEVICE_LOST = "device lost"
RESTARTED = "device restarted"
NO_REPORT = "no report"
NOT_RUN = "not run"
SHORTAGE = "runner shortage"
RUNNER = "runner fault"
PRODUCT = "product failure"
CAUSES = (UNAVAILABLE, REFUSED, SERVER_LOST, SERVER_SILENT, DEADLINE, STOPPED, DEVICE_LOST,
          RESTARTED, NO_REPORT, NOT_RUN, SHORTAGE, RUNNER, PRODUCT)


class LabError(Exception):
    """A fault of a device or the lab. `partial`: what the call it ended had printed so far
    (nothing when it ended before its command began)."""

    cause = UNAVAILABLE
    partial = ""

    def __init__(self, message, cause=None):
        super().__init__(message)
        if cause is not None:
            self.cause = cause


class Unusable(LabError):
    """The device cannot be used; the message says why, in adb's or the device's words."""


class Refused(Unusable):
    """The device cannot be used, for a reason that another run of its sequence cannot
    change (in use by another run, an ABI or a level the driver does not run on): never
    retried."""

    cause = REFUSED


class Held(Refused):
    """The device's lock is held by another live run: `holder` names it, `expires_in` is the
    seconds by the device's clock until its lock expires (None: unknown)."""

    def __init__(self, message, holder, expires_in):
        super().__init__(message)
        self.holder = holder
        self.expires_in = expires_in


class AdbError(Unusable):
    """A call that failed or gave no answer; the message says which and adb's words."""


class AdbTimeoutError(AdbError):
    """A call that gave no answer within its own timeout."""


class ServerLost(Unusable):
    """The adb server of the device is gone, fell silent, or another one answers in its
    place."""

    cause = SERVER_LOST


class Shortage(OSError, Unusable):
    """The runner itself is out of descriptors (EMFILE, ENFILE): no fault of a server or a
    device, and one that a wait may mend (a release tries again)."""

    cause = SHORTAGE


def shortage(error):
    """The Shortage that an OSError of a descriptor that could not be had is, else None."""
    if error.errno in (errno.EMFILE, errno.ENFILE):
        return Shortage(error.errno, "this runner is out of file descriptors (%s): %s" % (
            errno.errorcode[error.errno], os.strerror(error.errno)))
    return None


class Ended(LabError):
    """The device's run ended early: its deadline passed, the run was stopped, the device
    printed past every bound."""

    cause = DEADLINE


class TooLong(LabError):
    """A peer that claims or sends more than the call's bound; the message says how much."""


class Silent(OSError):
    """A peer that gave no answer in time: no connection made, or no reply to a request."""


class NotAdb(OSError):
    """Something listens at the server's address, and it does not speak adb's protocol."""


class Failed(Exception):
    """The server answered FAIL: the message is its words (device 'S' not found, device
    offline, ...)."""


class UsageError(Exception):
    """A usage error found once the servers were asked (the devices --all lists)."""


class FleetError(ValueError):
    """A fleet file, a list of levels or of ABIs that cannot be read; the message says where."""


class JournalError(Exception):
    """A journal that cannot be read as a run's results; the message says why."""


class MergeError(Exception):
    """Journals that do not make one result together; the message names them."""


class DirectoryHeld(Exception):
    """Another run holds the directory; the message says who."""


def words_of(error):
    """An OSError's own words, without its number."""
    return getattr(error, "strerror", None) or str(error)
