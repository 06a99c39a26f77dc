# Recording beside tifffile on camrec's files, a killed recorder's file, and hostile files refused by
# Recording and by the frame grabber's playback source alike.
import os
import random
import signal
import struct
import subprocess

import numpy as np
import pytest

from camctl_frames import Recording, RecordingError, controller_block_name
from support import DEADLINE, LineReader, block_exists

tifffile = pytest.importorskip("tifffile")

WIDTH, HEIGHT = 64, 48


def tools():
    camgrab, camrec = os.environ.get("CAMCTL_CAMGRAB", ""), os.environ.get("CAMCTL_CAMREC", "")
    if not camgrab or not camrec:
        pytest.skip("camgrab or camrec is not built (camrec needs libtiff, Linux)")
    return camgrab, camrec


class Camera:
    """camgrab grabbing the gradient camera into a block of its own."""

    def __init__(self, camgrab, folder, channels=1, rate=200):
        config = folder / "camera.cfg"
        config.write_text("width = %d\nheight = %d\nbytes_per_pixel = %d\nframe_rate = %d\npattern = gradient\n"
                          % (WIDTH, HEIGHT, channels, rate))
        numbers = [n for n in random.sample(range(1000, 32768), 50) if not block_exists(controller_block_name(n))]
        self.block = controller_block_name(numbers[0])
        self.process = subprocess.Popen([camgrab, "--config", str(config), "--camera", str(numbers[0]), "--seconds",
                                         "600"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = LineReader(self.process.stdout)
        assert self.block in self.output.next()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(DEADLINE)
        self.process.stdout.close()


def record(camrec, block, path, *args):
    done = subprocess.run([camrec, block, "--output", str(path), "--quiet"] + list(args), capture_output=True,
                          text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    return path


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Two recordings of the gradient camera: 40 grey frames and 20 colour ones."""
    camgrab, camrec = tools()
    folder = tmp_path_factory.mktemp("recordings")
    made = {}
    for name, channels, frames in (("grey", 1, 40), ("colour", 3, 20)):
        camera = Camera(camgrab, folder, channels)
        try:
            made[name] = record(camrec, camera.block, folder / (name + ".tif"), "--frames", str(frames))
        finally:
            camera.stop()
    return made


def gradient(n, shape):
    """Frame n of the simulated camera in the file's layout: (x + y + n + 64 c) mod 256, n in its first
    four bytes; colour as RGB (the camera's blue is sample 0 of its BGR)."""
    y, x, c = np.indices(shape if len(shape) == 3 else shape + (1,))
    frame = ((x + y + n + 64 * c) & 0xFF).astype(np.uint8)
    frame.reshape(-1)[:4] = np.frombuffer(struct.pack("<I", n), np.uint8)
    if len(shape) == 3:
        frame = frame[:, :, ::-1]
    return frame.reshape(shape)


@pytest.mark.parametrize("name", ["grey", "colour"])
def test_recording_and_tifffile_read_the_same(recordings, name):
    path = recordings[name]
    with Recording(path) as rec, tifffile.TiffFile(path) as tif:
        stack = tif.asarray()
        assert tif.is_bigtiff and len(tif.series) == 1
        assert stack.shape == rec.frames.shape == (len(rec),) + rec.shape
        assert stack.dtype == rec.dtype == np.uint8
        np.testing.assert_array_equal(stack, rec.frames)
        assert rec.format == ("mono8" if name == "grey" else "bgr8")
        assert rec.block and rec.finished and rec.missed == 0
        # Every page is the camera's frame its record names, in order.
        ids = rec.records["camera_frame_id"]
        assert np.all(np.diff(rec.records["sequence"]) == 1)
        assert np.all(rec.records["trigger"] == 0)  # a free-running camera: no trigger of camgrab's made them
        last = rec.frame(-1)
        assert (last.page, last.camera_frame_id, last.trigger) == (len(rec) - 1, ids[-1], 0)
        np.testing.assert_array_equal(last.image, rec[-1])
        for i, frame in enumerate(rec):
            np.testing.assert_array_equal(frame, gradient(int(ids[i]), rec.shape))
        # The frames view the file: nothing was copied.
        frames = rec.frames
        assert not frames.flags.writeable and not frames.flags.owndata
        assert rec[-1].base is not None
        del frames, frame


def test_killed_recorder_file_opens_in_tifffile(tmp_path):
    camgrab, camrec = tools()
    camera = Camera(camgrab, tmp_path, rate=500)
    try:
        path = tmp_path / "killed.tif"
        process = subprocess.Popen([camrec, camera.block, "--output", str(path)], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        try:
            output = LineReader(process.stdout)
            assert "camrec: recording" in output.next()
            assert " frames | " in output.next()  # a second of frames
            process.send_signal(signal.SIGKILL)
            process.wait(DEADLINE)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(DEADLINE)
            process.stdout.close()
    finally:
        camera.stop()
    with tifffile.TiffFile(path) as tif:
        stack = tif.asarray()
    with Recording(path) as rec:
        assert not rec.complete and not rec.finished
        # A kill between a page's directory and its description leaves that page's pixels whole
        # but not its record: tifffile shows the pixels, Recording ends before the page.
        assert 0 < len(rec) and len(rec) in (stack.shape[0], stack.shape[0] - 1)
        np.testing.assert_array_equal(stack[:len(rec)], rec.frames)
        for i, frame in enumerate(rec):
            np.testing.assert_array_equal(frame, gradient(int(rec.records["camera_frame_id"][i]), rec.shape))


def entry_offsets(data, page):
    """The offset of page's directory and {tag: offset of its entry}."""
    (ifd,) = struct.unpack_from("<Q", data, 8)
    for _ in range(page):
        (count,) = struct.unpack_from("<Q", data, ifd)
        (ifd,) = struct.unpack_from("<Q", data, ifd + 8 + count * 20)
    (count,) = struct.unpack_from("<Q", data, ifd)
    return ifd, {struct.unpack_from("<H", data, ifd + 8 + i * 20)[0]: ifd + 8 + i * 20 for i in range(count)}


def patched(data, page, tag, value):
    out = bytearray(data)
    struct.pack_into("<Q", out, entry_offsets(data, page)[1][tag] + 12, value)
    return bytes(out)


def hostile_cases(data, folder):
    size = len(data)
    ifd0, _ = entry_offsets(data, 0)
    ifd1, _ = entry_offsets(data, 1)
    (count1,) = struct.unpack_from("<Q", data, ifd1)
    looped = bytearray(data)
    struct.pack_into("<Q", looped, ifd1 + 8 + count1 * 20, ifd0)
    crowded = bytearray(data)
    struct.pack_into("<Q", crowded, ifd0, 100000)
    other = folder / "other.tif"
    tifffile.imwrite(other, np.zeros((3, 8, 8), np.uint8), bigtiff=True, photometric="minisblack")
    return [
        ("empty", b"", "too short"),
        ("not a TIFF", b"GIF89a" + bytes(100), "not a little-endian BigTIFF"),
        ("another program's BigTIFF", other.read_bytes(), "not a camrec recording"),
        ("cut inside its first page", data[:ifd0 + 4], "no whole frame"),
        ("pixels past the end", patched(data, 0, 273, size - 10), "past the end"),
        ("huge dimensions", patched(patched(data, 0, 256, 65535), 0, 257, 65535), "4294836225"),
        ("a size its bytes do not match", patched(data, 0, 257, 60000), "bytes"),
        ("a description past the end", patched(data, 0, 270, size + 4096), "past the end"),
        ("directories in a loop", bytes(looped), "loop"),
        ("a directory of 100000 entries", bytes(crowded), "directory entries"),
    ]


def test_hostile_files_are_refused_by_recording_and_playback(recordings, tmp_path):
    camgrab, _ = tools()
    data = recordings["grey"].read_bytes()
    for what, content, reason in hostile_cases(data, tmp_path):
        path = tmp_path / "hostile.tif"
        path.write_bytes(content)
        with pytest.raises(RecordingError, match=reason):
            Recording(path)
        config = tmp_path / "play.cfg"
        config.write_text("source = recording\nfile = %s\n" % path)
        done = subprocess.run([camgrab, "--config", str(config), "--camera", "31999", "--snap", "1"],
                              capture_output=True, text=True, timeout=DEADLINE)
        assert done.returncode == 1, what
        assert "camera configuration refused" in done.stderr, (what, done.stderr)
        assert reason.split()[0] in done.stderr, (what, done.stderr)


def test_a_file_cut_between_pages_gives_the_pages_before(recordings, tmp_path):
    camgrab, _ = tools()
    data = recordings["grey"].read_bytes()
    with Recording(recordings["grey"]) as whole:
        offsets = [int(o) for o in whole._offsets]
        kept = whole.frames[:5].copy()
    _, entries = entry_offsets(data, 5)
    (description,) = struct.unpack_from("<Q", data, entries[270] + 12)
    path = tmp_path / "cut.tif"
    # Inside frame 5's pixels, and after its directory inside its description (the recorder writes
    # a page's pixels, its directory, then the directory's values).
    for cut in (offsets[5] + 100, description + 100):
        path.write_bytes(data[:cut])
        with Recording(path) as rec:
            assert len(rec) == 5 and not rec.complete and not rec.finished, cut
            np.testing.assert_array_equal(rec.frames, kept)
        # Played back, the same five frames are the camera's.
        config = tmp_path / "play.cfg"
        config.write_text("source = recording\nfile = %s\ntiming = fastest\n" % path)
        done = subprocess.run([camgrab, "--config", str(config), "--camera", "31998", "--snap", "5", "--quiet"],
                              capture_output=True, text=True, timeout=DEADLINE)
        assert done.returncode == 0, (cut, done.stderr)
