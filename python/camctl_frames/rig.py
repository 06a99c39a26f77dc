# The blocks of a rig of cameras read together, as matched sets of one frame per camera.
"""RigReader: the frames of several blocks that belong together, one per camera, as sets.

    from camctl_frames import RigReader, controller_block_name

    with RigReader([controller_block_name(n) for n in (1, 2, 3, 4)]) as rig:
        frames = rig.read_next_set(timeout=2.0)      # a FrameSet, or None when none came
        if frames is not None:
            print(frames.key, frames.spread, [f.image.shape for f in frames.frames])

Frames are matched as the library's CCameraRigReader matches them (CameraRigReader.h): by the
trigger number in their records (the writer's own software trigger, which one firing gives every
camera of the writing process: camrig --soft-trigger), else by receive time within half the
trigger period (trigger_period, in seconds) of the set's first frame, else by the cameras' frame
ids. A set that lacks a camera's frame is counted in incomplete_sets and skipped, never completed
with a frame of another set; sets before the first complete one after the open are skipped
without being counted. Reading starts with the frames stored after the open.
"""

import time
from typing import NamedTuple, Tuple

from .block import Frame, FrameBlock

AUTO, BY_TRIGGER, BY_FRAME_ID, BY_TIME = "auto", "trigger", "frame_id", "time"

# Indices into a record's fields as FrameBlock reads them.
_SEQUENCE, _RECEIVE_TIME, _FRAME_ID, _ACQUISITION, _TRIGGER = 0, 1, 3, 4, 5


class FrameSet(NamedTuple):
    """A complete set: its key (the trigger number, frame id or first receive time in ns), how it
    was matched ("trigger", "frame_id" or "time"), one Frame per camera in the order the blocks
    were named (copies known whole), and the spread of their receive times (latest minus earliest,
    ns)."""

    key: int
    matched_by: str
    frames: Tuple[Frame, ...]
    spread: int


class _Camera:
    def __init__(self, block):
        self.block = block
        state = block.state()
        self.acquisition = state.acquisition
        self.sequence = state.frames_stored
        self.head = None  # (slot, fields) of the next frame after the cursor, not yet taken

    def next_record(self):
        """The slot and record of the camera's next frame after its cursor, or None."""
        block = self.block
        acquisition = block.state().acquisition
        if acquisition != self.acquisition:
            self.acquisition, self.sequence = acquisition, 0  # a new acquisition counts from 1
        block.slot(0)  # follows a writer of another geometry
        best = None
        for slot in range(block.frames):
            fields = block._record(slot)
            if fields is None or fields[_ACQUISITION] != acquisition or fields[_SEQUENCE] <= self.sequence:
                continue
            if best is None or fields[_SEQUENCE] < best[1][_SEQUENCE]:
                best = (slot, fields)
        return best


class RigReader:
    """The blocks named (1 or more), each with its companion, read as matched sets.

    matching: "auto" (the trigger where every candidate frame has one, else the time where a
    trigger_period is given, else the frame id), "trigger", "frame_id" or "time". trigger_period:
    seconds between triggers, for matching by time.

    Raises what FrameBlock raises for a block that cannot be opened, and ValueError for a block
    without a companion (its records are what frames are matched by). complete_sets and
    incomplete_sets count the sets since the open; last_incomplete is (key, camera index that
    lacked its frame) of the last incomplete set, or None.

    Threads: one thread at a time uses a RigReader.
    """

    def __init__(self, names, matching=AUTO, trigger_period=None):
        if matching not in (AUTO, BY_TRIGGER, BY_FRAME_ID, BY_TIME):
            raise ValueError("matching is one of auto, trigger, frame_id, time, not %r" % (matching,))
        names = list(names)
        if not names:
            raise ValueError("a rig has at least one camera")
        self.matching = matching
        self.trigger_period = trigger_period
        self.complete_sets = 0
        self.incomplete_sets = 0
        self.last_incomplete = None
        self._cameras = []
        try:
            for name in names:
                # Opened without a geometry: a block without a companion is refused (ValueError).
                self._cameras.append(_Camera(FrameBlock(name)))
        except BaseException:
            self.close()
            raise

    def close(self):
        for camera in self._cameras:
            camera.block.close()
        self._cameras = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def blocks(self):
        """The FrameBlock of each camera, in the order named."""
        return [camera.block for camera in self._cameras]

    def _matching(self):
        if self.matching != AUTO:
            return self.matching
        if all(camera.head[1][_TRIGGER] != 0 for camera in self._cameras):
            return BY_TRIGGER
        return BY_TIME if self.trigger_period else BY_FRAME_ID

    @staticmethod
    def _key(fields, matching):
        if matching == BY_TRIGGER:
            return fields[_TRIGGER]
        if matching == BY_FRAME_ID:
            return fields[_FRAME_ID]
        return fields[_RECEIVE_TIME]

    def read_next_set(self, timeout=None):
        """The next complete set as a FrameSet, or None when none is complete within timeout
        seconds (None: no limit). Sleeps on a block whose frame is missing while it waits."""
        if not self._cameras:
            raise ValueError("the rig reader is closed")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            missing = None
            for camera in self._cameras:
                if camera.head is None:
                    camera.head = camera.next_record()
                if camera.head is None:
                    missing = camera
                    break
            if missing is not None:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                missing.block.wait_for_next(left)
                continue

            matching = self._matching()
            keys = [self._key(camera.head[1], matching) for camera in self._cameras]
            first = min(keys)
            tolerance = int(self.trigger_period * 1e9) // 2 if matching == BY_TIME and self.trigger_period else 0
            lacking = None
            frames = []
            for index, (camera, key) in enumerate(zip(self._cameras, keys)):
                if key - first <= tolerance:
                    slot, fields = camera.head
                    if lacking is None:
                        read = camera.block._read_slot(slot)
                        if read is None or read[0][_SEQUENCE] != fields[_SEQUENCE] or \
                                read[0][_ACQUISITION] != fields[_ACQUISITION]:
                            lacking = index  # overwritten before it was read
                        else:
                            frames.append(Frame(slot + 1, read[1], *read[0]))
                    camera.sequence = fields[_SEQUENCE]
                    camera.head = None
                elif lacking is None:
                    lacking = index
            if lacking is not None:
                if self.complete_sets:
                    self.incomplete_sets += 1
                    self.last_incomplete = (first, lacking)
                continue
            times = [frame.receive_time for frame in frames]
            self.complete_sets += 1
            return FrameSet(first, matching, tuple(frames), max(times) - min(times))
