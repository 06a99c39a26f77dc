# The frame reader against blocks that the library's frame buffer creates and writes.
import errno
import os
import resource
import subprocess
import sys
import time

import numpy as np
import pytest

from camctl_frames import BlockHeader, BlockState, FrameBlock, TornFrameError, _wait, block_name
from support import DEADLINE, LineReader, block_exists, companion_name, python_child, unique_base

RAW = ("--raw",)  # a writer without companions


def written(seed, nbytes):
    """The bytes the block writer stores for a seed: byte i is (seed + 7 i) mod 256."""
    return ((seed + 7 * np.arange(nbytes)) & 0xFF).astype(np.uint8)


def test_new_block_reads_zero_and_header_fields_decode(writer):
    w = writer(8, 4, 2, 5, scans=2)
    with FrameBlock(block_name(w.base, 1)) as block:
        assert block.header() == BlockHeader(bytes(8), 0, 0, 0)
        assert block.newest() is None
        assert block.read_consistent() is None
        assert not any(block.slot(j).any() for j in range(5))

        w.command("header 1 -1 -300 3")
        assert block.header() == BlockHeader(bytes(range(1, 9)), -1, -300, 3)
        assert block.frame_number() == 3
        # A header that names a slot no frame was stored in has no frame to read.
        assert block.read_consistent() is None


def test_geometry_and_format_come_from_the_companion(writer):
    w = writer(8, 4, 2, 5, options=("--format", "mono16"))
    with FrameBlock(w.name) as block:
        assert (block.width, block.height, block.channels, block.frames) == (8, 4, 2, 5)
        assert (block.format, block.has_companion) == ("mono16", True)
        assert (block.shape, block.dtype) == ((4, 8), np.dtype("<u2"))
        assert block.state() == BlockState(block.state().acquisition, w.process.pid, True, 0, 0)
    # Given values that agree are accepted; each that does not is named beside the companion's.
    with FrameBlock(w.name, width=8, height=4, channels=2, frames=5, dtype=np.uint8) as block:
        assert block.shape == (4, 8, 2)
    for given, message in [
        (dict(width=9), "width=9 given, the companion says 8"),
        (dict(height=4, frames=10), "frames=10 given, the companion says 5"),
        (dict(channels=1, width=8), "channels=1 given, the companion says 2"),
    ]:
        with pytest.raises(ValueError, match=message):
            FrameBlock(w.name, **given)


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
    with FrameBlock(w.name, dtype=dtype) as block:
        for image in (block.slot(1), block.slot(1, copy=True), block.read_consistent().image):
            assert image.shape == shape and image.dtype == np.dtype(sample)
            np.testing.assert_array_equal(image, want)
        newest = block.newest()
        assert (newest.number, newest.slot) == (2, 1)
        np.testing.assert_array_equal(newest.image, want)
        # The neighbouring slots are untouched: slot 1 starts where the format says.
        assert not block.slot(0).any() and not block.slot(2).any()


def test_frames_carry_their_records_and_a_start_empties_the_block(writer):
    w = writer(8, 4, 1, 3)
    with FrameBlock(w.name) as block:
        acquisition = block.state().acquisition
        before = time.time_ns()
        w.command("store 0 0 5")
        w.command("store 0 1 6")
        after = time.time_ns()
        frame = block.read_consistent()
        assert (frame.number, frame.sequence, frame.camera_timestamp, frame.camera_frame_id, frame.acquisition) == \
            (2, 2, 1006, 2006, acquisition)
        assert before <= frame.receive_time <= after
        assert block.newest()[2:] == frame[2:]  # the same record beside a view
        assert block.state()[3:] == (2, 0)

        w.command("start 0")
        state = block.state()
        assert state.acquisition != acquisition and state.frames_stored == 0
        assert block.read_consistent() is None and block.newest() is None
        w.command("store 0 0 7")
        frame = block.read_consistent()
        assert (frame.sequence, frame.acquisition, frame.camera_frame_id) == (1, state.acquisition, 2007)


def thread_faults():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


@pytest.mark.skipif(not hasattr(resource, "RUSAGE_THREAD"), reason="no per-thread fault count on this system")
def test_first_reads_of_a_block_take_no_page_faults(writer):
    # The block's pages are mapped at the open, and wait_for_next readies read_consistent's first
    # copies while it has nothing to do: neither the first read of a slot nor the first copies
    # fault in their memory page by page (1 MB frames: below the size NumPy asks huge pages for).
    w = writer(1024, 1024, 1, 4)
    for slot in range(4):
        w.command("store 0 %d %d" % (slot, slot + 1))
    with FrameBlock(w.name) as block:
        before = thread_faults()
        assert sum(int(block.slot(j).ravel()[::4096].sum()) for j in range(4)) > 0
        assert thread_faults() - before < 16  # 256 pages a slot
        assert block.wait_for_next(timeout=0.01) is False
        before = thread_faults()
        frames = [block.read_consistent() for _ in range(2)]
        assert thread_faults() - before < 16
        np.testing.assert_array_equal(frames[1].image.ravel(), written(4, 1024 * 1024))


def test_copies_are_used_again_only_once_nobody_holds_them(writer):
    # read_consistent copies into arrays it returned before: never into one that is still held,
    # whether by a name, a frame, a view of it or a buffer export.
    holds = [  # what is kept of a frame, and the first byte of its image that it shows
        (lambda frame: frame, lambda kept: kept.image, 0),
        (lambda frame: frame.image, lambda kept: kept, 0),
        (lambda frame: frame.image[2:], lambda kept: kept, 32),
        (lambda frame: memoryview(frame.image), np.asarray, 0),
    ]
    w = writer(16, 8, 1, 2)
    with FrameBlock(w.name) as block:
        held = []
        for seed in range(1, 9):
            w.command("store 0 %d %d" % (seed % 2, seed))
            hold, show, first = holds[seed % 4]
            held.append((seed, hold(block.read_consistent()), show, first))
            block.read_consistent()  # a copy dropped at once, free to be used again at the next read
        for seed, kept, show, first in held:
            np.testing.assert_array_equal(show(kept).ravel(), written(seed, 128)[first:])


def test_views_follow_the_writer_copies_keep_their_frame(writer):
    w = writer(16, 8, 1, 2)
    w.command("store 0 0 1")
    block = FrameBlock(w.name)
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
    for use in (block.frame_number, block.header, block.newest, block.read_consistent, block.state,
                block.wait_for_next, lambda: block.slot(0)):
        with pytest.raises(ValueError, match="is closed"):
            use()


def test_open_refuses_without_creating_and_reads_check_their_arguments(writer):
    missing = unique_base() + "_SCAN_000"
    for args in [(), (8, 4, 1, 2)]:
        with pytest.raises(FileNotFoundError):
            FrameBlock(missing, *args)
    assert not block_exists(missing) and not block_exists(companion_name(missing))

    w = writer(8, 4, 1, 2, options=RAW)  # 16 + 2 x 32 bytes, no companion
    with pytest.raises(ValueError, match="no companion"):
        FrameBlock(w.name)
    refused = [
        dict(width=8, height=4, channels=1),  # frames missing
        dict(width=8, height=4, channels=1, frames=3),  # more than the block holds
        dict(width=0, height=4, channels=1, frames=2),
        dict(width=8, height=-4, channels=1, frames=2),
        dict(width=8, height=4, channels=0, frames=2),
        dict(width=8, height=4, channels=1, frames=0),
        dict(width=65536, height=32768, channels=1, frames=1),  # frame bytes 2^31
        dict(width=1024, height=1024, channels=1, frames=4096),  # block above 0xFFFFFFFE
        dict(width=8, height=4, channels=3, frames=2, dtype=np.uint16),
        dict(width=8, height=4, channels=1, frames=2, dtype=np.float32),
    ]
    for args in refused:
        with pytest.raises(ValueError):
            FrameBlock(w.name, **args)
    for name in ["", "..", "dir/" + w.name]:
        with pytest.raises(ValueError):
            FrameBlock(name, 8, 4, 1, 2)

    with FrameBlock(w.name, 8, 4, 1, 2) as block:
        for slot in (-1, 2):
            with pytest.raises(IndexError):
                block.slot(slot)
        for timeout in (-1, -1e-9, float("nan"), float("-inf")):  # no number of seconds to wait
            with pytest.raises(ValueError):
                block.wait_for_next(timeout=timeout)
        with pytest.raises(ValueError):
            block.read_consistent(retries=0)
        # A frame number that names no slot of the ring (another geometry, a foreign header)
        # is refused rather than read past the ring.
        for number in (3, -1):
            w.command("header 0 0 0 %d" % number)
            with pytest.raises(ValueError):
                block.newest()
            with pytest.raises(ValueError):
                block.read_consistent()


@pytest.fixture
def planted(tmp_path):
    """Puts something other than a block under a new name in the shared-memory folder: planted(kind)."""
    made = []

    def plant(kind):
        name = unique_base("T_py_planted")
        path = os.path.join("/dev/shm", name)
        made.append(path)
        if kind == "fifo":
            os.mkfifo(path, 0o666)
        elif kind == "directory":
            os.mkdir(path)
        elif kind == "file":  # a regular file of 80 bytes, which nobody holds
            with open(path, "wb") as f:
                f.write(bytes(80))
        elif kind == "symlink":
            target = tmp_path / "target"
            target.write_bytes(bytes(64))
            os.symlink(target, path)
        return name

    yield plant
    for path in made:
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)


@pytest.mark.parametrize("kind, reason", [
    ("fifo", "is a FIFO, not a shared-memory block"),
    ("directory", "is a directory, not a shared-memory block"),
    ("symlink", "is a symbolic link, not a shared-memory block"),
])
def test_what_is_not_a_block_is_refused_at_once(planted, kind, reason):
    name = planted(kind)
    # In a child with a deadline: a reader that opened a FIFO for reading would wait for a writer
    # for ever.
    code = "\n".join([
        "from camctl_frames import FrameBlock",
        "try:",
        "    FrameBlock(%r, 8, 4, 1, 2)" % name,
        "except ValueError as error:",
        "    print(error)",
    ])
    status, output, errors = python_child(code, timeout=10)
    assert status == 0, errors
    assert reason in output
    assert block_exists(name)  # left as it was


def test_a_held_block_outlives_its_writer_and_goes_with_its_last_reader(writer):
    base = unique_base()
    w = writer(8, 4, 1, 2, base=base)
    w.command("store 0 1 5")
    first, second = FrameBlock(w.name), FrameBlock(w.name)
    view = first.slot(1)
    first.close()  # its view stays; the second reader still holds the block
    w.quit()
    assert block_exists(w.name) and block_exists(companion_name(w.name))
    assert not second.state().writer_alive
    np.testing.assert_array_equal(second.read_consistent().image.ravel(), written(5, 32))

    # A writer that starts again under the name writes into the memory this reader holds.
    again = writer(8, 4, 1, 2, base=base)
    assert second.wait_for_next(timeout=DEADLINE)
    assert second.state().writer_process == again.process.pid and second.read_consistent() is None
    again.command("store 0 0 9")
    np.testing.assert_array_equal(second.read_consistent().image.ravel(), written(9, 32))
    again.quit()

    second.close()  # the last holder: the names go
    assert not block_exists(w.name) and not block_exists(companion_name(w.name))
    np.testing.assert_array_equal(view.ravel(), written(5, 32))  # the first reader's view of the old frame


@pytest.mark.parametrize("closes", [True, False])
def test_a_readers_exit_leaves_the_block_in_place(writer, closes):
    w = writer(8, 4, 1, 2)
    w.command("store 0 1 5")
    code = "\n".join([
        "from camctl_frames import FrameBlock",
        "block = FrameBlock(%r)" % w.name,
        "frame = block.read_consistent()",
        "view = block.slot(1)",
        "print(frame.number, int(view[0, 1]))",
        "block.close()" if closes else "",
    ])
    status, output, errors = python_child(code)
    assert status == 0, errors
    assert output.split() == ["2", str(5 + 7)]
    assert block_exists(w.name) and block_exists(companion_name(w.name))

    # Still the writer's block: its next frame reaches a new reader.
    w.command("store 0 0 9")
    with FrameBlock(w.name) as block:
        newest = block.newest()
        assert newest.number == 1
        np.testing.assert_array_equal(newest.image.ravel(), written(9, 32))


def test_wait_for_next_wakes_for_frames_starts_and_writers(writer):
    w = writer(8, 4, 1, 3)
    with FrameBlock(w.name) as block:
        assert block.wait_for_next(timeout=0.05) is False

        # Without CPU while it waits: the process's CPU time over a 1 s wait stays far below 1 s.
        cpu, wall = time.process_time(), time.monotonic()
        assert block.wait_for_next(timeout=1.0) is False
        cpu, wall = time.process_time() - cpu, time.monotonic() - wall
        assert wall >= 1.0 and cpu < 0.01, "%.3f s of CPU in a wait of %.3f s" % (cpu, wall)

        for command in ["store 0 0 1", "start 0", "quit"]:  # a frame, a start, the writer gone
            w.send(command)  # not waiting for the answer: it lands before or during the wait
            assert block.wait_for_next(timeout=DEADLINE) is True
            assert w.answer() == "ok"
            if command == "store 0 0 1":
                assert block.read_consistent().sequence == 1
        assert w.process.wait(DEADLINE) == 0
        assert not block.state().writer_alive
        # Nothing since the last look.
        assert block.wait_for_next(timeout=0) is False


def test_wait_for_next_returns_when_the_writer_is_killed(writer):
    w = writer(8, 4, 1, 2)
    # In a child with a deadline: a wait without a timeout that missed the writer's death would
    # never return. A writer killed outright changes nothing in the block.
    code = "\n".join([
        "import os, signal",
        "from camctl_frames import FrameBlock",
        "block = FrameBlock(%r)" % w.name,
        "assert block.state().writer_alive",
        "while block.wait_for_next(timeout=0):",
        "    pass",
        "os.kill(%d, signal.SIGKILL)" % w.process.pid,
        "print(block.wait_for_next(), block.state().writer_alive)",
        "print(block.wait_for_next(timeout=0.3))",  # told once
    ])
    status, output, errors = python_child(code, timeout=DEADLINE)
    assert status == 0, errors
    assert output.split() == ["True", "False", "False"]


@pytest.mark.parametrize("timeout", [float("inf"), 1e19, 2.0**63])
def test_a_wait_without_an_end_in_sight_sleeps(writer, monkeypatch, timeout):
    w = writer(8, 4, 1, 2)
    looks = []
    sleep = _wait.wait_on_word

    def store_after_a_while(address, expected, seconds):
        # Something happens once the wait has gone on for 0.3 s: then the wait must end.
        looks.append(seconds)
        if time.monotonic() - start >= 0.3 and not stored:
            w.send("store 0 0 1")
            stored.append(True)
        sleep(address, expected, seconds)

    monkeypatch.setattr(_wait, "wait_on_word", store_after_a_while)
    with FrameBlock(w.name) as block:
        stored = []
        cpu, start = time.process_time(), time.monotonic()
        assert block.wait_for_next(timeout=timeout) is True
        cpu = time.process_time() - cpu
        assert stored and w.answer() == "ok"
        assert cpu < 0.1, "%.3f s of CPU in a wait of %.3f s (%d looks)" % (cpu, time.monotonic() - start, len(looks))


def test_a_block_locked_by_another_process_is_given_up_on(planted):
    name = planted("file")
    # Another process keeps the exclusive lock, as a creator sizing the block does, for good.
    code = "\n".join([
        "import fcntl, os, struct, sys",
        "fd = os.open(%r, os.O_RDWR)" % os.path.join("/dev/shm", name),
        "fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('@hhqqi', fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))",
        "print('locked', flush=True)",
        "sys.stdin.read()",
    ])
    locker = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert LineReader(locker.stdout).next() == "locked"
        start = time.monotonic()
        with pytest.raises(OSError, match="could not be held within 1 s: another process keeps it locked") as refused:
            FrameBlock(name, 8, 4, 1, 2)
        assert refused.value.errno == errno.EAGAIN and time.monotonic() - start < DEADLINE
    finally:
        locker.stdin.close()
        assert locker.wait(DEADLINE) == 0
        locker.stdout.close()
    assert block_exists(name)  # left as it was


@pytest.mark.parametrize("slots", [1, 2])
def test_torn_copies_are_never_returned_under_a_lapping_writer(writer, slots):
    w = writer(640, 480, 1, slots)
    with FrameBlock(w.name) as block:
        w.command("run 0")
        assert block.wait_for_next(timeout=DEADLINE)  # the first frame
        whole, torn, calls = 0, 0, 600
        sequences = []
        for _ in range(calls):
            try:
                frame = block.read_consistent()
            except TornFrameError:
                torn += 1
                continue
            words = frame.image.view("<u8")
            assert (words == frame.sequence).all(), \
                "a copy called whole mixes frames %s" % sorted(set(np.unique(words)))
            sequences.append(frame.sequence)
            whole += 1
        w.command("stop")
    assert all(a <= b for a, b in zip(sequences, sequences[1:]))
    assert whole > 0
    if slots == 2:
        # Within its bound the reader finds a whole frame every time the writer gives it one
        # frame's time of its own.
        assert torn == 0, "%d of %d reads found no whole frame" % (torn, calls)


def test_a_slot_left_half_written_is_an_error_not_a_frame(writer):
    w = writer(8, 4, 1, 2)
    w.command("store 0 0 1")
    with FrameBlock(w.name) as block:
        # As a writer that died inside the slot leaves it: its record's version odd for good.
        words = block._companion.words
        record = (128 + 0 * 64) // 8
        words[record] += 1
        start = time.monotonic()
        with pytest.raises(TornFrameError, match="being written"):
            block.read_consistent()
        assert time.monotonic() - start < DEADLINE
        words[record] += 1  # written again
        assert block.read_consistent().sequence == 1


def test_a_block_without_a_companion_reads_as_before(writer, monkeypatch):
    w = writer(8, 4, 1, 3, options=RAW)
    with FrameBlock(w.name, 8, 4, 1, 3) as block:
        assert (block.has_companion, block.format) == (False, "unknown")
        assert block.state() == BlockState(0, 0, False, 0, 0)
        assert block.read_consistent() is None and block.wait_for_next(timeout=0.01) is False
        for slot, seed in ((0, 10), (1, 20), (2, 30)):
            w.send("store 0 %d %d" % (slot, seed))
            assert block.wait_for_next(timeout=DEADLINE) is True  # the frame number changed
            assert w.answer() == "ok"
        frame = block.read_consistent()
        assert frame[0:1] + frame[2:] == (3, 0, 0, 0, 0, 0, 0)
        np.testing.assert_array_equal(frame.image.ravel(), written(30, 32))

        # The frame number is looked at again after the copy: a frame that arrives during the
        # first copy makes the second copy one of the new frame.
        looks = scripted_frame_numbers(monkeypatch, block, [1, 2, 2, 2])
        frame = block.read_consistent()
        assert frame.number == 2 and len(looks) == 4
        np.testing.assert_array_equal(frame.image.ravel(), written(20, 32))
        # Frames arrive during every copy: an error after the copies allowed, not "no frame".
        looks = scripted_frame_numbers(monkeypatch, block, [1, 2, 2, 3, 3, 1, 1, 2, 2])
        with pytest.raises(TornFrameError):
            block.read_consistent(retries=4)
        assert len(looks) == 8

    # A ring of one slot cannot be read whole without a companion.
    w = writer(8, 4, 1, 1, options=RAW)
    w.command("store 0 0 3")
    with FrameBlock(w.name, 8, 4, 1, 1) as block:
        with pytest.raises(ValueError, match="ring of one slot"):
            block.read_consistent()
        assert block.newest().number == 1
    with pytest.raises(ValueError, match="is closed"):
        block.read_consistent()


def scripted_frame_numbers(monkeypatch, block, numbers):
    """Makes the block read these frame numbers, one per look; returns the list of looks."""
    numbers = iter(numbers)
    looks = []

    def look():
        looks.append(True)
        return next(numbers)

    monkeypatch.setattr(block, "_frame_number", look)
    return looks
