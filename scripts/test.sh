#!/usr/bin/env bash
# Builds and runs every test: an optimised build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build, with warnings treated as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset} ==="
  cmake --preset "$preset" -DCAMCTL_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
