#!/usr/bin/env bash
# camserve's cost: the processor time of camserve for one H.264 client of a 1920 x 1080 colour
# camera at 30 frames per second, for each further client of the same block, and beside it the same
# encode in a bare gst-launch-1.0 pipeline from camctlsrc, in the same run. Bounded: each
# measurement is SECONDS long (default 10). Runs in a network namespace of its own (the clients
# and camserve on its loopback), as scripts/bench.sh starts it.
#   bash bench/camserve_benchmark.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: camserve_benchmark.sh BUILD_DIR [SECONDS]}
seconds=${2:-10}
bin=$build/bin
export GST_PLUGIN_PATH=$build/lib/gstreamer-1.0
work=$(mktemp -d)
camera=$((20000 + $$ % 10000))
block=$(printf 'Sapera_%02d_SCAN_000' "$camera")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The figures are processor time only; the latency from the writer to a client's decoded frame
# is not measured here yet.
# The processor time (user + system, in clock ticks) of process $1 so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The cores process $1 keeps busy over the measurement.
cores() {
  local before after
  before=$(ticks "$1"); sleep "$seconds"; after=$(ticks "$1")
  awk -v d=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" 'BEGIN {printf "%.3f", d / hz / s}'
}
client() {
  env -u GST_PLUGIN_PATH ffmpeg -nostdin -v error -rtsp_transport "$2" -i "$1" -f null - >/dev/null 2>&1 &
  pids+=($!)
}

cat > "$work/camera.cfg" <<CFG
width = 1920
height = 1080
bytes_per_pixel = 3
pixel_depth = 24
frame_rate = 30
pattern = gradient
CFG
"$bin/camgrab" --config "$work/camera.cfg" --camera "$camera" --seconds 3600 --quiet >"$work/grab.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -e /dev/shm/$block ]] && break; sleep 0.1; done

# The same encode as camserve's, in a bare pipeline.
launch="camctlsrc block-name=$block ! videoconvert ! videocrop ! video/x-raw,format=I420,colorimetry=bt601 ! x264enc tune=zerolatency speed-preset=superfast bitrate=4096 ! rtph264pay config-interval=-1 aggregate-mode=zero-latency ! fakesink"
# shellcheck disable=SC2086 # the description is words on purpose
gst-launch-1.0 -q $launch >/dev/null 2>&1 &
bare=$!
pids+=($bare)
sleep 2
bare_cores=$(cores "$bare")
kill "$bare"

"$bin/camserve" "$block" --listen 127.0.0.1:0 >"$work/serve.log" 2>&1 &
serve=$!
pids+=($serve)
for _ in $(seq 100); do grep -q "$block at" "$work/serve.log" && break; sleep 0.1; done
url=$(grep -o 'rtsp://[0-9.:]*' "$work/serve.log" | head -n 1)/$block
idle_cores=$(cores "$serve")
client "$url" udp
sleep 2
one_cores=$(cores "$serve")
client "$url" tcp
sleep 2
two_cores=$(cores "$serve")
for transport in udp tcp udp tcp udp tcp; do client "$url" "$transport"; done
sleep 2
eight_cores=$(cores "$serve")

echo "camserve, 1920 x 1080 colour at 30 frames/s, H.264 (x264enc superfast, zerolatency, 4096 kbit/s), ${seconds} s each"
echo "| what | cores | ratio |"
echo "|---|---|---|"
awk -v b="$bare_cores" -v i="$idle_cores" -v o="$one_cores" -v t="$two_cores" -v e="$eight_cores" 'BEGIN {
  printf "| bare gst-launch-1.0 pipeline, same encode | %.3f | 1 |\n", b
  printf "| camserve, no client | %.3f | |\n", i
  printf "| camserve, 1 client | %.3f | %.2f of the bare pipeline |\n", o, o / b
  printf "| camserve, 2 clients: the second | %.3f | %.3f of the first |\n", t - o, (t - o) / (o - i)
  printf "| camserve, 8 clients: each beyond the first | %.3f | %.3f of the first |\n", (e - o) / 7, (e - o) / 7 / (o - i)
}'
