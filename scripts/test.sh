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
# Runs the tests of one build tree. Under Wine a process start now and then fails before the
# program runs: the test then printed nothing at all, or a process that the test started never
# ran (the signs are in scripts/unstarted_tests.py). Such a test, and only such a test, runs
# once more; a test that ran and failed has failed. The host tests meet Wine too: the kit's
# tests run the tool and a launcher through build/wine-run.
run_tests() {
  local dir=$1 label=$2 unstarted numbers
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" && return 0
  if ! unstarted=$(python3 "$root/scripts/unstarted_tests.py" "$dir/Testing/Temporary"); then
    status=1
    summary+=("$label tests that ran and failed, among: $(failed_in "$dir")")
  fi
  [ -n "$unstarted" ] || return 0
  echo "Wine failed to start these $label tests; running them once more:"
  echo "$unstarted" | sed 's/^/  /'
  numbers=$(echo "$unstarted" | cut -d' ' -f1 | paste -sd,)
  if ! ctest --test-dir "$dir" --output-on-failure -I "0,0,0,$numbers"; then
    status=1
    summary+=("$label tests failed once more: $(failed_in "$dir")")
  fi
}
run_tests "$build" host
run_tests "$build/win" Windows
if [ $status -ne 0 ]; then
  printf '%s\n' "${summary[@]}" >&2
fi
exit $status
