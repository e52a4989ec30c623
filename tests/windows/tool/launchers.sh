#!/usr/bin/env bash
# Launchers written by the tool, across systems and after signing:
# - `tarvex build` with no compiler or mingw tool on PATH, twice in different folders: the
#   same bytes, and the launcher runs;
# - tarvex.exe (under Wine, with the launcher image beside it) writes the same bytes as the
#   Linux tool with an icon, version information and --console, and lists it alike;
# - signed with osslsigncode and a throwaway certificate, `verify` succeeds and both tools
#   still list the block; built with --sign-command, its DLL and the launcher come out signed
#   (that launcher is left at SIGNED for the Windows tests that run it end to end), and
#   tarvex.exe runs a command of its own and refuses what it wrote.
# Usage: launchers.sh HOST_TOOL WINE_RUN WINDOWS_TOOL IMAGE PROBE_DLL PROBE_DATA ICON WORK SIGNED
set -euo pipefail
host_tool=$1 wine_run=$2 windows_tool=$3 image=$4 probe_dll=$5 probe_data=$6 icon=$7 work=$8 signed=$9

winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/in/data" "$work/empty-bin" "$work/one" "$work/two/deeper" "$work/linux" "$work/win"
cp "$probe_dll" "$work/in/app.dll"
cp "$probe_data" "$work/in/data/probe.txt"

# No compiler, linker or other mingw tool can be found on this PATH.
for program in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc x86_64-w64-mingw32-ld ld objcopy windres cc; do
  if env -i PATH="$work/empty-bin" sh -c "command -v $program" > /dev/null 2>&1; then fail "$program is on the bare PATH"; fi
done
for out in "$work/one/probe.exe" "$work/two/deeper/probe.exe"; do
  (cd "$(dirname "$out")" && env -i PATH="$work/empty-bin" "$host_tool" build "$work/in" --entry app.dll -o "$out" \
    --launcher "$image") || fail "tarvex build without a compiler on PATH failed"
done
cmp "$work/one/probe.exe" "$work/two/deeper/probe.exe" || fail "two builds differ"
set +e
"$wine_run" "$work/one/probe.exe" x y > "$work/run.out" 2>&1
rc=$?
set -e
[ "$rc" = 43 ] || fail "the launcher ended with $rc, not 43: $(cat "$work/run.out")"

# The same launcher with every option from both tools; tarvex.exe finds the image beside it.
options=(--icon "$icon" --version 2.0.1.65535 --product-name "Probe • Tarvex" --company "Exämple"
         --description "A probe" --copyright "(c) 2026" --console)
win_options=(--icon "$(winpath "$icon")" "${options[@]:2}")
"$host_tool" build "$work/in" --entry app.dll -o "$work/linux/probe.exe" --launcher "$image" "${options[@]}"
[ "$(dirname "$windows_tool")/launcher.exe" -ef "$image" ] || fail "the image is not beside tarvex.exe"
"$wine_run" "$windows_tool" build "$(winpath "$work/in")" --entry app.dll -o "$(winpath "$work/win/probe.exe")" \
  "${win_options[@]}" > "$work/win.out" 2>&1 || fail "tarvex.exe build failed: $(cat "$work/win.out")"
cmp "$work/linux/probe.exe" "$work/win/probe.exe" || fail "the Linux and the Windows tool wrote different launchers"
"$host_tool" list "$work/linux/probe.exe" > "$work/list-linux.txt"
"$wine_run" "$windows_tool" list "$(winpath "$work/linux/probe.exe")" > "$work/list-win.txt"
cmp "$work/list-linux.txt" "$work/list-win.txt" || fail "the listings differ"
grep -q '^ *10 *4  data\\probe.txt$' "$work/list-win.txt" || fail "unexpected listing: $(cat "$work/list-win.txt")"

# The cache's key (XXH3 from the same header-only xxhash in both builds) and the target
# directory spec: the same bytes from both tools, listed alike.
cache_options=(--cache "Exämple/Probe" --target-dir "{CACHE_DIR}/Probe Apps")
"$host_tool" build "$work/in" --entry app.dll -o "$work/linux/cached.exe" --launcher "$image" "${cache_options[@]}"
"$wine_run" "$windows_tool" build "$(winpath "$work/in")" --entry app.dll -o "$(winpath "$work/win/cached.exe")" \
  "${cache_options[@]}" > "$work/win-cached.out" 2>&1 || fail "tarvex.exe build --cache failed: $(cat "$work/win-cached.out")"
cmp "$work/linux/cached.exe" "$work/win/cached.exe" || fail "the two tools wrote different cache launchers (keys)"
"$wine_run" "$windows_tool" list "$(winpath "$work/linux/cached.exe")" > "$work/list-cached.txt"
grep -q '^cache: Exämple\\Probe, key [0-9a-f]\{32\}' "$work/list-cached.txt" || fail "no cache line: $(cat "$work/list-cached.txt")"
grep -q '^target directory: {CACHE_DIR}\\Probe Apps' "$work/list-cached.txt" || fail "no target directory line"

# A wrong image on Windows: a clear error and no output.
if "$wine_run" "$windows_tool" link "$(winpath "$probe_data")" -o "$(winpath "$work/win/bad.exe")" \
    --launcher "$(winpath "$probe_data")" 2> "$work/bad.err"; then
  fail "tarvex.exe accepted a text file as launcher image"
fi
grep -q 'is not a launcher image: no MZ header' "$work/bad.err" || fail "unexpected message: $(cat "$work/bad.err")"
[ ! -e "$work/win/bad.exe" ] || fail "a refused link left its output"

# Signing: a throwaway certificate, sign, verify; the block is still found and checked.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=tarvex test signer" > "$work/openssl.log" 2>&1 || fail "openssl: $(cat "$work/openssl.log")"
mkdir -p "$(dirname "$signed")"
rm -f "$signed"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "tarvex probe" -h sha256 \
  -in "$work/one/probe.exe" -out "$work/one/probe-signed.exe" > "$work/sign.log" 2>&1 ||
  fail "osslsigncode sign: $(cat "$work/sign.log")"
"$host_tool" list "$work/one/probe-signed.exe" > "$work/list-signed.txt" || fail "tarvex list refused the signed launcher"
"$host_tool" list "$work/one/probe.exe" > "$work/list-unsigned.txt"
diff <(grep -v '^launcher signature: ' "$work/list-signed.txt") <(grep -v '^launcher signature: ' "$work/list-unsigned.txt") ||
  fail "the signed launcher lists differently"
grep -q '^launcher signature: signed by CN=tarvex test signer$' "$work/list-signed.txt" ||
  fail "no signer in: $(cat "$work/list-signed.txt")"
"$wine_run" "$windows_tool" list "$(winpath "$work/one/probe-signed.exe")" > /dev/null ||
  fail "tarvex.exe list refused the signed launcher"

# The tool signs the payload's DLL and the launcher itself; the launcher left at SIGNED is that
# one, every PE of it signed.
sign_command="osslsigncode sign -certs '$work/cert.pem' -key '$work/key.pem' -h sha256 -time 1700000000 -in {in} -out {out}"
"$host_tool" build "$work/in" --entry app.dll -o "$signed" --launcher "$image" --sign-command "$sign_command" \
  --require-signed > "$work/build-signed.out" 2>&1 || fail "tarvex build --sign-command: $(cat "$work/build-signed.out")"
osslsigncode verify -CAfile "$work/cert.pem" -in "$signed" > "$work/verify.log" 2>&1 ||
  fail "osslsigncode verify: $(cat "$work/verify.log")"
grep -q 'Signature verification: ok' "$work/verify.log" || fail "verify did not say ok: $(cat "$work/verify.log")"
if grep -q 'MISMATCH' "$work/verify.log"; then fail "checksum or hash mismatch: $(cat "$work/verify.log")"; fi
"$wine_run" "$windows_tool" list "$(winpath "$signed")" > "$work/list-all-signed.txt" ||
  fail "tarvex.exe list refused the signed launcher"
grep -q '^PE files: 1, 1 signed$' "$work/list-all-signed.txt" || fail "the DLL is not signed: $(cat "$work/list-all-signed.txt")"
grep -q '^  signed by CN=tarvex test signer: app.dll$' "$work/list-all-signed.txt" || fail "no signer for app.dll"
grep -q '^launcher signature: signed by CN=tarvex test signer$' "$work/list-all-signed.txt" || fail "the launcher is not signed"

# tarvex.exe starts the command as Windows does (no shell): a copy is no signature, and the pack
# stops naming the file and the command's exit code.
if "$wine_run" "$windows_tool" build "$(winpath "$work/in")" --entry app.dll -o "$(winpath "$work/win/copied.exe")" \
    --sign-command "cmd /c copy {in} {out}" > "$work/copied.out" 2>&1; then
  fail "tarvex.exe accepted a copy for a signature"
fi
grep -q "signing 'app.dll' failed: the signed file carries no certificate table (cmd, exit code 0: " "$work/copied.out" ||
  fail "unexpected message: $(cat "$work/copied.out")"
[ ! -e "$work/win/copied.exe" ] || fail "a refused build left its output"

rm -rf "$work"
echo "launchers: reproducible without a compiler, the same from both tools, signable"
