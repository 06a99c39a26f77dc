#!/usr/bin/env bash
# The demo: installs what is missing, builds the optimised build, then runs camgrab on the
# simulated camera while camread, a second process, saves the newest frame of the shared block to
# a PNG file. Exits nonzero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=build/demo
camera=0
block=$(printf 'Sapera_%02d_SCAN_000' "$camera")

step() { printf '\n== %s ==\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

step "Setting up"
# The demo needs only the native build; the Windows cross tools are for scripts/test.sh.
CAMCTL_SKIP_WINDOWS=${CAMCTL_SKIP_WINDOWS:-1} bash scripts/setup.sh
mkdir -p "$out"

step "Building (release), log in $out/build.log"
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)"; } >"$out/build.log" 2>&1; then
  tail -n 30 "$out/build.log" >&2
  fail "the build failed; the whole log is in $out/build.log"
fi
bin=build/release/bin
camera_file=build/release/share/CameraControl/cameras/mono640.cfg
[[ -x $bin/camgrab && -x $bin/camread && -f $camera_file ]] || fail "the build did not produce the tools"

step "Grabbing from the simulated camera into $block"
# A block of that name held by someone else would be shared with them: refuse instead.
if "$bin/camread" "$block" >/dev/null 2>&1; then
  fail "another process holds $block; end it first"
fi
rm -f "$out/newest.png" "$out/camgrab.log"
"$bin/camgrab" --camera "$camera" --seconds 4 >"$out/camgrab.log" 2>&1 &
grabber=$!
# Ends camgrab (started here) cleanly should the script stop early.
trap 'kill -INT "$grabber" 2>/dev/null || true' EXIT

# camgrab prints a status line per second once it runs; wait for one with a stored frame.
for ((tries = 0; tries < 100; tries++)); do
  grep -q 'frame number [1-9]' "$out/camgrab.log" 2>/dev/null && break
  kill -0 "$grabber" 2>/dev/null || break
  sleep 0.1
done
grep -m1 '^camgrab: camera' "$out/camgrab.log" || true
if ! grep -q 'frame number [1-9]' "$out/camgrab.log"; then
  cat "$out/camgrab.log" >&2
  fail "camgrab stored no frame"
fi

# The second process: opens the block by its name, read-only, learns its geometry from the
# companion block beside it, and saves the newest whole frame.
"$bin/camread" "$block" --save "$out/newest.png" || fail "camread could not save the frame"

status=0
wait "$grabber" || status=$?
trap - EXIT
grep '^camgrab: .*frames stored' "$out/camgrab.log" || true
((status == 0)) || { cat "$out/camgrab.log" >&2; fail "camgrab ended with status $status"; }

step "Done"
echo "The newest frame is in $root/$out/newest.png"
