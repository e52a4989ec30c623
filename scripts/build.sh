#!/usr/bin/env bash
# Configures and builds everything: the host tool (build/tarvex), the Windows launcher and
# deliverables (build/tarvex-a.exe, build/tarvex-b.exe), tarvex.exe and all tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVEX_ZSTD_WIN_DIR="${TARVEX_ZSTD_WIN_DIR:-$build/deps/zstd-win}"
fi
cmake --build "$build" -j"$(nproc)"
