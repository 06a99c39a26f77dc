#!/usr/bin/env python3
# camrec beside the disk: its rate while the simulated camera outruns the disk, frames missed at a rate the
# disk keeps up with, CPU per frame, the writer's rate with and without camrec, camctlsrc ! filesink of the
# same frames, and playback at timing = fastest beside dd reading the file. Prints the table of bench/README.md.
"""Usage: recording_benchmark.py BIN_DIR [FOLDER] [RUNS]

BIN_DIR holds camgrab and camrec (build/bench/bin); FOLDER (default: build/bench/recording) is on
the disk measured. Each step is bounded in time (a few seconds) and its files are removed after it.
The disk's rate is measured in each run with fio, with the same write size, direct and buffered,
right before camrec writes. Playback and dd read the same file in turn, three times each. The
writer's rate at full speed is measured alone, while camrec records it, and while a plain memcpy
copies camrec's bytes per second (and as fast as it can) in another process, which is the memory's
share that camrec's own copy takes. RUNS (default 1) repeats everything; each figure is then
given as min / median / max of the runs. Needs root only for nothing; fio, gst-launch-1.0 and the
camctlsrc plugin are used where they are found.
"""

import json
import os
import statistics
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

SECONDS = 4.0
BIG = (4096, 3000)  # 12 MP mono
MID = (2448, 2048)  # 5 MP mono


def camera_file(folder, name, size, rate):
    path = os.path.join(folder, name + ".cfg")
    with open(path, "w") as out:
        out.write("width = %d\nheight = %d\nframe_rate = %g\npattern = black\n" % (size[0], size[1], rate))
    return path


class Camgrab:
    def __init__(self, bindir, config, seconds, camera, slots=16):
        self.camera = camera
        self.block = "Sapera_%02d_SCAN_000" % camera
        self.process = subprocess.Popen([os.path.join(bindir, "camgrab"), "--config", config, "--camera", str(camera),
                                         "--slots", str(slots), "--buffers", "4", "--seconds", str(seconds)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.process.stdout.readline()
        if self.block not in first:
            raise RuntimeError("camgrab did not start: " + first)

    def finish(self):
        out = self.process.stdout.read()
        self.process.wait(60)
        match = re.search(r"(\d+) frames stored in ([\d.]+) s", out)
        return (int(match.group(1)), float(match.group(2))) if match else (0, 1.0)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def camrec(bindir, block, path, seconds, extra=()):
    """Runs camrec for seconds: (frames, missed, bytes, elapsed, cpu seconds, seconds it recorded)."""
    before = children_cpu()
    start = time.monotonic()
    done = subprocess.run([os.path.join(bindir, "camrec"), block, "--output", path, "--force", "--quiet",
                           "--seconds", str(seconds)] + list(extra), capture_output=True, text=True, timeout=120)
    elapsed = time.monotonic() - start
    cpu = children_cpu() - before
    match = re.search(r"(\d+) frames in ([\d.]+) s .*?, (\d+) missed by camrec", done.stdout)
    if done.returncode != 0 or not match:
        raise RuntimeError("camrec failed: " + done.stdout + done.stderr)
    return (int(match.group(1)), int(match.group(3)), os.path.getsize(path), elapsed, cpu,
            float(match.group(2)))


def fio(folder, block_bytes, direct, size_mib=3072):
    if shutil.which("fio") is None:
        return None
    path = os.path.join(folder, "fio.bin")
    done = subprocess.run(["fio", "--name=w", "--filename=" + path, "--rw=write", "--bs=%d" % block_bytes,
                           "--size=%dM" % size_mib, "--direct=%d" % direct, "--ioengine=psync", "--end_fsync=1",
                           "--output-format=json"], capture_output=True, text=True, timeout=120)
    os.remove(path)
    if done.returncode != 0:
        return None
    job = json.loads(done.stdout)["jobs"][0]["write"]
    return job["bw_bytes"] / 1e6


# A plain memcpy in a process of its own: frame-sized copies out of a source larger than the caches
# into a destination as large as camrec's write buffers, paced to rate bytes per second (0: as fast
# as it goes), until the stop file exists. Prints the bytes copied.
MEMCPY = r"""
import os, sys, time
frame, rate, stop = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
source = memoryview(bytearray(b"\x5a") * (16 * frame))
target = memoryview(bytearray(b"\xa5") * (16 * frame))
start = time.monotonic()
done = 0
n = 0
while not os.path.exists(stop):
    s = (n % 16) * frame
    t = (n % 16) * frame
    target[t:t + frame] = source[s:s + frame]
    done += frame
    n += 1
    if rate > 0:
        ahead = start + done / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
print(done, time.monotonic() - start)
"""


class Memcpy:
    def __init__(self, folder, frame, rate):
        self.stop = os.path.join(folder, "memcpy.stop")
        if os.path.exists(self.stop):
            os.remove(self.stop)
        self.process = subprocess.Popen([sys.executable, "-c", MEMCPY, str(frame), str(rate), self.stop],
                                        stdout=subprocess.PIPE, text=True)

    def finish(self):
        open(self.stop, "w").close()
        out = self.process.communicate(timeout=60)[0].split()
        os.remove(self.stop)
        return int(out[0]) / float(out[1]) / 1e6 if len(out) == 2 else 0.0


def play(bindir, config, camera, frames):
    """camgrab --snap of the whole recording: (seconds of the whole process, seconds of its transfer)."""
    start = time.monotonic()
    done = subprocess.run([os.path.join(bindir, "camgrab"), "--config", config, "--camera", str(camera),
                           "--snap", str(frames)], capture_output=True, text=True, timeout=120)
    seconds = time.monotonic() - start
    match = re.search(r"(\d+) frames stored in ([\d.]+) s", done.stdout)
    if done.returncode != 0 or not match or int(match.group(1)) != frames:
        raise RuntimeError("playback failed: " + done.stdout + done.stderr)
    return seconds, float(match.group(2))


# The disk's read with the one copy playback makes beside it: O_DIRECT reads of the pages' size into
# three buffers on a thread, each copied into a ring of ten frames as it arrives, in a plain program.
def read_and_copy(path, frame, frames, stride):
    import mmap
    import queue
    import threading
    buffers = [mmap.mmap(-1, frame) for _ in range(3)]
    ring = memoryview(bytearray(b"\x01") * (10 * frame))
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    full, free = queue.Queue(), queue.Queue()
    for b in buffers:
        free.put(b)

    def reader():
        for i in range(frames):
            b = free.get()
            os.preadv(fd, [b], i * stride)
            full.put(b)

    start = time.monotonic()
    thread = threading.Thread(target=reader)
    thread.start()
    for i in range(frames):
        b = full.get()
        ring[(i % 10) * frame:(i % 10 + 1) * frame] = memoryview(b)
        free.put(b)
    thread.join()
    seconds = time.monotonic() - start
    os.close(fd)
    return seconds


# The disk's write with the one copy camrec makes beside it: frames copied out of a ring of sixteen
# into four chunks of two frames, which a thread writes with O_DIRECT in 4 MiB writes, in a plain
# program, for seconds. Returns MB/s written.
def copy_and_write(path, frame, seconds):
    import mmap
    import queue
    import threading
    chunk = (2 * frame + 4095) // 4096 * 4096
    ring = memoryview(bytearray(b"\x02") * (16 * frame))
    chunks = [mmap.mmap(-1, chunk) for _ in range(4)]
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DIRECT, 0o600)
    full, free = queue.Queue(), queue.Queue()
    for c in chunks:
        free.put(c)
    written = [0]

    def writer():
        offset = 0
        while True:
            c = full.get()
            if c is None:
                return
            view = memoryview(c)
            for at in range(0, chunk, 4 << 20):
                os.pwrite(fd, view[at:min(at + (4 << 20), chunk)], offset + at)
            offset += chunk
            written[0] = offset
            free.put(c)

    thread = threading.Thread(target=writer)
    start = time.monotonic()
    thread.start()
    n = 0
    while time.monotonic() - start < seconds:
        c = free.get()
        target = memoryview(c)
        for k in range(2):
            s = (n % 16) * frame
            target[k * frame:(k + 1) * frame] = ring[s:s + frame]
            n += 1
        full.put(c)
    full.put(None)
    thread.join()
    elapsed = time.monotonic() - start
    os.close(fd)
    os.remove(path)
    return written[0] / elapsed / 1e6


def dd_read(path):
    start = time.monotonic()
    subprocess.run(["dd", "if=" + path, "of=/dev/null", "bs=%d" % (8 << 20), "iflag=direct"], capture_output=True,
                   timeout=120)
    return time.monotonic() - start


def gst_filesink(bindir, block, path, seconds):
    launch = shutil.which("gst-launch-1.0")
    plugins = os.path.join(os.path.dirname(bindir), "lib", "gstreamer-1.0")
    if launch is None or not os.path.isdir(plugins):
        return None
    env = dict(os.environ, GST_PLUGIN_PATH=plugins)
    process = subprocess.Popen([launch, "-q", "camctlsrc", "block-name=" + block, "!", "filesink",
                                "location=" + path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    size = os.path.getsize(path) if os.path.exists(path) else 0
    process.send_signal(signal.SIGINT)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return size / seconds / 1e6


def one_run(bindir, folder, camera):
    """One run of every step: {figure: (value, limit, note)} in the table's order."""
    figures = {}

    def figure(what, value, limit=None, note=""):
        figures[what] = (value, limit, note)

    big_bytes = BIG[0] * BIG[1]
    mid_bytes = MID[0] * MID[1]
    disk_buffered = fio(folder, big_bytes, 0)
    if disk_buffered:
        figure("disk: fio sequential write, 12 MB writes, buffered + fsync (MB/s)", disk_buffered)
    disk_mid = fio(folder, mid_bytes, 1)
    if disk_mid:
        figure("disk: fio sequential write, 5 MB writes, O_DIRECT (MB/s)", disk_mid)
    disk_frame = fio(folder, big_bytes, 1)
    if disk_frame:
        figure("disk: fio sequential write, 12 MB writes, O_DIRECT (MB/s)", disk_frame)
    # camrec's own write size (DirectFile's kWriteBytes), right before camrec writes: the disk of the moment.
    disk_direct = fio(folder, 4 << 20, 1)
    if disk_direct:
        figure("disk: fio sequential write, 4 MiB writes (camrec's), O_DIRECT (MB/s)", disk_direct)

    # 1. The camera outruns the disk: 12 MP at 400 frames/s (4.9 GB/s).
    config = camera_file(folder, "outrun", BIG, 400)
    grab = Camgrab(bindir, config, SECONDS + 3, camera)
    path = os.path.join(folder, "outrun.tif")
    frames, missed, size, elapsed, cpu, recorded = camrec(bindir, grab.block, path, SECONDS)
    grab.finish()
    os.remove(path)
    figure("camrec, 12 MP mono, camera at 400 fps (4.9 GB/s): written (MB/s, its start and end included)",
           size / elapsed / 1e6, disk_direct, "%d frames written, %d missed and counted" % (frames, missed))
    figure("  the same over the time it recorded (its own summary)", size / recorded / 1e6, disk_direct)
    figure("  a plain program: frames copied into chunks, a thread writes them O_DIRECT in 4 MiB writes (MB/s)",
           copy_and_write(path, big_bytes, SECONDS), disk_direct, "the disk's write with camrec's one copy")
    figure("  its CPU per frame written (ms)", cpu / max(frames, 1) * 1e3)

    # 2. The disk keeps up: 2448 x 2048 at 150 frames/s (750 MB/s).
    config = camera_file(folder, "keepup", MID, 150)
    grab = Camgrab(bindir, config, SECONDS + 3, camera + 1)
    path = os.path.join(folder, "keepup.tif")
    frames, missed, size, elapsed, cpu, _ = camrec(bindir, grab.block, path, SECONDS)
    grab.finish()
    figure("camrec, 2448 x 2048 mono at 150 fps: frames missed", missed, None, "%d frames written" % frames)
    figure("  its CPU per frame (ms)", cpu / max(frames, 1) * 1e3)

    # 3. Playback at timing = fastest beside dd reading the same file, in turn, three times each
    # (both cold: camrec wrote it with direct I/O, both read it with direct I/O).
    playback = os.path.join(folder, "playback.cfg")
    with open(playback, "w") as out:
        out.write("source = recording\nfile = %s\ntiming = fastest\n" % path)
    whole, transfer, dd, copied = [], [], [], []
    stride = size // frames // 4096 * 4096  # the pages' spacing, near enough, in whole blocks
    span = (mid_bytes + 2 * 4096 - 1) // 4096 * 4096
    for _ in range(3):
        seconds, inside = play(bindir, playback, camera + 2, frames)
        whole.append(seconds)
        transfer.append(inside)
        dd.append(dd_read(path))
        copied.append(read_and_copy(path, span, frames - 1, stride))
    dd_rate = size / statistics.median(dd) / 1e6
    figure("playback, timing = fastest, camgrab --snap of the whole file (MB/s, its start included)",
           size / statistics.median(whole) / 1e6, dd_rate, "beside dd iflag=direct of the file; medians of 3 in turn")
    figure("  the same, its transfer alone (camgrab's own time, MB/s)", size / statistics.median(transfer) / 1e6,
           dd_rate)
    figure("  a plain program: O_DIRECT reads of each page on a thread, each copied into a ring (MB/s)",
           span * (frames - 1) / statistics.median(copied) / 1e6, dd_rate, "the disk's read with playback's one copy")
    os.remove(path)

    # 4. The writer's own rate, 2448 x 2048 at full speed: alone, while camrec records it, and
    # while a plain memcpy copies as many bytes per second as camrec wrote (then as fast as it can).
    config = camera_file(folder, "fullspeed", MID, 0)

    def writer(beside=None):
        grab = Camgrab(bindir, config, 3, writer.camera)
        writer.camera += 1
        other = beside(grab) if beside else None
        stored = grab.finish()
        return stored[0] / stored[1], other

    writer.camera = camera + 3
    alones = [writer()[0]]
    path = os.path.join(folder, "fullspeed.tif")

    def record(grab):
        return camrec(bindir, grab.block, path, 2.5)

    # Each figure beside the writer alone right before and after it: the machine's load drifts.
    beside, recorded = writer(record)
    os.remove(path)
    alones.append(writer()[0])
    camrec_rate = recorded[2] / recorded[3] / 1e6

    def copier(rate):
        def run(grab):
            copy = Memcpy(folder, mid_bytes, rate * 1e6)
            time.sleep(2.5)
            return copy.finish()
        return run

    paced, paced_rate = writer(copier(camrec_rate))
    alones.append(writer()[0])
    flat, flat_rate = writer(copier(0))
    alones.append(writer()[0])
    figure("writer, 2448 x 2048 at full speed: frames stored per second alone", statistics.median(alones), None,
           "the median of 4, between the others")
    figure("  the same while camrec records it", beside, (alones[0] + alones[1]) / 2,
           "beside the writer alone before and after; camrec wrote %.0f MB/s" % camrec_rate)
    figure("  the same while a plain memcpy copies camrec's MB/s", paced, (alones[1] + alones[2]) / 2,
           "it copied %.0f MB/s" % paced_rate)
    figure("  the same while a plain memcpy copies as fast as it can", flat, (alones[2] + alones[3]) / 2,
           "it copied %.0f MB/s" % flat_rate)

    # 5. camctlsrc ! filesink of the camera that outruns the disk.
    config = camera_file(folder, "outrun", BIG, 400)
    grab = Camgrab(bindir, config, SECONDS + 3, camera + 10)
    path = os.path.join(folder, "gst.raw")
    gst = gst_filesink(bindir, grab.block, path, SECONDS)
    grab.finish()
    if os.path.exists(path):
        os.remove(path)
    if gst is not None:
        figure("gst-launch-1.0 camctlsrc ! filesink, the same camera (MB/s)", gst, disk_frame,
               "frames it lost are not counted anywhere")

    for name in ("outrun.cfg", "keepup.cfg", "fullspeed.cfg", "playback.cfg"):
        try:
            os.remove(os.path.join(folder, name))
        except OSError:
            pass
    return figures


def spread(values, digits):
    form = "%%.%df" % digits
    if len(values) == 1:
        return form % values[0]
    return " / ".join(form % v for v in (min(values), statistics.median(values), max(values)))


def main():
    bindir = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(bindir, "..", "recording"))
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(folder, exist_ok=True)
    results = []
    for run in range(runs):
        results.append(one_run(bindir, folder, random.randrange(20000, 30000)))
        print("run %d of %d done" % (run + 1, runs), file=sys.stderr, flush=True)
    print("| figure | value | limit | ratio | note |")
    print("|---|---|---|---|---|")
    for what in results[0]:
        rows = [r[what] for r in results if what in r]
        values = [r[0] for r in rows]
        limits = [r[1] for r in rows if r[1]]
        ratios = [r[0] / r[1] for r in rows if r[1]]
        digits = 2 if "ms)" in what else 0
        notes = "; ".join(sorted(set(r[2] for r in rows if r[2]))) if runs == 1 else rows[0][2].split(";")[0]
        print("| %s | %s | %s | %s | %s |" % (what, spread(values, digits), spread(limits, 0) if limits else "",
                                             spread(ratios, 2) if ratios else "", notes))
    if runs > 1:
        print("\n(min / median / max of %d runs; a ratio is taken within each run)" % runs)
        for i, r in enumerate(results):
            print("run %d notes: %s" % (i + 1, "; ".join("%s: %s" % (w[:30], v[2]) for w, v in r.items() if v[2])))


if __name__ == "__main__":
    main()
