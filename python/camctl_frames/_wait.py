# Waiting for a 32-bit word of shared memory to change: a futex on Linux, short sleeps elsewhere.
"""Sleeping until another process changes a word of shared memory.

On Linux on x86-64 and AArch64 the wait is the futex system call (FUTEX_WAIT, shared between
processes, not FUTEX_PRIVATE_FLAG), reached through ctypes: it sleeps only while the word still
holds the value the caller saw, so a change between the caller's last look and the call cannot be
missed, and it uses no CPU while it sleeps. Elsewhere (other processors, whose system call numbers
this module does not know, and other systems) the wait is a sleep of FALLBACK_STEP seconds, after
which the caller looks at the word again.
"""

import ctypes
import platform
import sys
import time

FALLBACK_STEP = 0.001
# The longest single sleep, in seconds: what a timespec holds on every Linux, 32-bit ones too. A
# longer timeout truncated into it would wrap to a negative time, which the system refuses at once.
MAX_SLEEP = 2**31 - 1

_FUTEX_SYSCALL = {"x86_64": 202, "amd64": 202, "aarch64": 98, "arm64": 98}
_FUTEX_WAIT = 0


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def _futex_wait():
    if not sys.platform.startswith("linux"):
        return None
    number = _FUTEX_SYSCALL.get(platform.machine().lower())
    if number is None:
        return None
    try:
        syscall = ctypes.CDLL(None, use_errno=True).syscall
    except (OSError, AttributeError):
        return None
    syscall.restype = ctypes.c_long

    def wait(address, expected, timeout):
        # Every argument as a full register: syscall() is variadic.
        limit = None
        if timeout is not None:
            timeout = min(timeout, MAX_SLEEP) if timeout > 0 else 0.0  # NaN: 0
            whole = int(timeout)
            limit = ctypes.byref(_Timespec(whole, int((timeout - whole) * 1e9)))
        syscall(ctypes.c_long(number), ctypes.c_void_p(address), ctypes.c_long(_FUTEX_WAIT),
                ctypes.c_long(expected & 0xFFFFFFFF), limit, None, ctypes.c_long(0))
        # Woken, the word changed (EAGAIN), the time ran out or a signal came: the caller looks again.

    return wait


_futex = _futex_wait()
USES_FUTEX = _futex is not None


def wait_on_word(address, expected, timeout):
    """Sleeps while the 32-bit word at address holds expected, at most timeout seconds (None: no
    limit; more than MAX_SLEEP: MAX_SLEEP; 0, a negative number or NaN: not at all), or one
    FALLBACK_STEP without a futex. Returns early at any wake-up: look again."""
    if _futex is not None:
        _futex(address, expected, timeout)
    else:
        time.sleep(FALLBACK_STEP if timeout is None else min(FALLBACK_STEP, timeout) if timeout > 0 else 0)
