# Maps an existing shared frame block read-only by its name, without creating it.
"""Read-only attachment to a named shared-memory object.

The block is opened by name and mapped with mmap; nothing is registered anywhere, so the
reading process's exit leaves the block as it was (multiprocessing.shared_memory before
Python 3.13 would register it with the resource tracker, which unlinks it at exit).
"""

import mmap
import os
import stat
import sys


def check_name(name):
    """Raises ValueError unless name can be a block name: one non-empty file name."""
    if not isinstance(name, str):
        raise TypeError("a block name is a str, not %s" % type(name).__name__)
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        raise ValueError("not a block name: %r" % (name,))


def _open_readonly(name):
    if sys.platform.startswith("linux"):
        # Where the C library keeps its named shared memory; refuse a planted symbolic link,
        # as shm_open does.
        flags = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOFOLLOW", 0)
        return os.open(os.path.join("/dev/shm", name), flags)
    if os.name == "posix":
        import _posixshmem  # the C library's shm_open, without the resource tracker

        return _posixshmem.shm_open("/" + name, os.O_RDONLY, mode=0)
    raise OSError("shared frame blocks can be read from Python on POSIX systems only")


def map_block(name, size):
    """The first size bytes of the existing block name, mapped read-only.

    FileNotFoundError when no block has the name; ValueError when the block is smaller than
    size; OSError when it cannot be opened or mapped.
    """
    check_name(name)
    fd = _open_readonly(name)
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("%s is not a shared-memory block" % name)
        if status.st_size < size:
            raise ValueError(
                "block %s holds %d bytes, fewer than the %d its geometry needs"
                % (name, status.st_size, size)
            )
        return mmap.mmap(fd, size, access=mmap.ACCESS_READ)
    finally:
        os.close(fd)  # the mapping keeps the object
