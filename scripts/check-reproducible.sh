#!/usr/bin/env bash
# Builds the launcher image, the deliverables and tarvex.exe a second time, from scratch, in
# a fresh folder, with the host tool of build/, and compares them byte for byte with build/'s.
# Not part of the tests (it takes a build's time); run after scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
second=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-second-build.XXXXXX")
trap 'rm -rf "$second"' EXIT
cmake -S "$root" -B "$second/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DTARVEX_OUTPUT_DIR="$second" \
  -DTARVEX_HOST_TOOL="$build/tarvex" -DTARVEX_HOST_TOOLS_DIR="$build/host-tools" \
  -DTARVEX_ZSTD_WIN_DIR="$build/deps/zstd-win" -DTARVEX_GOOGLETEST_DIR=/usr/src/googletest > /dev/null
cmake --build "$second/win" -j"$(nproc)" --target tarvex_launcher_image tarvex-a tarvex-b tarvex > /dev/null
status=0
for f in launcher.exe tarvex-a.exe tarvex-b.exe tarvex.exe; do
  if cmp -s "$build/$f" "$second/$f"; then echo "same: $f"; else echo "DIFFERENT: $f"; status=1; fi
done
exit $status
