# The frame reader against blocks that the library's frame buffer creates and writes.
import numpy as np
import pytest

from camctl_frames import BlockHeader, FrameBlock, block_name
from support import DEADLINE, block_exists, python_child, unique_base


def written(seed, nbytes):
    """The bytes the block writer stores for a seed: byte i is (seed + 7 i) mod 256."""
    return ((seed + 7 * np.arange(nbytes)) & 0xFF).astype(np.uint8)


def test_new_block_reads_zero_and_header_fields_decode(writer):
    w = writer(8, 4, 2, 5, scans=2)
    with FrameBlock(block_name(w.base, 1), 8, 4, 2, 5) as block:
        assert block.header() == BlockHeader(bytes(8), 0, 0, 0)
        assert block.newest() is None
        assert block.read_consistent() is None
        assert not any(block.slot(j).any() for j in range(5))

        w.command("header 1 -1 -300 3")
        assert block.header() == BlockHeader(bytes(range(1, 9)), -1, -300, 3)
        assert block.frame_number() == 3


@pytest.mark.parametrize("channels, dtype, shape, sample", [
    (1, None, (4, 8), np.uint8),
    (2, None, (4, 8), "<u2"),        # two-byte pixels: one little-endian 16-bit sample
    (2, np.uint8, (4, 8, 2), np.uint8),
    (3, None, (4, 8, 3), np.uint8),
    (4, np.uint16, (4, 8, 2), "<u2"),
])
def test_slots_come_as_arrays_of_the_frame_layout(writer, channels, dtype, shape, sample):
    width, height, frames = 8, 4, 3
    w = writer(width, height, channels, frames)
    w.command("store 0 1 40")
    want = written(40, width * height * channels).view(np.dtype(sample)).reshape(shape)
    with FrameBlock(w.name, width, height, channels, frames, dtype=dtype) as block:
        for image in (block.slot(1), block.slot(1, copy=True)):
            assert image.shape == shape and image.dtype == np.dtype(sample)
            np.testing.assert_array_equal(image, want)
        newest = block.newest()
        assert (newest.number, newest.slot) == (2, 1)
        np.testing.assert_array_equal(newest.image, want)
        # The neighbouring slots are untouched: slot 1 starts where the format says.
        assert not block.slot(0).any() and not block.slot(2).any()


def test_views_follow_the_writer_copies_keep_their_frame(writer):
    w = writer(16, 8, 1, 2)
    w.command("store 0 0 1")
    block = FrameBlock(w.name, 16, 8, 1, 2)
    view = block.slot(0)
    copies = [block.slot(0, copy=True), block.newest(copy=True).image, block.read_consistent().image]
    assert not view.flags.writeable
    assert all(c.flags.writeable for c in copies)

    w.command("store 0 0 99")
    np.testing.assert_array_equal(view.ravel(), written(99, 128))
    for c in copies:
        np.testing.assert_array_equal(c.ravel(), written(1, 128))

    # A view outlives the reader: the mapping stays until the view goes.
    block.close()
    block.close()
    np.testing.assert_array_equal(view.ravel(), written(99, 128))
    for use in (block.frame_number, block.header, block.newest, lambda: block.slot(0)):
        with pytest.raises(ValueError):
            use()


def test_open_refuses_without_creating_and_reads_check_their_arguments(writer):
    missing = unique_base() + "_SCAN_000"
    with pytest.raises(FileNotFoundError):
        FrameBlock(missing, 8, 4, 1, 2)
    assert not block_exists(missing)

    w = writer(8, 4, 1, 2)  # 16 + 2 x 32 bytes
    refused = [
        dict(name=w.name, width=8, height=4, channels=1, frames=3),  # more than the block holds
        dict(name=w.name, width=0, height=4, channels=1, frames=2),
        dict(name=w.name, width=8, height=-4, channels=1, frames=2),
        dict(name=w.name, width=8, height=4, channels=0, frames=2),
        dict(name=w.name, width=8, height=4, channels=1, frames=0),
        dict(name=w.name, width=65536, height=32768, channels=1, frames=1),  # frame bytes 2^31
        dict(name=w.name, width=1024, height=1024, channels=1, frames=4096),  # block above 0xFFFFFFFE
        dict(name=w.name, width=8, height=4, channels=3, frames=2, dtype=np.uint16),
        dict(name=w.name, width=8, height=4, channels=1, frames=2, dtype=np.float32),
        dict(name="", width=8, height=4, channels=1, frames=2),
        dict(name="..", width=8, height=4, channels=1, frames=2),
        dict(name="dir/" + w.name, width=8, height=4, channels=1, frames=2),
    ]
    for args in refused:
        with pytest.raises(ValueError):
            FrameBlock(**args)

    with FrameBlock(w.name, 8, 4, 1, 2) as block:
        for slot in (-1, 2):
            with pytest.raises(IndexError):
                block.slot(slot)
        with pytest.raises(ValueError):
            block.wait_for_next(timeout=-1)
        with pytest.raises(ValueError):
            block.wait_for_next(interval=0)
        # A frame number that names no slot of the ring (another geometry, a foreign header)
        # is refused rather than read past the ring.
        for number in (3, -1):
            w.command("header 0 0 0 %d" % number)
            with pytest.raises(ValueError):
                block.newest()
            with pytest.raises(ValueError):
                block.read_consistent()


@pytest.mark.parametrize("closes", [True, False])
def test_a_readers_exit_leaves_the_block_in_place(writer, closes):
    w = writer(8, 4, 1, 2)
    w.command("store 0 1 5")
    code = "\n".join([
        "from camctl_frames import FrameBlock",
        "block = FrameBlock(%r, 8, 4, 1, 2)" % w.name,
        "frame = block.read_consistent()",
        "view = block.slot(1)",
        "print(frame.number, int(view[0, 1]))",
        "block.close()" if closes else "",
    ])
    status, output, errors = python_child(code)
    assert status == 0, errors
    assert output.split() == ["2", str(5 + 7)]
    assert block_exists(w.name)

    # Still the writer's block: its next frame reaches a new reader.
    w.command("store 0 0 9")
    with FrameBlock(w.name, 8, 4, 1, 2) as block:
        newest = block.newest()
        assert newest.number == 1
        np.testing.assert_array_equal(newest.image.ravel(), written(9, 32))


def test_wait_for_next_frame(writer):
    w = writer(8, 4, 1, 3)
    with FrameBlock(w.name, 8, 4, 1, 3) as block:
        assert block.wait_for_next(timeout=0.05) is None

        w.send("store 0 0 1")  # not waiting for the answer: stored before or during the wait
        assert block.wait_for_next(after=0, timeout=DEADLINE) == 1
        assert w.answer() == "ok"

        # A new start sets the frame number to 0, which is no frame: the wait goes on.
        w.command("header 0 0 0 0")
        assert block.wait_for_next(after=1, timeout=0.05) is None


def scripted_frame_numbers(monkeypatch, block, numbers):
    """Makes the block read these frame numbers, one per look; returns the list of looks."""
    numbers = iter(numbers)
    looks = []

    def look():
        looks.append(True)
        return next(numbers)

    monkeypatch.setattr(block, "_frame_number", look)
    return looks


def test_consistent_read_starts_over_when_a_frame_arrives(writer, monkeypatch):
    w = writer(8, 4, 1, 3)
    for slot, seed in ((0, 10), (1, 20), (2, 30)):
        w.command("store 0 %d %d" % (slot, seed))
    with FrameBlock(w.name, 8, 4, 1, 3) as block:
        # A frame arrives during the first copy: the second copy is of the new frame.
        looks = scripted_frame_numbers(monkeypatch, block, [1, 2, 2, 2])
        frame = block.read_consistent()
        assert frame.number == 2 and len(looks) == 4
        np.testing.assert_array_equal(frame.image.ravel(), written(20, 32))

        # Frames arrive during every copy: failure after the attempts allowed.
        looks = scripted_frame_numbers(monkeypatch, block, [1, 2, 2, 3, 3, 1, 1, 2, 2])
        assert block.read_consistent(retries=4) is None
        assert len(looks) == 8


def test_a_ring_of_one_slot_has_no_consistent_read(writer):
    w = writer(8, 4, 1, 1)
    w.command("store 0 0 3")
    with FrameBlock(w.name, 8, 4, 1, 1) as block:
        with pytest.raises(ValueError):
            block.read_consistent()
        assert block.newest().number == 1
