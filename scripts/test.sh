#!/usr/bin/env bash
# Builds and runs every test: an optimised build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build, with warnings treated as errors; the kernel tests with the
# portable kernels alone; every fuzz target fuzzed for 5 seconds; then the 64-bit Windows cross
# build, its export check and its tests under Wine (CAMCTL_SKIP_WINDOWS=1 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The house style first: clang-format's layout, braces on every body, named memory orders.
python3 scripts/check_style.py

jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset} ==="
  # The optimised build compiles the benchmarks too, so that they keep building.
  extra=()
  [[ "$preset" == release ]] && extra=(-DCAMCTL_BUILD_BENCHMARKS=ON)
  cmake --preset "$preset" -DCAMCTL_WARNINGS_AS_ERRORS=ON "${extra[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Every build here is x86-64 and uses the vector kernel sets; the portable set that other
# processors use is built alone and tested once, under the address and undefined-behaviour
# sanitizers.
echo "=== portable kernels ==="
cmake --preset portable -DCAMCTL_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset portable -j "$jobs"
ctest --preset portable -j "$jobs"

# The tools without the frame-grabber stand-in's own operations, as a build against another
# frame grabber has them: they build, and such a feature says what it needs.
echo "=== tools without the stand-in's operations ==="
cmake -S . -B build/no-standin-extras -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMCTL_STANDIN_EXTRAS=OFF \
  -DCAMCTL_BUILD_TESTS=OFF -DCAMCTL_BUILD_GST_PLUGIN=OFF -DCAMCTL_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/no-standin-extras -j "$jobs" --target camgrab camread
listed=$(build/no-standin-extras/bin/camgrab --list-cameras 2>&1 || true)
if grep -q "needs the frame-grabber stand-in" <<<"$listed"; then
  echo "camgrab --list-cameras says that it needs the stand-in"
else
  echo "camgrab --list-cameras without the stand-in's operations did not say what it needs" >&2
  exit 1
fi

# The libFuzzer programs for a few seconds each (clang, address and undefined-behaviour
# sanitizers, without the tools): they keep configuring and building, and each target's model
# keeps agreeing with the code. scripts/fuzz.sh alone fuzzes for longer.
echo "=== fuzz ==="
bash scripts/fuzz.sh 5

if [[ "${CAMCTL_SKIP_WINDOWS:-0}" != 1 ]]; then
  echo "=== windows ==="
  cmake --preset windows -DCAMCTL_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build --preset windows -j "$jobs"

  # The factory is exported under its plain, undecorated name, and the exported classes with
  # their virtual tables (CCameraControl, CCameraControl_Sapera, CCameraBuffer).
  dll=build/windows/bin/libCameraControl.dll
  if [[ ! -f "$dll" ]]; then
    echo "export check: $dll was not built" >&2
    exit 1
  fi
  exports=$(x86_64-w64-mingw32-objdump -p "$dll" |
            sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')
  for symbol in CameraControlNew _ZTV14CCameraControl _ZTV21CCameraControl_Sapera _ZTV13CCameraBuffer; do
    if ! grep -Eq "^[[:space:]]*\\[[[:space:]]*[0-9]+\\][[:space:]]+${symbol}\$" <<<"$exports"; then
      echo "export check: $dll does not export $symbol" >&2
      exit 1
    fi
  done
  echo "export check: CameraControlNew and the exported classes are in the export table"

  # Whatever the outcome, no Wine server or program of the run is left behind.
  status=0
  ctest --preset windows -j "$jobs" || status=$?
  bash cmake/wine-run.sh --kill build/windows/wineprefix
  exit "$status"
fi
