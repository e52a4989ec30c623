#!/usr/bin/env bash
# Prepares this machine for building and testing: installs the Debian packages that the
# build, the tests and the benchmarks use (as root; does nothing when all are present),
# then builds zstd for Windows and for the Linux tool into the build tree (once; later runs
# reuse it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(
  cmake ninja-build g++ pkg-config          # host build
  mingw-w64 g++-mingw-w64-x86-64-posix      # cross toolchain (x86_64-w64-mingw32-g++-posix)
  binutils-mingw-w64-x86-64                 # objdump/windres for the PE checks
  wine64 wine64-preloader                   # runs the Windows programs and tests (the preloader keeps
                                            # Wine's fixed mappings free: see docs/developing.md)
  googletest                                # /usr/src/googletest, built per toolchain
  libzstd-dev zstd                          # host tool's compression, the reference CLI
  libxxhash-dev                             # the cache key (header-only XXH3, both builds of the tool)
  python3 xz-utils dpkg-dev                # pty tests, source download and unpacking
  unicode-data                              # the tool's case-folding table (CaseFolding.txt, UnicodeData.txt)
  clang libclang-rt-14-dev                  # the fuzz targets: libFuzzer and the sanitizers
  nsis                                      # the benchmark's self-extracting peer
  python3-matplotlib                        # the benchmark's chart
  osslsigncode openssl icoutils             # signing test, throwaway certificate, resource reader
  libstb-dev                                # the tool's image decoder for start-up images (header-only)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then echo "setup: run as root to install: ${missing[*]}" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash "$root/scripts/zstd-windows.sh" "$root/build/deps"
