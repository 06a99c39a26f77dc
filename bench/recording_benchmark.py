#!/usr/bin/env python3
# camrec beside the disk: its rate while the simulated camera outruns the disk, frames missed at a rate the
# disk keeps up with, CPU per frame, the writer's rate with and without camrec, camctlsrc ! filesink of the
# same frames, and playback at timing = fastest beside dd reading the file. Prints the table of bench/README.md.
"""Usage: recording_benchmark.py BIN_DIR [FOLDER]

BIN_DIR holds camgrab and camrec (build/bench/bin); FOLDER (default: build/bench/recording) is on
the disk measured. Each step is bounded in time (a few seconds) and its files are removed after it.
The disk's rate is measured in the same run with fio, with the same write size, direct and
buffered. Needs root only for nothing; fio, gst-launch-1.0 and the camctlsrc plugin are used where
they are found.
"""

import json
import os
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
    """Runs camrec for seconds: (frames, missed, bytes, elapsed, cpu seconds)."""
    before = children_cpu()
    start = time.monotonic()
    done = subprocess.run([os.path.join(bindir, "camrec"), block, "--output", path, "--force", "--quiet",
                           "--seconds", str(seconds)] + list(extra), capture_output=True, text=True, timeout=120)
    elapsed = time.monotonic() - start
    cpu = children_cpu() - before
    match = re.search(r"(\d+) frames in [\d.]+ s .*?, (\d+) missed by camrec", done.stdout)
    if done.returncode != 0 or not match:
        raise RuntimeError("camrec failed: " + done.stdout + done.stderr)
    return int(match.group(1)), int(match.group(2)), os.path.getsize(path), elapsed, cpu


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


def main():
    bindir = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(bindir, "..", "recording"))
    os.makedirs(folder, exist_ok=True)
    camera = random.randrange(20000, 30000)
    rows = []

    def row(what, value, limit=None, note=""):
        ratio = "%.2f" % (value / limit) if limit else ""
        rows.append((what, "%.0f" % value if isinstance(value, float) else str(value),
                     "%.0f" % limit if limit else "", ratio, note))

    big_bytes = BIG[0] * BIG[1]
    mid_bytes = MID[0] * MID[1]
    disk_direct = fio(folder, big_bytes, 1)
    disk_buffered = fio(folder, big_bytes, 0)
    if disk_direct:
        row("disk: fio sequential write, 12 MB writes, O_DIRECT (MB/s)", disk_direct)
    if disk_buffered:
        row("disk: fio sequential write, 12 MB writes, buffered + fsync (MB/s)", disk_buffered)
    disk_mid = fio(folder, mid_bytes, 1)
    if disk_mid:
        row("disk: fio sequential write, 5 MB writes, O_DIRECT (MB/s)", disk_mid)

    # 1. The camera outruns the disk: 12 MP at 400 frames/s (4.9 GB/s).
    config = camera_file(folder, "outrun", BIG, 400)
    grab = Camgrab(bindir, config, SECONDS + 3, camera)
    path = os.path.join(folder, "outrun.tif")
    frames, missed, size, elapsed, cpu = camrec(bindir, grab.block, path, SECONDS)
    stored, grab_seconds = grab.finish()
    os.remove(path)
    rate = size / elapsed / 1e6
    row("camrec, 12 MP mono, camera at 400 fps (4.9 GB/s): written (MB/s)", rate, disk_direct,
        "%d frames written, %d missed and counted" % (frames, missed))
    row("  its CPU per frame written (ms)", "%.2f" % (cpu / max(frames, 1) * 1e3))

    # 2. The disk keeps up: 2448 x 2048 at 150 frames/s (750 MB/s).
    config = camera_file(folder, "keepup", MID, 150)
    grab = Camgrab(bindir, config, SECONDS + 3, camera + 1)
    path = os.path.join(folder, "keepup.tif")
    frames, missed, size, elapsed, cpu = camrec(bindir, grab.block, path, SECONDS)
    grab.finish()
    row("camrec, 2448 x 2048 mono at 150 fps: frames missed", missed, None, "%d frames written" % frames)
    row("  its CPU per frame (ms)", "%.2f" % (cpu / max(frames, 1) * 1e3))

    # 3. Playback at timing = fastest beside dd reading the same file (both cold: camrec wrote it
    # with direct I/O, dd reads with direct I/O).
    playback = os.path.join(folder, "playback.cfg")
    with open(playback, "w") as out:
        out.write("source = recording\nfile = %s\ntiming = fastest\n" % path)
    start = time.monotonic()
    done = subprocess.run([os.path.join(bindir, "camgrab"), "--config", playback, "--camera", str(camera + 2),
                           "--snap", str(frames), "--quiet"], capture_output=True, text=True, timeout=120)
    play_seconds = time.monotonic() - start
    played = size / play_seconds / 1e6 if done.returncode == 0 else 0.0
    start = time.monotonic()
    subprocess.run(["dd", "if=" + path, "of=/dev/null", "bs=%d" % (8 << 20), "iflag=direct"], capture_output=True,
                   timeout=120)
    dd_rate = size / (time.monotonic() - start) / 1e6
    row("playback, timing = fastest, camgrab --snap of the whole file (MB/s, its start included)", played, dd_rate,
        "beside dd iflag=direct of the file")
    os.remove(path)

    # 4. The writer's own rate, 2448 x 2048 at full speed, alone and while camrec records it.
    config = camera_file(folder, "fullspeed", MID, 0)
    grab = Camgrab(bindir, config, 3, camera + 3)
    alone = grab.finish()
    grab = Camgrab(bindir, config, 3, camera + 4)
    path = os.path.join(folder, "fullspeed.tif")
    camrec(bindir, grab.block, path, 2.5)
    beside = grab.finish()
    os.remove(path)
    alone_fps = alone[0] / alone[1]
    beside_fps = beside[0] / beside[1]
    row("writer, 2448 x 2048 at full speed: frames stored per second while camrec runs", beside_fps, alone_fps,
        "beside the writer alone")

    # 5. camctlsrc ! filesink of the camera that outruns the disk.
    config = camera_file(folder, "outrun", BIG, 400)
    grab = Camgrab(bindir, config, SECONDS + 3, camera + 5)
    path = os.path.join(folder, "gst.raw")
    gst = gst_filesink(bindir, grab.block, path, SECONDS)
    grab.finish()
    if os.path.exists(path):
        os.remove(path)
    if gst is not None:
        row("gst-launch-1.0 camctlsrc ! filesink, the same camera (MB/s)", gst, disk_direct,
            "frames it lost are not counted anywhere")

    for name in ("outrun.cfg", "keepup.cfg", "fullspeed.cfg", "playback.cfg"):
        try:
            os.remove(os.path.join(folder, name))
        except OSError:
            pass
    print("| figure | value | limit | ratio | note |")
    print("|---|---|---|---|---|")
    for what, value, limit, ratio, note in rows:
        print("| %s | %s | %s | %s | %s |" % (what, value, limit, ratio, note))


if __name__ == "__main__":
    main()
