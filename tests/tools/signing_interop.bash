#!/usr/bin/env bash
# Manifest signatures: keys from the native tool, the Windows tool and the
# openssl command line; manifests signed by each of the three; every signature
# checked by all three. Then what keygen, signing and verify refuse.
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

work=$(mktemp -d "${TMPDIR:-/tmp}/vdl-sign-Vendral-été-Кир.XXXXXX")
trap 'rm -rf "$work"' EXIT
win() { "$source_root/scripts/wine-run" "$win_tool" "$@" </dev/null; }
# winepath is a Wine program too: when it meets a Wine server that is shutting
# down it prints nothing, so it gets a second try.
wpath() { local p; p=$(winepath -w "$1" 2>/dev/null) && [ -n "$p" ] || p=$(winepath -w "$1" 2>/dev/null); printf '%s\n' "$p"; }
fail=0
ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; fail=1; }

mkdir -p "$work/client/Data"
head -c 50000 /dev/urandom >"$work/client/Data/patch-s.mpq"
base=http://files.example.org/client

# Keys: one from each maker.
"$native" keygen --private "$work/native.key" --public "$work/native.pub" 2>/dev/null
win keygen --private "$(wpath "$work/windows.key")" --public "$(wpath "$work/windows.pub")" >/dev/null 2>&1
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/openssl.key" 2>/dev/null
openssl pkey -in "$work/openssl.key" -pubout 2>/dev/null | grep -v -- ----- | tr -d '\n' >"$work/openssl.pub"
for k in native windows openssl; do
  [ -s "$work/$k.key" ] && [ -s "$work/$k.pub" ] || { bad "no $k key"; exit 1; }
  # Every public key is the one-line form of what openssl derives from the private key.
  derived=$(openssl pkey -in "$work/$k.key" -pubout 2>/dev/null | grep -v -- ----- | tr -d '\n')
  [ "$derived" = "$(tr -d '\r\n' <"$work/$k.pub")" ] && ok "$k public key matches its private key" || bad "$k public key"
done
[ "$(stat -c %a "$work/native.key")" = 600 ] && ok "native private key is owner-only" || bad "native key mode"

# Each key signs three manifests: by the native tool, the Windows tool and openssl.
for k in native windows openssl; do
  "$native" update --root "$work/client" --base-url "$base" --version "n-$k" --output "$work/$k-by-native.json" \
    --sign-key "$work/$k.key" --expires-in 7
  win update --root "$(wpath "$work/client")" --base-url "$base" --version "w-$k" \
    --output "$(wpath "$work/$k-by-windows.json")" --sign-key "$(wpath "$work/$k.key")" >/dev/null
  # The tool writes the fields; openssl signs the same bytes again.
  "$native" update --root "$work/client" --base-url "$base" --version "o-$k" --output "$work/$k-by-openssl.json" \
    --sign-key "$work/$k.key"
  openssl dgst -sha256 -sign "$work/$k.key" "$work/$k-by-openssl.json" | base64 -w0 >"$work/$k-by-openssl.json.sig"
done
grep -q '"issuedAt": "' "$work/native-by-windows.json" && grep -q '"expiresAt": "' "$work/native-by-native.json" &&
  ok "signed manifests carry issuedAt and expiresAt" || bad "freshness fields"
# Without --expires-in a signed manifest expires after 30 days; with --manifest-url it names its address.
expiry=$(sed -n 's/.*"expiresAt": "\(.*\)".*/\1/p' "$work/native-by-windows.json")
issued=$(sed -n 's/.*"issuedAt": "\(.*\)".*/\1/p' "$work/native-by-windows.json")
[ $(( $(date -d "$expiry" +%s) - $(date -d "$issued" +%s) )) = $((30 * 86400)) ] &&
  ok "the default expiry is 30 days" || bad "default expiry: $issued to $expiry"
"$native" update --root "$work/client" --base-url "$base" --version u --output "$work/unsigned.json" \
  --manifest-url http://files.example.org/m.json
"$native" update --root "$work/client" --base-url "$base" --version u --output "$work/addressed.json" \
  --manifest-url http://files.example.org/m.json --sign-key "$work/native.key"
win update --root "$(wpath "$work/client")" --base-url "$base" --version u --output "$(wpath "$work/addressed-w.json")" \
  --manifest-url http://files.example.org/m.json --sign-key "$(wpath "$work/native.key")" >/dev/null
! grep -q '"manifestUrl"' "$work/unsigned.json" && ! grep -q '"expiresAt"' "$work/unsigned.json" &&
  grep -q '"manifestUrl": "http://files.example.org/m.json"' "$work/addressed.json" &&
  grep -q '"manifestUrl": "http://files.example.org/m.json"' "$work/addressed-w.json" &&
  ok "a signed manifest names its address, an unsigned one is as before" || bad "manifestUrl"
out=$("$native" verify --key "$work/native.pub" "$work/addressed.json" 2>&1) && [[ "$out" == *"; for http://files.example.org/m.json"* ]] &&
  ok "verify names the address" || bad "verify of an addressed manifest: $out"
warn=$("$native" update --root "$work/client" --base-url "$base" --version u --output "$work/long.json" \
  --sign-key "$work/native.key" --expires-in 400 2>&1 >/dev/null)
[[ "$warn" == *"warning: --expires-in 400"* ]] && grep -q '"expiresAt"' "$work/long.json" &&
  ok "an expiry over a year is written with a warning" || bad "long expiry: $warn"

# ... and every signature verifies with all three verifiers.
for k in native windows openssl; do
  openssl pkey -in "$work/$k.key" -pubout -out "$work/$k.pub.pem" 2>/dev/null
  for s in native windows openssl; do
    m="$work/$k-by-$s.json"
    out=$("$native" verify --key "$work/$k.pub" "$m" 2>&1) || bad "native verify: $k key, signed by $s: $out"
    out=$(win verify --key "$(wpath "$work/$k.pub")" "$(wpath "$m")" 2>&1) || bad "windows verify: $k key, signed by $s: $out"
    base64 -d "$m.sig" >"$m.der"
    openssl dgst -sha256 -verify "$work/$k.pub.pem" -signature "$m.der" "$m" >/dev/null ||
      bad "openssl verify: $k key, signed by $s"
  done
done
[ $fail = 0 ] && ok "27 signatures: 3 keys x 3 signers x 3 verifiers"

# verify says why, with exit 1: a changed byte, another key, an expired manifest.
expect_invalid() {  # reason, then the verify arguments
  local want=$1; shift
  local out code=0
  out=$("$native" verify "$@" 2>&1) || code=$?
  if [ $code = 1 ] && [[ "$out" == *"$want"* ]]; then ok "verify refuses: $want"; else bad "verify ($code): $want: $out"; fi
}
cp "$work/native-by-native.json" "$work/changed.json"
cp "$work/native-by-native.json.sig" "$work/changed.json.sig"
sed -i 's/"n-native"/"n-nativE"/' "$work/changed.json"
expect_invalid "the signature does not match" --key "$work/native.pub" "$work/changed.json"
expect_invalid "the signature does not match" --key "$work/windows.pub" "$work/native-by-native.json"
printf '{"version": "old", "expiresAt": "2020-01-01T00:00:00Z"}\n' >"$work/old.json"
openssl dgst -sha256 -sign "$work/openssl.key" "$work/old.json" | base64 -w0 >"$work/old.json.sig"
expect_invalid "expired at 2020-01-01T00:00:00Z" --key "$work/openssl.pub" "$work/old.json"
printf '{"version": "forever"}\n' >"$work/forever.json"
openssl dgst -sha256 -sign "$work/openssl.key" "$work/forever.json" | base64 -w0 >"$work/forever.json.sig"
expect_invalid "manifest signature: the manifest has no expiry time" --key "$work/openssl.pub" "$work/forever.json"
out=$(win verify --key "$(wpath "$work/native.pub")" "$(wpath "$work/changed.json")" 2>&1) && bad "windows verify accepted a change" ||
  ok "windows verify refuses a change"

# sign: a written manifest signed again without its files, by another key, by both
# tools; every byte but the two stamps stays, and verify names the key that signed.
for t in native windows; do
  m="$work/resigned-$t.json"
  cp "$work/native-by-native.json" "$m"
  cp "$work/native-by-native.json.sig" "$m.sig"
  if [ $t = native ]; then
    "$native" sign --key "$work/openssl.key" --expires-in 3 "$m" 2>/dev/null || bad "native sign"
  else
    win sign --key "$(wpath "$work/openssl.key")" --expires-in 3 "$(wpath "$m")" >/dev/null 2>&1 || bad "windows sign"
  fi
  diff <(grep -v -e issuedAt -e expiresAt "$work/native-by-native.json") <(grep -v -e issuedAt -e expiresAt "$m") >/dev/null &&
    [ "$(grep -c -e '"issuedAt": "' -e '"expiresAt": "' "$m")" = 2 ] && ok "$t sign keeps every byte but the stamps" ||
    bad "$t sign changed the manifest"
  out=$("$native" verify --key "$work/native.pub" --key "$work/openssl.pub" "$m" 2>&1) &&
    [[ "$out" == *"signed by the key in $work/openssl.pub"* ]] && ok "verify with two keys names the one that signed ($t)" ||
    bad "verify with two keys: $out"
  base64 -d "$m.sig" >"$m.der"
  openssl dgst -sha256 -verify "$work/openssl.pub.pem" -signature "$m.der" "$m" >/dev/null && ok "openssl verifies $t sign" ||
    bad "openssl verify of $t sign"
done
expect_invalid "the signature does not match with this manifest and any of the 2 keys" \
  --key "$work/native.pub" --key "$work/windows.pub" "$work/resigned-native.json"
# sign without --expires-in gives the default expiry and keeps the address the manifest names.
# A manifest dated ahead of every clock: verify names its date, sign warns of it.
printf '{"version": "ahead", "issuedAt": "2099-01-01T00:00:00Z", "expiresAt": "2099-02-01T00:00:00Z"}\n' >"$work/ahead.json"
openssl dgst -sha256 -sign "$work/openssl.key" "$work/ahead.json" | base64 -w0 >"$work/ahead.json.sig"
expect_invalid "signed manifest was issued at 2099-01-01T00:00:00Z, later than this computer's clock allows" \
  --key "$work/openssl.pub" "$work/ahead.json"
out=$(win verify --key "$(wpath "$work/openssl.pub")" "$(wpath "$work/ahead.json")" 2>&1) && bad "windows verify accepted 2099" ||
  { [[ "$out" == *"issued at 2099-01-01T00:00:00Z, later than"* ]] && ok "windows verify refuses 2099" || bad "windows verify 2099: $out"; }
warn=$("$native" sign --key "$work/openssl.key" "$work/ahead.json" 2>&1 >/dev/null)
[[ "$warn" == *"warning: the manifest was issued at 2099-01-01T00:00:00Z, later than this computer's clock"* ]] &&
  ok "sign warns of an issue time ahead of the clock" || bad "sign of a manifest from 2099: $warn"
cp "$work/addressed.json" "$work/readdressed.json"
"$native" sign --key "$work/openssl.key" "$work/readdressed.json" 2>/dev/null || bad "sign of an addressed manifest"
expiry=$(sed -n 's/.*"expiresAt": "\(.*\)".*/\1/p' "$work/readdressed.json")
issued=$(sed -n 's/.*"issuedAt": "\(.*\)".*/\1/p' "$work/readdressed.json")
[ $(( $(date -d "$expiry" +%s) - $(date -d "$issued" +%s) )) = $((30 * 86400)) ] &&
  [ "$(grep -c '"manifestUrl": "http://files.example.org/m.json"' "$work/readdressed.json")" = 1 ] &&
  out=$("$native" verify --key "$work/openssl.pub" "$work/readdressed.json" 2>&1) &&
  [[ "$out" == *"; for http://files.example.org/m.json"* ]] &&
  ok "sign keeps manifestUrl and expires after 30 days by default" || bad "sign of an addressed manifest: $issued to $expiry: $out"
warn=$("$native" sign --key "$work/openssl.key" --expires-in 400 "$work/readdressed.json" 2>&1 >/dev/null)
[[ "$warn" == *"warning: --expires-in 400"* ]] && ok "sign warns of an expiry over a year" || bad "sign long expiry: $warn"

# keygen never overwrites; signing needs --output; an unusable key is refused before hashing.
before=$(sha256sum "$work/native.key")
code=0; "$native" keygen --private "$work/native.key" --public "$work/new.pub" 2>/dev/null || code=$?
[ $code = 1 ] && [ "$before" = "$(sha256sum "$work/native.key")" ] && [ ! -e "$work/new.pub" ] &&
  ok "keygen refuses to overwrite" || bad "keygen overwrite ($code)"
code=0; win keygen --private "$(wpath "$work/windows.key")" --public "$(wpath "$work/new.pub")" >/dev/null 2>&1 || code=$?
[ $code = 1 ] && [ ! -e "$work/new.pub" ] && ok "windows keygen refuses to overwrite" || bad "windows keygen overwrite ($code)"
# A public key that cannot be written leaves no private key behind (here a link to nowhere).
ln -s "$work/nowhere/x.pub" "$work/dangling.pub"
code=0; "$native" keygen --private "$work/orphan.key" --public "$work/dangling.pub" 2>/dev/null || code=$?
[ $code = 1 ] && [ ! -e "$work/orphan.key" ] && ok "keygen that fails leaves nothing behind" || bad "keygen orphan ($code)"
code=0; "$native" update --root "$work/client" --base-url "$base" --version 1 --sign-key "$work/native.key" >/dev/null 2>&1 || code=$?
[ $code = 2 ] && ok "--sign-key without --output is bad usage" || bad "--sign-key without --output ($code)"
code=0; "$native" update --root "$work/client" --base-url "$base" --version 1 --output "$work/x.json" \
  --sign-key "$work/native.pub" 2>/dev/null || code=$?
[ $code = 1 ] && [ ! -e "$work/x.json" ] && ok "a public key cannot sign" || bad "signing with a public key ($code)"
exit $fail
