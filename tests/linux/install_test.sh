#!/usr/bin/env bash
# The players' Linux install, run for real from the download in a temporary
# HOME whose name has a space and non-ASCII letters: the Wine check against
# stub Wines on faked distributions; the prefix, menu entry and icons made with
# the real Wine; a second run that changes nothing; --print-env; the launcher
# started by the script and by its menu entry, showing its main window on the
# test display; --uninstall; the Lutris installer.
# Usage: install_test.sh DIST-ZIP MAINWINDOW-PROBE-EXE SOURCE-DIR
set -uo pipefail
zip=$(realpath "$1") probe=$(realpath "$2") src=$(realpath "$3")

for tool in shellcheck desktop-file-validate gio python3 wine wineserver cmake; do
    command -v "$tool" >/dev/null || { echo "install_test: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done
python3 -c 'import yaml' 2>/dev/null || { echo "install_test: python3-yaml is missing"; exit 1; }
[ -f "$zip" ] || { echo "install_test: $zip is missing (the dist target writes it)"; exit 1; }
# Wine maps file names through the locale.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
    *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
    *) export LC_ALL=C.UTF-8 ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vdl-linux-ä.XXXXXX")
home="$tmp/home of ö"
data="$home/.local/share"
prefix="$data/vendral/prefix"
cleanup() {
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
ok() { echo "ok: $*"; }
bad() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: counts a failure when the command fails.
check() { if "${@:2}"; then ok "$1"; else bad "$1"; fi; }

# The player's environment: none of the test run's Wine settings.
player() { env -u WINEPREFIX -u WINEARCH -u WINEDLLOVERRIDES -u WINEDEBUG -u XDG_DATA_HOME HOME="$home" "$@"; }

# The download, as a player unpacks it.
mkdir -p "$tmp/download"
(cd "$tmp/download" && cmake -E tar xf "$zip") || { echo "install_test: cannot unpack $zip"; exit 1; }
dist=$(echo "$tmp"/download/VendralLauncher-*)
for f in VendralLauncher.exe vendral-launcher.sh vendral-launcher.yml README-players.txt \
    icons/vendral-launcher-48.png icons/vendral-launcher-128.png icons/vendral-launcher-256.png; do
    [ -f "$dist/$f" ] || bad "the download has no $f"
done
check "the download's script is the source's" cmp -s "$dist/vendral-launcher.sh" "$src/linux/vendral-launcher.sh"
# The realm's settings beside the script: the realm on a closed port of this machine.
cat >"$dist/launcher.config.json" <<'EOF'
{"RealmAddress": "127.0.0.1", "AuthPort": 9, "WorldPort": 9, "AutoCheckUpdates": false,
 "UpdateManifestUrl": "http://127.0.0.1:9/manifest.json", "ClientManifestUrl": "http://127.0.0.1:9/client.json"}
EOF
script="$dist/vendral-launcher.sh"

check "shellcheck passes" shellcheck "$src/linux/vendral-launcher.sh"
check "the Lutris installer parses and installs" python3 "$src/tests/linux/lutris_check.py" "$dist/vendral-launcher.yml"

# --- Wine missing or too old: the install line for the distribution, exit 3, nothing installed.
stub_wine() { # DIR VERSION-LINE: a wine that reports that version and records how it was started
    mkdir -p "$1"
    cat >"$1/wine" <<EOF
#!/bin/sh
if [ "\${1:-}" = --version ]; then echo '$2'; exit 0; fi
{ echo "WINEPREFIX=\$WINEPREFIX"; echo "PWD=\$PWD"; for a; do echo "ARG=\$a"; done; } >"\$0.log"
EOF
    chmod +x "$1/wine"
}
old_cases=(
    # os-release | wine --version ("" = no wine) | expected in the output
    'ID=debian|wine-6.0|sudo apt install wine'
    'ID=linuxmint\nID_LIKE="ubuntu debian"|wine-5.0.3 (Ubuntu 5.0.3-1)|sudo apt install wine'
    'ID=fedora|wine-6.23 (Staging)|sudo dnf install wine'
    'ID="arch"|not a wine|sudo pacman -S wine'
    'ID="opensuse-tumbleweed"\nID_LIKE="opensuse suse"|wine-6.0|sudo zypper install wine'
    'ID=steamos\nID_LIKE=arch|wine-6.0|flatpak install --user flathub net.lutris.Lutris'
    'ID=gentoo|wine-6.0|package manager'
    'ID=fedora||sudo dnf install wine'
)
for row in "${old_cases[@]}"; do
    IFS='|' read -r osr version want <<<"$row"
    case_dir="$tmp/old"
    rm -rf "$case_dir" "$home"
    mkdir -p "$case_dir/bin"
    printf '%b\n' "$osr" >"$case_dir/os-release"
    [ -n "$version" ] && stub_wine "$case_dir/bin" "$version"
    out=$(player PATH="$case_dir/bin" VDL_OS_RELEASE="$case_dir/os-release" /bin/sh "$script" 2>&1)
    rc=$?
    if [ "$rc" = 3 ] && [[ "$out" == *"$want"* ]] && [[ "$out" == *"${version:-no wine}"* ]] && [ ! -e "$home" ]; then
        ok "${osr%%\\n*}, ${version:-no wine}: exit 3 with '$want'"
    else
        bad "${osr%%\\n*}, ${version:-no wine}: exit $rc, nothing installed expected, '$want' expected in: $out"
    fi
done

# --- A new enough Wine (a stub) in a home with the characters that need quoting:
# the menu entry, read by GLib, starts that Wine with the prefix and the launcher.
(
    failures=0
    home="$tmp/stub home \"q' \$x %d \\ ü"
    stub_wine "$tmp/new" "wine-10.0 (Staging)"
    fake="$tmp/stub prefix"
    mkdir -p "$fake"
    echo '#arch=win64' >"$fake/system.reg"
    app="$home/.local/share/vendral"
    entry="$home/.local/share/applications/vendral-launcher.desktop"
    expected=$(printf 'WINEPREFIX=%s\nPWD=%s\nARG=%s' "$fake" "$app" "$app/VendralLauncher.exe")
    out=$(player PATH="$tmp/new:$PATH" WINEPREFIX="$fake" sh "$script" --no-start 2>&1)
    check "Wine 10 is new enough" [ $? = 0 ]
    check "the quoted menu entry is valid" desktop-file-validate "$entry"
    rm -f "$tmp/new/wine.log"
    player PATH="$tmp/new:$PATH" gio launch "$entry"
    for _ in $(seq 50); do [ -s "$tmp/new/wine.log" ] && break; sleep 0.1; done
    check "the menu entry starts the launcher in the prefix" [ "$(cat "$tmp/new/wine.log")" = "$expected" ]
    rm -f "$tmp/new/wine.log"
    out=$(player PATH="$tmp/new:$PATH" WINEPREFIX="$fake" sh "$script" 2>&1)
    check "the script starts the launcher in the prefix: $out" [ "$(cat "$tmp/new/wine.log")" = "$expected" ]
    echo '#arch=win32' >"$fake/system.reg"
    out=$(player PATH="$tmp/new:$PATH" WINEPREFIX="$fake" sh "$script" --no-start 2>&1)
    rc=$?
    refused_32() { [ "$rc" = 1 ] && [[ "$out" == *32-bit* ]]; }
    check "a 32-bit prefix is refused: $out" refused_32
    exit "$failures"
)
failures=$((failures + $?))

# --- The real Wine: the prefix, the launcher, its settings, the menu entry and icons.
rm -rf "$home"
out=$(player sh "$script" --no-start 2>&1)
rc=$?
echo "$out"
check "the first run succeeds" [ "$rc" = 0 ]
check "a 64-bit prefix was made" grep -q '^#arch=win64' "$prefix/system.reg"
check "the launcher was copied" cmp -s "$dist/VendralLauncher.exe" "$data/vendral/VendralLauncher.exe"
check "the realm's settings were copied" cmp -s "$dist/launcher.config.json" "$data/vendral/launcher.config.json"
entry="$data/applications/vendral-launcher.desktop"
check "desktop-file-validate passes" desktop-file-validate "$entry"
check "the entry names the icon" grep -qx 'Icon=vendral-launcher' "$entry"
for size in 48 128 256; do
    icon="$data/icons/hicolor/${size}x$size/apps/vendral-launcher.png"
    # A PNG's width and height are the big-endian words at bytes 16 and 20.
    dims=$(od --endian=big -An -tu4 -j16 -N8 "$icon" 2>/dev/null | xargs)
    check "the $size px icon is a $size px PNG" [ "$dims" = "$size $size" ]
done

# --- A second run changes nothing.
snapshot() {
    find "$home" -path "$prefix" -prune -o -printf '%p %s %T@ %m\n' | sort
    stat -c '%n %Y' "$prefix/system.reg"
}
before=$(snapshot)
out=$(player sh "$script" --no-start 2>&1)
check "the second run succeeds: $out" [ $? = 0 ]
check "the second run changes nothing" [ "$before" = "$(snapshot)" ]

# --- --print-env names the prefix, for the player's own tools.
got=$(player sh "$script" --print-env | (eval "$(cat)" && printf '%s' "$WINEPREFIX"))
check "--print-env names the prefix" [ "$got" = "$prefix" ]
own="$tmp/own prefix 'ü' \$HOME"
got=$(player WINEPREFIX="$own" sh "$script" --print-env | (eval "$(cat)" && printf '%s' "$WINEPREFIX"))
check "--print-env names the player's own WINEPREFIX" [ "$got" = "$own" ]

# --- The launcher started by the script, then by its menu entry, shows its main window.
winexe="Z:${data//\//\\}\\vendral\\VendralLauncher.exe"
out=$(player sh "$script" 2>&1)
check "the script starts the launcher: $out" [ $? = 0 ]
check "the started launcher shows its main window" env WINEPREFIX="$prefix" wine "$probe" "$winexe"
player gio launch "$entry"
check "the menu entry's launcher shows its main window" env WINEPREFIX="$prefix" wine "$probe" "$winexe"

# --- --uninstall removes the entry, the icons and the launcher, never the prefix.
out=$(player sh "$script" --uninstall 2>&1)
check "--uninstall succeeds: $out" [ $? = 0 ]
check "the entry is gone" [ ! -e "$entry" ]
check "the icons are gone" [ -z "$(find "$data/icons" -name 'vendral-launcher.png')" ]
check "the launcher is gone" [ ! -e "$data/vendral/VendralLauncher.exe" ]
check "the prefix stays" [ -f "$prefix/system.reg" ]
check "the player's settings stay" [ -f "$data/vendral/launcher.config.json" ]
check "a second --uninstall succeeds" player sh "$script" --uninstall

if [ "$failures" != 0 ]; then
    echo "install_test: $failures checks failed"
    exit 1
fi
echo "install_test: all checks passed"
