#!/usr/bin/env bash
# Runs the fuzz targets (fuzz/) one after the other, each for the time given.
#
#   scripts/fuzz.sh [--minutes N | --seconds N] [--corpus DIR] [--no-build] [TARGET...]
#   scripts/fuzz.sh --coverage [--corpus DIR] [TARGET...]
#
# TARGET: format, list, quoting, readers, manifest, splash (default: all six), --minutes 10 each by default. The
# corpus that a run grows is kept in DIR/TARGET (default: $TARVEX_FUZZ_CORPUS, else
# ~/.cache/tarvex-fuzz), outside the repository; a later run starts from it. Every run also
# reads the seeds in fuzz/corpus and the kept failing inputs in fuzz/regressions; readers
# also starts from the DLLs and the launcher image of the build tree (the Windows tests' own
# DLLs, built by scripts/build.sh) and the tests' icon. An input
# that fails is written to DIR/findings/ and the script ends with exit code 1; it belongs in
# fuzz/regressions/TARGET once the fault is fixed. --no-build runs targets already built
# (the host tests call it so). --coverage fuzzes nothing: it replays the corpus, the seeds
# and the kept inputs through targets built for source coverage and prints, per target, the
# lines and branches of the project's code that they reach.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEX_BUILD_DIR:-$root/build}
seconds=600
corpus=${TARVEX_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex-fuzz}
do_build=1
coverage=0
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) seconds=$(( $2 * 60 )); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --coverage) coverage=1; shift ;;
    format|list|quoting|readers|manifest|splash) targets+=("$1"); shift ;;
    *) echo "usage: $0 [--minutes N | --seconds N | --coverage] [--corpus DIR] [--no-build] [format|list|quoting|readers|manifest|splash ...]" >&2
       exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(format list quoting readers manifest splash)

if [ $do_build = 1 ]; then
  bash "$root/scripts/setup.sh"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARVEX_ZSTD_WIN_DIR="${TARVEX_ZSTD_WIN_DIR:-$build/deps/zstd-win}"
  fi
  cmake --build "$build" --target fuzzers -j"$(nproc)"
fi

# The readers target's seeds from the build tree, gathered into one folder that is printed:
# the Windows tests' DLLs, the launcher image and the tests' icon.
image_seeds() {
  local seeds=$build/fuzz/readers-seeds
  rm -rf "$seeds"
  mkdir -p "$seeds"
  cp "$root/tests/windows/tool/probe.ico" "$seeds/"
  [ ! -f "$build/launcher.exe" ] || cp "$build/launcher.exe" "$seeds/"
  if [ -d "$build/win" ]; then
    find "$build/win" -name '*.dll' -type f -size -1024k -print0 |
      while IFS= read -r -d '' dll; do cp "$dll" "$seeds/$(basename "$(dirname "$dll")")-$(basename "$dll")"; done
  fi
  echo "$seeds"
}

# The folders a target reads, one a line: the grown corpus first (libFuzzer adds to it).
inputs_of() {
  mkdir -p "$corpus/$1"
  echo "$corpus/$1"
  case $1 in
    format|list) echo "$root/fuzz/corpus/blocks" ;;
    quoting) echo "$root/fuzz/corpus/quoting" ;;
    readers) echo "$root/fuzz/corpus/readers"; image_seeds ;;
    manifest) echo "$root/fuzz/corpus/manifest" ;;
    splash) echo "$root/fuzz/corpus/splash" ;;
  esac
  [ ! -d "$root/fuzz/regressions/$1" ] || echo "$root/fuzz/regressions/$1"
}

if [ $coverage = 1 ]; then
  cover=$build/fuzz-coverage
  cmake -S "$root/fuzz" -B "$cover" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTARVEX_FUZZ_COVERAGE=ON >/dev/null
  cmake --build "$cover" -j"$(nproc)" >/dev/null
  for target in "${targets[@]}"; do
    case $target in
      format) sources=("$root/attached_data/format.h") ;;
      list) sources=("$root/attached_data/format.h" "$root/tools/block/list.cpp" "$root/tools/block/names.cpp") ;;
      quoting) sources=("$root/launcher/quoting.cpp" "$root/fuzz/command_line_split.cpp") ;;
      readers) sources=("$root"/tools/image/pe*.cpp "$root/tools/image/resources.cpp"
                        "$root/tools/checks/entry_check.cpp" "$root/tools/block/exclude.cpp"
                        "$root/tools/block/names.cpp") ;;
      manifest) sources=("$root/tools/image/manifest.cpp" "$root/tools/block/names.cpp") ;;
      splash) sources=("$root/tools/image/splash.cpp" "$root/tools/image/decode_memory.cpp"
                       "$root/tools/image/jpeg_markers.cpp") ;;
    esac
    mapfile -t inputs < <(inputs_of "$target")
    rm -f "$cover/$target".prof*
    LLVM_PROFILE_FILE="$cover/$target.profraw" "$cover/${target}_fuzz" -runs=0 "${inputs[@]}" >/dev/null 2>&1
    llvm-profdata merge -sparse "$cover/$target.profraw" -o "$cover/$target.profdata"
    echo "coverage: $target, from $(find "${inputs[@]}" -type f | wc -l) inputs"
    llvm-cov report "$cover/${target}_fuzz" -instr-profile="$cover/$target.profdata" "${sources[@]}" |
      sed "s|$root/||"
  done
  exit 0
fi

mkdir -p "$corpus/findings"
status=0
for target in "${targets[@]}"; do
  case $target in
    format|list) options=(-dict="$root/fuzz/block.dict" -max_len=16384) ;;
    quoting) options=(-max_len=4096) ;;
    readers) options=(-dict="$root/fuzz/readers.dict" -max_len=1048576) ;;
    # A little over the manifest reader's bound, so that the bound itself is met.
    manifest) options=(-dict="$root/fuzz/manifest.dict" -max_len=70000) ;;
    splash) options=(-dict="$root/fuzz/splash.dict" -max_len=65536) ;;
  esac
  mapfile -t inputs < <(inputs_of "$target")
  echo "fuzz: $target for $seconds s, corpus $corpus/$target"
  # The decoder may take a frame's whole window of 2^27 bytes: room for it beside the
  # sanitizers' own memory.
  if ! "$build/fuzz/${target}_fuzz" "${options[@]}" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$corpus/findings/$target-" \
      "${inputs[@]}"; then
    echo "fuzz: $target FAILED; the input is in $corpus/findings/" >&2
    status=1
  fi
done
exit $status
