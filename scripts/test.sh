#!/usr/bin/env bash
# Sets up the machine, builds everything, and runs every test: the host tests natively and
# the Windows tests under Wine (a persistent wineserver, stopped at the end).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
export WINEPREFIX="$build/wineprefix"
# Debian's wine64 puts its server outside PATH.
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
stop_wine() {
  WINEPREFIX="$build/wineprefix" "$wineserver" -k >/dev/null 2>&1 || true
  # The start-up image tests' own prefix (scripts/desktop-prefix.sh).
  WINEPREFIX="$build/wineprefix-desktop" "$wineserver" -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT
status=0
# What failed, said again at the very end: a log read from its tail shows it there.
summary=()
failed_in() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && paste -sd' ' "$log" || echo "(no list)"
}
# Runs the tests of one build tree, once: a test that fails has failed. Wine's process starts
# are reliable only with Debian's wine64-preloader, which setup.sh installs (without it about
# one start in 8,000 dies before the program runs; docs/developing.md says why). The host
# tests meet Wine too: the kit's tests run the tool and a launcher through build/wine-run.
run_tests() {
  local dir=$1 label=$2
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" && return 0
  status=1
  summary+=("$label tests that failed: $(failed_in "$dir")")
}
[ -e /usr/lib/wine/wine64-preloader ] || {
  echo "test: Wine's preloader (/usr/lib/wine/wine64-preloader) is missing: run scripts/setup.sh as root" >&2
  exit 1
}
run_tests "$build" host
run_tests "$build/win" Windows
if [ $status -ne 0 ]; then
  printf '%s\n' "${summary[@]}" >&2
fi
exit $status
