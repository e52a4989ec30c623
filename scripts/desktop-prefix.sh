#!/usr/bin/env bash
# The prefix of the start-up image tests and of the benchmark's image rounds: its own, with
# Wine's null graphics driver chosen (HKCU\Software\Wine\Drivers, Graphics = null), so that
# windows are made, shown and listed although there is no display. The other tests keep the
# shared prefix, where no window can be made at all (a message box there fails at once instead
# of waiting for a click).
# Usage: desktop-prefix.sh WINE_RUN PREFIX
set -euo pipefail
wine_run=$1 prefix=$2
export TARVEX_WINEPREFIX=$prefix
"$wine_run" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
# Processes started before the value was there chose no driver: the server and its services
# start again with the next program.
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=wineserver
WINEPREFIX=$prefix "$server" -k > /dev/null 2>&1 || true
WINEPREFIX=$prefix "$server" -w > /dev/null 2>&1 || true
grep -q '"Graphics"="null"' "$prefix/user.reg" || { echo "the null driver is not set in $prefix" >&2; exit 1; }
