# The Python rig reader's benchmark: four simulated cameras software-triggered together by camrig, read as sets.
"""Measures camctl_frames.RigReader against the blocks of a rig that camrig drives: four simulated
cameras of 2448 x 2048 x 1 in trigger mode 2, fired together at 150 Hz. Prints the sets per
second read, the fraction of complete sets (target at least 0.999) and the spread of a set's
receive times (median, 99th percentile), as bench/README.md gives them.

    /usr/bin/python3 bench/python_rig_benchmark.py build/bench/bin/camrig [--seconds S]

scripts/bench.sh runs it after the C++ benchmarks.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from camctl_frames import RigReader, controller_block_name  # noqa: E402

CAMERAS, WIDTH, HEIGHT, HZ = 4, 2448, 2048, 150.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("camrig")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        (open(os.path.join(folder, "camera.cfg"), "w")
         .write("width = %d\nheight = %d\nframe_rate = 0\npattern = black\n" % (WIDTH, HEIGHT)))
        numbers = random.sample(range(1000, 32000, 10), 1)[0]
        numbers = [numbers + i for i in range(CAMERAS)]
        with open(os.path.join(folder, "rig.rig"), "w") as rig:
            for n in numbers:
                rig.write("[camera %d]\nconfig = camera.cfg\nslots = 16\n" % n)
        process = subprocess.Popen([args.camrig, os.path.join(folder, "rig.rig"), "--soft-trigger", str(HZ),
                                    "--seconds", str(args.seconds + 30)], stdout=subprocess.PIPE, text=True)
        try:
            while not process.stdout.readline().startswith("camrig: started"):
                pass
            spreads = []
            with RigReader([controller_block_name(n) for n in numbers]) as reader:
                start = time.monotonic()
                while time.monotonic() - start < args.seconds:
                    frames = reader.read_next_set(timeout=1.0)
                    if frames is not None:
                        spreads.append(frames.spread / 1000.0)
                elapsed = time.monotonic() - start
                complete, incomplete = reader.complete_sets, reader.incomplete_sets
        finally:
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=30)
    spreads.sort()
    p99 = spreads[min(len(spreads) - 1, int(0.99 * (len(spreads) - 1) + 0.5))] if spreads else 0.0
    print("| reader | sets/s (%g Hz triggered) | complete fraction | spread median (us) | spread p99 (us) |" % HZ)
    print("|---|---|---|---|---|")
    print("| Python RigReader | %.1f | %.4f (%d of %d) | %.0f | %.0f |" % (
        complete / elapsed, complete / max(1, complete + incomplete), complete, complete + incomplete,
        statistics.median(spreads) if spreads else 0.0, p99))


if __name__ == "__main__":
    main()
