#!/usr/bin/env bash
# The native operator tool and the Windows one, given the same folder (each in
# its own path form), write byte-identical manifests and identical alias trees.
# Arguments: the Windows tool, the native build folder, the source root.
set -euo pipefail
# Wine reads Unix file names and arguments in the locale's character set.
export LC_ALL=C.UTF-8
win_tool=$1 native_build=$2 source_root=$3
export VDL_BUILD="${VDL_BUILD:-$(dirname "$native_build")}"
source "$source_root/scripts/wine-env"
vdl_wine_prefix

# Up to date after scripts/build; configured here when a test run comes first.
if [ ! -f "$native_build/CMakeCache.txt" ]; then
  cmake -S "$source_root/tools" -B "$native_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$native_build" -- --no-print-directory >/dev/null
native="$native_build/VendralManifestBuilder"

work=$(mktemp -d "${TMPDIR:-/tmp}/vdl-tool-Vendral-été-Кир-漢字.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A small client with what the rules care about.
src="$work/src" addon="$work/src/Interface/AddOns/Été-Кир"
mkdir -p "$src/Data/enUS" "$addon/.hidden/deep" "$src/Logs" "$src/WTF"
printf 'MZ stand-in' >"$src/Wow.exe"
head -c 3000000 /dev/urandom >"$src/Data/patch-z.mpq"
head -c 70000 /dev/urandom >"$src/Data/patch-y.mpq"
printf 'set realmlist logon.example.org\r\n' >"$src/Data/enUS/realmlist.wtf"
printf 'escaped' >"$src/Data/a b#%%.txt"
: >"$src/Data/empty.txt"
printf 'hidden' >"$addon/.hidden/bar.lua"
printf 'deep' >"$addon/.hidden/deep/.x.txt"
printf 'core' >"$addon/core.lua"
printf 'x' >"$addon/.pkgmeta"
printf 't' >"$src/Logs/Thumbs.db"
printf 'l' >"$src/Logs/session.log"
printf 'SET x "1"\n' >"$src/WTF/Config.wtf"
mkdir -p "$work/old/Data"
printf 'old' >"$work/old/Data/old.mpq"
cp -a "$src" "$work/native"
cp -a "$src" "$work/windows"
rm "$work/native/Wow.exe" "$work/windows/Wow.exe" 2>/dev/null || true

win() { "$source_root/scripts/wine-run" "$win_tool" "$@"; }
wpath() { winepath -w "$1" 2>/dev/null; }
base="http://files.example.org/client"

fail=0
check() {  # name, native file, windows file
  if cmp -s "$2" "$3"; then echo "same bytes: $1"; else echo "DIFFERENT: $1"; diff "$2" "$3" | head -20; fail=1; fi
}

# Each run is given its own copy, so the alias folders can be compared too.
cp -a "$src" "$work/native-client"
cp -a "$src" "$work/windows-client"
# WTF/ holds player data, which is refused unless left out.
"$native" client --root "$work/native-client" --base-url "$base" --version "1.0 é" --output "$work/n-client.json" \
  --exclude wtf 2>/dev/null
win client --root "$(wpath "$work/windows-client")" --base-url "$base" --version "1.0 é" \
  --output "$(wpath "$work/w-client.json")" --exclude wtf </dev/null >/dev/null 2>&1
check "client manifest" "$work/n-client.json" "$work/w-client.json"
if diff -r "$work/native-client" "$work/windows-client" >/dev/null; then
  echo "same trees: client folder with its web alias"
else
  echo "DIFFERENT: alias trees"; diff -r "$work/native-client" "$work/windows-client" | head; fail=1
fi
[ -f "$work/native-client/_vdlweb/Interface/AddOns/Été-Кир/_hidden/deep/_x.txt" ] || { echo "MISSING: native alias"; fail=1; }

"$native" update --root "$work/native" --base-url "$base" --version 2 --previous "$work/old" --clear-cache \
  --output "$work/n-update.json" --exclude WTF --allow-mass-delete 2>/dev/null
win update --root "$(wpath "$work/windows")" --base-url "$base" --version 2 --previous "$(wpath "$work/old")" \
  --clear-cache --output "$(wpath "$work/w-update.json")" --exclude WTF --allow-mass-delete </dev/null >/dev/null 2>&1
check "update manifest" "$work/n-update.json" "$work/w-update.json"
grep -q '"Data/old.mpq"' "$work/n-update.json" || { echo "MISSING: delete entry"; fail=1; }

# A launcher offer: both read the same version record and write the same entry.
cp "$(dirname "$win_tool")/../cmd/launcher/VendralLauncher.exe" "$work/VendralLauncher-next.exe"
"$native" update --root "$work/native" --base-url "$base" --version 2 --exclude WTF \
  --launcher "$work/VendralLauncher-next.exe" --launcher-url "$base/VendralLauncher-next.exe" --manifest-url "$base/u.json" \
  --output "$work/n-launcher.json" 2>/dev/null
win update --root "$(wpath "$work/windows")" --base-url "$base" --version 2 --exclude WTF \
  --launcher "$(wpath "$work/VendralLauncher-next.exe")" --launcher-url "$base/VendralLauncher-next.exe" --manifest-url "$base/u.json" \
  --output "$(wpath "$work/w-launcher.json")" </dev/null >/dev/null 2>&1
check "update manifest with a launcher" "$work/n-launcher.json" "$work/w-launcher.json"
grep -q '"launcher": {' "$work/n-launcher.json" || { echo "MISSING: launcher entry"; fail=1; }
grep -qF "\"manifestUrl\": \"$base/u.json\"" "$work/n-launcher.json" || { echo "MISSING: manifestUrl beside the launcher entry"; fail=1; }

# The launcher's staged offer: the same "minimumVersion" and "rollout".
"$native" update --root "$work/native" --base-url "$base" --version 2 --exclude WTF \
  --launcher "$work/VendralLauncher-next.exe" --manifest-url "$base/u.json" --rollout 10 --minimum-version 1.0 \
  --output "$work/n-staged.json" 2>/dev/null
win update --root "$(wpath "$work/windows")" --base-url "$base" --version 2 --exclude WTF \
  --launcher "$(wpath "$work/VendralLauncher-next.exe")" --manifest-url "$base/u.json" --rollout 10 --minimum-version 1.0 \
  --output "$(wpath "$work/w-staged.json")" </dev/null >/dev/null 2>&1
check "update manifest with a staged launcher" "$work/n-staged.json" "$work/w-staged.json"
grep -q '"rollout": 10' "$work/n-staged.json" || { echo "MISSING: rollout"; fail=1; }

# The realm feed, unsigned (signing stamps the time): the same bytes from both.
feed_args=(--message "Double XP weekend, été Кир 漢字" --maintenance 2026-12-20T08:00:00Z 2026-12-20T10:00:00Z "Core update"
  --news "Patch 7 notes" 2026-12-18 https://vendral.example/news/7 --news "Tournament" 2026-12-19 http://vendral.example/t)
"$native" feed "${feed_args[@]}" --output "$work/n-feed.json" 2>/dev/null
win feed "${feed_args[@]}" --output "$(wpath "$work/w-feed.json")" </dev/null >/dev/null 2>&1
check "realm feed" "$work/n-feed.json" "$work/w-feed.json"
# Over the launcher's 64 KiB (a command line only Linux takes): refused, nothing written.
code=0; err=$("$native" feed --news Long 2026-12-18 "https://h.example/$(head -c 70000 /dev/zero | tr '\0' u)" \
  --output "$work/big-feed.json" 2>&1) || code=$?
if [ "$code" = 1 ] && [[ "$err" == *"launchers read at most 65536"* ]] && [ ! -e "$work/big-feed.json" ]; then
  echo "refused: a feed over 64 KiB"
else
  echo "NOT REFUSED ($code): a feed over 64 KiB"; echo "$err" | head -c 300; fail=1
fi

# Standard output carries the same bytes as --output.
"$native" update --root "$work/native" --base-url "$base" --version 2 --previous "$work/old" --clear-cache \
  --exclude WTF --allow-mass-delete >"$work/n-stdout.json" 2>/dev/null
check "native standard output" "$work/n-update.json" "$work/n-stdout.json"
# What only a Linux folder can hold: each is refused by name, and nothing is written.
refused() {  # expected text, then the setup command run inside a fresh copy
  local want=$1; shift
  rm -rf "$work/r" "$work/r.json"
  cp -a "$src" "$work/r"
  (cd "$work/r" && "$@")
  local err code=0
  err=$("$native" client --root "$work/r" --base-url "$base" --version 1 --output "$work/r.json" 2>&1) || code=$?
  if [ "$code" = 1 ] && [[ "$err" == *"$want"* ]] && [ ! -e "$work/r.json" ]; then
    echo "refused: $want"
  else
    echo "NOT REFUSED ($code): $want"; echo "$err"; fail=1
  fi
}
refused 'refused data/PATCH-Z.mpq: differs only in letter case from Data/patch-z.mpq' \
  sh -c 'mkdir data && echo x >data/PATCH-Z.mpq'
refused 'refused Data/x\y.txt: name holding a backslash' sh -c 'echo x >"Data/x\y.txt"'
refused 'Data/bad\xff.txt": file name is not valid UTF-8' bash -c 'touch "Data/bad$(printf "\377").txt"' 
refused 'Data/linked: links to folders are not followed' ln -s ../Data/enUS Data/linked
# Every problem is named in one run.
refused 'refused WTF/Config.wtf: player data' sh -c 'ln -s ../Data/enUS Data/linked && touch "Data/bad$(printf "\377").txt"'
err=$("$native" client --root "$work/r" --base-url "$base" --version 1 2>&1 >/dev/null) || true
for want in 'Data/bad\xff.txt": file name is not valid UTF-8' 'refused Data/linked: links to folders' \
  'refused WTF/Config.wtf: player data' '3 file(s) refused'; do
  [[ "$err" == *"$want"* ]] || { echo "NOT NAMED: $want"; echo "$err"; fail=1; }
done
# An output reached through a link into the published folder is refused too.
ln -s "$work/r/Data" "$work/into-root"
code=0; err=$("$native" client --root "$work/r" --base-url "$base" --version 1 --exclude WTF --exclude linked \
  --exclude 'bad*' --output "$work/into-root/m.json" 2>&1) || code=$?
if [ "$code" = 2 ] && [[ "$err" == *"lies inside --root"* ]] && [ ! -e "$work/r/Data/m.json" ]; then
  echo "refused: an output through a link into the root"
else
  echo "NOT REFUSED ($code): output through a link"; echo "$err"; fail=1
fi
# A link planted at the temporary name the tool would once have used (the output
# and its process id) is never written through.
printf 'victim' >"$work/victim.txt"
rm -f "$work/planted.json"
( ln -s "$work/victim.txt" "$work/planted.json.tmp-$BASHPID"
  exec "$native" client --root "$work/native-client" --base-url "$base" --version 1 --exclude wtf \
    --output "$work/planted.json" 2>/dev/null ) || true
if [ "$(cat "$work/victim.txt")" = victim ] && [ -f "$work/planted.json" ] && [ ! -L "$work/planted.json" ] &&
  [ -z "$(find "$work" -maxdepth 1 -name 'planted.json.tmp-??????')" ]; then
  echo "a planted link is never written through"
else
  echo "WRITTEN THROUGH a planted link: $(head -c 40 "$work/victim.txt")"; fail=1
fi
# check: libcurl in the native tool, the launcher's HTTP code in the Windows one;
# both report the same problems of the same published client.
name="toolcheck-$$"
if "$source_root/tests/nginx/instance" start "$name" "$work/www" >/dev/null 2>&1; then
  port=$(cat "$VDL_BUILD/nginx-$name/port")
  site="http://127.0.0.1:$port"
  cp -a "$src" "$work/www/client"
  "$native" client --root "$work/www/client" --base-url "$site/client" --mirror "http://localhost:$port/client" \
    --version 1 --exclude WTF --output "$work/www/m.json" 2>/dev/null
  rm "$work/www/client/Data/enUS/realmlist.wtf"
  head -c 1000 "$src/Data/patch-z.mpq" >"$work/www/client/Data/patch-z.mpq"
  code=0; "$native" check "$site/m.json" >"$work/n-check.txt" 2>/dev/null || code=$?
  # Straight through wine: check ends with 1 within wine-run's 200 ms of a warm
  # Wine, which wine-run would take for Wine failing to start and run it twice.
  wcode=0; wine "$win_tool" check "$site/m.json" </dev/null >"$work/w-check.txt" 2>/dev/null || wcode=$?
  tr -d '\r' <"$work/w-check.txt" >"$work/w-check-lf.txt"
  check "check report" "$work/n-check.txt" "$work/w-check-lf.txt"
  [ "$code" = 1 ] && [ "$wcode" = 1 ] && grep -q "client/Data/patch-z.mpq: wrong size" "$work/n-check.txt" &&
    grep -q "localhost:$port/client/Data/enUS/realmlist.wtf: missing" "$work/n-check.txt" ||
    { echo "CHECK MISSED: ($code, $wcode)"; cat "$work/n-check.txt"; fail=1; }
  "$source_root/tests/nginx/instance" stop "$name"
elif [ -n "${VDL_NO_SKIPS:-}" ]; then
  echo "FAILED: no nginx for check, and VDL_NO_SKIPS is set"; fail=1
else
  echo "skipped: no nginx for check"
fi
exit $fail
