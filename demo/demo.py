#!/usr/bin/env python3
"""Helpers of scripts/demo: the demo client's files, the demo realm's
listeners and the demo launcher's settings file."""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import selectors
import sys

KIB = 1024
MIB = 1024 * KIB

# Binary stand-ins: (relative path, size). Their bytes depend only on the path,
# so every run produces the same files and digests.
DATA_FILES = [
    ("Data/common.MPQ", 2560 * KIB),
    ("Data/common-2.MPQ", 1536 * KIB),
    ("Data/expansion.MPQ", 1 * MIB),
    ("Data/lichking.MPQ", 1 * MIB),
    ("Data/patch.MPQ", 512 * KIB),
    ("Data/enUS/locale-enUS.MPQ", 768 * KIB),
    ("Data/enUS/expansion-locale-enUS.MPQ", 256 * KIB),
    ("Data/enUS/lichking-locale-enUS.MPQ", 256 * KIB),
    ("Data/enUS/patch-enUS.MPQ", 128 * KIB),
    ("Data/enUS/patch-enUS-2.MPQ", 64 * KIB),
    ("Fonts/FRIZQT__.TTF", 48 * KIB),
    ("Interface/AddOns/.VendralDemo/Media/banner.blp", 16 * KIB),
]

LOCALES = ["enUS", "deDE", "frFR", "esES", "ruRU"]


def pseudo_random(seed, size):
    return random.Random(seed).randbytes(size)


def client_files(version):
    """Every file of the demo client at `version` (1 or 2) but Wow.exe: path -> bytes."""
    v = version
    files = {path: pseudo_random(path, size) for path, size in DATA_FILES}
    # Changed in version 2: a patch archive, the add-ons' code, the realm notes.
    files["Data/patch-2.MPQ"] = pseudo_random(f"Data/patch-2.MPQ#{v}", 384 * KIB + v * 4 * KIB)
    if v >= 2:
        files["Data/patch-3.MPQ"] = pseudo_random("Data/patch-3.MPQ", 640 * KIB)
    for name in ("Welcome", "Realm Rules", "Known Issues"):
        files[f"Data/enUS/Documentation/{name}.html"] = (
            f"<html><body><h1>Vendral demo realm</h1><p>{name}.</p></body></html>\r\n").encode()
    files["Interface/AddOns/.VendralDemo/VendralDemo.toc"] = (
        "## Interface: 30300\r\n## Title: Vendral Demo\r\n## Notes: Shipped by the realm, kept in a dot folder\r\n"
        "VendralDemo.lua\r\n").encode()
    files["Interface/AddOns/.VendralDemo/VendralDemo.lua"] = (
        f'local VERSION = "demo-{v}"\r\n'
        'DEFAULT_CHAT_FRAME:AddMessage("Vendral demo add-on " .. VERSION .. " loaded.")\r\n').encode()
    files["Interface/AddOns/VendralNotes/VendralNotes.toc"] = (
        "## Interface: 30300\r\n## Title: Vendral Notes\r\nVendralNotes.lua\r\n").encode()
    files["Interface/AddOns/VendralNotes/VendralNotes.lua"] = b"VendralNotes = VendralNotes or {}\r\n"
    # frFR is dropped in version 2, so an update has a file to delete.
    for loc in LOCALES if v < 2 else [x for x in LOCALES if x != "frFR"]:
        files[f"Interface/AddOns/VendralNotes/Locales/{loc}.lua"] = (
            f'VendralNotes["{loc}"] = {{ title = "Vendral Notes ({loc})" }}\r\n').encode()
    files["realm-notes.txt"] = (
        f"Vendral demo realm - client version demo-{v}\r\n\r\n"
        + ("Welcome! This client was installed by Vendral Launcher.\r\n" if v < 2 else
           "Version 2: a new patch archive, an updated add-on and one locale file less.\r\n")).encode()
    files["Vendral Readme.txt"] = b"A demo client for Vendral Launcher. Nothing here is the real game.\r\n"
    return files


def write_tree(root, files):
    if os.path.exists(root):
        shutil.rmtree(root)
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def cmd_client(args):
    """Writes the full client (with Wow.exe) and the update tree (data only)."""
    files = client_files(args.version)
    write_tree(args.update_root, files)
    with open(args.wow, "rb") as f:
        files["Wow.exe"] = f.read()
    write_tree(args.client_root, files)
    total = sum(len(d) for d in files.values())
    print(f"demo client demo-{args.version}: {len(files)} files, {total / MIB:.1f} MiB")


SITE_PAGES = {
    "index.html": ("Vendral demo realm", "The realm's website. This page is served by the demo's nginx, "
                   "beside the client files and both manifests."),
    "register.html": ("Create an account", "Registration is not part of the demo: any name works on a demo realm."),
    "discord.html": ("Vendral on Discord", "The realm's Discord invite would open here."),
}


def cmd_site(args):
    """The pages behind the launcher's website, registration and Discord buttons."""
    os.makedirs(args.root, exist_ok=True)
    for name, (title, text) in SITE_PAGES.items():
        with open(os.path.join(args.root, name), "w", encoding="utf-8") as f:
            f.write(f"<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{title}</title></head>\n"
                    f"<body style=\"font-family: sans-serif; margin: 3em\"><h1>{title}</h1><p>{text}</p>"
                    f"</body></html>\n")


def cmd_realm(args):
    """Accepts and closes connections on the auth and world ports until stopped."""
    sel = selectors.DefaultSelector()
    for port in args.ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.ready:
        open(args.ready, "w").close()
    while True:
        for key, _ in sel.select():
            try:
                conn, _ = key.fileobj.accept()
                conn.close()
            except OSError:
                pass


def cmd_config(args):
    """Merges the demo's settings into launcher.config.json, keeping the rest."""
    cfg = {}
    if os.path.exists(args.path) and not args.replace:
        try:
            with open(args.path, encoding="utf-8-sig") as f:
                cfg = json.load(f)
        except (OSError, ValueError):
            cfg = {}
        if not isinstance(cfg, dict):
            cfg = {}
    cfg.update(json.loads(args.settings))
    with open(args.path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(cfg, f, indent=4, ensure_ascii=False)
        f.write("\r\n")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("client")
    c.add_argument("--version", type=int, required=True)
    c.add_argument("--wow", required=True)
    c.add_argument("--client-root", required=True)
    c.add_argument("--update-root", required=True)
    c.set_defaults(func=cmd_client)
    s = sub.add_parser("site")
    s.add_argument("root")
    s.set_defaults(func=cmd_site)
    r = sub.add_parser("realm")
    r.add_argument("--ready")
    r.add_argument("ports", type=int, nargs="+")
    r.set_defaults(func=cmd_realm)
    g = sub.add_parser("config")
    g.add_argument("--replace", action="store_true")
    g.add_argument("path")
    g.add_argument("settings", help="a JSON object")
    g.set_defaults(func=cmd_config)
    args = p.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
