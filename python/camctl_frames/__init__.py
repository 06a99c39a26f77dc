# The frames of shared frame blocks, read from any process as NumPy arrays.
"""Read the frames that a camera controller publishes in shared memory.

    from camctl_frames import FrameBlock, controller_block_name

    with FrameBlock(controller_block_name(0)) as block:   # the geometry comes from the companion
        if block.wait_for_next(timeout=2.0):
            frame = block.read_consistent()               # a copy known to be whole, or None
            if frame is not None:
                print(frame.sequence, frame.image.shape)

Only the standard library and NumPy are used. A block is held while it is open, never created,
and the reader's exit leaves it in place while its writer or another reader holds it. A block or
companion that cannot be read raises BlockFormatError (a ValueError) with the reason. A writer of
another geometry that takes an open block is followed: the block's shape and the frames read
change with it (see FrameBlock). RigReader reads the blocks of a rig of cameras as matched sets,
one frame per camera, and RecordingRig the camrec recordings of a rig's cameras (see
camctl_frames.rig).
"""

from ._errors import BlockFormatError
from .block import (
    DEFAULT_POLL_INTERVAL,
    DEFAULT_RETRIES,
    HEADER_SIZE,
    LIVENESS_INTERVAL,
    WRITE_WAIT,
    BlockHeader,
    BlockState,
    Frame,
    FrameBlock,
    TornFrameError,
    block_name,
    controller_block_name,
)
from .recording import RECORD_DTYPE, RecordedFrame, Recording, RecordingError
from .rig import FrameSet, RecordingRig, RigReader

# The library's version (CMakeLists.txt, project VERSION), kept equal by the packaging test.
__version__ = "1.0.0"

__all__ = [
    "BlockFormatError",
    "BlockHeader",
    "BlockState",
    "DEFAULT_POLL_INTERVAL",
    "DEFAULT_RETRIES",
    "Frame",
    "FrameBlock",
    "FrameSet",
    "HEADER_SIZE",
    "LIVENESS_INTERVAL",
    "RECORD_DTYPE",
    "RecordedFrame",
    "Recording",
    "RecordingError",
    "RecordingRig",
    "RigReader",
    "TornFrameError",
    "WRITE_WAIT",
    "block_name",
    "controller_block_name",
]
