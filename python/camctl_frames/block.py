# FrameBlock: a shared frame block and its companion held by name, whole frames and their records as NumPy arrays.
"""Reading a shared frame block from another process.

A block NAME is a 16-byte header followed by a ring of equal frame slots:

    offset 0   8 bytes   reserved, not interpreted
    offset 8   int16     camera index (low 16 bits of the writing controller's index)
    offset 10  int16     scan index setting of that controller (low 16 bits)
    offset 12  int32     frame number: 0 no frame since the start; n >= 1 newest frame in slot n - 1
    offset 16 + j * frame_bytes   slot j, height rows of width * channels bytes, no padding

Beside it lies its companion NAME.info: a 128-byte header (geometry, pixel format, writer,
counts, the wake word that changes after every stored frame) and one 64-byte record per slot (a
sequence lock, the frame's sequence number and timestamps). All integers are little-endian.
A block written by a writer without a companion is read with a geometry the caller gives.
"""

import ctypes
import math
import operator
import struct
import time
from typing import NamedTuple

import numpy as np

from . import _attach, _process, _wait

HEADER_SIZE = 16
MAX_BLOCK_SIZE = 0xFFFFFFFE  # the largest block a frame buffer creates
MAX_FRAME_BYTES = 2**31 - 1  # frame bytes is a signed 32-bit count

COMPANION_SUFFIX = ".info"
COMPANION_MAGIC = b"CAMBLOCK"
COMPANION_VERSION = 1
COMPANION_HEADER_SIZE = 128
RECORD_SIZE = 64

# Copies read_consistent makes at most, by default (the library's own reader makes as many).
DEFAULT_RETRIES = 64
# How long read_consistent waits in all, in seconds, for a writer that is writing the slot of the
# newest frame (it lapped the ring) to finish it; a writer that died while writing a slot leaves
# it so for good.
WRITE_WAIT = 0.25
# How long read_consistent looks at the wake word before it sleeps on it, in seconds, when it waits
# for the writer's next frame.
SPIN = 0.0005
# Seconds between two looks at the frame number while waiting on a block without a companion, or
# at the wake word where the system has no futex this package can reach.
DEFAULT_POLL_INTERVAL = _wait.FALLBACK_STEP

_HEADER_REST = struct.Struct("<8shh")  # reserved bytes, camera index, scan index
# Magic, version, header size, record size, slots, width, height, bytes per pixel, frame bytes, format.
_COMPANION_GEOMETRY = struct.Struct("<8sIIIIiiii16s")
# A record after its version: sequence, receive time, camera timestamp, camera frame id, acquisition.
_RECORD_FIELDS = struct.Struct("<QQQQI")

# Indices into the companion seen as 64-bit words (Q) and as 32-bit words (I).
_Q_WRITER_START, _Q_FRAMES_STORED, _Q_FRAMES_DROPPED = 8, 9, 10
_I_WRITER_PROCESS, _I_ACQUISITION, _I_WAKE, _I_WAITERS = 14, 15, 24, 25
_WAKE_OFFSET = 96
_new_tuple = tuple.__new__  # a Frame from a tuple of its fields, without the keyword handling


class TornFrameError(RuntimeError):
    """read_consistent found no whole copy of the newest frame within its bound: the writer
    overwrote the slot during every copy (it laps the ring faster than the reader copies), or it
    kept writing the slot longer than WRITE_WAIT (a writer that died while writing it)."""


def block_name(base, scan=0):
    """The name of block scan of a frame buffer with base name base: base + "_SCAN_%03d"."""
    scan = operator.index(scan)
    if scan < 0:
        raise ValueError("a scan number is 0 or more, not %d" % scan)
    return "%s_SCAN_%03d" % (base, scan)


def controller_block_name(camera_no):
    """The block a controller publishes for this camera number: "Sapera_%02d_SCAN_000"."""
    return block_name("Sapera_%02d" % operator.index(camera_no), 0)


class BlockHeader(NamedTuple):
    """The 16-byte header of a block."""

    reserved: bytes
    camera_index: int
    scan_index: int
    frame_number: int


class BlockState(NamedTuple):
    """The block's writer and counts, from its companion (all 0 and False without one)."""

    acquisition: int      # changes at every start of an acquisition and when a writer takes the block
    writer_process: int   # the writing process's id; 0 while no writer has the block
    writer_alive: bool    # that process still runs (and is the one that took the block)
    frames_stored: int    # frames stored since the acquisition started
    frames_dropped: int   # frames lost since then


class Frame(NamedTuple):
    """A frame: the header's frame number that named its slot, the image, and its slot's record.

    The record's fields are 0 for a block without a companion: sequence (1-based count of frames
    stored in the acquisition), receive_time (when the host received it, ns since 1970 UTC),
    camera_timestamp and camera_frame_id (the camera's own, 0 when it gives none), acquisition
    (the companion's acquisition when the frame was stored).
    """

    number: int
    image: np.ndarray
    sequence: int = 0
    receive_time: int = 0
    camera_timestamp: int = 0
    camera_frame_id: int = 0
    acquisition: int = 0

    @property
    def slot(self):
        return self.number - 1


def _positive(what, value):
    value = operator.index(value)
    if value < 1:
        raise ValueError("%s must be 1 or more, not %d" % (what, value))
    return value


def _timeout(timeout):
    if timeout is None:
        return None
    timeout = float(timeout)
    if not (math.isfinite(timeout) and timeout >= 0):
        raise ValueError("timeout must be None or a finite number of seconds, 0 or more, not %r" % timeout)
    return timeout


class _Companion:
    """A block's companion, held and mapped read-write (readers set its waiters flag)."""

    def __init__(self, held):
        self.held = held
        self.map = held.map
        self.words = memoryview(held.map).cast("Q")
        self.halves = memoryview(held.map).cast("I")
        # The wake word's address for the futex; the ctypes view is dropped again at once, so
        # that it does not keep the mapping from closing.
        self.wake_address = ctypes.addressof(ctypes.c_uint32.from_buffer(held.map, _WAKE_OFFSET))

    def close(self):
        self.words.release()
        self.halves.release()
        self.held.release()


def _read_geometry(name, companion):
    """(slots, width, height, bytes per pixel, frame bytes, format) of a companion; ValueError
    when it is not one this package can read or describes more than the block holds."""
    cname = name + COMPANION_SUFFIX
    if companion.size < COMPANION_HEADER_SIZE:
        raise ValueError("the companion %s holds %d bytes, fewer than its header" % (cname, companion.size))
    # A new companion's creator stores the magic last: wait a moment for one that is being made.
    deadline = time.monotonic() + _attach.OPEN_WAIT
    while bytes(companion.map[0:8]) == bytes(8) and time.monotonic() < deadline:
        time.sleep(0.001)
    magic, version, header_size, record_size, slots, width, height, bpp, frame_bytes, fmt = \
        _COMPANION_GEOMETRY.unpack_from(companion.map, 0)
    if magic != COMPANION_MAGIC or version != COMPANION_VERSION or header_size != COMPANION_HEADER_SIZE \
            or record_size != RECORD_SIZE:
        raise ValueError("the companion %s is not one this package can read (magic %r, version %d)"
                         % (cname, magic, version))
    if width < 1 or height < 1 or bpp < 1 or slots < 1 or frame_bytes != width * height * bpp:
        raise ValueError("the companion %s describes %d slots of %d x %d x %d bytes (%d a frame), "
                         "which is no frame geometry" % (cname, slots, width, height, bpp, frame_bytes))
    if companion.size < COMPANION_HEADER_SIZE + slots * RECORD_SIZE:
        raise ValueError("the companion %s holds %d bytes, too few for %d slot records"
                         % (cname, companion.size, slots))
    return slots, width, height, bpp, frame_bytes, fmt.split(b"\0", 1)[0].decode("ascii", "replace")


class FrameBlock:
    """One existing shared frame block, held and mapped read-only, with its companion.

    FrameBlock(name) opens the block called name (for example "Sapera_00_SCAN_000") and its
    companion name + ".info", which gives the geometry; it never creates either. A block whose
    writer wrote no companion needs the geometry given: width and height in pixels, channels the
    bytes per pixel, frames the slots in the ring. Given beside a companion, each must agree with
    it. Frames come as arrays of shape (height, width) for one byte per pixel and (height, width,
    channels) otherwise, of dtype uint8; two-byte pixels come as one little-endian uint16 sample,
    shape (height, width), unless dtype=numpy.uint8 asks for their two bytes as channels. With
    dtype=numpy.uint16 an even channel count gives channels / 2 samples per pixel.

    Raises FileNotFoundError when no block has the name; ValueError for a geometry missing,
    outside the format, disagreeing with the companion or larger than the block, and for a name
    that is not a shared-memory block (a FIFO, a directory, a symbolic link) or a companion this
    package cannot read; PermissionError for a block of another user; OSError when it cannot be
    opened or mapped. Operations on a closed block raise ValueError. Reads that find no frame
    return None.

    While open, the FrameBlock holds the block and its companion as the library's readers do (on
    Linux a shared open-file-description lock on each, see docs/block-format.md): they keep their
    names and memory after their writer has gone, and a writer that starts again under the name
    writes into the same memory, which the reader then follows. The last holder to let go removes
    the names. Every FrameBlock is a holder of its own, also several of one block in one process.

    Arrays handed out as views (copy=False) are read-only windows onto the block: the writer
    keeps writing them, and slot j is overwritten by the frame that arrives `frames` frames after
    it. They stay valid after close(), which lets go of the block; the mapping goes with the last
    of them. Copies (copy=True, read_consistent) are the reader's own.

    Threads: one thread at a time uses a FrameBlock; the arrays it hands out may be used from
    any thread.
    """

    def __init__(self, name, width=None, height=None, channels=None, frames=None, dtype=None):
        _attach.check_name(name)
        given = {"width": width, "height": height, "channels": channels, "frames": frames}
        for what, value in given.items():
            if value is not None:
                given[what] = _positive(what, value)
        self._name = name
        self._block = None
        self._companion = None
        self._format = "unknown"
        self._slots = ()
        self._header = None
        self._fast = None  # what read_consistent needs at once, with a companion
        self._block = _attach.hold(name, writable=False)
        try:
            try:
                self._companion = _Companion(_attach.hold(name + COMPANION_SUFFIX, writable=True))
            except FileNotFoundError:
                pass  # a writer without a companion: the geometry is the caller's
            if self._companion is not None:
                slots, cwidth, cheight, cbpp, _, self._format = _read_geometry(name, self._companion.held)
                known = {"width": cwidth, "height": cheight, "channels": cbpp, "frames": slots}
                wrong = ["%s=%d given, the companion says %d" % (what, given[what], known[what])
                         for what in known if given[what] is not None and given[what] != known[what]]
                if wrong:
                    raise ValueError("block %s: %s" % (name, "; ".join(wrong)))
                given = known
            elif None in given.values():
                raise ValueError("block %s has no companion %s: give its width, height, channels and frames"
                                 % (name, name + COMPANION_SUFFIX))
            self._setup(given["width"], given["height"], given["channels"], given["frames"], dtype)
        except BaseException:
            self.close()
            raise

    def _setup(self, width, height, channels, frames, dtype):
        frame_bytes = width * height * channels
        if frame_bytes > MAX_FRAME_BYTES:
            raise ValueError("a frame of %d bytes does not fit a signed 32-bit count" % frame_bytes)
        size = HEADER_SIZE + frames * frame_bytes
        if size > MAX_BLOCK_SIZE:
            raise ValueError("a block of %d bytes exceeds the largest block, %d" % (size, MAX_BLOCK_SIZE))
        if self._block.size < size:
            raise ValueError("block %s holds %d bytes, fewer than the %d that %d slots of %d x %d x %d bytes need"
                             % (self._name, self._block.size, size, frames, width, height, channels))
        sample = self._sample_dtype(channels, dtype)
        samples = channels // sample.itemsize
        self._width = width
        self._height = height
        self._channels = channels
        self._frames = frames
        self._frame_bytes = frame_bytes
        self._size = size
        self._dtype = sample
        self._shape = (height, width) if samples == 1 else (height, width, samples)
        self._map = self._block.map
        self._header = memoryview(self._map)[:HEADER_SIZE].cast("i")  # [3] is the frame number
        count = frame_bytes // sample.itemsize
        self._slots = tuple(
            np.frombuffer(self._map, dtype=sample, count=count, offset=HEADER_SIZE + j * frame_bytes)
            .reshape(self._shape) for j in range(frames))
        self._last_wake = self._wake_word()
        self._last_number = self._header[3]
        if self._companion is not None:
            self._fast = (self._header, self._companion.words, self._companion.map, frames, self._slots)

    @staticmethod
    def _sample_dtype(channels, dtype):
        if dtype is None:
            return np.dtype("<u2") if channels == 2 else np.dtype(np.uint8)
        sample = np.dtype(dtype)
        if sample == np.dtype(np.uint8):
            return sample
        if sample.kind == "u" and sample.itemsize == 2:
            if channels % 2 != 0:
                raise ValueError("uint16 samples need an even number of bytes per pixel, not %d" % channels)
            return np.dtype("<u2")
        raise ValueError("samples are uint8 or uint16, not %s" % sample)

    # Geometry and state.
    name = property(lambda self: self._name)
    width = property(lambda self: self._width)
    height = property(lambda self: self._height)
    channels = property(lambda self: self._channels, doc="bytes per pixel")
    frames = property(lambda self: self._frames, doc="slots in the ring")
    frame_bytes = property(lambda self: self._frame_bytes)
    size = property(lambda self: self._size, doc="bytes of the block that the geometry covers")
    shape = property(lambda self: self._shape, doc="shape of the arrays handed out")
    dtype = property(lambda self: self._dtype, doc="dtype of the arrays handed out")
    format = property(lambda self: self._format,
                      doc='the pixel format the companion names ("mono8", "bgr8", ...); "unknown" without one')
    has_companion = property(lambda self: self._companion is not None)
    closed = property(lambda self: self._header is None)

    def close(self):
        """Lets go of the block and its companion (the last holder removes their names); arrays
        handed out as views keep the mapping until they go. Again: nothing."""
        self._fast = None
        if self._header is not None:
            self._header.release()
        self._header = None
        self._slots = ()
        self._map = None
        companion, self._companion = self._companion, None
        block, self._block = self._block, None
        try:
            if companion is not None:
                companion.close()
        finally:
            if block is not None:
                block.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        if self.closed:
            return "<FrameBlock %s, closed>" % self._name
        return "<FrameBlock %s %dx%dx%d %s, %d slots%s>" % (
            self._name, self._width, self._height, self._channels, self._format, self._frames,
            "" if self._companion is not None else ", no companion")

    def _open_header(self):
        if self._header is None:
            raise ValueError("the block %s is closed" % self._name)
        return self._header

    def _frame_number(self):
        # One aligned 32-bit load of the field the writer stores last.
        return self._open_header()[3]

    def _wake_word(self):
        return self._companion.halves[_I_WAKE] if self._companion is not None else 0

    def _check_slot(self, slot):
        slot = operator.index(slot)
        if not 0 <= slot < self._frames:
            raise IndexError("slot %d outside 0 to %d" % (slot, self._frames - 1))
        return slot

    def _check_number(self, number):
        if not 1 <= number <= self._frames:
            raise ValueError(
                "frame number %d names no slot of a ring of %d: is the geometry the writer's?"
                % (number, self._frames))
        return number

    def _record(self, slot):
        """The record fields of slot, read whole (its version even and the same before and after),
        or None when the slot was never written or is being written."""
        words = self._companion.words
        at = (COMPANION_HEADER_SIZE + slot * RECORD_SIZE) // 8
        before = words[at]
        fields = _RECORD_FIELDS.unpack_from(self._companion.map, at * 8 + 8)
        if before == 0 or before & 1 or words[at] != before:
            return None
        return fields

    def frame_number(self):
        """The header's frame number: 0 for no frame since the start, else the newest slot + 1."""
        return self._frame_number()

    def header(self):
        """The header as a BlockHeader; the frame number is read first, as the writer stores it last."""
        number = self._frame_number()
        reserved, camera_index, scan_index = _HEADER_REST.unpack_from(self._map, 0)
        return BlockHeader(reserved, camera_index, scan_index, number)

    def state(self):
        """The writer and counts as a BlockState, from the companion (zeros without one)."""
        self._open_header()
        if self._companion is None:
            return BlockState(0, 0, False, 0, 0)
        halves, words = self._companion.halves, self._companion.words
        acquisition = halves[_I_ACQUISITION]
        writer = halves[_I_WRITER_PROCESS]
        stored = words[_Q_FRAMES_STORED]
        dropped = words[_Q_FRAMES_DROPPED]
        alive = _process.process_alive(writer, words[_Q_WRITER_START])
        return BlockState(acquisition, writer, alive, stored, dropped)

    def slot(self, slot, copy=False):
        """Slot slot (0 to frames - 1) as an array: a read-only view, or a copy with copy=True.

        IndexError for a slot outside the ring.
        """
        self._open_header()
        view = self._slots[self._check_slot(slot)]
        return view.copy() if copy else view.view()

    def newest(self, copy=False):
        """The newest frame as a Frame (a view, or a copy with copy=True); None before the first.

        The frame number is read once, and with a companion the slot's record beside it (its
        fields 0 while the slot is being written); a view may meanwhile be overwritten by the
        writer, and so may the slot during a copy (see read_consistent for a copy known whole).
        ValueError when the frame number names no slot of the ring (a geometry other than the
        writer's).
        """
        number = self._frame_number()
        if number == 0:
            return None
        slot = self._check_number(number) - 1
        record = self._record(slot) if self._companion is not None else None
        image = self._slots[slot].copy() if copy else self._slots[slot].view()
        return Frame(number, image, *(record or ()))

    def read_consistent(self, retries=DEFAULT_RETRIES):
        """A copy of the newest frame known to be whole, as a Frame; None when no frame is stored yet.

        With a companion the slot's record is a sequence lock: the copy is whole when the record's
        version, read before and after it, is even and unchanged. When the writer came round to the
        slot during the copy, the reader sleeps until the writer stores its next frame and copies
        the then newest frame at once (the newest slot has the most time before it is written
        again right after a frame is stored), up to retries copies in all; when the writer is
        writing the newest frame's slot itself (a ring of one slot, or a writer that lapped the
        reader), it sleeps until the writer has stored it. It sleeps WRITE_WAIT seconds at most in
        all. None when the header has no frame (frame number 0, a new start) or names a slot
        never written.

        Without a companion, the frame number read again after the copy must be unchanged: that
        cannot tell a whole lap of the ring during one copy (`frames` frames, which bring the
        number back) from no frame at all, and a ring of one slot cannot be read this way (the
        number stays 1): that raises ValueError.

        TornFrameError when no copy was whole within the bound: the writer laps the ring faster
        than this reader copies (a deeper ring helps), or left the slot half written (a writer
        that died while writing it). ValueError when the frame number names no slot of the ring.
        """
        # The common case first, in as few steps as possible: the newest slot, not being written,
        # copied whole at the first attempt.
        fast = self._fast
        if fast is not None and retries.__class__ is int and retries > 0:
            header, words, cmap, frames, slots = fast
            number = header[3]
            if 0 < number <= frames:
                at = 8 + 8 * number  # the record of slot number - 1, in 8-byte words
                before = words[at]
                if before and not before & 1:
                    image = slots[number - 1].copy()
                    fields = _RECORD_FIELDS.unpack_from(cmap, 8 * at + 8)
                    if words[at] == before:
                        return _new_tuple(Frame, (number, image) + fields)
                    return self._read_newest(retries, image)
        retries = _positive("retries", retries)
        if self._companion is None:
            return self._read_by_number(retries)
        return self._read_newest(retries, None)

    def _read_newest(self, retries, torn):
        """read_consistent with a companion; torn: the copy just made, which was not whole, or None."""
        header = self._open_header()
        words = self._companion.words
        halves = self._companion.halves
        frames = self._frames
        # Copies again go into the memory of the first, which is then in place: a new array's pages
        # would first have to be faulted in, and the copy would take longer than the writer leaves it.
        image = torn
        copies = 0 if torn is None else 1
        deadline = None  # of the sleeps, WRITE_WAIT after the first
        while True:
            if torn is not None and copies >= retries:
                raise TornFrameError(
                    "the writer overwrote the newest frame of %s during each of %d copies: it laps the ring of %d "
                    "slots faster than this reader copies" % (self._name, retries, frames))
            number = header[3]
            if number == 0:
                return None
            if not 1 <= number <= frames:
                self._check_number(number)
            at = (COMPANION_HEADER_SIZE + (number - 1) * RECORD_SIZE) // 8
            before = words[at]
            writing = before & 1
            if writing or torn is not None:
                # Sleep until the writer stores its next frame. The record (or, after a torn copy,
                # nothing) is looked at again after the wake word, so that the change cannot be missed.
                wake = halves[_I_WAKE]
                if writing and words[at] != before:
                    continue  # stored meanwhile
                torn = None
                now = time.monotonic()
                if deadline is None:
                    deadline = now + WRITE_WAIT
                if now < deadline:
                    # The writer is at most a frame away: look at the word for a moment first, since
                    # the time it takes a sleeper to wake is time the copy no longer has.
                    spin = time.perf_counter() + SPIN
                    while halves[_I_WAKE] == wake and time.perf_counter() < spin:
                        pass
                    if halves[_I_WAKE] == wake:
                        self._sleep_on_wake(wake, deadline - now)
                    continue
                if writing:
                    raise TornFrameError(
                        "slot %d of %s is being written, and no whole copy of the newest frame came within %g s "
                        "(did its writer die while writing it?)" % (number - 1, self._name, WRITE_WAIT))
                # No time left to wait: copy at once.
            if before == 0:
                return None  # the header names a slot no frame was ever stored in
            if image is None:
                image = self._slots[number - 1].copy()
            else:
                np.copyto(image, self._slots[number - 1])
            fields = _RECORD_FIELDS.unpack_from(self._companion.map, at * 8 + 8)
            if words[at] == before:
                return Frame(number, image, *fields)
            copies += 1
            torn = image

    def _read_by_number(self, retries):
        if self._frames < 2:
            raise ValueError("a ring of one slot cannot be read consistently without a companion: "
                             "every frame rewrites the slot being copied")
        for _ in range(retries):
            number = self._frame_number()
            if number == 0:
                return None
            image = self._slots[self._check_number(number) - 1].copy()
            if self._frame_number() == number:
                return Frame(number, image)
        raise TornFrameError("a frame arrived in %s during each of %d copies" % (self._name, retries))

    def _sleep_on_wake(self, seen, timeout):
        # Set before the last look at the word: a writer that changes the word after that look sees
        # the flag and wakes the sleepers (it clears the flag; every wait sets it again). The futex
        # call sleeps only while the word still holds what was seen.
        companion = self._companion
        companion.halves[_I_WAITERS] = 1
        if companion.halves[_I_WAKE] == seen:
            _wait.wait_on_word(companion.wake_address, seen, timeout)

    def wait_for_next(self, timeout=None):
        """Waits until something happens to the block after the last look: True, or False when
        timeout seconds (None: no limit) pass first.

        With a companion, something is a frame stored, an acquisition started or a writer gone or
        come (the wake word changes), and True comes at once when it happened since the previous
        wait (or since the block was opened). The wait sleeps on the wake word (Linux on x86-64
        and AArch64: a futex, no CPU used while waiting; elsewhere a look every
        DEFAULT_POLL_INTERVAL seconds). Without a companion it looks at the frame number every
        DEFAULT_POLL_INTERVAL seconds and something is a change of it; a change that comes back
        between two looks (a whole lap of the ring) is not seen there.
        """
        timeout = _timeout(timeout)
        header = self._open_header()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self._companion is not None:
                now = self._companion.halves[_I_WAKE]
                if now != self._last_wake:
                    self._last_wake = now
                    return True
            else:
                number = header[3]
                if number != self._last_number:
                    self._last_number = number
                    return True
            left = None
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
            if self._companion is not None:
                self._sleep_on_wake(self._last_wake, left)
            else:
                time.sleep(DEFAULT_POLL_INTERVAL if left is None else min(DEFAULT_POLL_INTERVAL, left))
