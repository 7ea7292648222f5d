#!/usr/bin/env bash
# Runs the setup tests (setup_test.cpp) in a Wine prefix of their own, made for
# a temporary home whose name has a space and non-ASCII letters: the setup
# writes to the Start menu, the desktop (Wine links it to $HOME) and HKCU, and
# none of that may reach the player's home or the other tests' prefix.
# Usage: setup_test.sh TEST-PROGRAM SETUP-EXE LAUNCHER-EXE CONFIG VERSION [gtest options]
set -uo pipefail
program=$(realpath "$1") setup=$(realpath "$2") launcher=$(realpath "$3") config=$(realpath "$4") version=$5
shift 5
source "$(dirname "$0")/../../scripts/wine-env"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vdl-setup-ä.XXXXXX")
export HOME="$tmp/home of ö" WINEPREFIX="$tmp/prefix"
mkdir -p "$HOME"
cleanup() {
    wineserver -k 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

export VDL_SETUP_EXE=$(winepath -w "$setup" 2>/dev/null) VDL_LAUNCHER_EXE=$(winepath -w "$launcher" 2>/dev/null)
export VDL_SETUP_CONFIG=$(winepath -w "$config" 2>/dev/null) VDL_SETUP_VERSION=$version
wine "$program" --gtest_color=no "$@"
rc=$?
# The desktop is the temporary home: the uninstaller left nothing there.
wineserver -w
exit "$rc"
