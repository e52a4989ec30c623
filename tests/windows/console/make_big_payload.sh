#!/usr/bin/env bash
# A payload that takes a while to unpack: 2000 files of 256 KiB, mostly zeros (so the block
# stays small), each with a distinct head. The first entry stands in for the application DLL.
set -euo pipefail
out=$1
rm -rf "$out"; mkdir -p "$out"
printf 'not a dll: the run is interrupted before it starts\n' > "$out/app.dll"
for d in $(seq -w 0 19); do
  mkdir -p "$out/d$d/inner"
  for f in $(seq -w 0 99); do
    { printf 'file %s/%s\n' "$d" "$f"; head -c 262144 /dev/zero; } > "$out/d$d/inner/f$f.bin"
  done
done
