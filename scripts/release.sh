#!/usr/bin/env bash
# Writes the release archives of the two kits from the build tree of scripts/build.sh:
#   <build>/release/tarvex-VERSION-linux-x86_64.tar.gz   (cmake --install of build/)
#   <build>/release/tarvex-VERSION-windows-x86_64.zip    (cmake --install of build/win)
# each holding tarvex-VERSION/ (cmake/Kit.cmake lists the layout). Two runs give the same
# bytes: entries in a fixed order, times from the last commit (or $SOURCE_DATE_EPOCH outside
# a git checkout), owner and group 0.
#
#   scripts/release.sh [--no-build] [--out DIR]
#
# It builds only what the kits hold (the tools and the launcher image) in the existing tree;
# a tree not yet configured is set up and configured as scripts/build.sh does, and its first
# Windows build is the whole one. --no-build takes the tree as it is (the tests call it so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
out=$build/release
do_build=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) do_build=0; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--no-build] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ $do_build = 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    bash "$root/scripts/setup.sh"
    TARVEX_BUILD_DIR="$build" bash "$root/scripts/build.sh"
  elif [ -f "$build/win/CMakeCache.txt" ]; then
    cmake --build "$build" --target tarvex
    cmake --build "$build/win" --target tarvex tarvex_launcher_image
  else
    cmake --build "$build" --target tarvex windows
  fi
fi

version=$("$build/tarvex" --version | sed -n '1s/^tarvex //p')
[ -n "$version" ] || { echo "release: cannot read the version from $build/tarvex" >&2; exit 1; }
if epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null) && [ -n "$epoch" ]; then
  :
elif [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
else
  echo "release: not a git checkout and SOURCE_DATE_EPOCH is not set: no time for the entries" >&2
  exit 1
fi

# Stripping a PE image writes a time into its header: binutils takes this one.
export SOURCE_DATE_EPOCH=$epoch

staging=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-release.XXXXXX")
trap 'rm -rf "$staging"' EXIT
top=tarvex-$version
cmake --install "$build" --prefix "$staging/linux/$top" --strip > /dev/null
cmake --install "$build/win" --prefix "$staging/windows/$top" --strip > /dev/null

mkdir -p "$out"
linux=$out/tarvex-$version-linux-x86_64.tar.gz
windows=$out/tarvex-$version-windows-x86_64.zip
python3 "$root/scripts/kit_archive.py" --time "$epoch" tar.gz "$staging/linux" "$top" "$linux"
python3 "$root/scripts/kit_archive.py" --time "$epoch" zip "$staging/windows" "$top" "$windows"
for f in "$linux" "$windows"; do
  echo "wrote $f ($(stat -c %s "$f") bytes)"
done
