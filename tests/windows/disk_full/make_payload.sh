#!/usr/bin/env bash
# The payload of the full-disk run: two small files that fit the 1 MiB disk and, after them in
# the block's order, one of 4 MiB that does not. Random bytes, so that the block stays as large.
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir/data"
head -c 200000 /dev/urandom >"$dir/app.dll"
head -c 300000 /dev/urandom >"$dir/data/b.bin"
head -c 4194304 /dev/urandom >"$dir/data/z.bin"
