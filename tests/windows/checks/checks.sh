#!/usr/bin/env bash
# The payload checks of `tarvex build` and `tarvex pack` on DLLs built with mingw-w64: each
# entry and layout is refused with its message and no output, or accepted, and an accepted
# launcher runs under Wine with the exit code its entry gives. Layouts the check refuses are
# also packed with --no-check and run, to show that the loader refuses them too.
# Usage: checks.sh HOST_TOOL WINE_RUN IMAGE WORK RUNTIME_PATH FIXTURES PROGRAM WINDOWS_TOOL [NARROW_DLL]
set -uo pipefail
tool=$1 wine_run=$2 image=$3 work=$4 runtime_path=$5 fixtures=$6 program=$7 windows_tool=$8 narrow=${9:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"

# payload NAME FILE... : a fresh payload folder; FILE is SOURCE or SOURCE=RELATIVE-NAME.
payload() {
  local dir=$work/$1; shift
  mkdir -p "$dir"
  for spec in "$@"; do
    local source=${spec%%=*} name=${spec#*=}
    [ "$spec" = "$source" ] && name=$(basename "$source")
    mkdir -p "$(dirname "$dir/$name")"
    cp "$source" "$dir/$name"
  done
}
f() { echo "$fixtures/$1"; }

# refused CASE TEXT ARGS... : exit code 1, TEXT on standard error, no output file.
refused() {
  local case=$1 text=$2; shift 2
  local out=$work/$case.exe
  "$tool" build "$@" -o "$out" --launcher "$image" > "$work/$case.out" 2> "$work/$case.err"
  local rc=$?
  [ "$rc" = 1 ] || fail "$case: exit code $rc, not 1: $(cat "$work/$case.err")"
  grep -qF -- "$text" "$work/$case.err" || fail "$case: no '$text' in: $(cat "$work/$case.err")"
  [ ! -e "$out" ] || fail "$case: a refused build wrote its output"
}

# accepted CASE CODE ARGS... : built, then run under Wine with arguments "a b": exit code CODE.
accepted() {
  local case=$1 code=$2; shift 2
  local out=$work/$case.exe
  "$tool" build "$@" -o "$out" --launcher "$image" --level 1 > "$work/$case.out" 2> "$work/$case.err" ||
    { fail "$case: refused: $(cat "$work/$case.err")"; return; }
  "$wine_run" "$out" a b > "$work/$case.run" 2>&1
  local rc=$?
  [ "$rc" = "$code" ] || fail "$case: the launcher ended with $rc, not $code: $(cat "$work/$case.run")"
}

# The entry itself.
payload text "$(dirname "$0")/delayed.def=app.dll"
refused text_entry "entry 'app.dll' is not a Windows DLL (no PE header)" "$work/text" --entry app.dll
payload program "$program=app.exe"
refused program_entry "entry 'app.exe' is a program (.exe), not a DLL" "$work/program" --entry app.exe
if [ -n "$narrow" ]; then
  payload narrow "$narrow"
  refused narrow_entry "entry 'narrow.dll' is an image for i386 (32-bit)" "$work/narrow" --entry narrow.dll
else
  echo "SKIP: no i686-w64-mingw32-gcc, so no 32-bit DLL to refuse"
fi
payload no_exports "$(f no_exports.dll)"
refused no_exports_entry "entry 'no_exports.dll' has no export at ordinal 1" "$work/no_exports" --entry no_exports.dll
payload cleanup "$(f cleanup_first.dll)"
accepted cleanup_first 71 "$work/cleanup" --entry cleanup_first.dll
grep -qF "warning: ordinal 1 of 'cleanup_first.dll' is 'cleanup', not 'tarvex_main'" "$work/cleanup_first.err" ||
  fail "cleanup_first: no warning about ordinal 1's name: $(cat "$work/cleanup_first.err")"
[ "$(wc -l < "$work/cleanup_first.err")" = 1 ] || fail "cleanup_first: more than one line: $(cat "$work/cleanup_first.err")"

# Windows' own DLLs and an API set; the entry as shell completion writes it.
payload system "$(f system_imports.dll)"
accepted system_imports 60 "$work/system" --entry ./system_imports.dll

# A C++ DLL without its run-time: every missing module with its chain, nothing written.
# (It imports libstdc++-6.dll and libgcc_s_seh-1.dll; libstdc++ brings libwinpthread-1.dll.)
IFS=: read -r -a runtime_dirs <<< "$runtime_path"
runtime() { for dir in "${runtime_dirs[@]}"; do [ -e "$dir/$1" ] && { echo "$dir/$1"; return; }; done; }
payload cpp "$(f cpp_app.dll)"
refused cpp_missing "cpp_app.dll -> libstdc++-6.dll" "$work/cpp" --entry cpp_app.dll
grep -qF -- "cpp_app.dll -> libgcc_s_seh-1.dll" "$work/cpp_missing.err" ||
  fail "cpp_missing: libgcc_s_seh-1.dll not listed: $(cat "$work/cpp_missing.err")"
payload cpp_partial "$(f cpp_app.dll)" "$(runtime libstdc++-6.dll)"
refused cpp_partial "cpp_app.dll -> libstdc++-6.dll -> libwinpthread-1.dll" "$work/cpp_partial" --entry cpp_app.dll
# Waived (in any letter case), a module is no longer listed; what remains still is.
refused cpp_waived "cpp_app.dll -> libstdc++-6.dll -> libwinpthread-1.dll" "$work/cpp_partial" --entry cpp_app.dll \
  --allow-missing LIBGCC_S_SEH-1.DLL
grep -qF "libgcc_s" "$work/cpp_waived.err" && fail "cpp_waived: a waived module is listed: $(cat "$work/cpp_waived.err")"
# Collected from the toolchain's folders, it runs end to end; the summary names what was added.
dll_path_args=()
for dir in "${runtime_dirs[@]}"; do dll_path_args+=(--dll-path "$dir"); done
refused cpp_no_such_folder "--dll-path '$work/none' is not a folder" "$work/cpp" --entry cpp_app.dll \
  --dll-path "$work/none"
accepted cpp_collected 53 "$work/cpp" --entry cpp_app.dll "${dll_path_args[@]}"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  grep -qF "$dll" "$work/cpp_collected.out" || fail "cpp_collected: the summary does not name $dll: $(cat "$work/cpp_collected.out")"
done
[ ! -e "$work/cpp/libstdc++-6.dll" ] || fail "cpp_collected: the payload folder was changed"
TARVEX_DLL_PATH=$runtime_path "$tool" pack "$work/cpp" --entry cpp_app.dll -o "$work/cpp_env.blk" --level 1 \
  > "$work/cpp_env.out" 2>&1 || fail "cpp_env: TARVEX_DLL_PATH did not collect: $(cat "$work/cpp_env.out")"
"$tool" list "$work/cpp_env.blk" | grep -q 'libwinpthread-1.dll$' || fail "cpp_env: the block lacks libwinpthread-1.dll"
# tarvex.exe: TARVEX_DLL_PATH with Windows' separator, the same bytes as the Linux tool's.
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
win_dll_path=
for dir in "${runtime_dirs[@]}"; do win_dll_path+="${win_dll_path:+;}$(winpath "$dir")"; done
TARVEX_DLL_PATH=$win_dll_path "$wine_run" "$windows_tool" pack "$(winpath "$work/cpp")" --entry cpp_app.dll \
  -o "$(winpath "$work/cpp_win.blk")" --level 1 > "$work/cpp_win.out" 2>&1 ||
  fail "cpp_win: tarvex.exe did not collect: $(cat "$work/cpp_win.out")"
cmp -s "$work/cpp_env.blk" "$work/cpp_win.blk" || fail "cpp_win: tarvex.exe wrote another block than the Linux tool"

# Where the loader finds a dependency's own dependency (chain_entry -> chain_mid -> chain_leaf):
# in the entry's folder and the root for the whole graph, never beside the dependency.
chain_layout() {  # NAME ENTRY-PLACE MID-PLACE LEAF-PLACE (a folder below the payload or ".")
  payload "$1" "$(f chain_entry.dll)=$2/chain_entry.dll" "$(f chain_mid.dll)=$3/chain_mid.dll" \
    "$(f chain_leaf.dll)=$4/chain_leaf.dll"
}
chain_layout chain_flat . . .
accepted chain_flat 90 "$work/chain_flat" --entry chain_entry.dll
chain_layout chain_leaf_beside_entry app . app
accepted chain_leaf_beside_entry 90 "$work/chain_leaf_beside_entry" --entry app/chain_entry.dll
chain_layout chain_leaf_at_root app app .
accepted chain_leaf_at_root 90 "$work/chain_leaf_at_root" --entry app/chain_entry.dll
# Refused, and the loader agrees: exit code 2 ("Error, load DLL.") when packed unchecked.
chain_layout chain_mid_in_subfolder . lib lib
refused chain_mid_in_subfolder "chain_entry.dll -> chain_mid.dll" "$work/chain_mid_in_subfolder" --entry chain_entry.dll
accepted chain_mid_in_subfolder_unchecked 2 "$work/chain_mid_in_subfolder" --entry chain_entry.dll --no-check
chain_layout chain_leaf_in_subfolder . . lib
refused chain_leaf_in_subfolder "chain_entry.dll -> chain_mid.dll -> chain_leaf.dll" \
  "$work/chain_leaf_in_subfolder" --entry chain_entry.dll
accepted chain_leaf_in_subfolder_unchecked 2 "$work/chain_leaf_in_subfolder" --entry chain_entry.dll --no-check

# A delay-loaded import (the delay import directory as MSVC lays it out).
payload delay "$(f delay_user.dll)" "$(f delayed.dll)"
accepted delay_present 80 "$work/delay" --entry delay_user.dll
payload delay_alone "$(f delay_user.dll)"
refused delay_missing "delay_user.dll -> delayed.dll (delay-loaded)" "$work/delay_alone" --entry delay_user.dll
"$tool" pack "$work/delay_alone" --entry delay_user.dll -o "$work/delay_waived.blk" --allow-missing Delayed.DLL \
  --quiet 2> "$work/delay_waived.err" || fail "delay_waived: refused: $(cat "$work/delay_waived.err")"

# `tarvex list` on a plain DLL says what it is, not "a launcher image without a block".
"$tool" list "$(f cpp_app.dll)" > /dev/null 2> "$work/list_dll.err" && fail "list_dll: a DLL was listed"
grep -qF "a Windows program or DLL, not a launcher" "$work/list_dll.err" || fail "list_dll: $(cat "$work/list_dll.err")"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all payload check cases passed"
