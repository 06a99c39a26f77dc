#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine in a private prefix, quietly:
#   wine-run.sh <prefix-dir> <program.exe> [args...]
#   wine-run.sh --kill <prefix-dir>     ends the prefix's Wine server and every program in it
# The prefix is created on first use (once, also when several runs start together). The Wine
# loader is $CAMCTL_WINE when set, else the 64-bit loader of the distribution, else wine64 or
# wine on the PATH. The program's exit code is returned.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 <prefix-dir> <program> [args...] | $0 --kill <prefix-dir>" >&2
  exit 2
fi
kill=0
if [[ "$1" == --kill ]]; then
  kill=1
  shift
fi
prefix=$1
shift

wine=${CAMCTL_WINE:-}
if [[ -z "$wine" ]]; then
  for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine64 || true)" \
                   "$(command -v wine || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then
      wine=$candidate
      break
    fi
  done
fi
if [[ -z "$wine" ]]; then
  echo "$0: no Wine loader found (install wine64, or set CAMCTL_WINE)" >&2
  exit 127
fi

if ((kill)); then
  [[ -d "$prefix" ]] || exit 0
  server=$(dirname "$wine")/wineserver64
  [[ -x "$server" ]] || server=$(dirname "$wine")/wineserver
  [[ -x "$server" ]] || server=$(command -v wineserver || true)
  [[ -n "$server" ]] || exit 0
  WINEPREFIX=$(cd "$prefix" && pwd) "$server" -k </dev/null >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
export WINEPREFIX
WINEPREFIX=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEDEBUG=-all
# No Mono or Gecko: the programs are plain console programs, and their installers would prompt.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# No display is needed or wanted.
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  (
    if command -v flock >/dev/null; then
      flock 9
    fi
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# A Wine server started by the program itself would inherit its output pipes and keep the
# caller (CTest) waiting until the server exits. Have a trivial program start it, or find it
# running, with no pipes attached; the program then joins that server.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true

exec "$wine" "$@"
