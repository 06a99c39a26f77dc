# The Python reader of the latency benchmark: camctl_frames waiting for each frame of a block and copying it out, with the times of both.
"""    python3 bench/latency_reader.py BLOCK FRAMES

The same protocol as camctl_latency_reader (bench/latency_reader.cpp): prints
"open open_ms=T rss_kb=R faults=F", then for every frame read (wait_for_next, then
read_consistent) "frame SEQUENCE RECEIVE WAKE DONE" (nanoseconds since 1970), until a frame of
sequence FRAMES or later came or no frame for 5 s, and "end faults=F".
"""

import os
import resource
import sys
import time

# After PYTHONPATH, so that the benchmark can point it at another copy of the package.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from camctl_frames import FrameBlock  # noqa: E402


def rss_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def main():
    name, frames = sys.argv[1], int(sys.argv[2])
    before = faults()
    start = time.perf_counter()
    block = FrameBlock(name)
    open_ms = (time.perf_counter() - start) * 1e3
    print("open open_ms=%.2f rss_kb=%d faults=%d" % (open_ms, rss_kb(), faults() - before), flush=True)
    samples = []
    last = 0
    before = faults()
    clock = time.time_ns
    while last < frames and block.wait_for_next(5.0):
        wake = clock()
        frame = block.read_consistent()
        if frame is None or frame.sequence == last:
            continue
        samples.append((frame.sequence, frame.receive_time, wake, clock()))
        last = frame.sequence
    read_faults = faults() - before
    out = ["frame %d %d %d %d" % sample for sample in samples]
    out.append("end faults=%d" % read_faults)
    print("\n".join(out))
    block.close()


if __name__ == "__main__":
    main()
