# Test helpers: unique block names, child processes with deadlines, and the block writer program.
import os
import subprocess
import sys
import threading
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
    such as "--raw" or "--format", "mono16"), publishes on request."""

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
