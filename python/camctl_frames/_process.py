# Whether a block's writer still runs, told apart from a later process that got the same id.
import os

_PROC = "/proc"


def process_alive(pid, start):
    """Whether process pid runs and, when start is not 0, is the one that started then: start is
    field 22 of /proc/PID/stat (clock ticks after boot), as the library records its writer."""
    if pid <= 0 or pid > 0x7FFFFFFF:
        return False
    try:
        with open("%s/%d/stat" % (_PROC, pid), "rb") as f:
            text = f.read()
    except FileNotFoundError:
        if os.path.isdir(os.path.join(_PROC, "self")):
            return False
        return _signal_reaches(pid)  # a system without /proc
    except OSError:
        return _signal_reaches(pid)
    # "pid (name) state ppid ...": the name may hold anything, so count from its last ')'.
    fields = text[text.rfind(b")") + 2:].split()
    if not fields or fields[0] in (b"Z", b"X", b"x"):
        return False  # ended, waiting only to be reaped
    if start == 0 or len(fields) < 20:
        return True
    return int(fields[19]) == start  # fields[0] is field 3


def _signal_reaches(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
