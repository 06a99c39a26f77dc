#!/usr/bin/env bash
# The soak run: the stress test program under load for CAMCTL_SOAK_SECONDS seconds, a value read
# from the environment when the test runs, never kept in the build tree. Without it (or with 0)
# the program is not run: the exit code is 77, which CTest reports as a skipped test.
#   CAMCTL_SOAK_SECONDS=600 ctest --preset release -L soak
#   bash tests/reliability/soak-run.sh STRESS_TEST_PROGRAM
set -u

(($# == 1)) || { echo "usage: soak-run.sh STRESS_TEST_PROGRAM" >&2; exit 2; }
seconds=${CAMCTL_SOAK_SECONDS:-0}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "soak: CAMCTL_SOAK_SECONDS must be a whole number of seconds, not \"$seconds\"" >&2
  exit 2
fi
if ((seconds == 0)); then
  echo "skipped: the soak runs only with CAMCTL_SOAK_SECONDS set, e.g. CAMCTL_SOAK_SECONDS=600 ctest -L soak"
  exit 77
fi

# The test program's watchdog names a hung test after twice the load and two minutes; the
# deadline here also ends a program that hangs outside its tests.
watchdog=$((seconds * 2 + 120))
export CAMCTL_STRESS_SECONDS=$seconds CAMCTL_TEST_WATCHDOG_SECONDS=$watchdog
exec timeout --kill-after=10 $((watchdog + 30)) "$1"
