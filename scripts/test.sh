#!/usr/bin/env bash
# Sets up the machine, builds everything, and runs every test: the host tests natively and
# the Windows tests under Wine (a persistent wineserver, stopped at the end).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
export WINEPREFIX="$build/wineprefix"
stop_wine() { WINEPREFIX="$build/wineprefix" wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=1
# Under Wine a process start now and then fails before the program runs (no output at all,
# tens of milliseconds): a failed Windows test gets one more run. A real fault fails both.
ctest --test-dir "$build/win" --output-on-failure -j"$(nproc)" --repeat until-pass:2 || status=1
exit $status
