# FrameBlock: a shared frame block opened read-only by name, its header and frames as NumPy arrays.
"""Reading a shared frame block from another process.

A block is a 16-byte header followed by a ring of equal frame slots:

    offset 0   8 bytes   reserved, not interpreted
    offset 8   int16     camera index (low 16 bits of the writing controller's index)
    offset 10  int16     scan index setting of that controller (low 16 bits)
    offset 12  int32     frame number: 0 no frame since the start; n >= 1 newest frame in slot n - 1
    offset 16 + j * frame_bytes   slot j, height rows of width * channels bytes, no padding

All integers are little-endian. The block does not record its geometry: the reader is told
width, height, bytes per pixel and slot count by other means.
"""

import math
import operator
import struct
import time
from typing import NamedTuple

import numpy as np

from . import _attach

HEADER_SIZE = 16
MAX_BLOCK_SIZE = 0xFFFFFFFE  # the largest block a frame buffer creates
MAX_FRAME_BYTES = 2**31 - 1  # frame bytes is a signed 32-bit count

DEFAULT_RETRIES = 8
DEFAULT_POLL_INTERVAL = 0.0005  # seconds between two looks at the frame number while waiting

_HEADER_REST = struct.Struct("<8shh")  # reserved bytes, camera index, scan index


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


class Frame(NamedTuple):
    """A frame with the frame number that named its slot when it was read."""

    number: int
    image: np.ndarray

    @property
    def slot(self):
        return self.number - 1


def _positive(what, value):
    value = operator.index(value)
    if value < 1:
        raise ValueError("%s must be 1 or more, not %d" % (what, value))
    return value


class FrameBlock:
    """One existing shared frame block, mapped read-only, with the geometry its writer uses.

    FrameBlock(name, width, height, channels, frames, dtype=None) opens the block called name
    (for example "Sapera_00_SCAN_000"); it never creates one. channels is the number of bytes
    per pixel and frames the number of slots in the ring. Frames come as arrays of shape
    (height, width) for one byte per pixel and (height, width, channels) otherwise, of dtype
    uint8; two-byte pixels come as one little-endian uint16 sample, shape (height, width),
    unless dtype=numpy.uint8 asks for their two bytes as channels. With dtype=numpy.uint16 an
    even channel count gives channels / 2 samples per pixel.

    Raises FileNotFoundError when no block has the name, ValueError for a geometry outside the
    format or a block smaller than the geometry, OSError when it cannot be opened or mapped.
    Operations on a closed block raise ValueError. Reads that find no frame return None.

    Arrays handed out as views (copy=False) are read-only windows onto the block: the writer
    keeps writing them, and slot j is overwritten by the frame that arrives `frames` frames
    after it. They stay valid after close(); the mapping goes with the last of them. Copies
    (copy=True) are the reader's own.

    Threads: one thread at a time uses a FrameBlock; the arrays it hands out may be used from
    any thread.
    """

    def __init__(self, name, width, height, channels, frames, dtype=None):
        width = _positive("width", width)
        height = _positive("height", height)
        channels = _positive("channels", channels)
        frames = _positive("frames", frames)
        frame_bytes = width * height * channels
        if frame_bytes > MAX_FRAME_BYTES:
            raise ValueError("a frame of %d bytes does not fit a signed 32-bit count" % frame_bytes)
        size = HEADER_SIZE + frames * frame_bytes
        if size > MAX_BLOCK_SIZE:
            raise ValueError("a block of %d bytes exceeds the largest block, %d" % (size, MAX_BLOCK_SIZE))
        sample = self._sample_dtype(channels, dtype)
        samples = channels // sample.itemsize
        _attach.check_name(name)

        self._name = name
        self._width = width
        self._height = height
        self._channels = channels
        self._frames = frames
        self._frame_bytes = frame_bytes
        self._size = size
        self._dtype = sample
        self._shape = (height, width) if samples == 1 else (height, width, samples)
        self._map = _attach.map_block(name, size)
        self._number = np.frombuffer(self._map, dtype="<i4", count=1, offset=12)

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
    closed = property(lambda self: self._map is None)

    def close(self):
        """Lets go of the block; arrays handed out as views keep the mapping until they go."""
        if self._map is None:
            return
        mapping, self._map, self._number = self._map, None, None
        try:
            mapping.close()
        except BufferError:
            pass  # views still use it; it is unmapped with the last of them

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<FrameBlock %s %dx%dx%d, %d slots, %s>" % (
            self._name, self._width, self._height, self._channels, self._frames, state)

    def _open_map(self):
        if self._map is None:
            raise ValueError("the block %s is closed" % self._name)
        return self._map

    def _frame_number(self):
        # One aligned 32-bit load of the field the writer stores last.
        self._open_map()
        return int(self._number[0])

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

    def _view(self, slot):
        view = np.frombuffer(self._open_map(), dtype=self._dtype,
                             count=self._frame_bytes // self._dtype.itemsize,
                             offset=HEADER_SIZE + slot * self._frame_bytes)
        return view.reshape(self._shape)

    def frame_number(self):
        """The header's frame number: 0 for no frame since the start, else the newest slot + 1."""
        return self._frame_number()

    def header(self):
        """The header as a BlockHeader; the frame number is read first, as the writer stores it last."""
        number = self._frame_number()
        reserved, camera_index, scan_index = _HEADER_REST.unpack_from(self._open_map(), 0)
        return BlockHeader(reserved, camera_index, scan_index, number)

    def slot(self, slot, copy=False):
        """Slot slot (0 to frames - 1) as an array: a read-only view, or a copy with copy=True.

        IndexError for a slot outside the ring.
        """
        view = self._view(self._check_slot(slot))
        return view.copy() if copy else view

    def newest(self, copy=False):
        """The newest frame as a Frame (a view, or a copy with copy=True); None before the first.

        The frame number is read once; a view may meanwhile be overwritten by the writer (see
        read_consistent for a copy that is known to be whole). ValueError when the frame number
        names no slot of the ring (a geometry other than the writer's).
        """
        number = self._frame_number()
        if number == 0:
            return None
        view = self._view(self._check_number(number) - 1)
        return Frame(number, view.copy() if copy else view)

    def read_consistent(self, retries=DEFAULT_RETRIES):
        """A copy of the newest frame during which no new frame was stored, as a Frame.

        Reads the frame number, copies the slot it names, and reads the frame number again; when
        it changed, a frame arrived meanwhile and the copy starts over, at most retries times in
        all. None when there is no frame yet or every attempt saw a change.

        Limits: the frame number names a slot and does not count frames, so a copy that takes as
        long as `frames` frames (a whole lap of the ring, which brings the number back) cannot be
        told from one during which no frame arrived; the check holds while fewer than `frames`
        frames arrive during one copy. A ring of one slot cannot be read this way at all: the
        writer rewrites the very slot that is being copied and the number stays 1, so that
        raises ValueError.
        """
        retries = _positive("retries", retries)
        if self._frames < 2:
            raise ValueError("a ring of one slot cannot be read consistently: "
                             "every frame rewrites the slot being copied")
        for _ in range(retries):
            number = self._frame_number()
            if number == 0:
                return None
            image = self._view(self._check_number(number) - 1).copy()
            if self._frame_number() == number:
                return Frame(number, image)
        return None

    def wait_for_next(self, after=None, timeout=1.0, interval=DEFAULT_POLL_INTERVAL):
        """Waits until the frame number is a frame (not 0) other than after: that number.

        after defaults to the frame number at the call. Polls every interval seconds; None when
        timeout seconds pass first. A frame number that comes back to after between two looks
        (a whole lap of the ring, or any frame in a ring of one slot) is not seen.
        """
        if after is None:
            after = self._frame_number()
        timeout = float(timeout)
        interval = float(interval)
        if not (math.isfinite(timeout) and timeout >= 0):
            raise ValueError("timeout must be a finite number of seconds, 0 or more")
        if not (math.isfinite(interval) and interval > 0):
            raise ValueError("interval must be a finite number of seconds above 0")
        deadline = time.monotonic() + timeout
        while True:
            number = self._frame_number()
            if number != 0 and number != after:
                return number
            now = time.monotonic()
            if now >= deadline:
                return None
            time.sleep(min(interval, deadline - now))
