#!/usr/bin/env bash
# Runs a program in a network namespace of its own that has only loopback, up: nothing it sends
# leaves this machine. As root the namespace is made directly; otherwise inside a user namespace
# where the caller is root. Where no namespace can be made, the program is not run: the reason is
# printed and the exit code is 77, which CTest reports as a skipped test (SKIP_RETURN_CODE).
#   bash cmake/netns-run.sh PROGRAM [ARGS...]
set -u

skip() {
  echo "skipped: $*"
  exit 77
}

(($# > 0)) || { echo "usage: netns-run.sh PROGRAM [ARGS...]" >&2; exit 2; }
command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"

inner='ip link set lo up || { echo "skipped: loopback of the new network namespace cannot be brought up"; exit 77; }
exec "$@"'
for how in "--net" "--user --map-root-user --net"; do
  # shellcheck disable=SC2086 # the options are words on purpose
  if unshare $how true 2>/dev/null; then
    # shellcheck disable=SC2086
    exec unshare $how bash -c "$inner" netns-run "$@"
  fi
done
skip "no network namespace can be made here ($(unshare --net true 2>&1 | head -n 1))"
