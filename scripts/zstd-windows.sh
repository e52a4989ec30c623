#!/usr/bin/env bash
# Fetches Debian's libzstd source package and builds it with the cross toolchain: a static
# libzstd.a with its headers and its worker threads (the tool compresses on every core; zstd's
# own Win32 threads, no pthreads library), and a static zstd.exe. The same sources also give
# the Linux tool its static libzstd.a with threads (zstd-host; Debian's own libzstd.a has
# none), so that both builds of the tool compress with the very same code.
# Everything lives under $1 (default: build/deps); a finished build is reused as is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$root/build/deps}
version=1.5.4+dfsg2-5
orig=libzstd_1.5.4+dfsg2.orig.tar.xz
orig_sha256=8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953
prefix=$deps/zstd-win
host_prefix=$deps/zstd-host
stamp=$prefix/.built-$version-threads-and-host
[ -f "$stamp" ] && exit 0

mkdir -p "$deps/src"
cd "$deps/src"
if [ ! -f "$orig" ] || ! echo "$orig_sha256  $orig" | sha256sum -c --quiet - 2>/dev/null; then
  # A private deb-src list derived from the machine's own apt sources; the system's
  # apt configuration and package lists stay as they are.
  apt_dir=$deps/apt
  rm -rf "$apt_dir"; mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list > "$apt_dir/sources/from-sources-list.list"
  fi
  apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$apt_dir/sources"
            -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" -qq update
  apt-get "${apt_opts[@]}" -qq source --download-only "libzstd=$version" >/dev/null
  echo "$orig_sha256  $orig" | sha256sum -c --quiet - || { echo "zstd source: checksum mismatch" >&2; exit 1; }
fi

rm -rf zstd-1.5.4 "$deps/zstd-build" "$prefix" "$deps/zstd-host-build" "$host_prefix"
tar xf "$orig"
cmake -S zstd-1.5.4/build/cmake -B "$deps/zstd-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_MULTITHREAD_SUPPORT=ON \
  -DZSTD_BUILD_PROGRAMS=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_PROGRAMS_LINK_SHARED=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="-static -static-libgcc" >/dev/null
cmake --build "$deps/zstd-build" >/dev/null
cmake --install "$deps/zstd-build" >/dev/null
# The Linux tool's: position-independent, linked into a program that needs only the C library
# (glibc holds the threads).
cmake -S zstd-1.5.4/build/cmake -B "$deps/zstd-host-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$host_prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_MULTITHREAD_SUPPORT=ON \
  -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF >/dev/null
cmake --build "$deps/zstd-host-build" >/dev/null
cmake --install "$deps/zstd-host-build" >/dev/null
touch "$stamp"
echo "zstd $version for Windows: $prefix; for the Linux tool: $host_prefix"
