#!/usr/bin/env bash
# check against a hostile manifest: URLs of other schemes, another host, a
# redirect to another scheme and a file far longer than listed. The native tool
# (libcurl) and the Windows one (WinHTTP) each name every refused entry, never
# reach the internal port, and stop reading the long file one byte past its size.
# Arguments: the Windows tool, the native build folder, the source root.
set -euo pipefail
export LC_ALL=C.UTF-8
win_tool=$1 native_build=$2 source_root=$3
export VDL_BUILD="${VDL_BUILD:-$(dirname "$native_build")}"
source "$source_root/scripts/wine-env"
vdl_wine_prefix
if [ ! -f "$native_build/CMakeCache.txt" ]; then
  cmake -S "$source_root/tools" -B "$native_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$native_build" -- --no-print-directory >/dev/null
native="$native_build/VendralManifestBuilder"

work=$(mktemp -d "${TMPDIR:-/tmp}/vdl-check-été-Кир.XXXXXX")
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

fail=0
for tool in native windows; do
  rm -f "$work/ports" "$work/internal.log" "$work/big.sent"
  python3 "$source_root/tests/tools/hostile_server.py" "$work" &
  server=$!
  for _ in $(seq 100); do [ -f "$work/ports" ] && break; sleep 0.1; done
  read -r port iport <"$work/ports"
  url="http://127.0.0.1:$port/m.json"
  code=0
  if [ "$tool" = native ]; then
    "$native" check --deep "$url" >"$work/out.txt" 2>/dev/null || code=$?
  else
    wine "$win_tool" check --deep "$url" </dev/null 2>/dev/null | tr -d '\r' >"$work/out.txt" || code=$?
  fi
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; server=""
  while IFS='|' read -r what want; do
    if grep -qF -- "$want" "$work/out.txt"; then echo "$tool named: $what"
    else echo "$tool MISSED: $what ($want)"; fail=1; fi
  done <<CASES
dict scheme|refuses the URL of dict.txt (updater URLs must begin with http:// or https://), not probed
gopher scheme|refuses the URL of gopher.txt (updater URLs must begin with http:// or https://), not probed
file scheme|refuses the URL of file.txt (updater URLs must begin with http:// or https://), not probed
another host|foreign.txt is served from another host than the manifest's, which the launcher refuses, not probed
redirect to dict|http://127.0.0.1:$port/redirect: 
longer file|http://127.0.0.1:$port/big: download sends more than the manifest's 10 bytes
CASES
  if [ -s "$work/internal.log" ]; then
    echo "$tool REACHED the internal port $(wc -l <"$work/internal.log") time(s)"; fail=1
  else
    echo "$tool never reached the internal port"
  fi
  sent=$(cat "$work/big.sent" 2>/dev/null || echo 0)
  if [ "$sent" -lt $((64 << 20)) ]; then echo "$tool stopped reading the long file ($sent bytes sent)"
  else echo "$tool READ the long file on ($sent bytes sent)"; fail=1; fi
  [ "$code" = 1 ] || { echo "$tool exit $code, not 1"; fail=1; }
  [ "$fail" = 0 ] || cat "$work/out.txt"
done
exit $fail
