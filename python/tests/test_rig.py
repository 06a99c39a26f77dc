# The rig reader beside a running camrig: four simulated cameras fired by one software trigger, read
# back as sets, one of them dropping frames.
import os
import random
import signal
import subprocess

import pytest

from camctl_frames import RigReader, controller_block_name
from support import DEADLINE, LineReader, block_exists

CAMERAS = 4
SETS = 60


@pytest.fixture
def rig(tmp_path):
    """camrig running four small simulated cameras at 200 software triggers a second, the third of
    which drops frames 20 and 30 (trash) and 40 (no address); stopped at the end."""
    camrig = os.environ.get("CAMCTL_CAMRIG", "")
    if not camrig:
        pytest.skip("camrig is not built (CAMCTL_BUILD_TOOLS is off)")
    numbers = [n for n in random.sample(range(1000, 32768), 50) if not block_exists(controller_block_name(n))]
    numbers = numbers[:CAMERAS]
    lines = []
    for index, number in enumerate(numbers):
        config = tmp_path / ("camera%d.cfg" % index)
        faults = "trash = 20, 30\nno_address = 40\n" if index == 2 else ""
        config.write_text("width = 32\nheight = 8\nframe_rate = 1000\n" + faults)
        lines.append("[camera %d]\nconfig = %s\nslots = 32\n" % (number, config.name))
    (tmp_path / "four.rig").write_text("".join(lines))
    process = subprocess.Popen([camrig, str(tmp_path / "four.rig"), "--soft-trigger", "200", "--seconds", "600"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output = LineReader(process.stdout)
        line = ""
        while not line.startswith("camrig: started 4 cameras"):  # every block made, every camera started
            line = output.next()
        yield [controller_block_name(n) for n in numbers]
        process.send_signal(signal.SIGTERM)  # every camera stops and lets go of its block
        while not line.startswith("camrig: interrupted after"):
            line = output.next()
        assert process.wait(DEADLINE) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(DEADLINE)
        process.stdout.close()


def test_sets_of_a_triggered_rig(rig):
    with RigReader(rig) as reader:
        previous = None
        while reader.complete_sets < SETS:
            frames = reader.read_next_set(timeout=DEADLINE)
            assert frames is not None, (reader.complete_sets, reader.incomplete_sets)
            assert frames.matched_by == "trigger" and len(frames.frames) == CAMERAS
            # The same trigger in every record, and the same frame of every camera: the simulated
            # camera's frame number since the start is in its first four bytes.
            numbers = {int(f.image.ravel()[:4].view("<u4")[0]) for f in frames.frames}
            assert {f.trigger for f in frames.frames} == {frames.key} and len(numbers) == 1
            assert frames.spread == max(f.receive_time for f in frames.frames) - min(
                f.receive_time for f in frames.frames)
            if previous is not None:
                assert frames.key > previous.key
                assert all(a.sequence < b.sequence for a, b in zip(previous.frames, frames.frames))
            previous = frames
        # Frames 20, 30 and 40 of the third camera were dropped: those sets, if the reader was there
        # for them, are the only incomplete ones, each lacking the third camera.
        assert reader.incomplete_sets <= 3
        if reader.incomplete_sets:
            assert reader.last_incomplete[1] == 2


def test_a_block_without_a_companion_is_refused(writer):
    w = writer(8, 4, 1, 2, options=("--raw",))
    with pytest.raises(ValueError, match="has no companion"):
        RigReader([w.name])
    with pytest.raises(ValueError, match="at least one camera"):
        RigReader([])
