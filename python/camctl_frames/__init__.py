# The frames of shared frame blocks, read from any process as NumPy arrays.
"""Read the frames that a camera controller publishes in shared memory.

    from camctl_frames import FrameBlock, controller_block_name

    with FrameBlock(controller_block_name(0), width=640, height=480, channels=1, frames=10) as block:
        frame = block.read_consistent()       # a copy known to be whole, or None
        if frame is not None:
            print(frame.number, frame.image.shape)

Only the standard library and NumPy are used. A block is opened read-only and never created,
and the reader's exit leaves it in place.
"""

from .block import (
    DEFAULT_POLL_INTERVAL,
    DEFAULT_RETRIES,
    HEADER_SIZE,
    BlockHeader,
    Frame,
    FrameBlock,
    block_name,
    controller_block_name,
)

__version__ = "1.0.0"

__all__ = [
    "BlockHeader",
    "DEFAULT_POLL_INTERVAL",
    "DEFAULT_RETRIES",
    "Frame",
    "FrameBlock",
    "HEADER_SIZE",
    "block_name",
    "controller_block_name",
]
