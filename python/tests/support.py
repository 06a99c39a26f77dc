# Test helpers: unique block names, child processes with deadlines, the block writer, blocks made by the test.
import fcntl
import mmap
import os
import struct
import subprocess
import sys
import threading
import time
import uuid

import pytest

# How long a test waits for a helper's answer before it fails.
DEADLINE = 30.0


def unique_base(stem="T_py"):
    """A base name unique to this run: stem, the process id and random digits."""
    return "%s_%d_%s" % (stem, os.getpid(), uuid.uuid4().hex[:10])


def block_exists(name):
    return os.path.lexists(os.path.join("/dev/shm", name))


def companion_name(name):
    return name + ".info"


def age(*names):
    """Makes these objects of the shared-memory folder look made a minute ago (those that exist):
    not ones a writer is making right now, whose companion a reader would wait for."""
    past = time.time() - 60
    for name in names:
        path = os.path.join("/dev/shm", name)
        if os.path.exists(path):
            os.utime(path, (past, past))


def program(variable):
    """The program whose path the environment variable holds (CTest sets them)."""
    path = os.environ.get(variable, "")
    if not path:
        pytest.fail("%s is not set: run these tests through CTest, or set it to the program" % variable)
    return path


class LineReader:
    """Lines of a child's output, read on a thread of its own so that every read has a deadline."""

    def __init__(self, stream):
        self._lines = []
        self._changed = threading.Condition()
        self._ended = False
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for line in stream:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def next(self, timeout=DEADLINE):
        """The next line; fails the test at the end of output or when timeout seconds pass."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._lines or self._ended, timeout):
                pytest.fail("no answer from the child within %g s" % timeout)
            if not self._lines:
                pytest.fail("the child ended its output")
            return self._lines.pop(0)


class BlockWriter:
    """The block writer program: creates the blocks of base through CCameraBuffer (with options
    such as "--raw" or "--format", "mono16"), publishes on request. Blocks without companions
    ("--raw") are aged at once: a reader that opened a new one would first wait a moment for a
    companion, as it does for a block that a writer is making."""

    def __init__(self, base, width, height, channels, frames, scans=1, options=()):
        self.base = base
        self.name = "%s_SCAN_000" % base
        self.process = subprocess.Popen(
            [program("CAMCTL_BLOCK_WRITER"), base, str(width), str(height), str(channels), str(frames), str(scans)]
            + list(options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.output = LineReader(self.process.stdout)
        try:
            ready = self.output.next()
            assert ready == "ready", "the block writer could not create %s: %s" % (self.name, ready)
            if "--raw" in options:
                age(*("%s_SCAN_%03d" % (base, scan) for scan in range(scans)))
        except BaseException:
            self.kill()
            raise

    def send(self, command):
        """Sends a command and returns at once; answer() collects the reply."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def answer(self):
        return self.output.next()

    def command(self, command):
        self.send(command)
        reply = self.answer()
        assert reply == "ok", "%s: %s" % (command, reply)

    def quit(self):
        if self.process.poll() is None:
            self.command("quit")
            self.process.stdin.close()
            assert self.process.wait(DEADLINE) == 0

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(DEADLINE)
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()


def python_child(code, timeout=DEADLINE):
    """Runs code in a child interpreter with this package importable: (exit code, stdout, stderr).
    Fails the test when the child has not ended within timeout seconds (it is killed)."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH", "")) if p)
    try:
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the child interpreter did not end within %g s" % timeout)
    return done.returncode, done.stdout, done.stderr


class MadeBlock:
    """A block and its companion that the test makes itself in the shared-memory folder and writes
    by the writer's rules one step at a time, so that a test can act between two steps or write
    what no writer would. It holds both as a writer does (a shared open-file-description lock), so
    that they keep their names while readers come and go; close() lets go and removes them. Every
    8-byte word of a stored frame holds (acquisition << 32) | sequence."""

    GEOMETRY = struct.Struct("<IIIIiiii")  # version .. frame bytes, at offset 8

    def __init__(self, block_size, companion_size=None):
        self.name = unique_base() + "_SCAN_000"
        self._fds = []
        self.block = self._make(self.name, block_size)
        self.companion = None
        self.slots = 0
        if companion_size is not None:
            self.make_companion(companion_size)

    def _make(self, name, size):
        fd = os.open(os.path.join("/dev/shm", name), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        self._fds.append(fd)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("@hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
        os.ftruncate(fd, size)
        return mmap.mmap(fd, size) if size else None

    def make_companion(self, size):
        """Creates the companion, all zero."""
        self.companion = self._make(companion_name(self.name), size)

    def describe(self, slots, width, height, channels, frame_bytes=None, version=1, header_size=128,
                 record_size=64, magic=b"CAMBLOCK"):
        """Writes the companion's geometry as a new companion gets it, the magic last."""
        frame_bytes = width * height * channels if frame_bytes is None else frame_bytes
        self.GEOMETRY.pack_into(self.companion, 8, version, header_size, record_size, slots, width, height,
                                channels, frame_bytes)
        self.companion[40:56] = b"mono8".ljust(16, b"\0")
        self.companion[0:8] = magic
        self.slots, self.width, self.height, self.channels = slots, width, height, channels

    def _u32(self, offset, value=None):
        if value is None:
            return struct.unpack_from("<I", self.companion, offset)[0]
        struct.pack_into("<I", self.companion, offset, value & 0xFFFFFFFF)

    acquisition = property(lambda self: self._u32(60))

    def run_as_writer(self):
        """Names this process as the block's writer (its id and start), as ClaimWriter does."""
        with open("/proc/self/stat", "rb") as f:
            start = int(f.read().rsplit(b")", 1)[1].split()[19])
        self._u32(56, os.getpid())
        struct.pack_into("<Q", self.companion, 64, start)

    def claim(self, slots, width, height, channels):
        """Takes the block as a new writer of this geometry does: acquisition up, every record never
        written; the new geometry; acquisition up again and the wake word changed."""
        self.begin_claim()
        self.GEOMETRY.pack_into(self.companion, 8, 1, 128, 64, slots, width, height, channels,
                                width * height * channels)
        self.end_claim(slots, width, height, channels)

    def begin_claim(self):
        self._u32(60, self.acquisition + 1)
        for offset in range(128, len(self.companion) - 63, 64):
            struct.pack_into("<Q", self.companion, offset, 0)

    def end_claim(self, slots, width, height, channels):
        """The rest of a claim, once the geometry is written."""
        self.slots, self.width, self.height, self.channels = slots, width, height, channels
        self._u32(60, self.acquisition + 1)
        self._u32(96, self._u32(96) + 1)

    def store(self, slot, sequence):
        """Stores a frame into slot: record version odd, the pixels, the record, version even, the
        header's frame number last, the wake word."""
        record = 128 + slot * 64
        version = struct.unpack_from("<Q", self.companion, record)[0]
        struct.pack_into("<Q", self.companion, record, version + 1)
        frame_bytes = self.width * self.height * self.channels
        start = 16 + slot * frame_bytes
        word = struct.pack("<Q", (self.acquisition << 32) | sequence)
        self.block[start:start + frame_bytes] = word * (frame_bytes // 8)
        struct.pack_into("<QQQQI", self.companion, record + 8, sequence, time.time_ns(), 0, 0, self.acquisition)
        struct.pack_into("<Q", self.companion, record, version + 2)
        struct.pack_into("<i", self.block, 12, slot + 1)
        self._u32(96, self._u32(96) + 1)

    def age(self):
        age(self.name, companion_name(self.name))

    def close(self):
        for view in (self.block, self.companion):
            if view is not None:
                view.close()
        for fd in self._fds:
            os.close(fd)
        for name in (self.name, companion_name(self.name)):
            path = os.path.join("/dev/shm", name)
            if os.path.lexists(path):
                os.unlink(path)
