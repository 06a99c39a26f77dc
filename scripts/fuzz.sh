#!/usr/bin/env bash
# Fuzzes the fuzz targets with libFuzzer, each for a set time, in a clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh [seconds per target (default 60)] [target ...]
#
# Targets (all by default): sim_config camera_buffer block_reader image_flip sub_image save_image recording_file.
# Each target's working corpus grows in <build>/corpus/<target>, seeded from fuzz/corpus/<target>;
# an input that breaks a target is saved in <build>/crashes/<target>/. Once the fault is mended,
# copy that input into fuzz/corpus/<target>/, where the ordinary test run replays it.
#
# Environment: CAMCTL_FUZZ_BUILD_DIR (default build/fuzz), CAMCTL_FUZZ_CXX (default clang++-14,
# else clang++), CAMCTL_FUZZ_JOBS (parallel fuzzing processes per target, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [[ $# -gt 0 ]]; then
  shift
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(sim_config camera_buffer block_reader image_flip sub_image save_image recording_file)
fi
build=${CAMCTL_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${CAMCTL_FUZZ_JOBS:-1}

cxx=${CAMCTL_FUZZ_CXX:-}
if [[ -z "$cxx" ]]; then
  # Debian's clang with its libFuzzer and sanitizer runtimes, installed when missing.
  CAMCTL_SKIP_WINDOWS=1 bash scripts/setup.sh clang-14 libclang-rt-14-dev
fi
if [[ -z "$cxx" ]]; then
  for candidate in clang++-14 clang++; do
    if command -v "$candidate" >/dev/null; then
      cxx=$candidate
      break
    fi
  done
fi
if [[ -z "$cxx" ]] || ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: clang++ is needed for libFuzzer (Debian: clang-14, libclang-rt-14-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}

# The project's own code is instrumented for coverage; the fuzz programs also link libFuzzer. The
# tools are left out (nothing here needs them), so this is also the check that a build without
# them configures.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCAMCTL_SANITIZE=address,undefined -DCAMCTL_BUILD_FUZZERS=ON -DCAMCTL_BUILD_TOOLS=OFF \
      -DCAMCTL_WARNINGS_AS_ERRORS=ON \
      -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
programs=()
for target in "${targets[@]}"; do
  programs+=("fuzz_${target}")
done
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"

parallel=()
if [[ "$jobs" -gt 1 ]]; then
  parallel=(-fork="$jobs")
fi
failed=()
for target in "${targets[@]}"; do
  echo "=== ${target}: ${seconds} s ==="
  mkdir -p "$build/corpus/$target" "$build/crashes/$target"
  if ! "$build/bin/fuzz_${target}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
       "${parallel[@]}" -print_final_stats=1 \
       -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" "fuzz/corpus/$target"; then
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: inputs that break ${failed[*]} are in $build/crashes/" >&2
  exit 1
fi
echo "fuzz.sh: no target broke in ${seconds} s each"
