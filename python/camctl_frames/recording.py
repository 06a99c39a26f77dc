# Recording: a camrec file opened without libtiff, its frames as NumPy views of a memory map.
"""Reading a recording that camrec wrote.

A recording is a little-endian BigTIFF with one uncompressed page per frame; each page's
ImageDescription holds the frame's record as JSON, and page 0 also what the recording holds
and how it ended (see tools/camrec/README.md). Recording maps the file and gives:

    with Recording("rec.tif") as rec:
        rec.frames          # (frames, height, width[, samples]) array, a view of the file
        rec[10]             # one frame, a view as well
        rec.records         # structured array: sequence, acquisition, receive_time_ns, ...
        rec.frame(10)       # a RecordedFrame: the view and that page's record
        rec.missed, rec.dropped, rec.finished

Every offset and length in the file is checked against the file before it is used; a file that
is not a camrec recording, or whose directories point outside it, is refused with the reason
(RecordingError). A file cut short (a recorder that was killed) gives its whole pages.
"""

import json
import mmap
import os
import struct
from typing import NamedTuple

import numpy as np

# trigger: the writer's software trigger that made the frame (0 when not its own, and in files
# written before camrec recorded it).
RECORD_DTYPE = np.dtype([
    ("sequence", "<u8"),
    ("acquisition", "<u4"),
    ("receive_time_ns", "<u8"),
    ("camera_timestamp", "<u8"),
    ("camera_frame_id", "<u8"),
    ("missed", "<u8"),
    ("dropped", "<u8"),
    ("trigger", "<u8"),
])
# Fields a page's record may lack (older files): read as 0.
_OPTIONAL_FIELDS = ("trigger",)

# The most entries a directory of ours has; more means a file that is not ours.
_MAX_ENTRIES = 64
# The largest frame a page may claim (the block's frame bytes are a signed 32-bit count).
_MAX_FRAME_BYTES = 2**31 - 1
_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 16: 8}  # BYTE, ASCII, SHORT, LONG, LONG8

_TAG_WIDTH, _TAG_HEIGHT, _TAG_BITS, _TAG_COMPRESSION = 256, 257, 258, 259
_TAG_DESCRIPTION, _TAG_OFFSETS, _TAG_SAMPLES, _TAG_COUNTS = 270, 273, 277, 279
_ENTRY = struct.Struct("<HHQQ")


class RecordingError(ValueError):
    """The file is not a readable camrec recording; the message says why."""


class RecordedFrame(NamedTuple):
    """A frame of a recording: its page (0 is the first), the image (a read-only view of the file)
    and its record, with the fields a live Frame has (receive_time in ns since 1970 UTC; trigger 0
    when the frame was not made by the writer's own software trigger)."""

    page: int
    image: np.ndarray
    sequence: int = 0
    receive_time: int = 0
    camera_timestamp: int = 0
    camera_frame_id: int = 0
    acquisition: int = 0
    trigger: int = 0


class Recording:
    """A camrec recording, mapped read-only: frames as views of the file, their records, the counts."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._file = open(self.path, "rb")
        try:
            size = os.fstat(self._file.fileno()).st_size
            if size < 16:
                raise RecordingError("%s: %d bytes, too short for a BigTIFF header" % (self.path, size))
            self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
            try:
                self._parse(size)
            except BaseException:
                self._map.close()
                raise
        except BaseException:
            self._file.close()
            raise

    def _parse(self, size):
        data = self._map
        if data[:8] != b"II\x2b\x00\x08\x00\x00\x00":
            raise RecordingError("%s is not a little-endian BigTIFF" % self.path)
        (offset,) = struct.unpack_from("<Q", data, 8)
        pages = []  # (data offset, description) of each whole page
        seen = set()
        self.complete = True
        while offset != 0:
            page = self._page(data, size, offset, len(pages))
            if page is None:
                self.complete = False  # the chain runs past the end: a file cut short
                break
            if offset in seen:
                raise RecordingError("%s: the directories form a loop at offset %d" % (self.path, offset))
            seen.add(offset)
            strip, geometry, description, offset = page
            if not pages:
                self._geometry = geometry
            elif geometry != self._geometry:
                raise RecordingError("%s: page %d has another geometry than page 0" % (self.path, len(pages)))
            pages.append((strip, description))
        if not pages:
            raise RecordingError("%s holds no whole frame (cut short before its first page ended)" % self.path)
        try:
            first = json.loads(pages[0][1])
            self.info = first["recording"]
            self.end = first.get("end", {"finished": False})
        except (ValueError, KeyError, TypeError):
            raise RecordingError("%s is not a camrec recording: page 0 has no recording header" % self.path)
        width, height, bits, samples = self._geometry
        if (self.info.get("width"), self.info.get("height")) != (width, height):
            raise RecordingError("%s: page 0's header and its tags give different sizes" % self.path)
        self.block = self.info.get("block")
        self.format = self.info.get("format")
        self.dtype = np.dtype("<u2") if bits == 16 else np.dtype("u1")
        self.shape = (height, width) if samples == 1 else (height, width, samples)
        self._frame_bytes = width * height * samples * bits // 8
        self._offsets = np.array([strip for strip, _ in pages], dtype=np.int64)
        records = np.zeros(len(pages), dtype=RECORD_DTYPE)
        for i, (_, description) in enumerate(pages):
            try:
                frame = json.loads(description)["frame"]
                records[i] = tuple(int(frame.get(name, 0) if name in _OPTIONAL_FIELDS else frame[name])
                                   for name in RECORD_DTYPE.names)
            except (ValueError, KeyError, TypeError, OverflowError, AttributeError):
                raise RecordingError("%s: page %d has no frame record" % (self.path, i))
        self.records = records
        last = records[-1]
        self.finished = bool(self.end.get("finished", False)) and self.complete
        self.missed = int(self.end["missed"]) if "missed" in self.end else int(last["missed"])
        self.dropped = int(self.end["dropped"]) if "dropped" in self.end else int(last["dropped"])

    def _page(self, data, size, offset, index):
        """(strip offset, geometry, description, next offset) of the page at offset; None when the
        page does not lie within the file whole."""
        if offset % 2 or offset < 16 or offset + 8 > size:
            return None
        (count,) = struct.unpack_from("<Q", data, offset)
        if count == 0 or count > _MAX_ENTRIES:
            raise RecordingError("%s: page %d has %d directory entries" % (self.path, index, count))
        end = offset + 8 + count * 20 + 8
        if end > size:
            return None
        tags = {}
        for i in range(count):
            tag, kind, n, value = _ENTRY.unpack_from(data, offset + 8 + i * 20)
            tags[tag] = (kind, n, value)
        (following,) = struct.unpack_from("<Q", data, end - 8)

        def number(tag):
            if tag not in tags:
                raise RecordingError("%s: page %d: not one strip of one size (not a camrec recording; no tag %d)" %
                                     (self.path, index, tag))
            kind, n, value = tags[tag]
            if kind not in (3, 4, 16) or n != 1:
                raise RecordingError("%s: page %d: not one strip of one size (not a camrec recording; tag %d)" %
                                     (self.path, index, tag))
            return value & {3: 0xFFFF, 4: 0xFFFFFFFF, 16: 2**64 - 1}[kind]

        width, height, samples = number(_TAG_WIDTH), number(_TAG_HEIGHT), number(_TAG_SAMPLES)
        kind, n, value = tags.get(_TAG_BITS, (3, 1, 8))
        if kind != 3 or n != samples or n < 1:
            raise RecordingError("%s: page %d: bits per sample do not match its samples" % (self.path, index))
        bits = value & 0xFFFF
        if tags.get(_TAG_COMPRESSION, (3, 1, 1))[2] & 0xFFFF != 1:
            raise RecordingError("%s: page %d is compressed; camrec writes no compression" % (self.path, index))
        if bits not in (8, 16) or samples not in (1, 3, 4) or (bits == 16 and samples != 1):
            raise RecordingError("%s: page %d: %d samples of %d bits is no camrec layout" %
                                 (self.path, index, samples, bits))
        if not 1 <= width <= 65535 or not 1 <= height <= 65535:
            raise RecordingError("%s: page %d claims %d x %d pixels" % (self.path, index, width, height))
        frame_bytes = width * height * samples * bits // 8
        if frame_bytes > _MAX_FRAME_BYTES:
            raise RecordingError("%s: page %d claims %d bytes" % (self.path, index, frame_bytes))
        strip, strip_bytes = number(_TAG_OFFSETS), number(_TAG_COUNTS)
        if strip_bytes != frame_bytes:
            raise RecordingError("%s: page %d holds %d bytes, not the %d of its size" %
                                 (self.path, index, strip_bytes, frame_bytes))
        if strip + frame_bytes > size:
            raise RecordingError("%s: page %d's pixels lie past the end of the file" % (self.path, index))
        kind, n, value = tags.get(_TAG_DESCRIPTION, (0, 0, 0))
        if kind != 2 or n == 0:
            raise RecordingError("%s is not a camrec recording: page %d has no description" % (self.path, index))
        if n <= 8:
            text = value.to_bytes(8, "little")[:n]
        elif value + n > size:
            if following == 0 or following >= size:
                return None  # the last page, cut short after its directory: a recorder that was killed
            raise RecordingError("%s: page %d's description lies past the end of the file" % (self.path, index))
        else:
            text = data[value:value + n]
        text = bytes(text).split(b"\0", 1)[0]
        if not text.startswith(b'{"camrec": 1'):
            raise RecordingError("%s is not a camrec recording: page %d's description is not ours" % (self.path, index))
        return strip, (width, height, bits, samples), text.decode("utf-8", "replace"), following

    # ---- frames ----
    def __len__(self):
        return len(self._offsets)

    def __getitem__(self, index):
        """Frame index (negative counts from the end) as a read-only view of the file."""
        n = len(self._offsets)
        if not isinstance(index, (int, np.integer)):
            raise TypeError("a recording is indexed by a frame number")
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError("frame %d of %d" % (index, n))
        return np.frombuffer(self._map, dtype=self.dtype, count=self._frame_bytes // self.dtype.itemsize,
                             offset=int(self._offsets[index])).reshape(self.shape)

    def __iter__(self):
        for i in range(len(self._offsets)):
            yield self[i]

    def frame(self, index):
        """Frame index (negative counts from the end) with its record, as a RecordedFrame."""
        image = self[index]
        index = int(index) + (len(self._offsets) if index < 0 else 0)
        r = self.records[index]
        return RecordedFrame(index, image, int(r["sequence"]), int(r["receive_time_ns"]), int(r["camera_timestamp"]),
                             int(r["camera_frame_id"]), int(r["acquisition"]), int(r["trigger"]))

    @property
    def frames(self):
        """Every frame as one (frames, ...) array viewing the file: the pages lie at one stride."""
        offsets = self._offsets
        stride = int(offsets[1] - offsets[0]) if len(offsets) > 1 else self._frame_bytes
        if (len(offsets) > 1 and not np.all(np.diff(offsets) == stride)) or stride < self._frame_bytes:
            raise RecordingError("%s: the pages do not lie at one stride; index them one by one" % self.path)
        first = np.frombuffer(self._map, dtype=self.dtype, count=self._frame_bytes // self.dtype.itemsize,
                              offset=int(offsets[0])).reshape(self.shape)
        # Every offset was checked to lie within the file with its frame's bytes.
        return np.lib.stride_tricks.as_strided(first, shape=(len(offsets),) + self.shape,
                                               strides=(stride,) + first.strides, writeable=False)

    # ---- lifetime ----
    def close(self):
        """Lets the file go; views of its frames must not be used after."""
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:
                pass  # views still use the map: it goes when they do
            self._map = None
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
