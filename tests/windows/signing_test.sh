#!/usr/bin/env bash
# Authenticode through windows/sign with a throwaway certificate made here:
# osslsigncode verify accepts the signed launcher and the signed setup (its
# uninstaller signed inside it), trusting only that certificate; a byte changed
# after signing is refused; without a certificate nothing is changed.
# Usage: signing_test.sh LAUNCHER-EXE SOURCE-DIR VERSION
set -uo pipefail
launcher=$(realpath "$1") src=$(realpath "$2") version=$3
for tool in openssl osslsigncode makensis; do
    command -v "$tool" >/dev/null || { echo "signing_test: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vdl-sign.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
ok() { echo "ok: $*"; }
bad() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# A self-signed code-signing certificate, its key in a .p12 behind a password file.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vendral Test Signing" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null || { echo "signing_test: openssl req failed"; exit 1; }
echo "test password" >"$tmp/password"
openssl pkcs12 -export -inkey "$tmp/key.pem" -in "$tmp/cert.pem" -out "$tmp/cert.p12" -passout file:"$tmp/password" ||
    { echo "signing_test: openssl pkcs12 failed"; exit 1; }
verify() { osslsigncode verify -CAfile "$tmp/cert.pem" -in "$1" >"$tmp/verify.log" 2>&1; }

# Without a certificate: the file stays as it was, and the build says so.
cp "$launcher" "$tmp/unsigned.exe"
out=$(env -u VDL_SIGN_PKCS12 -u VDL_SIGN_PASSWORD_FILE bash "$src/windows/sign" "$tmp/unsigned.exe")
if cmp -s "$launcher" "$tmp/unsigned.exe" && [[ $out == *"NOT signed"* ]]; then ok "unsigned without a certificate, and said so"; else bad "without a certificate: $out"; fi

export VDL_SIGN_PKCS12="$tmp/cert.p12" VDL_SIGN_PASSWORD_FILE="$tmp/password"
cp "$launcher" "$tmp/VendralLauncher.exe"
if bash "$src/windows/sign" "$tmp/VendralLauncher.exe" >/dev/null && verify "$tmp/VendralLauncher.exe"; then
    ok "the signed launcher verifies"
else
    bad "the signed launcher does not verify: $(cat "$tmp/verify.log")"
fi
grep -q 'Message digest algorithm *: SHA256' "$tmp/verify.log" || bad "the launcher's signature digest is not SHA-256: $(cat "$tmp/verify.log")"

# The setup made as make dist makes it: the signed launcher inside, then the uninstaller and the setup signed.
makensis -V1 -NOCD -DVERSION="$version" -DVERSION4="${version}.0" -DLAUNCHER="$tmp/VendralLauncher.exe" \
    -DICON="$src/assets/vendral.ico" -DOUTFILE="$tmp/setup.exe" "-DSIGN=bash \"$src/windows/sign\"" \
    "$src/windows/vendral-launcher.nsi" >"$tmp/makensis.log" 2>&1 || bad "makensis failed: $(cat "$tmp/makensis.log")"
if verify "$tmp/setup.exe"; then ok "the signed setup verifies"; else bad "the signed setup does not verify: $(cat "$tmp/verify.log")"; fi
grep -q 'the uninstaller signed' "$tmp/makensis.log" || bad "the uninstaller was not signed: $(cat "$tmp/makensis.log")"

# One byte changed after signing (in the code, then in the middle of the setup's data).
for f in VendralLauncher.exe setup.exe; do
    cp "$tmp/$f" "$tmp/changed-$f"
    size=$(stat -c %s "$tmp/$f")
    offset=$((size / 3))
    byte=$(od -An -tu1 -j "$offset" -N1 "$tmp/$f" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$tmp/changed-$f" bs=1 seek="$offset" conv=notrunc status=none
    if verify "$tmp/changed-$f"; then bad "$f with a byte changed after signing verifies"; else ok "$f with a byte changed after signing is refused"; fi
done

[ "$failures" -eq 0 ] || { echo "signing_test: $failures failed"; exit 1; }
echo "signing_test: all passed"
