#!/usr/bin/env bash
# Builds what the benchmark needs, then generates the benchmark payload and times the launcher
# against the reference unpacker, zstd.exe, an NSIS peer and native tar; prints one table.
# Not part of the tests. docs/benchmarks.md describes the method.
#
#   scripts/bench.sh [--scale PCT] [--reps N] [--seed N] [--keep] [--reuse]
#
# TARVEX_BUILD_DIR (default build/) is the build tree; the run's files go to
# <build>/bench-run and, unless --keep is given, only the table (results.md) stays there.
# --reuse takes the payload, blocks and peer of an earlier --keep run of the same scale and
# seed (the launchers are always linked anew).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
zstd_win=${TARVEX_ZSTD_WIN_DIR:-}
if [ -z "$zstd_win" ] && [ -f "$build/CMakeCache.txt" ]; then
  zstd_win=$(sed -n 's/^TARVEX_ZSTD_WIN_DIR:PATH=//p' "$build/CMakeCache.txt")
fi
zstd_win=${zstd_win:-$build/deps/zstd-win}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_ZSTD_WIN_DIR="$zstd_win"
fi
cmake --build "$build" -j2 --target tarvex tarvex_bench_payload windows
exec python3 "$root/bench/host/bench_driver.py" --build "$build" --zstd-win-dir "$zstd_win" "$@"
