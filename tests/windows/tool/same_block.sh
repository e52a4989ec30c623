#!/usr/bin/env bash
# The Linux and the Windows build of tarvex pack one directory into the same bytes, and the
# Windows build lists what the Linux build wrote exactly as the Linux build does. (Launchers
# from both builds: launchers.sh.)
# Usage: same_block.sh HOST_TOOL WINE_RUN WINDOWS_TOOL WORK_DIR
set -euo pipefail
host_tool=$1 wine_run=$2 windows_tool=$3 work=$4

# Wine shows the Unix root as drive Z:.
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/in/lib/sub/deeper" "$work/in/données" "$work/in/empty-dir" "$work/out"
head -c 5000 /dev/urandom > "$work/in/app.dll"
head -c 32768 /dev/urandom > "$work/in/lib/chunk.bin"
seq 1 40000 > "$work/in/lib/sub/over-window.txt"   # about 200 KiB, compressible
head -c 150000 /dev/urandom >> "$work/in/lib/sub/over-window.txt"
: > "$work/in/lib/sub/deeper/empty"
printf 'é' > "$work/in/données/é.txt"
printf 'x' > "$work/in/日本.dat"
printf 'B' > "$work/in/B.txt"
printf 'a' > "$work/in/a.txt"

for level in default 1 12; do
  args=(--no-check)  # app.dll is random bytes: a stand-in
  [ "$level" = default ] || args+=(--level "$level")
  "$host_tool" pack "$work/in" --entry app.dll -o "$work/out/host-$level.blk" "${args[@]}"
  "$wine_run" "$windows_tool" pack "$(winpath "$work/in")" --entry app.dll \
    -o "$(winpath "$work/out/win-$level.blk")" "${args[@]}"
  cmp "$work/out/host-$level.blk" "$work/out/win-$level.blk" || fail "blocks differ at level $level"
done
# On one worker and on the machine's cores, the same bytes from both builds.
"$host_tool" pack "$work/in" --entry app.dll -o "$work/out/host-one.blk" --no-check --jobs 1
"$wine_run" "$windows_tool" pack "$(winpath "$work/in")" --entry app.dll -o "$(winpath "$work/out/win-one.blk")" \
  --no-check --jobs 1
cmp "$work/out/host-default.blk" "$work/out/host-one.blk" || fail "one worker and the machine's cores differ"
cmp "$work/out/host-one.blk" "$work/out/win-one.blk" || fail "one worker differs between the builds"

"$host_tool" list "$work/out/host-default.blk" > "$work/out/list-host.txt"
"$wine_run" "$windows_tool" list "$(winpath "$work/out/host-default.blk")" > "$work/out/list-win.txt"
cmp "$work/out/list-host.txt" "$work/out/list-win.txt" || fail "listings differ"
grep -q '^ *2 *0  données\\é.txt$' "$work/out/list-win.txt" || fail "listing lacks the non-ASCII name"

# tarvex.exe writes the files of the block out as they were, non-ASCII names included.
"$wine_run" "$windows_tool" extract "$(winpath "$work/out/host-default.blk")" -o "$(winpath "$work/out/extracted")" \
  > "$work/out/extract.out" 2>&1 || fail "tarvex.exe extract failed: $(cat "$work/out/extract.out")"
# (Empty folders are not packed.)
diff -r -x empty-dir "$work/in" "$work/out/extracted" || fail "the extracted files differ"
if "$wine_run" "$windows_tool" extract "$(winpath "$work/out/host-default.blk")" -o "$(winpath "$work/out/extracted")" \
    > /dev/null 2> "$work/out/extract-again.err"; then
  fail "tarvex.exe extracted into a folder that is not empty"
fi
grep -q 'is not empty' "$work/out/extract-again.err" || fail "unexpected message: $(cat "$work/out/extract-again.err")"

# A damaged block fails on Windows too.
cp "$work/out/host-default.blk" "$work/out/damaged.blk"
printf '\x09' | dd of="$work/out/damaged.blk" bs=1 seek=20 conv=notrunc status=none
if "$wine_run" "$windows_tool" list "$(winpath "$work/out/damaged.blk")" > /dev/null 2> "$work/out/damaged.err"; then
  fail "the Windows build accepted a damaged block"
fi
grep -q 'at offset' "$work/out/damaged.err" || fail "no offset in: $(cat "$work/out/damaged.err")"

# A Windows path form that pack refuses on every system.
if "$wine_run" "$windows_tool" pack "$(winpath "$work/in")" --entry 'C:\app.dll' \
    -o "$(winpath "$work/out/refused.blk")" 2> "$work/out/refused.err"; then
  fail "a drive-qualified entry was accepted"
fi
grep -q 'drive-qualified' "$work/out/refused.err" || fail "unexpected message: $(cat "$work/out/refused.err")"
[ ! -e "$work/out/refused.blk" ] || fail "a refused pack left its output"

rm -rf "$work"
echo "same blocks from both builds"
