# The Python frame reader's benchmark: read_consistent beside a bare NumPy copy, and under the fastest simulated camera.
"""Measures python/camctl_frames against blocks that camgrab writes from the simulated camera.

1. read_consistent beside its limit, a bare NumPy copy of the same slot (a view's copy()), timed
   in the same run, alternately, at 640 x 480, 2048 x 2048 and 4096 x 3000 (one byte per pixel)
   while the camera stores two frames a second: the ratio of their rates (target 0.9). Beside
   them, a copy of the slot into an array made beforehand (numpy.copyto), which costs no
   allocation: what any copy of the slot can reach.
2. Under the fastest simulated camera (frame_rate = 0, 2048 x 2048 x 1) with rings of 10 and 2
   slots: the share of read_consistent calls that return a frame (target 0.99), and the torn
   frames among those returned (target none): every frame returned is checked against the
   camera's moving ramp and its watermark, which must also be the frame's sequence number.

    /usr/bin/python3 bench/python_reader_benchmark.py build/bench/bin/camgrab [--seconds S]

scripts/bench.sh runs it after the C++ benchmarks. Prints the tables of bench/README.md.
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from camctl_frames import FrameBlock, TornFrameError, controller_block_name  # noqa: E402

DEADLINE = 30.0


class Camera:
    """camgrab grabbing the simulated camera into a block of its own until stopped."""

    def __init__(self, camgrab, width, height, frame_rate, slots):
        self._config = tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False)
        self._config.write("width = %d\nheight = %d\nbytes_per_pixel = 1\nframe_rate = %g\npattern = gradient\n"
                           % (width, height, frame_rate))
        self._config.close()
        numbers = [n for n in random.sample(range(1000, 32768), 50)
                   if not os.path.exists("/dev/shm/" + controller_block_name(n))]
        self.name = controller_block_name(numbers[0])
        self.process = subprocess.Popen(
            [camgrab, "--config", self._config.name, "--camera", str(numbers[0]), "--slots", str(slots),
             "--seconds", "3600"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists("/dev/shm/" + self.name + ".info"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("camgrab did not create %s: %s" % (self.name, self.process.stderr.read()))
            time.sleep(0.01)

    def open(self):
        """The block, once its first frame is stored."""
        block = FrameBlock(self.name)
        deadline = time.monotonic() + DEADLINE
        while block.frame_number() == 0:
            if not block.wait_for_next(timeout=max(0.0, deadline - time.monotonic())):
                raise RuntimeError("no frame in %s within %g s" % (self.name, DEADLINE))
        return block

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(DEADLINE)
        self.process.stderr.close()
        os.unlink(self._config.name)


def per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def copy_ratio(camgrab, width, height, rounds):
    camera = Camera(camgrab, width, height, 2, 10)
    try:
        with camera.open() as block:
            frame = block.read_consistent()
            view = block.slot(frame.slot)
            calls = max(5, int(0.005 * 4e9 / block.frame_bytes))  # about 5 ms of copies at 4 GB/s
            into = view.copy()

            def copy_into():
                np.copyto(into, view)

            for _ in range(3):  # warm every path up: allocations, caches
                per_call(view.copy, calls)
                per_call(block.read_consistent, calls)
                per_call(copy_into, calls)
            bare, consistent, placed = [], [], []
            for _ in range(rounds):
                bare.append(per_call(view.copy, calls))
                consistent.append(per_call(block.read_consistent, calls))
                placed.append(per_call(copy_into, calls))
            return (block.frame_bytes, statistics.median(bare), statistics.median(consistent),
                    statistics.median(placed))
    finally:
        camera.stop()


def check_gradient(image, ramp):
    """The watermark n of a frame of the simulated camera (first four bytes) if every other byte is
    its ramp, (x + y + n) mod 256; None for a frame mixed from two frames."""
    flat = image.ravel()
    n = int(flat[:4].view("<u4")[0])
    return n if np.array_equal(flat[4:], ramp[4:] + np.uint8(n & 0xFF)) else None


def fastest_camera(camgrab, slots, seconds):
    width = height = 2048
    camera = Camera(camgrab, width, height, 0, slots)
    y, x = np.indices((height, width))
    ramp = ((x + y) & 0xFF).astype(np.uint8).ravel()
    calls = returned = torn = mismatched = 0
    try:
        with camera.open() as block:
            first = block.state().frames_stored
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                batch = []
                for _ in range(16):  # calls back to back, checked afterwards
                    calls += 1
                    try:
                        frame = block.read_consistent()
                    except TornFrameError:
                        continue
                    if frame is not None:
                        batch.append(frame)
                for frame in batch:
                    returned += 1
                    n = check_gradient(frame.image, ramp)
                    if n is None:
                        torn += 1
                    elif n != frame.sequence or n != frame.camera_frame_id:
                        mismatched += 1
            elapsed = time.monotonic() - start
            rate = (block.state().frames_stored - first) / elapsed
    finally:
        camera.stop()
    return calls, returned, torn, mismatched, rate


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("camgrab", help="the camgrab program of a build")
    parser.add_argument("--seconds", type=float, default=5.0, help="of reading under the fastest camera, per ring")
    parser.add_argument("--rounds", type=int, default=21, help="alternate timings per geometry")
    args = parser.parse_args()

    print("Python read_consistent beside a bare NumPy copy of the same slot (medians of %d alternate rounds):"
          % args.rounds)
    print()
    print("| geometry | bare copy µs | read_consistent µs | copyto µs | bare GB/s | read_consistent GB/s | ratio | "
          "target | | ratio to copyto |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for width, height in ((640, 480), (2048, 2048), (4096, 3000)):
        frame_bytes, bare, consistent, placed = copy_ratio(args.camgrab, width, height, args.rounds)
        ratio = bare / consistent
        print("| %dx%dx1 | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | 0.9 | %s | %.2f |" % (
            width, height, bare * 1e6, consistent * 1e6, placed * 1e6, frame_bytes / bare / 1e9,
            frame_bytes / consistent / 1e9, ratio, "met" if ratio >= 0.9 else "short by %.2f" % (0.9 - ratio),
            placed / consistent))
    print()
    print("Under the fastest simulated camera (frame_rate = 0, 2048x2048x1), %g s of read_consistent per ring:"
          % args.seconds)
    print()
    print("| slots | camera frames/s | calls | returned a frame | share | target | torn returned | "
          "watermark not the sequence |")
    print("|---|---|---|---|---|---|---|---|")
    for slots in (10, 2):
        calls, returned, torn, mismatched, rate = fastest_camera(args.camgrab, slots, args.seconds)
        share = returned / calls if calls else 0.0
        print("| %d | %.0f | %d | %d | %.4f | 0.99 %s | %d (%s) | %d |" % (
            slots, rate, calls, returned, share, "met" if share >= 0.99 else "not met", torn,
            "met" if torn == 0 else "not met", mismatched))


if __name__ == "__main__":
    main()
