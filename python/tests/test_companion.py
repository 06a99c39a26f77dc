# The reader against companions that the test writes itself: malformed ones, a writer of another geometry, a new one.
import struct
import subprocess
import time

import numpy as np
import pytest

import camctl_frames.block as block_module
from camctl_frames import BlockFormatError, FrameBlock, _attach, _wait
from support import DEADLINE, MadeBlock, block_exists, companion_name, program, unique_base


@pytest.fixture
def made():
    """Makes blocks with companions in the shared-memory folder: made(block_size, companion_size)."""
    blocks = []

    def make(block_size, companion_size=None):
        block = MadeBlock(block_size, companion_size)
        blocks.append(block)
        return block

    yield make
    for block in blocks:
        block.close()


def frame_words(frame):
    """What every word of a frame the made writer stored holds, from the frame's record."""
    return (frame.acquisition << 32) | frame.sequence


# (what, block bytes, companion bytes, geometry as describe() takes it, or what to write, the reason given)
MALFORMED = [
    ("shorter than its header", 80, 64, dict(slots=2, width=8, height=4, channels=1),
     "holds 64 bytes, fewer than its 128-byte header"),
    ("too short for its records", 112, 130, dict(slots=3, width=8, height=4, channels=1),
     "holds 130 bytes, too few for 3 slot records"),
    ("too short for 2^32 - 1 records", 112, 256, dict(slots=2**32 - 1, width=8, height=4, channels=1),
     "too few for 4294967295 slot records"),
    ("empty", 80, 0, None, "is empty"),
    ("of another kind", 80, 256, dict(slots=2, width=8, height=4, channels=1, magic=b"CAMBLOCX"),
     "magic b'CAMBLOCX'"),
    ("never finished", 80, 256, dict(slots=2, width=8, height=4, channels=1, magic=bytes(8)),
     "its magic was never written"),
    ("of another version", 80, 256, dict(slots=2, width=8, height=4, channels=1, version=2), "version 2"),
    ("of another header size", 80, 256, dict(slots=2, width=8, height=4, channels=1, header_size=64),
     "header of 64 bytes"),
    ("of another record size", 80, 256, dict(slots=2, width=8, height=4, channels=1, record_size=32),
     "records of 32 bytes"),
    ("without slots", 80, 256, dict(slots=0, width=8, height=4, channels=1), "no slots"),
    ("without width", 80, 256, dict(slots=2, width=0, height=4, channels=1, frame_bytes=0), "width 0"),
    ("with a negative height", 80, 256, dict(slots=2, width=8, height=-4, channels=1, frame_bytes=-32),
     "height -4"),
    ("with frame bytes not W x H x C", 80, 256, dict(slots=2, width=8, height=4, channels=1, frame_bytes=31),
     "8 x 4 x 1 = 32 bytes, not the 31 it states"),
    # 2^30 x 2^30 x 64 = 2^66: 0 in 64 bits, as the frame bytes say.
    ("with W x H x C past 64 bits", 80, 256, dict(slots=2, width=2**30, height=2**30, channels=64, frame_bytes=0),
     "overflows 64 bits"),
    # 65535 x 42009217 x 6700417 = 2^64 - 1: -1 as a signed 64-bit number, as the frame bytes say.
    ("with frame bytes -1", 80, 256, dict(slots=2, width=65535, height=42009217, channels=6700417, frame_bytes=-1),
     "frame bytes -1 are not 1 to 2147483647"),
    # 2^31 bytes: the frame bytes field holds it as -2^31.
    ("with frames past 2^31 - 1 bytes", 80, 256,
     dict(slots=2, width=65536, height=32768, channels=1, frame_bytes=-2**31), "frame bytes -2147483648 are not"),
    ("larger than its block", 80, 320, dict(slots=3, width=8, height=4, channels=1),
     "holds 80 bytes, fewer than the 112 that 3 slots of 32 bytes need"),
]


@pytest.mark.parametrize("what, block_size, companion_size, geometry, reason", MALFORMED,
                         ids=[case[0] for case in MALFORMED])
def test_a_malformed_companion_is_refused_at_open_with_the_reason(made, what, block_size, companion_size, geometry,
                                                                   reason):
    block = made(block_size, companion_size)
    if geometry is not None:
        if companion_size < 128:
            # Whatever part of a companion's header fits.
            whole = bytearray(128)
            struct.pack_into("<8sIIIIiiii", whole, 0, b"CAMBLOCK", 1, 128, 64, geometry["slots"], 8, 4, 1, 32)
            block.companion[:] = bytes(whole[:companion_size])
        else:
            block.describe(**geometry)
    block.age()
    for given in ({}, dict(width=8, height=4, channels=1, frames=2)):
        with pytest.raises(BlockFormatError, match=reason) as refused:
            FrameBlock(block.name, **given)
        assert isinstance(refused.value, ValueError)
        assert companion_name(block.name) in str(refused.value) or block.name in str(refused.value)


def test_a_writer_of_another_geometry_is_followed(made):
    # A writer of 16 x 8 with 3 slots, then (killed, say) a writer of 8 x 4 with 4 slots takes the
    # block the reader holds.
    w = made(16 + 3 * 128, 128 + 8 * 64)
    w.describe(slots=3, width=16, height=8, channels=1)
    for slot in range(3):
        w.store(slot, slot + 1)
    with FrameBlock(w.name) as block:
        frame = block.read_consistent()
        assert (frame.sequence, frame.image.shape) == (3, (8, 16))
        first = block.geometry_acquisition
        assert first == w.acquisition and frame.acquisition == first

        w.claim(slots=4, width=8, height=4, channels=1)
        assert block.read_consistent() is None  # the new writer has stored nothing yet
        assert (block.width, block.height, block.frames, block.shape, block.frame_bytes) == (8, 4, 4, (4, 8), 32)
        assert block.geometry_acquisition == w.acquisition != first
        for slot in range(4):
            w.store(slot, slot + 1)
        for frame in (block.read_consistent(), block.newest(copy=True), block.newest()):
            assert (frame.number, frame.sequence, frame.image.shape) == (4, 4, (4, 8))
            assert frame.acquisition == block.geometry_acquisition
            assert (frame.image.view("<u8") == frame_words(frame)).all()
        assert (block.slot(3).view("<u8") == frame_words(frame)).all()

        # A geometry that does not fit the block is never used: every read says why, until a
        # writer of a geometry that fits takes the block.
        w.claim(slots=2, width=64, height=64, channels=1)
        for read in (block.read_consistent, block.newest, lambda: block.slot(0)):
            with pytest.raises(BlockFormatError, match="fewer than the 8208 that 2 slots of 4096 bytes need"):
                read()
        assert block.shape == (4, 8)
        w.claim(slots=2, width=4, height=4, channels=2)
        w.store(1, 7)
        frame = block.read_consistent()
        assert (frame.number, frame.sequence, frame.image.shape, block.format) == (2, 7, (4, 4), "mono8")
        assert (frame.image.view(np.uint8).view("<u8") == frame_words(frame)).all()


def test_a_copy_during_which_a_writer_takes_the_block_is_not_whole(made, monkeypatch):
    w = made(16 + 2 * 128, 128 + 2 * 64)
    w.describe(slots=2, width=16, height=8, channels=1)
    w.store(0, 1)  # record version 2, frame number 1
    copies = []
    copy_slot = block_module._copy_slot

    def claim_during_the_first_copy(source, into):
        if not copies:
            # The new writer takes the block and stores its first frame into slot 0: the record's
            # version is 2 again and the frame number 1, as they were before the copy.
            w.claim(slots=2, width=8, height=4, channels=1)
            w.store(0, 1)
        copies.append(source.shape)
        return copy_slot(source, into)

    monkeypatch.setattr(block_module, "_copy_slot", claim_during_the_first_copy)
    with FrameBlock(w.name) as block:
        frame = block.read_consistent()
        assert copies == [(8, 16), (4, 8)]
        assert (frame.number, frame.sequence, frame.image.shape) == (1, 1, (4, 8))
        assert frame.acquisition == w.acquisition == block.geometry_acquisition
        assert (frame.image.view("<u8") == frame_words(frame)).all()


def test_a_read_in_the_middle_of_a_claim_waits_for_its_end(made, monkeypatch):
    w = made(16 + 2 * 128, 128 + 4 * 64)
    w.describe(slots=2, width=16, height=8, channels=1)
    w.run_as_writer()
    w.store(0, 1)
    with FrameBlock(w.name) as block:
        # A new writer of 8 x 4 with 4 slots has written its slot count alone so far: 4 slots of
        # the old 128 bytes do not fit the block.
        w.begin_claim()
        struct.pack_into("<I", w.companion, 20, 4)
        sleeps = []
        sleep = _wait.wait_on_word

        def claim_ends_while_the_reader_sleeps(address, expected, seconds):
            if not sleeps:
                struct.pack_into("<iiii", w.companion, 24, 8, 4, 1, 32)
                w.end_claim(slots=4, width=8, height=4, channels=1)
            sleeps.append(seconds)
            sleep(address, expected, seconds)

        monkeypatch.setattr(_wait, "wait_on_word", claim_ends_while_the_reader_sleeps)
        assert block.read_consistent() is None  # the new writer has stored nothing yet
        assert len(sleeps) == 1 and (block.shape, block.frames) == ((4, 8), 4)
        monkeypatch.undo()

        # A geometry that stays wrong is called so once the reader has waited for a while.
        w.begin_claim()
        struct.pack_into("<i", w.companion, 24, 64)
        start = time.monotonic()
        with pytest.raises(BlockFormatError, match="frames of 64 x 4 x 1 = 256 bytes, not the 32 it states"):
            block.read_consistent()
        assert block_module.CLAIM_WAIT <= time.monotonic() - start < DEADLINE


@pytest.mark.parametrize("given", [{}, dict(width=8, height=4, channels=1, frames=2)])
def test_a_reader_of_a_new_block_waits_for_its_companion(made, monkeypatch, given):
    # A writer makes the block first and its companion a moment later: here the moment the
    # reader has found none.
    w = made(16 + 2 * 32)
    hold = _attach.hold

    def companion_made_after_the_first_look(name, writable=False):
        try:
            return hold(name, writable)
        finally:
            if name == companion_name(w.name) and w.companion is None:
                w.make_companion(128 + 2 * 64)
                w.describe(slots=2, width=8, height=4, channels=1)

    monkeypatch.setattr(_attach, "hold", companion_made_after_the_first_look)
    with FrameBlock(w.name, **given) as block:
        assert block.has_companion and (block.shape, block.frames) == ((4, 8), 2)


def test_readers_racing_a_new_writer_find_its_companion():
    for _ in range(10):
        base = unique_base()
        name = base + "_SCAN_000"
        writer = subprocess.Popen([program("CAMCTL_BLOCK_WRITER"), base, "8", "4", "1", "2"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        try:
            deadline = time.monotonic() + DEADLINE
            while not block_exists(name):  # open the moment the block is there
                assert time.monotonic() < deadline and writer.poll() is None, "the writer made no block"
            with FrameBlock(name) as block:
                assert block.has_companion and (block.shape, block.frames) == ((4, 8), 2)
        finally:
            writer.stdin.close()  # the end of input: it lets go and exits
            assert writer.wait(DEADLINE) == 0
        assert not block_exists(name)
