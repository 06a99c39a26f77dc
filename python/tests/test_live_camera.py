# The frame reader beside a running camgrab: the frames of the simulated camera, as they arrive.
import os
import random
import signal
import subprocess
import time

import numpy as np
import pytest

from camctl_frames import FrameBlock, controller_block_name
from support import DEADLINE, LineReader, block_exists

WIDTH, HEIGHT, CHANNELS, SLOTS = 64, 48, 3, 16


def check_gradient(image):
    """The simulated camera's moving ramp: sample c of pixel (x, y) of frame n is (x + y + n + 64 c)
    mod 256, and the first four bytes carry n. A frame mixed from two frames fails here."""
    flat = image.ravel()
    n = int(flat[:4].view("<u4")[0])
    y, x, c = np.indices(image.shape)
    want = ((x + y + n + 64 * c) & 0xFF).astype(np.uint8).ravel()
    np.testing.assert_array_equal(flat[4:], want[4:])
    return n


@pytest.fixture
def camera(tmp_path):
    """camgrab grabbing a small colour camera into a block of its own; stopped at the end."""
    camgrab = os.environ.get("CAMCTL_CAMGRAB", "")
    if not camgrab:
        pytest.skip("camgrab is not built (CAMCTL_BUILD_TOOLS is off)")
    config = tmp_path / "camera.cfg"
    config.write_text("width = %d\nheight = %d\nbytes_per_pixel = %d\nframe_rate = 100\npattern = gradient\n"
                      % (WIDTH, HEIGHT, CHANNELS))
    numbers = [n for n in random.sample(range(1000, 32768), 50) if not block_exists(controller_block_name(n))]
    camera_no = numbers[0]
    process = subprocess.Popen(
        [camgrab, "--config", str(config), "--camera", str(camera_no), "--slots", str(SLOTS), "--seconds", "600"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output = LineReader(process.stdout)
        started = output.next()  # printed once the block exists, before the acquisition starts
        assert controller_block_name(camera_no) in started, started
        yield camera_no
        process.send_signal(signal.SIGTERM)  # camgrab stops and lets go of the block
        assert process.wait(DEADLINE) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(DEADLINE)
        process.stdout.close()


def test_consistent_frames_of_a_running_camera(camera):
    with FrameBlock(controller_block_name(camera)) as block:
        # The geometry and format come from the companion.
        assert (block.shape, block.frames, block.format) == ((HEIGHT, WIDTH, CHANNELS), SLOTS, "bgr8")
        # The block exists before the acquisition starts; its header names the camera once the
        # first frame is stored.
        frame = None
        while frame is None:
            assert block.wait_for_next(timeout=DEADLINE)
            frame = block.read_consistent()
        header = block.header()
        assert (header.camera_index, header.scan_index) == (camera, 0)
        state = block.state()
        assert state.writer_alive and state.frames_stored >= 1
        frames = []
        while len(frames) < 30:
            assert block.wait_for_next(timeout=DEADLINE)
            frame = block.read_consistent()
            assert frame is not None and 1 <= frame.number <= SLOTS
            # The record is the frame's: its sequence number is the camera's watermark and frame id.
            assert check_gradient(frame.image) == frame.sequence == frame.camera_frame_id
            assert frame.acquisition == state.acquisition
            frames.append(frame)
        # Each read found a newer frame than the one before, received later.
        assert all(a.sequence < b.sequence and a.receive_time < b.receive_time for a, b in zip(frames, frames[1:]))
        assert abs(frames[-1].receive_time - time.time_ns()) < 60 * 10**9

        view = block.newest().image
        assert view.shape == (HEIGHT, WIDTH, CHANNELS) and not view.flags.writeable
