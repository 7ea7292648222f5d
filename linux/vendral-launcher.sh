#!/bin/sh
# Vendral Launcher on Linux, from the download to the application menu in one
# command. Run it from the unpacked download, beside VendralLauncher.exe:
#
#   sh vendral-launcher.sh              install (once) and start the launcher
#   sh vendral-launcher.sh --no-start   install only
#   sh vendral-launcher.sh --print-env  the WINEPREFIX the launcher runs in
#   sh vendral-launcher.sh --uninstall  remove the menu entry, the icon and the
#                                       launcher; the prefix and any client stay
#
# It checks for Wine 7.0 or later, makes a quiet 64-bit Wine prefix in
# $XDG_DATA_HOME/vendral/prefix (or uses $WINEPREFIX), copies the launcher (and
# a launcher.config.json from beside this script) into $XDG_DATA_HOME/vendral/,
# writes the menu entry vendral-launcher.desktop with its icon, and starts the
# launcher in that prefix. Running it again changes nothing but the start.
#
# VDL_OS_RELEASE names the file that tells the distribution (default
# /etc/os-release), so that the install hints can be tried anywhere.
#
# Exit status: 0 done, 1 failed, 2 bad usage, 3 Wine missing or too old.

set -u

prog=vendral-launcher
min_wine=7
exe_name=VendralLauncher.exe
icon_name=vendral-launcher
icon_sizes="48 128 256"
# No Mono or Gecko prompts while the prefix is made, and no menu entries of
# Wine's own for what runs in it.
overrides="mscoree=d;mshtml=d;winemenubuilder.exe=d"

say() { printf '%s: %s\n' "$prog" "$*"; }
fail() {
    say "$*" >&2
    exit 1
}

usage() {
    cat <<EOF
usage: sh vendral-launcher.sh [--no-start | --print-env | --uninstall]
  (no option)   check Wine, make the Wine prefix, install the launcher with its
                menu entry and icon, and start it
  --no-start    the same without starting the launcher
  --print-env   print the WINEPREFIX the launcher runs in, for your own tools
  --uninstall   remove the menu entry, the icon and the installed launcher;
                the Wine prefix and any game client in it stay
EOF
}

mode=install
start=1
for arg in "$@"; do
    case $arg in
        --no-start) start=0 ;;
        --print-env | --uninstall)
            [ "$mode" = install ] || {
                usage >&2
                exit 2
            }
            mode=${arg#--}
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        *)
            usage >&2
            exit 2
            ;;
    esac
done

# Where everything goes (the XDG base directories; a relative XDG_DATA_HOME is
# ignored, as the XDG rules ask).
case ${XDG_DATA_HOME:-} in
    /*) data=$XDG_DATA_HOME ;;
    *)
        [ -n "${HOME:-}" ] || fail "HOME is not set"
        data=$HOME/.local/share
        ;;
esac
app_dir=$data/vendral
prefix=${WINEPREFIX:-$app_dir/prefix}
entry=$data/applications/$icon_name.desktop
log=$app_dir/wine.log

# Single quotes for a shell, so that the output of --print-env can be eval'ed.
sh_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

if [ "$mode" = print-env ]; then
    printf 'export WINEPREFIX=%s\n' "$(sh_quote "$prefix")"
    exit 0
fi

icon_path() { printf '%s/icons/hicolor/%sx%s/apps/%s.png' "$data" "$1" "$1" "$icon_name"; }

if [ "$mode" = uninstall ]; then
    rm -f "$entry" "$app_dir/$exe_name" "$log" || fail "could not remove the launcher"
    for size in $icon_sizes; do
        rm -f "$(icon_path "$size")" || fail "could not remove the icon"
    done
    rmdir "$app_dir" 2>/dev/null
    say "removed the menu entry, the icon and the launcher"
    [ -d "$prefix" ] && say "kept the Wine prefix $prefix and any game client in it"
    [ -f "$app_dir/launcher.config.json" ] && say "kept your settings in $app_dir/launcher.config.json"
    exit 0
fi

# The download: the launcher, its icons and maybe the realm's settings, beside
# this script.
here=${0%/*}
[ "$here" = "$0" ] && here=.
here=$(cd "$here" && pwd) || fail "cannot find the folder of this script"
[ -f "$here/$exe_name" ] || fail "$exe_name is not beside this script (in $here)"
for size in $icon_sizes; do
    [ -f "$here/icons/$icon_name-$size.png" ] || fail "the icon icons/$icon_name-$size.png is not beside this script"
done

# Wine: "wine" or, where that is the name, "wine64", 7.0 or later. Debian's
# wine prints a hint about 32-bit Wine unless its debug output is off.
WINEDEBUG=${WINEDEBUG:--all}
export WINEDEBUG
unset WINEARCH # the prefix knows its own; only a new one is told
wine_major() {
    major=${1#wine-}
    [ "$major" != "$1" ] || return 1
    major=${major%%[!0-9]*}
    [ -n "$major" ] && printf '%s' "$major"
}
nl='
'
wine=""
found=""
for name in wine wine64; do
    path=$(command -v "$name" 2>/dev/null) || continue
    version=$("$path" --version 2>/dev/null)
    version=${version%%"$nl"*}
    found=${found:-"${version:-a Wine of unknown version} at $path"}
    major=$(wine_major "$version") || continue
    if [ "$major" -ge "$min_wine" ]; then
        wine=$path
        break
    fi
done

# The one command that installs Wine here, from the distribution's ID and then
# the IDs it is like.
install_hint() {
    id="" like=""
    if [ -r "${VDL_OS_RELEASE:-/etc/os-release}" ]; then
        while IFS='=' read -r key value || [ -n "$key" ]; do
            value=${value#[\"\']}
            value=${value%[\"\']}
            case $key in
                ID) id=$value ;;
                ID_LIKE) like=$value ;;
            esac
        done <"${VDL_OS_RELEASE:-/etc/os-release}"
    fi
    for d in $id $like; do
        case $d in
            steamos)
                say "SteamOS has no Wine of its own: install Lutris from Flathub with"
                echo "    flatpak install --user flathub net.lutris.Lutris"
                say "then, in Lutris, '+' > 'Install from a local install script' > vendral-launcher.yml (beside this script)."
                return
                ;;
            debian | ubuntu)
                say "install it with"
                echo "    sudo apt install wine"
                say "(a release whose own Wine is older than 7.0, such as Debian 11 or Ubuntu 22.04, needs WineHQ's packages)"
                return
                ;;
            fedora)
                say "install it with"
                echo "    sudo dnf install wine"
                return
                ;;
            arch)
                say "install it with"
                echo "    sudo pacman -S wine"
                return
                ;;
            opensuse* | suse)
                say "install it with"
                echo "    sudo zypper install wine"
                return
                ;;
        esac
    done
    say "install Wine $min_wine.0 or later with your distribution's package manager (the package is usually called wine)"
}

if [ -z "$wine" ]; then
    {
        if [ -n "$found" ]; then
            say "Vendral Launcher needs Wine $min_wine.0 or later; found $found"
        else
            say "Vendral Launcher needs Wine $min_wine.0 or later; no wine was found"
        fi
        install_hint
    } >&2
    exit 3
fi

# The prefix: made once, quietly, and reused. A 32-bit prefix cannot run the
# 64-bit launcher.
if [ -f "$prefix/system.reg" ]; then
    if grep -q '^#arch=win32' "$prefix/system.reg"; then
        fail "$prefix is a 32-bit Wine prefix; the launcher needs a 64-bit one (unset WINEPREFIX to use its own)"
    fi
else
    say "preparing the Wine prefix $prefix (once; this takes a minute)"
    mkdir -p "$prefix" || fail "cannot create $prefix"
    WINEPREFIX=$prefix WINEARCH=win64 WINEDLLOVERRIDES=$overrides "$wine" wineboot --init >/dev/null 2>&1 ||
        fail "Wine could not prepare the prefix $prefix"
    # The registry reaches the disk when the prefix's Wine server ends.
    server=""
    for name in "${wine%/*}/wineserver" "${wine%/*}/wineserver64"; do
        [ -x "$name" ] && server=$name && break
    done
    [ -n "$server" ] || server=$(command -v wineserver) || server=""
    [ -n "$server" ] && WINEPREFIX=$prefix "$server" -w
    tries=0
    while [ ! -f "$prefix/system.reg" ] && [ "$tries" -lt 60 ]; do
        sleep 1
        tries=$((tries + 1))
    done
    [ -f "$prefix/system.reg" ] || fail "Wine could not prepare the prefix $prefix"
fi

# Copies $1 to $2 unless $2 already holds the same bytes; replaces by renaming,
# so that a launcher running from $2 keeps its file.
install_file() {
    if [ -f "$2" ] && cmp -s "$1" "$2"; then
        return 0
    fi
    if ! { mkdir -p "${2%/*}" && cp "$1" "$2.new" && chmod "$3" "$2.new" && mv -f "$2.new" "$2"; }; then
        fail "cannot write $2"
    fi
    changed=1
}

# An argument of a desktop entry's Exec key: quoted, with \ " ` $ escaped, and
# then every backslash doubled and % written as %%, as string values ask.
desktop_arg() {
    printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g')" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g'
}
desktop_string() { printf '%s' "$1" | sed 's/\\/\\\\/g'; }

changed=0
install_file "$here/$exe_name" "$app_dir/$exe_name" 755
# The realm's settings: only for a first install, since the launcher keeps the
# player's own settings in that file.
if [ -f "$here/launcher.config.json" ] && [ ! -e "$app_dir/launcher.config.json" ]; then
    install_file "$here/launcher.config.json" "$app_dir/launcher.config.json" 644
fi
for size in $icon_sizes; do
    install_file "$here/icons/$icon_name-$size.png" "$(icon_path "$size")" 644
done

desktop_entry() {
    cat <<EOF
[Desktop Entry]
Type=Application
Version=1.4
Name=Vendral Launcher
GenericName=Game Launcher
Comment=Realm status, updates and the game client of the Vendral realm
Icon=$icon_name
Exec=env $(desktop_arg "WINEPREFIX=$prefix") $(desktop_arg "WINEDEBUG=-all") $(desktop_arg "WINEDLLOVERRIDES=$overrides") $(desktop_arg "$wine") $(desktop_arg "$app_dir/$exe_name")
Path=$(desktop_string "$app_dir")
Terminal=false
Categories=Game;
Keywords=WoW;Warcraft;realm;Wine;
StartupWMClass=vendrallauncher.exe
EOF
}
content=$(desktop_entry)
if [ ! -f "$entry" ] || [ "$(cat "$entry")" != "$content" ]; then
    if ! { mkdir -p "${entry%/*}" && printf '%s\n' "$content" >"$entry.new" && mv -f "$entry.new" "$entry"; }; then
        fail "cannot write $entry"
    fi
    changed=1
fi
if [ "$changed" = 1 ]; then
    say "installed Vendral Launcher in $app_dir, with the menu entry $entry"
else
    say "Vendral Launcher is installed in $app_dir"
fi

[ "$start" = 1 ] || exit 0

# The launcher outlives this script and its terminal; Wine's own messages go to
# a log beside it.
cd "$app_dir" || fail "cannot enter $app_dir"
WINEPREFIX=$prefix WINEDLLOVERRIDES="$overrides${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}" \
    nohup "$wine" "$app_dir/$exe_name" </dev/null >"$log" 2>&1 &
pid=$!
# Wine that cannot start (no display, a broken installation) ends at once.
sleep 1
if ! kill -0 "$pid" 2>/dev/null && ! wait "$pid"; then
    fail "Wine could not start the launcher; its messages are in $log"
fi
say "started Vendral Launcher (Wine's messages go to $log)"
