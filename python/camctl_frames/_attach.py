# Opens a shared frame block or its companion by name and holds it while it is read, as the library's readers do.
"""Holding a named shared-memory object while it is read.

On Linux every holder of a block (the writer, the library's readers, this package) keeps a
shared record lock on the whole object: whoever can take the exclusive lock is alone. A holder
that lets go removes the name when it is alone and the name still names its object; a creator
that finds a name nobody holds replaces the object rather than reusing it. So while a reader
holds a block, the block keeps its name and its memory, and a writer that starts again under the
name writes into the memory the reader has mapped.

The lock is an open-file-description lock (F_OFD_SETLK), as the library takes. A classic record
lock (fcntl.lockf) would conflict with the library's in the same way, but it belongs to the
process, and the kernel drops all of a process's classic locks on a file whenever any descriptor
of that file is closed: Python's mmap keeps a duplicate of the descriptor and closes it when the
mapping goes, so a reader would silently stop holding the block the moment a mapping of it was
closed. An open-file-description lock belongs to the open file and goes only with its last
descriptor; every FrameBlock opens the object itself and is a holder of its own.

Nothing is registered anywhere else (multiprocessing.shared_memory before Python 3.13 would
register the block with the resource tracker, which unlinks it at exit). On POSIX systems other
than Linux the object is opened and mapped without holding it.
"""

import errno
import fcntl
import mmap
import os
import stat
import struct
import sys
import time

from ._errors import BlockFormatError

SHM_DIR = "/dev/shm"
# How long an open waits for a creator that is sizing a new object (it holds the exclusive lock
# meanwhile) or for a last holder that is removing the name, in seconds.
OPEN_WAIT = 1.0
_RETRY_STEP = 0.001
_POPULATE = getattr(mmap, "MAP_POPULATE", 0)

_LINUX = sys.platform.startswith("linux")
# Open-file-description locks where the system has them (Linux 3.15 on); struct flock with the
# 64-bit offsets every Python build uses: l_type, l_whence, l_start, l_len, l_pid (0 for them).
HOLDING = _LINUX and hasattr(fcntl, "F_OFD_SETLK")
_FLOCK = struct.Struct("@hhqqi")

# O_RDWR although the block is mapped read-only: a holder must be able to ask for the exclusive
# lock when it lets go. O_NONBLOCK: a FIFO planted under the name must not make the open wait.
_OPEN_FLAGS = os.O_RDWR | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)

_KINDS = [
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISLNK, "a symbolic link"),
]


def check_name(name):
    """Raises ValueError unless name can be a block name: one non-empty file name."""
    if not isinstance(name, str):
        raise TypeError("a block name is a str, not %s" % type(name).__name__)
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        raise ValueError("not a block name: %r" % (name,))


def _set_lock(fd, kind):
    """Sets (F_RDLCK, F_WRLCK) or drops (F_UNLCK) this open file's lock on the whole object without
    waiting: True, or False when another holder's lock conflicts. A refused change keeps the lock."""
    request = _FLOCK.pack(kind, os.SEEK_SET, 0, 0, 0)
    while True:
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, request)
            return True
        except InterruptedError:
            continue
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EACCES):
                return False
            raise


def _names(path, device, inode):
    """Whether path names the object with this identity right now."""
    try:
        now = os.stat(path, follow_symlinks=False)
    except OSError:
        return False
    return now.st_dev == device and now.st_ino == inode


def _what(mode):
    for test, kind in _KINDS:
        if test(mode):
            return kind
    return "not a regular file"


def _open(name, path):
    if not _LINUX:
        if os.name != "posix":
            raise OSError("shared frame blocks can be read from Python on POSIX systems only")
        import _posixshmem  # the C library's shm_open, without the resource tracker

        return _posixshmem.shm_open("/" + name, os.O_RDWR, mode=0)
    try:
        return os.open(path, _OPEN_FLAGS)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, "no shared-memory block has this name", name) from None
    except IsADirectoryError:
        raise BlockFormatError("%s is a directory, not a shared-memory block" % name) from None
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise BlockFormatError("%s is a symbolic link, not a shared-memory block" % name) from None
        if error.errno in (errno.EACCES, errno.EPERM):
            raise PermissionError(error.errno, "it belongs to another user, or may not be opened", name) from None
        raise


def _check(name, status):
    if not stat.S_ISREG(status.st_mode):
        raise BlockFormatError("%s is %s, not a shared-memory block" % (name, _what(status.st_mode)))
    # An object another user put under the name is not a block of ours: reading it would let that
    # user feed us frames. The library refuses it too.
    if status.st_uid != os.geteuid():
        raise PermissionError(errno.EACCES, "it belongs to user %d, not to this one" % status.st_uid, name)


class HeldObject:
    """A shared-memory object opened by name: its descriptor (holding it, on Linux), its identity,
    its size, when it was last changed (ns since 1970, as the system keeps it) and one mapping of
    it all (read-only, or read-write when writable)."""

    def __init__(self, name, path, fd, status, writable):
        self.name = name
        self.path = path
        self.fd = fd
        self.device = status.st_dev
        self.inode = status.st_ino
        self.size = status.st_size
        self.modified_ns = status.st_mtime_ns
        # Its page tables filled in at once (Linux), so that the first read of each slot takes no
        # page faults: the pages exist already (the writer reserved them), only their mapping costs.
        prot = mmap.PROT_READ | (mmap.PROT_WRITE if writable else 0)
        self.map = mmap.mmap(fd, self.size, flags=mmap.MAP_SHARED | _POPULATE, prot=prot)

    def release(self):
        """Lets go of the object: the last holder removes the name. The mapping stays while arrays
        or memory views of it are alive, without holding the object."""
        fd, self.fd = self.fd, -1
        if fd < 0:
            return
        try:
            if HOLDING:
                if _set_lock(fd, fcntl.F_WRLCK) and _names(self.path, self.device, self.inode):
                    try:
                        os.unlink(self.path)
                    except FileNotFoundError:
                        pass
                # The mapping keeps a duplicate of the descriptor, and with it this lock, while views
                # of it live on: drop the lock itself, so that they do not count as a holder.
                _set_lock(fd, fcntl.F_UNLCK)
        finally:
            os.close(fd)
            try:
                self.map.close()
            except BufferError:
                pass  # views still use it; it is unmapped with the last of them

    def __del__(self):
        try:
            self.release()
        except Exception:  # at interpreter exit the modules it needs may be gone already
            pass


def hold(name, writable=False):
    """Opens the existing object name and holds it: a HeldObject.

    FileNotFoundError when nothing has the name; BlockFormatError (a ValueError) when it is not a
    regular file (a FIFO, a directory, a symbolic link) or stays empty for OPEN_WAIT seconds;
    PermissionError when it belongs to another user or may not be opened; OSError (EAGAIN) when
    another process keeps it locked for longer than OPEN_WAIT seconds.
    """
    check_name(name)
    path = os.path.join(SHM_DIR, name)
    deadline = time.monotonic() + OPEN_WAIT
    while True:
        fd = _open(name, path)
        busy = None
        try:
            status = os.fstat(fd)
            _check(name, status)
            if HOLDING:
                if not _set_lock(fd, fcntl.F_RDLCK):
                    busy = "another process keeps it locked (a creator sizing it, or a last holder removing it)"
                elif not _names(path, status.st_dev, status.st_ino):
                    busy = "its name was given to a new object meanwhile"
                else:
                    status = os.fstat(fd)  # its size is final once it is held
            if busy is None and status.st_size == 0:
                # Created, not sized yet: its creator holds it, or died before it could size it.
                busy = "it is empty: its creator has not sized it"
            if busy is None:
                return HeldObject(name, path, fd, status, writable)
        except BaseException:
            os.close(fd)
            raise
        # Closing drops the lock; nothing was ours to remove.
        os.close(fd)
        if time.monotonic() >= deadline:
            if busy.startswith("it is empty"):
                raise BlockFormatError("%s cannot be read: %s" % (name, busy))
            raise OSError(errno.EAGAIN, "%s could not be held within %g s: %s" % (name, OPEN_WAIT, busy))
        time.sleep(_RETRY_STEP)
