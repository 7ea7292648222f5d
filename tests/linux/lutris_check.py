"""Checks the Lutris installer: it parses as YAML, runs the launcher with the
wine runner from the game folder with its prefix beside it, and its install
command, run as Lutris runs it (file ids and $GAMEDIR substituted, bash -c in
the game folder), installs the chosen file under the launcher's name with the
realm's settings beside it, never over the player's own.
Usage: lutris_check.py INSTALLER.yml"""
import os
import subprocess
import sys
import tempfile

import yaml

doc = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
problems = []


def expect(cond, what):
    if not cond:
        problems.append(what)


expect(doc.get("runner") == "wine", "runner is not wine")
for key in ("name", "game_slug", "version", "slug"):
    expect(doc.get(key), f"no {key}")
script = doc["script"]
game = script["game"]
expect(game.get("exe") == "$GAMEDIR/VendralLauncher.exe", "the game is not $GAMEDIR/VendralLauncher.exe")
expect(game.get("prefix") == "$GAMEDIR/prefix", "the prefix is not $GAMEDIR/prefix")
expect(game.get("arch") == "win64", "the prefix is not 64-bit")
files = {k: v for entry in script["files"] for k, v in entry.items()}
expect(list(files) == ["launcher"] and files["launcher"].startswith("N/A:"), "the player is not asked for the launcher")
steps = script["installer"]
tasks = [s["task"] for s in steps if "task" in s]
expect(any(t.get("name") == "create_prefix" and t.get("prefix") == game.get("prefix") and t.get("arch") == "win64"
           and t.get("install_mono") is False and t.get("install_gecko") is False for t in tasks),
       "no quiet 64-bit create_prefix for the game's prefix")
commands = [s["execute"]["command"] for s in steps if "execute" in s]
expect(len(commands) == 1, "not one install command")


def install(download, chosen, gamedir):
    """Runs the install command as Lutris would and returns its exit status."""
    command = commands[0].replace("$GAMEDIR", gamedir).replace("$launcher", os.path.join(download, chosen))
    return subprocess.run(["bash", "-c", command], cwd=gamedir).returncode


# (what the download holds besides the launcher, what the game folder already holds, the settings expected after)
cases = [
    ({}, {}, None),
    ({"launcher.config.json": "realm"}, {}, "realm"),
    ({"launcher.config.json": "realm"}, {"launcher.config.json": "player"}, "player"),
]
for beside, present, settings in cases if commands else []:
    with tempfile.TemporaryDirectory(prefix="lutris ä ") as tmp:
        download, gamedir = os.path.join(tmp, "down load"), os.path.join(tmp, "Games", "vendral ö")
        os.makedirs(download)
        os.makedirs(gamedir)
        chosen = "VendralLauncher (1).exe"
        with open(os.path.join(download, chosen), "w") as f:
            f.write("launcher bytes")
        for name, text in beside.items():
            with open(os.path.join(download, name), "w") as f:
                f.write(text)
        for name, text in present.items():
            with open(os.path.join(gamedir, name), "w") as f:
                f.write(text)
        case = f"download {sorted(beside)}, game folder {sorted(present)}"
        expect(install(download, chosen, gamedir) == 0, f"{case}: the install command failed")
        exe = os.path.join(gamedir, "VendralLauncher.exe")
        expect(os.path.isfile(exe) and open(exe).read() == "launcher bytes", f"{case}: the launcher was not installed")
        cfg = os.path.join(gamedir, "launcher.config.json")
        got = open(cfg).read() if os.path.exists(cfg) else None
        expect(got == settings, f"{case}: settings {got!r}, expected {settings!r}")

for p in problems:
    print(f"lutris_check: {p}")
sys.exit(1 if problems else 0)
