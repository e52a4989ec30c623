#!/usr/bin/env bash
# Sets up the machine and builds what the benchmark needs, then generates the benchmark
# payload of each shape asked for and times the launcher against the reference unpacker,
# zstd.exe, an NSIS peer and native tar, in cache mode and with a start-up image too; prints
# the table part by part, and draws the chart.
# Not part of the tests. docs/benchmarks.md describes the method.
#
#   scripts/bench.sh [--shape standard|small-6k|small-24k|all] [--scale PCT] [--reps N]
#                    [--seed N] [--baseline STUB] [--keep] [--reuse]
#
# --scale applies to the standard shape only. TARVEX_BUILD_DIR (default build/) is the build
# tree; the run's files go to <build>/bench-run/<shape>, the table and the chart to
# <build>/bench-run/results.md and chart.svg. A shape that gets through leaves nothing of its
# own, unless --keep is given; a run that fails leaves everything it prepared. --reuse takes
# the payload, blocks and peer of an earlier run of the same shape, scale and seed (the
# launchers are always written anew). --baseline links the same blocks around another build's
# launcher stub too, and measures them side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
export TARVEX_ZSTD_WIN_DIR=${TARVEX_ZSTD_WIN_DIR:-$root/build/deps/zstd-win}  # where setup.sh puts it
if [ -f "$build/CMakeCache.txt" ]; then
  TARVEX_ZSTD_WIN_DIR=$(sed -n 's/^TARVEX_ZSTD_WIN_DIR:PATH=//p' "$build/CMakeCache.txt")
fi
bash "$root/scripts/setup.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_ZSTD_WIN_DIR="$TARVEX_ZSTD_WIN_DIR"
fi
cmake --build "$build" -j2 --target tarvex tarvex_bench_payload windows
# The Wine server that the runs start is stopped at the end, also after a failure.
# Debian's wine64 keeps the server off PATH.
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
stop_wine() {
  WINEPREFIX="$build/wineprefix" "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX="$build/wineprefix-desktop" "$wineserver" -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT
# The start-up image is measured where Wine makes windows: the prefix with its null graphics
# driver, the one the image tests use.
bash "$root/scripts/desktop-prefix.sh" "$build/wine-run" "$build/wineprefix-desktop"
# Debian's interpreter: python3-matplotlib (the chart) is installed for it, and a python3
# earlier on PATH (a virtual environment, pyenv) would not see it.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" "$root/bench/host/bench_driver.py" --build "$build" --zstd-win-dir "$TARVEX_ZSTD_WIN_DIR" \
  --desktop-prefix "$build/wineprefix-desktop" "$@"
