# The latency benchmark: the first lap of a new ring beside the steady state, for our C++ and Python readers, iceoryx and GStreamer's shm elements.
"""Latency from the writer's receive time of a frame to its reader's wake-up, and to the end of
the reader's copy of it, at 100 frames a second, for frames of 5 MB and 12 MB:

- ours: camctl_latency_writer (a simulated camera through the library into a new block: 16
  grabber buffers, 10 slots) with camctl_latency_reader (CCameraBlockReader: WaitForFrame, then
  ReadNewest into a buffer of its own) or bench/latency_reader.py (camctl_frames: wait_for_next,
  then read_consistent);
- iceoryx: camctl_iceoryx_latency, a publisher that copies each frame from 16 source buffers into
  a loaned chunk and a subscriber on a wait set that copies it out, with RouDi started here;
- GStreamer: camctl_gst_shm_latency, appsrc ! shmsink (frames copied into buffers of shmsink's own
  shared memory) and shmsrc ! appsink, whose callback copies each frame out.

Each repetition starts writer and reader anew: a new ring, a new reader. The reader is open
before the first frame. The first lap is frames 1 to 16 (every grabber buffer and every slot's
first frame); the steady state is frames 51 to the end. Per repetition: the 99th percentile of
each (of 16 frames: the slowest), their ratio, the steady median; min/median/max over the
repetitions. Also what the populating costs: the writer's Connect time and resident memory, the
reader's open time and resident memory, and the page faults each takes while the frames come.

    python3 bench/latency_benchmark.py BIN_DIR [--repetitions N] [--frames N]

scripts/bench.sh runs it. Prints the tables of bench/README.md.
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {"5 MB": (2448, 2048), "12 MB": (4096, 3000)}
RATE = 100
SLOTS = 10
BUFFERS = 16
FIRST_LAP = 16
STEADY_FROM = 51
DEADLINE = 30.0  # seconds any one step may take
SETTLE = 0.3  # seconds between the reader's open and the first frame, so that it is asleep in its wait


def read_line(process, what):
    """The next line of process's output, within DEADLINE."""
    ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
    if not ready:
        raise RuntimeError("%s said nothing within %g s" % (what, DEADLINE))
    line = process.stdout.readline()
    if not line:
        raise RuntimeError("%s ended: %s" % (what, process.stderr.read() if process.stderr else ""))
    return line.strip()


def fields(line):
    """The numbers of a line's name=value items."""
    found = {}
    for item in line.split():
        name, _, value = item.partition("=")
        try:
            found[name] = float(value)
        except ValueError:
            pass
    return found


def start(command, env=None):
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def finish(process):
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        process.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run_pair(writer_cmd, reader_cmd, env=None, ready_after_reader=False, before_reader=None):
    """Runs a writer and a reader as the protocol of bench/latency_writer.cpp says: the reader's
    samples, the writer's ready and grabbed lines, the reader's open and end lines. A peer's writer
    says it is ready only once its reader is there (ready_after_reader); ours names its block."""
    writer = reader = None
    try:
        writer = start(writer_cmd, env)
        ready = None
        if not ready_after_reader:
            ready = read_line(writer, "the writer")
            reader_cmd = [part.replace("{block}", ready.split()[1]) for part in reader_cmd]
        if before_reader is not None:
            before_reader()
        reader = start(reader_cmd, env)
        if ready_after_reader:
            ready = read_line(writer, "the writer")
        opened = read_line(reader, "the reader")
        time.sleep(SETTLE)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        grabbed = read_line(writer, "the writer")
        out, err = reader.communicate(timeout=DEADLINE)
        if reader.returncode != 0:
            raise RuntimeError("the reader failed: %s" % err)
        samples = []
        end = ""
        for line in out.splitlines():
            if line.startswith("frame "):
                sequence, receive, wake, done = (int(x) for x in line.split()[1:])
                samples.append((sequence, (wake - receive) / 1e3, (done - receive) / 1e3))
            elif line.startswith("end"):
                end = line
        return samples, fields(ready), fields(grabbed), fields(opened), fields(end)
    finally:
        for process in (reader, writer):
            if process is not None and process.poll() is None:
                finish(process)


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, len(values) * 99 // 100)] if values else float("nan")


def summarize(samples):
    first = [s for s in samples if s[0] <= FIRST_LAP]
    steady = [s for s in samples if s[0] >= STEADY_FROM]
    seen = {s[0] for s in first}
    return {
        "first_wake": p99([s[1] for s in first]), "steady_wake": p99([s[1] for s in steady]),
        "first_done": p99([s[2] for s in first]), "steady_done": p99([s[2] for s in steady]),
        "median_wake": statistics.median(s[1] for s in steady), "median_done": statistics.median(s[2] for s in steady),
        "missed_first": FIRST_LAP - len(seen),
        "missed": (max(s[0] for s in samples) - len(samples)) if samples else 0,
    }


class RouDi:
    """iceoryx's daemon, with a mempool of chunks for each frame size."""

    def __init__(self, sizes):
        self._config = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
        pools = [(128, 10000), (1024, 5000), (16384, 1000)] + [(bytes_ + 8192, 20) for bytes_ in sizes]
        self._config.write("[general]\nversion = 1\n\n[[segment]]\n\n" + "".join(
            "[[segment.mempool]]\nsize = %d\ncount = %d\n\n" % pool for pool in pools))
        self._config.close()
        self.process = subprocess.Popen(["iox-roudi", "-c", self._config.name, "-l", "info"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        while "RouDi is ready for clients" not in read_line(self.process, "RouDi"):
            pass

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.unlink(self._config.name)


def fmt(values, digits=0):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    form = "%%.%df" % digits
    return "/".join(form % v for v in (min(values), statistics.median(values), max(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin", help="the bin folder of a build of the preset bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--frames", type=int, default=300, help="frames per repetition (at 100 a second)")
    parser.add_argument("--readers", default="cpp,python,iceoryx,gstreamer")
    args = parser.parse_args()
    frames = args.frames
    wanted = args.readers.split(",")

    readers = {}
    camera = 20000 + os.getpid() % 10000
    python = os.environ.get("CAMCTL_PYTHON", "/usr/bin/python3")

    def ours(reader):
        def run(width, height):
            nonlocal camera
            camera += 1
            writer = [os.path.join(args.bin, "camctl_latency_writer"), str(width), str(height), str(SLOTS),
                      str(BUFFERS), str(frames), str(RATE), str(camera)]
            return run_pair(writer, reader + ["{block}", str(frames)])
        return run

    if "cpp" in wanted:
        readers["C++ reader"] = ours([os.path.join(args.bin, "camctl_latency_reader")])
    if "python" in wanted:
        readers["Python reader"] = ours([python, os.path.join(HERE, "latency_reader.py")])
    skipped = []
    iceoryx = os.path.join(args.bin, "camctl_iceoryx_latency")
    if "iceoryx" in wanted:
        if os.path.exists(iceoryx) and shutil.which("iox-roudi"):
            def run_iceoryx(width, height):
                bytes_ = str(width * height)
                return run_pair([iceoryx, "pub", bytes_, str(frames), str(RATE), str(BUFFERS)],
                                [iceoryx, "sub", bytes_, str(frames)], ready_after_reader=True)
            readers["iceoryx"] = run_iceoryx
        else:
            skipped.append("iceoryx (no camctl_iceoryx_latency or iox-roudi: libiceoryx-posh-dev, iceoryx)")
    gst = os.path.join(args.bin, "camctl_gst_shm_latency")
    if "gstreamer" in wanted:
        if os.path.exists(gst):
            def run_gst(width, height):
                folder = tempfile.mkdtemp(prefix="camctl_shm_")
                socket = os.path.join(folder, "socket")
                bytes_ = str(width * height)
                def await_socket():
                    deadline = time.monotonic() + DEADLINE
                    while not os.path.exists(socket):
                        if time.monotonic() > deadline:
                            raise RuntimeError("shmsink made no socket within %g s" % DEADLINE)
                        time.sleep(0.01)
                try:
                    return run_pair([gst, "pub", socket, bytes_, str(frames), str(RATE), str(BUFFERS)],
                                    [gst, "sub", socket, bytes_, str(frames)], ready_after_reader=True,
                                    before_reader=await_socket)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
            readers["GStreamer shm"] = run_gst
        else:
            skipped.append("GStreamer shm (no camctl_gst_shm_latency: gstreamer-app-1.0)")

    roudi = RouDi([w * h for w, h in SIZES.values()]) if "iceoryx" in readers else None
    results = {}  # (size, reader) -> list of (summary, ready, grabbed, opened, end)
    try:
        for repetition in range(args.repetitions):
            for size, (width, height) in SIZES.items():
                for name, run in readers.items():
                    samples, ready, grabbed, opened, end = run(width, height)
                    results.setdefault((size, name), []).append((summarize(samples), ready, grabbed, opened, end))
    finally:
        if roudi is not None:
            roudi.stop()

    print("Latency at %d frames/s from the writer's receive time, in µs: min/median/max over %d repetitions of "
          "each one's 99th percentile (first lap: frames 1 to %d; steady: frames %d to %d), and the ratio of the "
          "two per repetition (target: at most 1.2)." % (RATE, args.repetitions, FIRST_LAP, STEADY_FROM, frames,))
    print()
    print("| frame | reader | to wake-up: first lap p99 | steady p99 | steady p50 | first/steady | "
          "to copy done: first lap p99 | steady p99 | first/steady | first lap missed | target |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (size, name), runs in results.items():
        s = [r[0] for r in runs]
        wake = [x["first_wake"] / x["steady_wake"] for x in s]
        done = [x["first_done"] / x["steady_done"] for x in s]
        met = max(wake) <= 1.2 and max(done) <= 1.2
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            size, name, fmt([x["first_wake"] for x in s]), fmt([x["steady_wake"] for x in s]),
            fmt([x["median_wake"] for x in s]), fmt(wake, 2), fmt([x["first_done"] for x in s]),
            fmt([x["steady_done"] for x in s]), fmt(done, 2), sum(x["missed_first"] for x in s),
            "met" if met else ("median met" if statistics.median(wake) <= 1.2 and statistics.median(done) <= 1.2
                               else "not met")))
    print()
    print("Ours beside the peers, per repetition (min/median/max of the ratio of the p99s, ours over the peer's):")
    print()
    print("| frame | reader | peer | first lap, to wake-up | steady, to wake-up | first lap, to copy done | "
          "steady, to copy done |")
    print("|---|---|---|---|---|---|---|")
    for size in SIZES:
        for name in ("C++ reader", "Python reader"):
            for peer in ("iceoryx", "GStreamer shm"):
                mine, theirs = results.get((size, name)), results.get((size, peer))
                if not mine or not theirs:
                    continue
                cells = []
                for key in ("first_wake", "steady_wake", "first_done", "steady_done"):
                    cells.append(fmt([a[0][key] / b[0][key] for a, b in zip(mine, theirs)], 2))
                print("| %s | %s | %s | %s |" % (size, name, peer, " | ".join(cells)))
    print()
    print("What the populating costs (min/median/max): the writer's Connect and resident memory after it "
          "(shared: the block; anonymous: the grabber buffers and the rest), the reader's open and resident "
          "memory after it, and the minor page faults of each while the frames come:")
    print()
    print("| frame | reader | writer Connect ms | writer RSS MB | of it shared MB | writer faults while grabbing | "
          "reader open ms | reader RSS MB | reader faults while reading |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (size, name), runs in results.items():
        ready = [r[1] for r in runs]
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            size, name, fmt([r.get("connect_ms", float("nan")) for r in ready], 1),
            fmt([r.get("rss_kb", float("nan")) / 1024 for r in ready]),
            fmt([r.get("shmem_kb", float("nan")) / 1024 for r in ready]),
            fmt([r[2].get("faults", float("nan")) for r in runs]),
            fmt([r[3].get("open_ms", float("nan")) for r in runs], 1),
            fmt([r[3].get("rss_kb", float("nan")) / 1024 if r[3].get("rss_kb") else float("nan") for r in runs]),
            fmt([r[4].get("faults", float("nan")) for r in runs])))
    for what in skipped:
        print()
        print("Skipped: %s." % what)


if __name__ == "__main__":
    sys.exit(main())
