#!/usr/bin/env bash
# Sets up the machine, builds everything, and runs the main job: the deliverable tarvex-a.exe
# under Wine with a few example arguments, so that the application's own output shows. The
# Wine server that the run starts is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
export TARVEX_ZSTD_WIN_DIR=${TARVEX_ZSTD_WIN_DIR:-$root/build/deps/zstd-win}  # where setup.sh puts it
bash "$root/scripts/setup.sh"
TARVEX_BUILD_DIR="$build" bash "$root/scripts/build.sh"

# Debian's wine64 puts its server outside PATH.
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
stop_wine() { WINEPREFIX="$build/wineprefix" "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

echo
echo "Running $build/tarvex-a.exe under Wine:"
echo
status=0
"$build/wine-run" "$build/tarvex-a.exe" "hello world" "tab	inside" "" "Grüße" '\\server\share\' || status=$?
echo
echo "tarvex-a.exe ended with exit code $status."
exit $status
