# The blocks of a rig of cameras, live or recorded, read together as matched sets of one frame per camera.
"""RigReader and RecordingRig: the frames of several cameras that belong together, one per camera, as sets.

    from camctl_frames import RecordingRig, RigReader, controller_block_name

    with RigReader([controller_block_name(n) for n in (1, 2, 3, 4)]) as rig:
        frames = rig.read_next_set(timeout=2.0)      # a FrameSet, or None when none came
        if frames is not None:
            print(frames.key, frames.spread, [f.image.shape for f in frames.frames])

    with RecordingRig(["cam1.tif", "cam2.tif"]) as rig:   # camrec's files of the rig's cameras
        for frames in rig:                                 # FrameSets whose frames view the files
            print(frames.key, [f.page for f in frames.frames])

Frames are matched as the library's CCameraRigReader matches them (CameraRigReader.h): by the
trigger number in their records (the writer's own software trigger, which one firing gives every
camera of the writing process: camrig --soft-trigger), else by receive time within half the
trigger period (trigger_period, in seconds) of the set's first frame, else by the cameras' frame
ids. A set that lacks a camera's frame is counted in incomplete_sets and skipped, never completed
with a frame of another set; sets before the first complete one are skipped without being
counted (the cameras' frames, or their recordings, need not begin together). RigReader reads
the frames stored after its open; RecordingRig reads the files from their first pages and ends
when the first of them ends (what the others hold after it is not counted).
"""

import time
from typing import NamedTuple, Tuple, Union

from .block import Frame, FrameBlock
from .recording import RecordedFrame, Recording

AUTO, BY_TRIGGER, BY_FRAME_ID, BY_TIME = "auto", "trigger", "frame_id", "time"

# Indices into a record's fields as FrameBlock reads them.
_SEQUENCE, _RECEIVE_TIME, _FRAME_ID, _ACQUISITION, _TRIGGER = 0, 1, 3, 4, 5


class FrameSet(NamedTuple):
    """A complete set: its key (the trigger number, frame id or first receive time in ns), how it
    was matched ("trigger", "frame_id" or "time"), one frame per camera in the order the cameras
    were named (a Frame, a copy known whole, from RigReader; a RecordedFrame, a view of its file,
    from RecordingRig), and the spread of their receive times (latest minus earliest, ns)."""

    key: int
    matched_by: str
    frames: Tuple[Union[Frame, RecordedFrame], ...]
    spread: int


class _Head(NamedTuple):
    """What matching needs of a camera's next frame, and where its stream finds the frame."""

    trigger: int
    frame_id: int
    receive_time: int
    where: object


# A camera's stream of frames, as the matching takes them: peek() gives the next frame's _Head
# (None while it has none), take(read) moves past it and, when read, gives the frame (None when
# it can no longer be read whole).


class _Camera:
    """A live block's frames, from the ones stored after the open."""

    def __init__(self, block):
        self.block = block
        state = block.state()
        self.acquisition = state.acquisition
        self.sequence = state.frames_stored
        self.head = None

    def _next_record(self):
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

    def peek(self):
        if self.head is None:
            found = self._next_record()
            if found is not None:
                fields = found[1]
                self.head = _Head(fields[_TRIGGER], fields[_FRAME_ID], fields[_RECEIVE_TIME], found)
        return self.head

    def take(self, read):
        slot, fields = self.head.where
        self.head = None
        self.sequence = fields[_SEQUENCE]
        if not read:
            return None
        copy = self.block._read_slot(slot)
        if copy is None or copy[0][_SEQUENCE] != fields[_SEQUENCE] or copy[0][_ACQUISITION] != fields[_ACQUISITION]:
            return None  # overwritten before it was read
        return Frame(slot + 1, copy[1], *copy[0])


class _RecordedCamera:
    """A recording's frames, from its first page."""

    def __init__(self, recording):
        self.recording = recording
        records = recording.records
        self._keys = list(zip(records["trigger"].tolist(), records["camera_frame_id"].tolist(),
                              records["receive_time_ns"].tolist()))
        self.page = 0

    def peek(self):
        if self.page >= len(self._keys):
            return None  # the file's end
        return _Head(*self._keys[self.page], self.page)

    def take(self, read):
        page = self.page
        self.page += 1
        return self.recording.frame(page) if read else None


class _SetMatching:
    """The matching of sets over the cameras' streams, and its counts: what RigReader and
    RecordingRig share. Threads: one thread at a time."""

    def __init__(self, matching, trigger_period):
        if matching not in (AUTO, BY_TRIGGER, BY_FRAME_ID, BY_TIME):
            raise ValueError("matching is one of auto, trigger, frame_id, time, not %r" % (matching,))
        self.matching = matching
        self.trigger_period = trigger_period
        self.complete_sets = 0
        self.incomplete_sets = 0
        self.last_incomplete = None

    def _matching_of(self, heads):
        if self.matching != AUTO:
            return self.matching
        if all(head.trigger != 0 for head in heads):
            return BY_TRIGGER
        return BY_TIME if self.trigger_period else BY_FRAME_ID

    @staticmethod
    def _key(head, matching):
        if matching == BY_TRIGGER:
            return head.trigger
        if matching == BY_FRAME_ID:
            return head.frame_id
        return head.receive_time

    def _next_set(self, streams, wait):
        """The next complete set of streams as a FrameSet. wait(stream) is called when a stream has
        no next frame: True to look again, False to give up, and then None is returned."""
        while True:
            heads = []
            for stream in streams:
                head = stream.peek()
                if head is None:
                    break
                heads.append(head)
            if len(heads) < len(streams):
                if not wait(streams[len(heads)]):
                    return None
                continue

            matching = self._matching_of(heads)
            keys = [self._key(head, matching) for head in heads]
            first = min(keys)
            tolerance = int(self.trigger_period * 1e9) // 2 if matching == BY_TIME and self.trigger_period else 0
            lacking = None
            frames = []
            # The frames of the set's key are taken (read while the set may still be complete); a
            # camera whose next frame lies beyond the key lacks its frame of the set.
            for index, (stream, key) in enumerate(zip(streams, keys)):
                if key - first <= tolerance:
                    frame = stream.take(lacking is None)
                    if lacking is None:
                        if frame is None:
                            lacking = index  # overwritten before it was read
                        else:
                            frames.append(frame)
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


class RigReader(_SetMatching):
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
        _SetMatching.__init__(self, matching, trigger_period)
        names = list(names)
        if not names:
            raise ValueError("a rig has at least one camera")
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

    def read_next_set(self, timeout=None):
        """The next complete set as a FrameSet, or None when none is complete within timeout
        seconds (None: no limit). Sleeps on a block whose frame is missing while it waits."""
        if not self._cameras:
            raise ValueError("the rig reader is closed")
        deadline = None if timeout is None else time.monotonic() + timeout

        def wait(camera):
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            camera.block.wait_for_next(left)
            return True

        return self._next_set(self._cameras, wait)


class RecordingRig(_SetMatching):
    """The recordings of a rig's cameras (camrec's files, one per camera, or Recording objects),
    read as matched sets: iterating gives every complete set in order, as FrameSets whose frames
    are RecordedFrames, views of the files.

    matching and trigger_period as for RigReader. Raises what Recording raises for a file that
    cannot be read. complete_sets, incomplete_sets and last_incomplete count the sets read so far.
    The files named are opened, and closed by close(); Recording objects given stay the caller's.

    Threads: one thread at a time uses a RecordingRig.
    """

    def __init__(self, recordings, matching=AUTO, trigger_period=None):
        _SetMatching.__init__(self, matching, trigger_period)
        recordings = list(recordings)
        if not recordings:
            raise ValueError("a rig has at least one camera")
        self._cameras = []
        self._opened = []
        try:
            for recording in recordings:
                if not isinstance(recording, Recording):
                    recording = Recording(recording)
                    self._opened.append(recording)
                self._cameras.append(_RecordedCamera(recording))
        except BaseException:
            self.close()
            raise

    def close(self):
        """Closes the files it opened; views of their frames must not be used after."""
        for recording in self._opened:
            recording.close()
        self._opened = []
        self._cameras = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def recordings(self):
        """The Recording of each camera, in the order given."""
        return [camera.recording for camera in self._cameras]

    def read_next_set(self):
        """The next complete set as a FrameSet, or None once a recording has no more frames."""
        if not self._cameras:
            raise ValueError("the recording rig is closed")
        return self._next_set(self._cameras, lambda camera: False)

    def __iter__(self):
        while True:
            frames = self.read_next_set()
            if frames is None:
                return
            yield frames
