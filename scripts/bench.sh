#!/usr/bin/env bash
# Builds the benchmarks (preset bench), runs them and prints the tables of bench/README.md from
# the medians. Arguments go to the frame-store benchmark program (Google Benchmark's flags, e.g.
# --benchmark_filter=BM_ImageFlip, --kernels for each kernel set's flips, or --multi-camera for
# the benchmarks of several cameras at once alone).
# The raw results stay in build/bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
# The peers of the latency benchmark (iceoryx with its RouDi daemon, GStreamer's shmsink and
# shmsrc) are installed here only: the build and the tests need none of them.
CAMCTL_SKIP_WINDOWS=1 bash scripts/setup.sh iceoryx libiceoryx-posh-dev libiceoryx-hoofs-dev gstreamer1.0-plugins-bad

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
results=build/bench/results.json
build/bench/bin/camctl_benchmarks --benchmark_out="$results" --benchmark_out_format=json "$@"
echo
python3 bench/summarize.py "$results"
# --multi-camera asks for the benchmarks of several cameras at once alone.
for arg in "$@"; do
  [[ "$arg" == --multi-camera ]] && exit 0
done
echo
/usr/bin/python3 bench/python_reader_benchmark.py build/bench/bin/camgrab  # Debian's interpreter, with NumPy
echo
/usr/bin/python3 bench/python_rig_benchmark.py build/bench/bin/camrig  # a rig read as sets from Python

# camctlsrc beside a bare copy of the slot, where the GStreamer plugin is built (about a minute).
if [[ -x build/bench/bin/camctlsrc_benchmark ]]; then
  echo
  timeout 600 build/bench/bin/camctlsrc_benchmark
fi

# The first lap of a new ring beside the steady state, our readers beside iceoryx and GStreamer's
# shm elements (about three minutes). CAMCTL_BENCH_LATENCY=0 leaves it out.
if [[ "${CAMCTL_BENCH_LATENCY:-1}" != 0 ]]; then
  echo
  timeout 900 /usr/bin/python3 bench/latency_benchmark.py build/bench/bin
fi

# camrec beside the disk (fio), playback and camctlsrc ! filesink, on the build folder's disk;
# where camrec is built (Linux, with libtiff). CAMCTL_BENCH_RECORDING=0 leaves it out.
if [[ "${CAMCTL_BENCH_RECORDING:-1}" != 0 && -x build/bench/bin/camrec ]]; then
  echo
  /usr/bin/python3 bench/recording_benchmark.py build/bench/bin build/bench/recording
fi

# camview's benchmark, a program of its own, built where camview is (Linux, with cpp-httplib).
if [[ -x build/bench/bin/camview_benchmark ]]; then
  echo
  build/bench/bin/camview_benchmark --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out=build/bench/camview.json --benchmark_out_format=json
fi

# The GenICam path beside Aravis's own capture (bench/genicam_benchmark.cpp), where the build has
# Aravis: in a network namespace of its own with only loopback, where it starts Aravis's fake GigE
# Vision camera; skipped with the reason where no namespace can be made. CAMCTL_BENCH_GENICAM=0
# leaves it out. It prints its own table; the raw results stay in build/bench/genicam.json.
genicam=build/bench/bin/camctl_genicam_benchmarks
if [[ "${CAMCTL_BENCH_GENICAM:-1}" != 0 && -x "$genicam" ]]; then
  echo
  status=0
  bash cmake/netns-run.sh "$genicam" --benchmark_out=build/bench/genicam.json --benchmark_out_format=json || status=$?
  ((status == 0 || status == 77)) || exit "$status"
fi

# camserve's latency from the writer to a decoded frame and its processor time per stream and per
# client, beside a bare pipeline of the same encode (bench/camserve_benchmark.py), where camserve
# is built: in a network namespace of its own with only loopback; skipped with the reason where
# none can be made. CAMCTL_BENCH_CAMSERVE=0 leaves it out.
if [[ "${CAMCTL_BENCH_CAMSERVE:-1}" != 0 && -x build/bench/bin/camserve ]]; then
  echo
  status=0
  bash cmake/netns-run.sh /usr/bin/python3 bench/camserve_benchmark.py build/bench || status=$?
  ((status == 0 || status == 77)) || exit "$status"
fi
