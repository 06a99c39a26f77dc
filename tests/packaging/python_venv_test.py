#!/usr/bin/env python3
"""The Python package as its users install it: `pip install ./python` into a fresh virtual
environment that sees the system's NumPy, with nothing downloaded; the installed package (not the
source tree) then carries the library's version and reads a block that the library writes.

Usage: python_venv_test.py --source REPO --work DIR --writer BLOCK_WRITER --version VERSION
Exit status 0 when it all holds, 77 (skipped, with the reason) where the interpreter cannot make a
virtual environment with pip, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import uuid

SKIP = 77
DEADLINE = 120  # seconds, for each step

# Run by the installed interpreter from a folder that holds no package: the import must come from
# the virtual environment. Checks the version and reads slot 1 of the block that the writer filled.
READER = r"""
import importlib.metadata, os, sys
import camctl_frames
from camctl_frames import FrameBlock

venv, version, name, seed = sys.argv[1:5]
where = os.path.realpath(camctl_frames.__file__)
assert where.startswith(os.path.realpath(venv) + os.sep), "camctl_frames imported from " + where
assert camctl_frames.__version__ == version, "__version__ is %s, not %s" % (camctl_frames.__version__, version)
installed = importlib.metadata.version("camctl-frames")
assert installed == version, "the installed distribution says %s, not %s" % (installed, version)
with FrameBlock(name) as block:
    frame = block.slot(1)
    assert frame.shape == (3, 5), frame.shape
    expected = [(int(seed) + 7 * i) % 256 for i in range(15)]
    assert frame.reshape(-1).tolist() == expected, frame.reshape(-1).tolist()
print("camctl_frames %s from the virtual environment read slot 1 of %s" % (version, name))
"""


def run(what, command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE, **kwargs)
    if result.returncode != 0:
        print("%s failed (%d):\n%s%s" % (what, result.returncode, result.stdout, result.stderr))
        sys.exit(1)
    return result.stdout


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--work", "--writer", "--version"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    env["PYTHONDONTWRITEBYTECODE"] = "1"

    venv = os.path.join(args.work, "venv")
    made = subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv],
                          capture_output=True, text=True, timeout=DEADLINE, env=env)
    if made.returncode != 0:
        print("skipped: /usr/bin/python3 cannot make a virtual environment with pip (python3-venv):\n"
              + made.stdout + made.stderr)
        return SKIP
    python = os.path.join(venv, "bin", "python")

    # pip builds in the folder it is given (build/ and the egg-info land there): a copy of
    # python/ keeps the source tree clean while installing exactly what `pip install ./python` does.
    package = os.path.join(args.work, "python")
    shutil.copytree(os.path.join(args.source, "python"), package,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    run("pip install ./python",
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
         "--disable-pip-version-check", "./python"], cwd=args.work, env=env)
    shutil.rmtree(package)  # what is imported below can only be the installed copy

    base = "T_pyvenv_%d_%s" % (os.getpid(), uuid.uuid4().hex[:10])
    name = base + "_SCAN_000"
    writer = subprocess.Popen([args.writer, base, "5", "3", "1", "4"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        ready = writer.stdout.readline().strip()
        if ready != "ready":
            print("the block writer could not make %s: %s" % (name, ready))
            return 1
        writer.stdin.write("store 0 1 40\n")
        writer.stdin.flush()
        answer = writer.stdout.readline().strip()
        if answer != "ok":
            print("the block writer did not store the frame: %s" % answer)
            return 1
        print(run("reading the block from the virtual environment",
                  [python, "-c", READER, venv, args.version, name, "40"], cwd=args.work, env=env), end="")
    finally:
        writer.stdin.close()
        writer.wait(timeout=DEADLINE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
