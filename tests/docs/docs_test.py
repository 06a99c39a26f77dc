#!/usr/bin/env python3
# Runs the programs printed in README.md and docs/*.md, so that the documentation cannot drift
# from the code.
"""Every fenced code block of README.md and docs/*.md is run, compiled, or says why not.

A block takes what an HTML comment on the line before it says ("<!-- doc-test: ... -->"):

    run                  python: run it; c, cpp: compile it against the build and run it;
                         sh: run it with bash
    run in=DIR           the same, in folder DIR of the scratch tree
    run ... alone        the same, with camera 0 free: the test's own camgrab is stopped meanwhile
    compile              c, cpp: compile only
    file PATH            write the block to PATH in the scratch tree (for the blocks after it)
    not run: REASON      shown only; the reason is printed
    output               what a program printed; not run

Blocks without a comment: python, c and cpp blocks are run; a block in any other language is an
error, so that every shown command is looked at. A block without a language is an output block.

The programs run in a scratch tree that looks like the repository's root (build/release is the
build under test, python/ and the cameras are there), with HOME in it (so "~/camctl" is a
prefix of its own) and the library installed into ~/camctl. They find a camera running: camgrab
drives the simulated camera 0 (mono640.cfg) for the whole run, in a mount namespace of the test's
own with a /dev/shm of its own, so that camera 0's block meets nobody else's, and in a network
namespace of its own with only loopback. Without the right to make them (not root), the test is
skipped with the reason.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE
DIRECTIVE = re.compile(r"<!--\s*doc-test:\s*(.*?)\s*-->")
FENCE = re.compile(r"^```(\S*)\s*$")
TIMEOUT = 120


def blocks(path):
    """(line, language, directive, text) of every fenced block of a Markdown file."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        start = i
        language = fence.group(1)
        directive = None
        for back in range(start - 1, max(start - 3, -1), -1):
            match = DIRECTIVE.search(lines[back])
            if match:
                directive = match.group(1)
                break
            if lines[back].strip():
                break
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        found.append((start + 1, language, directive, "\n".join(body) + "\n"))
        i += 1
    return found


class Failure(Exception):
    pass


class Camera:
    """camgrab driving the simulated camera 0 (mono640.cfg) into Sapera_00_SCAN_000."""

    def __init__(self, build, env):
        self.build = build
        self.env = env
        self.process = None

    def start(self):
        cameras = os.path.join(self.build, "share", "CameraControl", "cameras")
        self.process = subprocess.Popen([os.path.join(self.build, "bin", "camgrab"), "--camera", "0", "--seconds",
                                         "600", "--config", os.path.join(cameras, "mono640.cfg"), "--quiet"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, env=self.env)
        # Ready once the ring has gone round once, so that every slot holds a frame.
        deadline = time.monotonic() + 30
        while self.stored() < 12:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("camgrab did not start camera 0")
            time.sleep(0.05)

    @staticmethod
    def stored():
        try:
            with open("/dev/shm/Sapera_00_SCAN_000.info", "rb") as info:
                data = info.read(80)
        except OSError:
            return 0
        return int.from_bytes(data[72:80], "little") if len(data) == 80 else 0

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Runner:
    def __init__(self, source, build, scratch):
        self.source = source
        self.build = build
        self.scratch = scratch
        self.env = dict(os.environ)
        self.env["HOME"] = scratch
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.env.pop("PYTHONPATH", None)
        self.prefix = os.path.join(scratch, "camctl")
        self.camera = Camera(build, self.env)
        self.env["PKG_CONFIG_PATH"] = os.path.join(self.prefix, "lib", "pkgconfig")
        self.ran = 0

    def sh(self, command, cwd=None, timeout=TIMEOUT):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd or self.scratch, env=self.env,
                              capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise Failure("exit %d\n--- stdout\n%s--- stderr\n%s" % (done.returncode, done.stdout, done.stderr))
        return done.stdout

    def compile(self, language, text, where, run):
        work = tempfile.mkdtemp(dir=self.scratch, prefix="example_")
        source = os.path.join(work, "example." + ("c" if language == "c" else "cpp"))
        with open(source, "w", encoding="utf-8") as out:
            out.write(text)
        program = os.path.join(work, "example")
        if language == "c":
            command = ["cc", "-std=c11", "-Wall", "-Werror", source, "-o", program, "-lrt"]
        else:
            # As README.md and docs/block-format.md say a program is built: with the installed
            # pkg-config file, the reader library's alone for a program that only reads blocks.
            included = set(re.findall(r'^#include "([^"]+)"', text, re.MULTILINE))
            package = "CameraBlockReader" if included <= {"CameraBlock.h", "CameraBlockFormat.h"} else "CameraControl"
            flags = self.sh("pkg-config --cflags --libs " + package).split()
            libdir = os.path.join(self.prefix, "lib")
            command = ["c++", "-std=c++20", "-Wall", "-Werror", source, "-o", program, "-Wl,-rpath," + libdir] + flags
        done = subprocess.run(command, capture_output=True, text=True, env=self.env)
        if done.returncode != 0:
            raise Failure("does not compile (%s):\n%s" % (" ".join(command), done.stderr))
        if run:
            self.sh(program, cwd=where)

    def run(self, path, line, language, directive, text):
        where = self.scratch
        action = directive or ""
        if action.startswith("not run:"):
            print("%s:%d: not run: %s" % (path, line, action[len("not run:"):].strip()))
            return
        if action == "output" or not language:
            return
        if action.startswith("file "):
            target = os.path.join(self.scratch, action[len("file "):].strip())
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as out:
                out.write(text)
            return
        match = re.match(r"(run|compile)(?:\s+in=(\S+))?(\s+alone)?$", action) if action else None
        if action and not match:
            raise Failure("unknown directive %r" % action)
        verb = match.group(1) if match else "run"
        if match and match.group(2):
            where = os.path.join(self.scratch, match.group(2))
            os.makedirs(where, exist_ok=True)
        if match and match.group(3):
            self.camera.stop()
            try:
                self.execute(language, verb, directive, text, where)
            finally:
                self.camera.start()
            return
        self.execute(language, verb, directive, text, where)

    def execute(self, language, verb, directive, text, where):
        if language in ("c", "cpp"):
            self.compile(language, text, where, verb == "run")
        elif language == "python" and verb == "run":
            done = subprocess.run(["/usr/bin/python3", "-c", text], cwd=where, env=self.env, capture_output=True,
                                  text=True, timeout=TIMEOUT)
            if done.returncode != 0:
                raise Failure("exit %d\n%s%s" % (done.returncode, done.stdout, done.stderr))
        elif language == "sh" and directive is not None and verb == "run":
            self.sh(text, cwd=where)
        else:
            raise Failure("a %s block needs a doc-test directive (run, not run: REASON, ...)" % (language or "plain"))
        self.ran += 1


def prepare(source, build, scratch):
    """The scratch tree: build/release, python/ and the library installed into ~/camctl."""
    os.makedirs(os.path.join(scratch, "build"))
    os.symlink(build, os.path.join(scratch, "build", "release"))
    os.symlink(os.path.join(source, "python"), os.path.join(scratch, "python"))
    subprocess.run(["cmake", "--install", build, "--prefix", os.path.join(scratch, "camctl")], check=True,
                   capture_output=True)


def inside(args):
    scratch = tempfile.mkdtemp(prefix="camctl_docs_")
    runner = None
    try:
        prepare(args.source, args.build, scratch)
        runner = Runner(args.source, args.build, scratch)
        runner.camera.start()
        failures = 0
        for name in ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(args.source, "docs"))
                                           if f.endswith(".md")):
            path = os.path.join(args.source, name)
            for line, language, directive, text in blocks(path):
                try:
                    runner.run(name, line, language, directive, text)
                except (Failure, subprocess.TimeoutExpired) as error:
                    failures += 1
                    print("%s:%d: %s block: %s" % (name, line, language or "plain", error), file=sys.stderr)
        print("%d blocks run or compiled, %d failed" % (runner.ran, failures))
        return 1 if failures else 0
    except Failure as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        if runner is not None:
            runner.camera.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--inside", action="store_true", help="already in the namespace of its own")
    args = parser.parse_args()
    if args.inside:
        return inside(args)
    if os.geteuid() != 0:
        print("skipped: a /dev/shm and a network of the test's own need namespaces, which need root")
        return SKIP
    # A network of its own too, with only loopback: what the examples send (the browser view's
    # requests, Aravis's fake camera) stays there.
    script = ("ip link set lo up && mount -t tmpfs -o size=512m,mode=1777 none /dev/shm || exit %d; "
              "exec /usr/bin/python3 %s --inside --source '%s' --build '%s'"
              % (SKIP, os.path.abspath(__file__), args.source, args.build))
    done = subprocess.run(["unshare", "--mount", "--net", "sh", "-c", script])
    if done.returncode == SKIP:
        print("skipped: no mount and network namespaces could be made here")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
