# camserve's cost and latency beside a bare gst-launch-1.0 pipeline of the same encode, in one run.
"""Measures camserve against a simulated 1920 x 1080 colour camera at 30 frames per second.

The camera (camgrab) stamps every frame with its number as black and white blocks
(stamp = blocks), which survive H.264. A reader of the block records, as the frames land, each
frame's camera frame id and its receive time from the companion's record. Clients (gst-launch-1.0:
rtspsrc latency=0, depayloader, decoder, fdsink) write every decoded frame to a pipe; this program
reads the frames, takes the arrival time (CLOCK_REALTIME, the clock of the receive time) as the
last byte of a frame lands, reads the blocks back and takes latency = arrival - receive time.

Each repetition measures, over windows of SECONDS each (after two seconds of warm-up):
  floor     camctlsrc ! fdsink: the time of reading the block, no encode, no network;
  bare      camctlsrc ! the encode of camserve's H.264 path ! rtph264pay ! udpsink, and the peer
            udpsrc (the socket buffer rtspsrc asks for, 512 KiB) ! rtpjitterbuffer latency=0 !
            rtph264depay ! avdec_h264: the sender's CPU and the peer's latency;
  idle      camserve with no client (its scan of the blocks);
  h264 x1   one decoding client of rtsp://127.0.0.1:PORT/NAME over UDP: camserve's CPU, latency;
  h264 x2   and a second client (depayloader into a fakesink, over TCP);
  h264 x8   and six more (UDP and TCP alternating); latency still at the decoding client;
  raw       one decoding client of /NAME/raw (RTP raw video, over TCP: 1.5 Gbit/s would overrun
            UDP's socket buffers).
CPU: user + system time of the process (/proc/PID/stat) over the window, as cores kept busy.
Everything listens on 127.0.0.1; scripts/bench.sh runs this in a network namespace of its own.

    /usr/bin/python3 bench/camserve_benchmark.py BUILD_DIR [--seconds S] [--repetitions R]

Prints the tables of bench/README.md.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from camctl_frames import FrameBlock, controller_block_name  # noqa: E402

WIDTH, HEIGHT, FPS = 1920, 1080, 30
SIDE = 32  # the stamp's squares at 1920 x 1080: one row of 32 squares of 32 pixels
WARM_UP = 2.0
ENCODE = ("videoconvert ! videocrop ! video/x-raw,format=I420,colorimetry=bt601 ! "
          "x264enc tune=zerolatency speed-preset=superfast bitrate=4096 ! "
          "rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=96")
H264_CAPS = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"
HZ = os.sysconf("SC_CLK_TCK")


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


class Processes:
    """The programs this run started, each in a process group of its own, ended by their ids."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.started.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if p.stdout is not None:
            p.stdout.close()

    def stop_all(self):
        for p in reversed(self.started):
            self.stop(p)


class Receipts:
    """Camera frame id -> receive time (ns since 1970), recorded from the block as frames land."""

    def __init__(self, name):
        self.times = {}
        self.block = FrameBlock(name)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            if not self.block.wait_for_next(timeout=0.5):
                continue
            frame = self.block.newest(copy=False)
            if frame is not None and frame.camera_frame_id != 0:
                self.times[frame.camera_frame_id & 0xFFFFFFFF] = frame.receive_time

    def close(self):
        self.running = False
        self.thread.join()
        self.block.close()


class Client:
    """Reads the decoded frames a gst-launch-1.0 client writes to its standard output.

    frame_bytes: a decoded frame's size; samples(frame): the image of the first sample of each
    pixel (luma for I420, blue for BGR), by row and column.
    """

    def __init__(self, processes, description, frame_bytes, samples, with_camctlsrc=False):
        self.frame_bytes = frame_bytes
        self.samples = samples
        self.arrivals = []  # (arrival ns, frame number or None when unreadable)
        self.process = processes.start(["gst-launch-1.0", "-q"] + description.split(), stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL,
                                       env=None if with_camctlsrc else client_environment())
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        frame = bytearray(self.frame_bytes)
        view = memoryview(frame)
        fd = self.process.stdout.fileno()
        while True:
            got = 0
            while got < self.frame_bytes:
                n = os.readv(fd, [view[got:]])
                if n == 0:
                    return
                got += n
            arrival = time.clock_gettime_ns(time.CLOCK_REALTIME)
            self.arrivals.append((arrival, self.decode(frame)))

    def decode(self, frame):
        image = self.samples(np.frombuffer(frame, dtype=np.uint8))
        centres = image[SIDE // 2, SIDE // 2::SIDE][:32].astype(int)
        if len(centres) < 32 or np.any((centres > 64) & (centres < 192)):
            return None  # not black and white: no stamp (or a damaged picture)
        return int(sum(1 << i for i, v in enumerate(centres) if v >= 128))


def client_environment():
    env = dict(os.environ)
    env.pop("GST_PLUGIN_PATH", None)  # the clients are plain GStreamer, without camctlsrc
    return env


def i420_luma(frame):
    return frame[:WIDTH * HEIGHT].reshape(HEIGHT, WIDTH)


def bgr_blue(frame):
    return frame.reshape(HEIGHT, WIDTH, 3)[:, :, 0]


def decoding_client(processes, source, raw=False):
    if raw:
        return Client(processes, f"{source} ! rtpvrawdepay ! video/x-raw,format=BGR ! fdsink sync=false",
                      WIDTH * HEIGHT * 3, bgr_blue)
    return Client(processes, f"{source} ! rtph264depay ! avdec_h264 ! video/x-raw,format=I420 ! fdsink sync=false",
                  WIDTH * HEIGHT * 3 // 2, i420_luma)


class Window:
    """One measurement: the CPU of a process and the latencies at a client over the same time."""

    def __init__(self, seconds, pid, client, receipts):
        time.sleep(WARM_UP)
        before = ticks(pid)
        start = time.clock_gettime_ns(time.CLOCK_REALTIME)
        time.sleep(seconds)
        end = time.clock_gettime_ns(time.CLOCK_REALTIME)
        self.cores = (ticks(pid) - before) / HZ / seconds
        self.latencies, self.unreadable, self.unmatched, self.frames = [], 0, 0, 0
        if client is None:
            return
        if client.process.poll() is not None:
            raise RuntimeError(f"a client ended early (exit code {client.process.returncode})")
        for arrival, number in list(client.arrivals):
            if not start <= arrival < end:
                continue
            self.frames += 1
            if number is None:
                self.unreadable += 1
            elif number not in receipts.times:
                self.unmatched += 1
            else:
                self.latencies.append((arrival - receipts.times[number]) / 1e6)


def run(build, seconds, repetitions):
    bin_dir = os.path.join(build, "bin")
    camera = 20000 + os.getpid() % 10000
    block = controller_block_name(camera)
    processes = Processes()
    results = {}  # what -> list of Window, one per repetition
    with tempfile.TemporaryDirectory() as work:
        config = os.path.join(work, "camera.cfg")
        with open(config, "w") as f:
            f.write(f"width = {WIDTH}\nheight = {HEIGHT}\nbytes_per_pixel = 3\npixel_depth = 24\n"
                    f"frame_rate = {FPS}\npattern = gradient\nstamp = blocks\n")
        receipts = None
        try:
            processes.start([os.path.join(bin_dir, "camgrab"), "--config", config, "--camera", str(camera),
                             "--seconds", "3600", "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not os.path.exists(f"/dev/shm/{block}"):
                if time.monotonic() > deadline:
                    raise RuntimeError("camgrab made no block within 10 s")
                time.sleep(0.05)
            receipts = Receipts(block)
            serve_log = os.path.join(work, "serve.log")
            with open(serve_log, "w") as log:
                serve = processes.start([os.path.join(bin_dir, "camserve"), block, "--listen", "127.0.0.1:0"],
                                        stdout=log, stderr=subprocess.STDOUT)
            url = wait_for_url(serve_log, block)
            port = 30000 + os.getpid() % 20000
            for _ in range(repetitions):
                # camctlsrc alone into a pipe: the time of reading the block, with no encode and no network.
                floor = Client(processes, f"camctlsrc block-name={block} ! video/x-raw,format=BGR ! fdsink sync=false",
                               WIDTH * HEIGHT * 3, bgr_blue, with_camctlsrc=True)
                results.setdefault("floor", []).append(Window(seconds, floor.process.pid, floor, receipts))
                processes.stop(floor.process)
                # The bare pipeline and its peer.
                sender = processes.start(["gst-launch-1.0", "-q"] +
                                         f"camctlsrc block-name={block} ! {ENCODE} ! udpsink host=127.0.0.1 port={port}"
                                         .split(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                peer = decoding_client(processes, f"udpsrc address=127.0.0.1 port={port} buffer-size=524288 caps={H264_CAPS} ! "
                                       "rtpjitterbuffer latency=0")
                results.setdefault("bare", []).append(Window(seconds, sender.pid, peer, receipts))
                processes.stop(peer.process)
                processes.stop(sender)
                # camserve: no client, one, two and eight.
                results.setdefault("idle", []).append(Window(seconds, serve.pid, None, receipts))
                first = decoding_client(processes, f"rtspsrc location={url} latency=0 protocols=udp")
                results.setdefault("h264 x1", []).append(Window(seconds, serve.pid, first, receipts))
                extras = []
                for count, key in ((1, "h264 x2"), (6, "h264 x8")):
                    for _ in range(count):
                        transport = "tcp" if len(extras) % 2 == 0 else "udp"
                        extras.append(processes.start(
                            ["gst-launch-1.0", "-q", "rtspsrc", f"location={url}", "latency=0",
                             f"protocols={transport}", "!", "rtph264depay", "!", "fakesink"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=client_environment()))
                    results.setdefault(key, []).append(Window(seconds, serve.pid, first, receipts))
                for p in extras + [first.process]:
                    processes.stop(p)
                raw = decoding_client(processes, f"rtspsrc location={url}/raw latency=0 protocols=tcp", raw=True)
                results.setdefault("raw", []).append(Window(seconds, serve.pid, raw, receipts))
                processes.stop(raw.process)
        finally:
            processes.stop_all()
            if receipts is not None:
                receipts.close()
    return results


def wait_for_url(log_path, block):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log_path) as f:
            for line in f:
                if f"{block} at rtsp://" in line:
                    return line.split(" at ", 1)[1].split()[0]
        time.sleep(0.05)
    raise RuntimeError("camserve did not mount the block within 10 s")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def report(results, seconds, repetitions):
    def cores(key):
        return statistics.median(w.cores for w in results[key])

    def latency(key):
        values = [v for w in results[key] for v in w.latencies]
        return statistics.median(values), percentile(values, 99), len(values)

    def counts(key):
        return (sum(w.frames for w in results[key]), sum(w.unreadable for w in results[key]),
                sum(w.unmatched for w in results[key]))

    print(f"camserve, {WIDTH} x {HEIGHT} colour at {FPS} frames/s (x264enc superfast, zerolatency, 4096 kbit/s); "
          f"{repetitions} repetitions of {seconds} s windows; medians over the repetitions")
    print()
    print("| what | latency median ms | latency p99 ms | frames (unreadable, unmatched) |")
    print("|---|---|---|---|")
    names = {"floor": "camctlsrc ! fdsink, no encode, no network", "bare": "bare pipeline, H.264 over UDP",
             "h264 x1": "camserve H.264, 1 client (UDP)",
             "h264 x2": "camserve H.264, 2 clients", "h264 x8": "camserve H.264, 8 clients",
             "raw": "camserve raw, 1 client (TCP)"}
    for key, name in names.items():
        median, p99, n = latency(key)
        frames, unreadable, unmatched = counts(key)
        print(f"| {name} | {median:.1f} | {p99:.1f} | {frames} ({unreadable}, {unmatched}) |")
    print()
    bare, idle, one, two, eight = (cores(k) for k in ("bare", "idle", "h264 x1", "h264 x2", "h264 x8"))
    stream = one - idle
    second = two - one
    each = (eight - one) / 7
    print("| what | cores | ratio | target |")
    print("|---|---|---|---|")
    print(f"| bare gst-launch-1.0 sender, same encode | {bare:.3f} | 1 | |")
    print(f"| camserve, no client | {idle:.3f} | | |")
    print(f"| camserve, 1 H.264 client | {one:.3f} | {one / bare:.2f} of the bare sender | "
          f"{'met' if one <= 1.1 * bare else 'not met'} (1.1) |")
    print(f"| camserve, 2 clients: the second | {second:.3f} | {second / stream:.3f} of the first | "
          f"{'met' if second < 0.1 * stream else 'not met'} (0.1) |")
    print(f"| camserve, 8 clients: each beyond the first | {each:.3f} | {each / stream:.3f} of the first | "
          f"{'met' if each < 0.1 * stream else 'not met'} (0.1) |")
    print(f"| camserve, 1 raw client | {cores('raw'):.3f} | | |")
    print()
    bare_median = latency("bare")[0]
    for key in ("h264 x1", "h264 x8"):
        ratio = latency(key)[0] / bare_median
        print(f"latency median, {names[key]} over the bare pipeline's: {ratio:.2f} "
              f"({'met' if ratio <= 1.1 else 'not met'}, target 1.1)")
    print("per repetition, cores: " + "; ".join(
        f"{k} " + " ".join(f"{w.cores:.3f}" for w in results[k]) for k in ("bare", "idle", "h264 x1", "h264 x2",
                                                                           "h264 x8", "raw")))
    print("per repetition, latency median ms: " + "; ".join(
        f"{k} " + " ".join(f"{statistics.median(w.latencies):.1f}" if w.latencies else "-" for w in results[k])
        for k in names))
    print(f"camctlsrc ! fdsink alone: {cores('floor'):.3f} cores")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the build folder (its bin/ and lib/gstreamer-1.0)")
    parser.add_argument("--seconds", type=float, default=10.0, help="each window (default 10)")
    parser.add_argument("--repetitions", type=int, default=3, help="repetitions (default 3)")
    args = parser.parse_args()
    if args.seconds <= WARM_UP or args.repetitions < 1:
        parser.error(f"--seconds must exceed {WARM_UP} and --repetitions be at least 1")
    os.environ["GST_PLUGIN_PATH"] = os.path.join(args.build, "lib", "gstreamer-1.0")
    results = run(args.build, args.seconds, args.repetitions)
    report(results, args.seconds, args.repetitions)


if __name__ == "__main__":
    main()
