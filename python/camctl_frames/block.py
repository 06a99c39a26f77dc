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

A writer that takes a block which readers hold, with a geometry other than the companion's,
changes the companion's acquisition, marks every slot never written, writes its geometry and
changes the acquisition again; it stores no frame before. A reader takes the geometry again
whenever it finds the acquisition changed, and calls a copy whole only when the acquisition did
not change during it.
"""

import ctypes
import math
import operator
import struct
import sys
import time
from typing import NamedTuple

import numpy as np

from . import _attach, _process, _wait
from ._errors import BlockFormatError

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
# Seconds between two looks at whether the block's writer still runs while wait_for_next waits: a
# writer that is killed outright changes nothing in the block, so only looking tells it has gone.
LIVENESS_INTERVAL = 0.1

_HEADER_REST = struct.Struct("<8shh")  # reserved bytes, camera index, scan index
# Magic, version, header size, record size, slots, width, height, bytes per pixel, frame bytes, format.
_COMPANION_GEOMETRY = struct.Struct("<8sIIIIiiii16s")
# A record after its version: sequence, receive time, camera timestamp, camera frame id, acquisition,
# (4 reserved bytes), trigger.
_RECORD_FIELDS = struct.Struct("<QQQQI4xQ")

# Indices into the companion seen as 64-bit words (Q) and as 32-bit words (I).
_Q_WRITER_START, _Q_FRAMES_STORED, _Q_FRAMES_DROPPED = 8, 9, 10
_I_WRITER_PROCESS, _I_ACQUISITION, _I_WAKE, _I_WAITERS = 14, 15, 24, 25
_WAKE_OFFSET = 96
# How long a reader waits, in seconds, for a running writer whose geometry does not fit to finish
# taking the block (it may be in the middle of writing it) before it calls the geometry wrong.
CLAIM_WAIT = WRITE_WAIT
# Looks at a companion whose acquisition keeps changing while its geometry is read, at most.
_GEOMETRY_LOOKS = 8
_new_tuple = tuple.__new__  # a Frame from a tuple of its fields, without the keyword handling
# Arrays read_consistent returned that a FrameBlock keeps, to copy later frames of at least
# _SPARE_BYTES into once nobody else holds them (see FrameBlock._spare): two, so that a loop that
# keeps the previous frame while it reads the next (frame = block.read_consistent()) finds one free
# at every call. Smaller frames come from memory the allocator has in place already, and a new
# array costs less than the look for a spare.
_SPARES = 2
_SPARE_BYTES = 1 << 20
# The references to a spare array while _spare looks at it when nobody else holds it: the list of
# spares, the loop's name and getrefcount's argument. CPython only: elsewhere no array is reused.
_getrefcount = getattr(sys, "getrefcount", None)
_FREE_REFS = 3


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
    (the companion's acquisition when the frame was stored), trigger (the writer's software trigger
    that made it, numbered from 1 in the writer's process; 0 when the trigger was not its own).
    """

    number: int
    image: np.ndarray
    sequence: int = 0
    receive_time: int = 0
    camera_timestamp: int = 0
    camera_frame_id: int = 0
    acquisition: int = 0
    trigger: int = 0

    @property
    def slot(self):
        return self.number - 1


def _positive(what, value):
    value = operator.index(value)
    if value < 1:
        raise ValueError("%s must be 1 or more, not %d" % (what, value))
    return value


def _timeout(timeout):
    """The seconds to wait as a float, or None for no limit (None or +inf); ValueError for NaN
    and for negative numbers, which are no time to wait."""
    if timeout is None:
        return None
    timeout = float(timeout)
    if math.isnan(timeout) or timeout < 0:
        raise ValueError("timeout must be None or a number of seconds, 0 or more, not %r" % timeout)
    return None if timeout == math.inf else timeout


def _copy_slot(source, into):
    """A copy of the slot array source: into (of its shape and dtype) when it is given, else a new
    array. Every copy of a slot is made here, so that tests can let a writer act during one."""
    if into is None:
        return source.copy()
    np.copyto(into, source)
    return into


def _seconds_fresh(held):
    """For how many more seconds the object may still be in the making: OPEN_WAIT after it was
    last changed (at most OPEN_WAIT from now, whatever the clock did), 0 when that is past."""
    age = (time.time_ns() - held.modified_ns) / 1e9
    return max(0.0, min(_attach.OPEN_WAIT, _attach.OPEN_WAIT - age))


def _magic_missing(held):
    return held.size >= 8 and held.map[0:8] == bytes(8)


class _Companion:
    """A block's companion, held and mapped read-write (readers set its waiters flag); its header
    was checked to be one of this format, with as many records as its slots."""

    def __init__(self, held):
        self.held = held
        self.map = held.map
        # Views of the whole 64-bit and 32-bit words (a size that is no multiple of 8 leaves a tail).
        self._bytes = memoryview(held.map)
        self.words = self._bytes[:held.size - held.size % 8].cast("Q")
        self.halves = self._bytes[:held.size - held.size % 4].cast("I")
        # The wake word's address for the futex; the ctypes view is dropped again at once, so
        # that it does not keep the mapping from closing.
        self.wake_address = ctypes.addressof(ctypes.c_uint32.from_buffer(held.map, _WAKE_OFFSET))

    def close(self):
        self.words.release()
        self.halves.release()
        self._bytes.release()
        self.held.release()


def _check_companion_size(name, held):
    if held.size < COMPANION_HEADER_SIZE:
        raise BlockFormatError("the companion %s%s holds %d bytes, fewer than its %d-byte header"
                               % (name, COMPANION_SUFFIX, held.size, COMPANION_HEADER_SIZE))


def _read_companion(name, companion, block_size):
    """(acquisition, slots, width, height, bytes per pixel, frame bytes, format) of a companion
    (its size checked), the geometry read whole at that acquisition; BlockFormatError with the
    reason when it is not a companion this package can read or its geometry does not fit it or
    the block.

    A writer that takes the block writes its geometry between two changes of the acquisition, the
    wake word changed with the second: a geometry read in between may be partly the old one. So
    when the geometry of a companion whose writer runs does not fit, the reader sleeps on the wake
    word, CLAIM_WAIT seconds at most, and reads it again once the acquisition changed."""
    deadline = None
    while True:
        acquisition, fields = _geometry_fields(companion)
        reason = _format_fault(name, fields)
        if reason is not None:
            raise BlockFormatError(reason)
        reason = _geometry_fault(name, companion.held.size, block_size, fields)
        if reason is None:
            slots, width, height, bpp, frame_bytes, fmt = fields[4:]
            return (acquisition, slots, width, height, bpp, frame_bytes,
                    fmt.split(b"\0", 1)[0].decode("ascii", "replace"))
        halves = companion.halves
        if deadline is None:
            writer = (halves[_I_WRITER_PROCESS], companion.words[_Q_WRITER_START])
            waiting = writer[0] != 0 and _process.process_alive(*writer)
            deadline = time.monotonic() + (CLAIM_WAIT if waiting else 0.0)
        while True:
            wake = halves[_I_WAKE]
            left = deadline - time.monotonic()
            if halves[_I_ACQUISITION] != acquisition or left <= 0:
                break
            halves[_I_WAITERS] = 1
            if halves[_I_WAKE] == wake and halves[_I_ACQUISITION] == acquisition:
                _wait.wait_on_word(companion.wake_address, wake, left)
        if halves[_I_ACQUISITION] == acquisition:
            raise BlockFormatError(reason)


def _geometry_fields(companion):
    """(acquisition, the companion's geometry fields) read between two equal looks at the
    acquisition, where the writer lets it (a few looks at most)."""
    for _ in range(_GEOMETRY_LOOKS):
        acquisition = companion.halves[_I_ACQUISITION]
        fields = _COMPANION_GEOMETRY.unpack_from(companion.map, 0)
        if companion.halves[_I_ACQUISITION] == acquisition:
            break
    return acquisition, fields


def _format_fault(name, fields):
    """Why a companion with these header fields is not of the format this package reads, or None."""
    cname = name + COMPANION_SUFFIX
    magic, version, header_size, record_size = fields[:4]
    if magic != COMPANION_MAGIC:
        if magic == bytes(8):
            return "the companion %s cannot be read: its magic was never written (did its creator die while making " \
                   "it?)" % cname
        return "the companion %s is not one this package can read: magic %r, not %r" % (cname, magic, COMPANION_MAGIC)
    if version != COMPANION_VERSION or header_size != COMPANION_HEADER_SIZE or record_size != RECORD_SIZE:
        return "the companion %s is not one this package can read: version %d with a header of %d bytes and " \
               "records of %d bytes, not version %d (%d, %d)" % (cname, version, header_size, record_size,
                                                                 COMPANION_VERSION, COMPANION_HEADER_SIZE, RECORD_SIZE)
    return None


def _geometry_fault(name, size, block_size, fields):
    """Why the geometry in these fields of a companion of size bytes does not fit it or a block of
    block_size bytes, or None when it does."""
    cname = name + COMPANION_SUFFIX
    slots, width, height, bpp, frame_bytes = fields[4:9]
    if slots < 1:
        return "the companion %s describes no slots" % cname
    if size < COMPANION_HEADER_SIZE + slots * RECORD_SIZE:
        return "the companion %s holds %d bytes, too few for %d slot records" % (cname, size, slots)
    if width < 1 or height < 1 or bpp < 1:
        return "the companion %s describes frames of width %d, height %d and %d bytes per pixel: each must be 1 " \
               "or more" % (cname, width, height, bpp)
    product = width * height * bpp  # exact: Python's integers do not wrap
    if product >= 2**64:
        return "the companion %s describes frames of %d x %d x %d bytes, which overflows 64 bits" \
               % (cname, width, height, bpp)
    if not 1 <= frame_bytes <= MAX_FRAME_BYTES:
        return "the companion %s states frame bytes %d, and frame bytes %d are not 1 to %d" \
               % (cname, frame_bytes, frame_bytes, MAX_FRAME_BYTES)
    if product != frame_bytes:
        return "the companion %s describes frames of %d x %d x %d = %d bytes, not the %d it states" \
               % (cname, width, height, bpp, product, frame_bytes)
    needed = HEADER_SIZE + slots * frame_bytes
    if needed > block_size or needed > MAX_BLOCK_SIZE:
        return "the block %s holds %d bytes, fewer than the %d that %d slots of %d bytes need (as its companion " \
               "says)" % (name, block_size, needed, slots, frame_bytes)
    return None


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

    A writer makes a new block first and its companion a moment later. So when the companion is
    missing (or its magic not yet written) and the block may be one in the making (its header
    never written, the block changed less than a second ago), the open waits for the companion,
    up to a second; after that a block without a companion is one whose writer writes none.

    Raises FileNotFoundError when no block has the name; BlockFormatError (a ValueError) with the
    reason when what lies under the name or the companion's name cannot be read: not a
    shared-memory block (a FIFO, a directory, a symbolic link), empty, a companion truncated or of
    another format, or describing a geometry that is no frame geometry (W x H x C that overflows 64
    bits or differs from the frame bytes it states, frame bytes not 1 to 2^31 - 1) or more than
    the block holds; ValueError for a geometry given that is missing, outside the format,
    disagreeing with the companion or larger than the block; PermissionError for a block of
    another user; OSError (errno EAGAIN) when another process keeps the block locked exclusively
    for longer than a second; OSError when it cannot be opened or mapped. Operations on a closed
    block raise ValueError saying it is closed. Reads that find no frame return None.

    A writer of another geometry may take the block while it is open (a camera restarted with
    another size): every read of a slot (slot, newest, read_consistent) first looks whether the
    companion's acquisition changed since the geometry was taken, and if so takes the geometry
    again. width, height, channels, frames, frame_bytes, size, shape, dtype and format then
    describe the new frames, geometry_acquisition says at which acquisition they were taken, and
    the frames read have the new shape. A dtype asked for at the open is kept while it fits the
    new bytes per pixel, else the new frames come in the default dtype. A new geometry that does
    not fit the block is never used: each read raises BlockFormatError until a writer of one that
    fits takes the block. (While the companion names a running writer, a geometry that does not
    fit may be one it is still writing: the reader first waits up to CLAIM_WAIT seconds for the
    writer to change the acquisition again, here and at the open.)

    While open, the FrameBlock holds the block and its companion as the library's readers do (on
    Linux a shared open-file-description lock on each, see docs/block-format.md): they keep their
    names and memory after their writer has gone, and a writer that starts again under the name
    writes into the same memory, which the reader then follows. The last holder to let go removes
    the names. Every FrameBlock is a holder of its own, also several of one block in one process.

    Arrays handed out as views (copy=False) are read-only windows onto the block: the writer
    keeps writing them, and slot j is overwritten by the frame that arrives `frames` frames after
    it. A view keeps the geometry it was made with, also after a writer of another geometry took
    the block. They stay valid after close(), which lets go of the block; the mapping goes with
    the last of them. Copies (copy=True, read_consistent) are the reader's own. read_consistent
    copies frames of 1 MiB and more into arrays it returned before once nobody else holds them (no
    name, view or buffer of one is left), and keeps two such arrays alive for that; wait_for_next
    makes them ready before it first sleeps, so that the first frames read cost no more than later
    ones.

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
        self._spares = []  # arrays read_consistent returned, newest last (see _spare)
        self._asked_dtype = dtype
        self._geometry_acquisition = 0
        self._block = _attach.hold(name, writable=False)
        try:
            held = self._hold_companion()
            if held is not None:
                try:
                    _check_companion_size(name, held)
                    self._companion = _Companion(held)
                except BaseException:
                    held.release()
                    raise
                taken = _read_companion(name, self._companion, self._block.size)
                acquisition, slots, cwidth, cheight, cbpp, _, self._format = taken
                known = {"width": cwidth, "height": cheight, "channels": cbpp, "frames": slots}
                wrong = ["%s=%d given, the companion says %d" % (what, given[what], known[what])
                         for what in known if given[what] is not None and given[what] != known[what]]
                if wrong:
                    raise ValueError("block %s: %s" % (name, "; ".join(wrong)))
                given = known
                self._geometry_acquisition = acquisition
            elif None in given.values():
                raise ValueError("block %s has no companion %s: give its width, height, channels and frames"
                                 % (name, name + COMPANION_SUFFIX))
            self._lay_out(given["width"], given["height"], given["channels"], given["frames"], dtype)
            self._header = memoryview(self._map)[:HEADER_SIZE].cast("i")  # [3] is the frame number
            self._last_wake = self._wake_word()
            self._last_number = self._header[3]
            self._writer_seen = self._writer()
            self._writer_alive = self._companion is not None and _process.process_alive(*self._writer_seen)
            self._alive_checked = time.monotonic()
            self._set_fast()
        except BaseException:
            self.close()
            raise

    def _hold_companion(self):
        """The companion, held; None when there is none. While the block may be in the making and
        the companion is missing, or while the companion may be in the making and its magic is
        not written yet, waits for it (a second at most for each)."""
        cname = self._name + COMPANION_SUFFIX
        held = None
        state = deadline = None
        while True:
            if held is None:
                try:
                    held = _attach.hold(cname, writable=True)
                except FileNotFoundError:
                    pass
            if held is None:
                now = "missing"
                made = self._block.size >= HEADER_SIZE and self._block.map[:HEADER_SIZE] == bytes(HEADER_SIZE)
                fresh = _seconds_fresh(self._block) if made else 0.0
            elif _magic_missing(held):
                now, fresh = "unfinished", _seconds_fresh(held)
            else:
                return held
            if now != state:
                state, deadline = now, time.monotonic() + fresh
            if time.monotonic() >= deadline:
                return held  # None, or one whose magic never came: refused with that reason
            time.sleep(_attach._RETRY_STEP)

    def _lay_out(self, width, height, channels, frames, dtype):
        """Takes the geometry: the views of the slots and what describes them. ValueError when a
        geometry given does not fit the block (a companion's was checked before)."""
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
        count = frame_bytes // sample.itemsize
        self._slots = tuple(
            np.frombuffer(self._map, dtype=sample, count=count, offset=HEADER_SIZE + j * frame_bytes)
            .reshape(self._shape) for j in range(frames))

    def _set_fast(self):
        if self._companion is not None and self._header is not None:
            spare = self._spare if self._frame_bytes >= _SPARE_BYTES else None
            self._fast = (self._header, self._companion.words, self._companion.halves, _RECORD_FIELDS.unpack_from,
                          self._companion.map, self._frames, self._slots, self._geometry_acquisition, spare)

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
    geometry_acquisition = property(
        lambda self: self._geometry_acquisition,
        doc="the companion's acquisition at which the geometry was taken (0 without a companion); it changes when "
            "a read finds that a writer took the block, and with it the geometry may change")
    has_companion = property(lambda self: self._companion is not None)
    closed = property(lambda self: self._header is None)

    def close(self):
        """Lets go of the block and its companion (the last holder removes their names); arrays
        handed out as views keep the mapping until they go. Again: nothing."""
        self._fast = None
        self._spares = []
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

    def _writer(self):
        """(process, start) of the companion's writer; (0, 0) without a companion."""
        if self._companion is None:
            return 0, 0
        return self._companion.halves[_I_WRITER_PROCESS], self._companion.words[_Q_WRITER_START]

    def _follow(self):
        """The companion's acquisition now. When it is not the one the geometry was taken at, a
        writer took the block or started an acquisition: the geometry is taken again first (and
        BlockFormatError raised, nothing read, when the new one does not fit the block)."""
        acquisition = self._companion.halves[_I_ACQUISITION]
        if acquisition == self._geometry_acquisition:
            return acquisition
        acquisition, slots, width, height, bpp, _, fmt = _read_companion(
            self._name, self._companion, self._block.size)
        if (width, height, bpp, slots) != (self._width, self._height, self._channels, self._frames):
            dtype = self._asked_dtype
            try:
                self._sample_dtype(bpp, dtype)
            except ValueError:
                dtype = None  # what was asked for does not fit the new pixels: the default
            self._lay_out(width, height, bpp, slots, dtype)
        self._format = fmt
        self._geometry_acquisition = acquisition
        self._set_fast()
        return acquisition

    def _check_slot(self, slot):
        slot = operator.index(slot)
        if not 0 <= slot < self._frames:
            raise IndexError("slot %d outside 0 to %d" % (slot, self._frames - 1))
        return slot

    def _check_number(self, number):
        if not 1 <= number <= self._frames:
            raise BlockFormatError(
                "the frame number %d of %s names no slot of a ring of %d: is the geometry the writer's?"
                % (number, self._name, self._frames))
        return number

    def _current_number(self):
        """The header's frame number, the geometry followed first. A number outside the ring read
        while a writer took the block is looked at again with the new geometry."""
        if self._companion is None:
            return self._frame_number()
        acquisition = self._follow()
        number = self._frame_number()
        if not 0 <= number <= self._frames and self._companion.halves[_I_ACQUISITION] != acquisition:
            self._follow()
            number = self._frame_number()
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

    def _read_slot(self, slot):
        """A copy of slot with its record fields, known whole (the record's version even and the
        same before and after the copy, the acquisition unchanged): (fields, image), or None when
        the slot was never written or was written during the copy. Needs a companion."""
        acquisition = self._follow()
        words = self._companion.words
        at = (COMPANION_HEADER_SIZE + slot * RECORD_SIZE) // 8
        before = words[at]
        if before == 0 or before & 1:
            return None
        fields = _RECORD_FIELDS.unpack_from(self._companion.map, at * 8 + 8)
        image = _copy_slot(self._slots[slot], None)
        if words[at] != before or self._companion.halves[_I_ACQUISITION] != acquisition:
            return None
        return fields, image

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

        The geometry is followed first (see the class). IndexError for a slot outside the ring.
        """
        self._open_header()
        if self._companion is not None:
            self._follow()
        view = self._slots[self._check_slot(slot)]
        return _copy_slot(view, None) if copy else view.view()

    def newest(self, copy=False):
        """The newest frame as a Frame (a view, or a copy with copy=True); None before the first.

        The geometry is followed first (see the class). The frame number is read once, and with a
        companion the slot's record beside it (its fields 0 while the slot is being written); a
        view may meanwhile be overwritten by the writer, and so may the slot during a copy (see
        read_consistent for a copy known whole). BlockFormatError when the frame number names no
        slot of the ring (a geometry other than the writer's).
        """
        number = self._current_number()
        if number == 0:
            return None
        slot = self._check_number(number) - 1
        record = self._record(slot) if self._companion is not None else None
        image = _copy_slot(self._slots[slot], None) if copy else self._slots[slot].view()
        return Frame(number, image, *(record or ()))

    def read_consistent(self, retries=DEFAULT_RETRIES):
        """A copy of the newest frame known to be whole, as a Frame; None when no frame is stored yet.

        With a companion the slot's record is a sequence lock: the copy is whole when the record's
        version, read before and after it, is even and unchanged, and the companion's acquisition
        too (a writer that took the block, with another geometry perhaps, or an acquisition that
        started during the copy makes it torn). The geometry is followed before every copy (see
        the class), so the frame returned has the shape the writer stored it in, and its
        acquisition is geometry_acquisition. When the writer came round to the slot during the
        copy, the reader sleeps until the writer stores its next frame and copies the then newest
        frame at once (the newest slot has the most time before it is written again right after a
        frame is stored), up to retries copies in all; when the writer is writing the newest
        frame's slot itself (a ring of one slot, or a writer that lapped the reader), it sleeps
        until the writer has stored it. It sleeps WRITE_WAIT seconds at most in all. None when the
        header has no frame (frame number 0, a new start) or names a slot never written (a writer
        that took the block has marked every slot so).

        Without a companion, the frame number read again after the copy must be unchanged: that
        cannot tell a whole lap of the ring during one copy (`frames` frames, which bring the
        number back) from no frame at all, and a ring of one slot cannot be read this way (the
        number stays 1): that raises ValueError.

        TornFrameError when no copy was whole within the bound: the writer laps the ring faster
        than this reader copies (a deeper ring helps), or left the slot half written (a writer
        that died while writing it). BlockFormatError when the frame number names no slot of the
        ring, or a writer took the block with a geometry that does not fit it.
        """
        # The common case first, in as few steps as possible: the geometry current, the newest
        # slot not being written, copied whole at the first attempt.
        # The acquisition is looked at after the copy only: a writer that took the block before
        # it changed it then too, and the copy, within the mapping whatever the geometry, is not
        # whole (the slow path follows the writer).
        fast = self._fast
        if fast is not None and (retries is DEFAULT_RETRIES or retries.__class__ is int and retries > 0):
            header, words, halves, unpack, cmap, frames, slots, acquisition, spare = fast
            number = header[3]
            if 0 < number <= frames:
                at = 8 + 8 * number  # the record of slot number - 1, in 8-byte words
                before = words[at]
                if before and not before & 1:
                    slot = slots[number - 1]
                    image = _copy_slot(slot, None if spare is None else spare(slot))
                    fields = unpack(cmap, 8 * at + 8)
                    if words[at] == before and halves[_I_ACQUISITION] == acquisition:
                        return _new_tuple(Frame, (number, image) + fields)
                    return self._read_newest(retries, image)
        self._open_header()
        retries = _positive("retries", retries)
        if self._companion is None:
            return self._read_by_number(retries)
        return self._read_newest(retries, None)

    def _read_newest(self, retries, torn):
        """read_consistent with a companion; torn: the copy just made, which was not whole, or None."""
        header = self._open_header()
        words = self._companion.words
        halves = self._companion.halves
        # Copies again go into the memory of the first, which is then in place: a new array's pages
        # would first have to be faulted in, and the copy would take longer than the writer leaves it.
        image = torn
        copies = 0 if torn is None else 1  # copies that were not whole
        behind = torn is not None  # the last copy was overwritten: wait for the writer's next frame
        deadline = None  # of the sleeps, WRITE_WAIT after the first
        while True:
            if copies >= retries:
                raise TornFrameError(
                    "the writer overwrote the newest frame of %s during each of %d copies: it laps the ring of %d "
                    "slots faster than this reader copies" % (self._name, retries, self._frames))
            acquisition = self._follow()
            if image is not None and (image.shape != self._shape or image.dtype != self._dtype):
                image = None  # the geometry changed: the first copy's memory does not fit the frames
            number = header[3]
            if number == 0:
                return None
            if not 1 <= number <= self._frames:
                if halves[_I_ACQUISITION] != acquisition:
                    copies += 1
                    continue  # a writer took the block meanwhile: follow it
                self._check_number(number)
            at = (COMPANION_HEADER_SIZE + (number - 1) * RECORD_SIZE) // 8
            before = words[at]
            writing = before & 1
            if writing or behind:
                # Sleep until the writer stores its next frame. The record (or, after a torn copy,
                # nothing) is looked at again after the wake word, so that the change cannot be missed.
                wake = halves[_I_WAKE]
                if writing and words[at] != before:
                    continue  # stored meanwhile
                behind = False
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
            if image is None and self._frame_bytes >= _SPARE_BYTES:
                image = self._spare(self._slots[number - 1])
            image = _copy_slot(self._slots[number - 1], image)
            fields = _RECORD_FIELDS.unpack_from(self._companion.map, at * 8 + 8)
            if words[at] == before:
                if halves[_I_ACQUISITION] == acquisition:
                    return Frame(number, image, *fields)
                copies += 1
                continue  # a writer took the block, or an acquisition started, during the copy: again at once
            copies += 1
            behind = True

    def _spare(self, view):
        """An array for a copy of the slot view that read_consistent returned before and that
        nobody else holds any more (no name, no view of it, no buffer export: each would hold a
        reference), or None. A new array is kept as a spare instead, in place of the oldest.

        Copying into memory that is in place already saves what a new array of a frame's size
        costs: its pages are faulted in (and zeroed) during the copy, which then takes about a
        third longer, and much longer for the first arrays of a process, whose memory is new to
        it. The arrays returned are the caller's all the same: one is used again only once the
        caller has let go of it. A FrameBlock keeps up to _SPARES such arrays alive meanwhile."""
        spares = self._spares
        if _getrefcount is not None:
            for spare in spares:
                if (_getrefcount(spare) == _FREE_REFS and spare.shape == view.shape and spare.dtype == view.dtype
                        and spare.flags.writeable):
                    return spare
        image = np.empty_like(view)
        if len(spares) >= _SPARES:
            del spares[0]
        spares.append(image)
        return image

    def _prepare_spares(self):
        """Makes the spares of read_consistent's copies ready, their memory faulted in, while the
        reader has nothing else to do (wait_for_next, before it first sleeps), so that its first
        copies cost no more than later ones."""
        for _ in range(_SPARES - len(self._spares)):
            image = np.empty(self._shape, self._dtype)
            image.fill(0)
            self._spares.append(image)

    def _read_by_number(self, retries):
        if self._frames < 2:
            raise ValueError("a ring of one slot cannot be read consistently without a companion: "
                             "every frame rewrites the slot being copied")
        for _ in range(retries):
            number = self._frame_number()
            if number == 0:
                return None
            image = _copy_slot(self._slots[self._check_number(number) - 1], None)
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

    def _writer_went(self):
        """Whether the writer that ran at the last look has gone since without a word (killed
        outright: its companion still names it). Looks at most every LIVENESS_INTERVAL seconds."""
        now = time.monotonic()
        if now - self._alive_checked < LIVENESS_INTERVAL:
            return False
        self._alive_checked = now
        writer = self._writer()
        alive = writer[0] != 0 and _process.process_alive(*writer)
        went = self._writer_alive and not alive and writer == self._writer_seen
        self._writer_seen, self._writer_alive = writer, alive
        return went

    def wait_for_next(self, timeout=None):
        """Waits until something happens to the block after the last look: True, or False when
        timeout seconds pass first.

        timeout: None or float("inf") for no limit, else a number of seconds, 0 or more (a
        timeout of any size is fine: the wait sleeps in steps); NaN and negative numbers raise
        ValueError.

        With a companion, something is a frame stored, an acquisition started or a writer gone or
        come (the wake word changes), or the writer's process found ended while the companion
        still names it (a writer killed outright; it is looked for every LIVENESS_INTERVAL
        seconds while waiting, so that a wait without a timeout returns when the writer has
        gone). True comes at once when it happened since the previous wait (or since the block
        was opened). The wait sleeps on the wake word (Linux on x86-64 and AArch64: a futex, no
        CPU used while waiting; elsewhere a look every DEFAULT_POLL_INTERVAL seconds). Without a
        companion it looks at the frame number every DEFAULT_POLL_INTERVAL seconds and something
        is a change of it; a change that comes back between two looks (a whole lap of the ring)
        is not seen there.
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
                if self._writer_went():
                    return True
            else:
                number = header[3]
                if number != self._last_number:
                    self._last_number = number
                    return True
            step = LIVENESS_INTERVAL if self._companion is not None else DEFAULT_POLL_INTERVAL
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                step = min(step, left)
            if self._companion is not None:
                if not self._spares and self._frame_bytes >= _SPARE_BYTES:
                    self._prepare_spares()
                    continue  # that took a moment: look again before sleeping
                self._sleep_on_wake(self._last_wake, step)
            else:
                time.sleep(step)
