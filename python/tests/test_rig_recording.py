# A rig recorded by camrec, one file per camera, read back as sets: three simulated cameras fired
# by camrig's software trigger, one of them dropping frames; and a recording of before the trigger
# was recorded.
import os
import random
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from camctl_frames import Recording, RecordingRig, controller_block_name
from support import DEADLINE, LineReader, block_exists

CAMERAS = 3
TRIGGERS = 60
RATE = 20  # triggers a second: matching by time takes frames within 25 ms of a set's first, which a
#             loaded machine (the sanitizer builds beside other tests) still keeps a set within
DROPPED = (20, 30, 40)  # the third camera's frames (and so triggers) that it drops
STATUS = re.compile(r"(\S+): (\d+) frames \|")


def stop(process):
    if process.poll() is None:
        process.kill()
        process.wait(DEADLINE)
    process.stdout.close()


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """The files camrec wrote of a rig of three small simulated cameras fired TRIGGERS times, the
    third dropping frames 20 and 30 (trash) and 40 (no address). camrec opens the blocks while an
    idle run of the rig holds them (trigger mode 2, no trigger fired), so the triggered run that
    takes them next is recorded from its first trigger; camrec is stopped once its status shows
    every frame the cameras stored."""
    camrig, camrec = os.environ.get("CAMCTL_CAMRIG", ""), os.environ.get("CAMCTL_CAMREC", "")
    if not camrig or not camrec:
        pytest.skip("camrig or camrec is not built (camrec needs libtiff, Linux)")
    folder = tmp_path_factory.mktemp("rig")
    numbers = [n for n in random.sample(range(1000, 32768), 50) if not block_exists(controller_block_name(n))]
    numbers = numbers[:CAMERAS]
    blocks = [controller_block_name(n) for n in numbers]
    lines = []
    for index, number in enumerate(numbers):
        faults = "trash = 20, 30\nno_address = 40\n" if index == 2 else ""
        (folder / ("camera%d.cfg" % index)).write_text("width = 32\nheight = 8\n" + faults)
        lines.append("[camera %d]\nconfig = camera%d.cfg\nslots = 32\ntrigger = 2\n" % (number, index))
    rig = folder / "three.rig"
    rig.write_text("".join(lines))

    idle = subprocess.Popen([camrig, str(rig), "--seconds", "600"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    recorder = None
    try:
        output = LineReader(idle.stdout)
        while not output.next().startswith("camrig: started 3 cameras"):
            pass
        recorder = subprocess.Popen([camrec] + blocks + ["--folder", str(folder)], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
        status = LineReader(recorder.stdout)
        for block in blocks:
            assert status.next().startswith("camrec: recording " + block)
        idle.send_signal(signal.SIGTERM)  # the blocks stay: camrec holds them
        assert idle.wait(DEADLINE) == 0

        run = subprocess.run([camrig, str(rig), "--soft-trigger", str(RATE), "--triggers", str(TRIGGERS),
                              "--seconds", str(DEADLINE), "--quiet"], capture_output=True, text=True,
                             timeout=DEADLINE * 2)
        assert run.returncode == 0, run.stdout + run.stderr
        stored = {}
        for number, block in zip(numbers, blocks):
            found = re.search(r"camera %d: (\d+) frames stored, (\d+) dropped" % number, run.stdout)
            assert found, run.stdout
            stored[block] = int(found.group(1))
        assert list(stored.values()) == [TRIGGERS, TRIGGERS, TRIGGERS - len(DROPPED)], run.stdout

        recorded = {}
        deadline = time.monotonic() + DEADLINE
        while recorded != stored:
            assert time.monotonic() < deadline, "camrec recorded %s of %s" % (recorded, stored)
            line = status.next()
            recorded = {block: int(frames) for block, frames in STATUS.findall(line)} or recorded
        recorder.send_signal(signal.SIGINT)
        assert recorder.wait(DEADLINE) == 0
    finally:
        stop(idle)
        if recorder is not None:
            stop(recorder)
    return [folder / (block + ".tif") for block in blocks]


def frame_number(frame):
    """The simulated camera's frame number since its start: the first four bytes of its frame."""
    return int(frame.image.ravel()[:4].view("<u4")[0])


@pytest.mark.parametrize("matching, period, matched_by", [
    ("auto", None, "trigger"),
    ("frame_id", None, "frame_id"),
    ("time", 1.0 / RATE, "time"),
])
def test_a_recorded_rig_reads_back_as_sets(recorded, matching, period, matched_by):
    with RecordingRig(recorded, matching=matching, trigger_period=period) as rig:
        assert [len(rec) for rec in rig.recordings] == [TRIGGERS, TRIGGERS, TRIGGERS - len(DROPPED)]
        triggers = []
        previous = None
        for frames in rig:
            assert frames.matched_by == matched_by and len(frames.frames) == CAMERAS
            # One trigger in every record, and the same frame of every camera.
            (trigger,) = {f.trigger for f in frames.frames}
            assert {frame_number(f) for f in frames.frames} == {trigger}
            assert frames.key == {"trigger": trigger, "frame_id": frames.frames[0].camera_frame_id,
                                  "time": min(f.receive_time for f in frames.frames)}[matched_by]
            assert frames.spread == max(f.receive_time for f in frames.frames) - min(
                f.receive_time for f in frames.frames)
            # Views of the files, in their page order.
            assert all(not f.image.flags.writeable and f.image.base is not None for f in frames.frames)
            if previous is not None:
                assert frames.key > previous.key
                assert all(a.page < b.page for a, b in zip(previous.frames, frames.frames))
            triggers.append(trigger)
            previous = frames
        assert triggers == [t for t in range(1, TRIGGERS + 1) if t not in DROPPED]
        assert (rig.complete_sets, rig.incomplete_sets) == (TRIGGERS - len(DROPPED), len(DROPPED))
        assert rig.last_incomplete[1] == 2
        if matched_by != "time":
            assert rig.last_incomplete[0] == DROPPED[-1]
        assert rig.read_next_set() is None  # the end stays the end


def test_a_recording_without_triggers_reads_them_as_0_and_is_matched_by_frame_id(recorded, tmp_path):
    # A rig recorded before camrec wrote the trigger: the same files, each page's "trigger" blanked
    # out (spaces keep every page its size).
    old = []
    for path in recorded:
        data = re.sub(rb', "trigger": \d+', lambda m: b" " * len(m.group()), path.read_bytes())
        assert b'"trigger"' not in data
        old.append(tmp_path / path.name)
        old[-1].write_bytes(data)
    with Recording(old[0]) as rec:
        assert np.all(rec.records["trigger"] == 0) and len(rec) == TRIGGERS
    with RecordingRig(old) as rig:
        sets = list(rig)
        assert {frames.matched_by for frames in sets} == {"frame_id"}
        assert [frames.key for frames in sets] == [t for t in range(1, TRIGGERS + 1) if t not in DROPPED]
        assert (rig.complete_sets, rig.incomplete_sets) == (TRIGGERS - len(DROPPED), len(DROPPED))


def test_a_rig_of_recordings_given_open_leaves_them_open(recorded):
    recordings = [Recording(path) for path in recorded]
    try:
        with RecordingRig(recordings) as rig:
            assert rig.recordings == recordings
            first = next(iter(rig))
        assert first.key == 1
        assert all(len(rec[0]) for rec in recordings)  # still open: the rig closed only what it opened
    finally:
        for rec in recordings:
            rec.close()
    with pytest.raises(ValueError, match="at least one camera"):
        RecordingRig([])
