// The operator's manifest tool, run as its own process on a generated client
// folder; its output is read back with the launcher's own decoders and rules.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "installer/manifest.h"
#include "delta/blocks.h"
#include "delta/chunks.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "tests/support/testutil.h"
#include "updater/feed.h"
#include "updater/freshness.h"
#include "updater/manifest.h"

namespace vdl {
namespace {

constexpr char kBase[] = "http://files.example.org:8080/client";
constexpr char kAddOn[] = "Interface/AddOns/\xC3\x89t\xC3\xA9-\xD0\x9A\xD0\xB8\xD1\x80";  // Été-Кир

struct ToolRun {
    DWORD code = 0;
    std::string out, err;
};

std::string toolPath() {
    auto [exe, err] = executablePath();
    return path::join({path::dir(exe), "..", "..", "tools", "VendralManifestBuilder.exe"});
}

// The standard Windows quoting of one argument.
std::wstring quoteArg(const std::string& arg) {
    std::wstring a = toWide(arg), out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// Runs the tool with its standard output and error in files of `scratch`.
ToolRun runTool(const std::vector<std::string>& args, const std::string& scratch) {
    // Fresh names each run: Wine's console host may hold the last run's handles a moment longer.
    static int runs = 0;
    ++runs;
    std::string outPath = path::join({scratch, format("stdout-%d.txt", runs)});
    std::string errPath = path::join({scratch, format("stderr-%d.txt", runs)});
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE out = CreateFileW(winPath(outPath).c_str(), GENERIC_WRITE, share, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(winPath(errPath).c_str(), GENERIC_WRITE, share, &sa, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_NE(err, INVALID_HANDLE_VALUE);
    std::wstring cmd = quoteArg(toolPath());
    for (const std::string& a : args) cmd += L" " + quoteArg(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    ToolRun r;
    r.code = 9999;
    if (CreateProcessW(toWide(toolPath()).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 120000);
        GetExitCodeProcess(pi.hProcess, &r.code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    r.out = test::readAll(outPath);
    r.err = test::readAll(errPath);
    return r;
}

std::string bytesOf(int n, int seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u + seed;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// A small client: nested Data, a non-ASCII add-on with a dot-leading folder,
// names that need escaping in a URL, and the clutter the launcher ignores.
void makeClient(const std::string& root, bool withWow) {
    if (withWow) test::writeAll(path::join({root, "Wow.exe"}), "MZ stand-in");
    test::writeAll(path::join({root, "Data", "patch-z.mpq"}), bytesOf(300000, 1));
    test::writeAll(path::join({root, "Data", "enUS", "realmlist.wtf"}), "set realmlist logon.example.org\r\n");
    test::writeAll(path::join({root, "Data", "a b#%.txt"}), "escaped");
    test::writeAll(path::join({root, "Data", "empty.txt"}), "");
    test::writeAll(path::join({root, kAddOn, ".hidden", "bar.lua"}), "print('hidden')");
    test::writeAll(path::join({root, kAddOn, "core.lua"}), "print('core')");
    test::writeAll(path::join({root, kAddOn, ".pkgmeta"}), "package-as: x");
    test::writeAll(path::join({root, "Logs", "Thumbs.db"}), "thumbs");
    test::writeAll(path::join({root, "Logs", "session.log"}), "log");
    test::writeAll(path::join({root, "desktop.ini"}), "[.ShellClassInfo]");
}

const std::vector<std::string> kClientPaths = {
    "Data/a b#%.txt", "Data/empty.txt", "Data/enUS/realmlist.wtf", "Data/patch-z.mpq",
    std::string(kAddOn) + "/.hidden/bar.lua", std::string(kAddOn) + "/core.lua", "Wow.exe"};

std::vector<std::string> pathsOf(const std::vector<ManifestFile>& files) {
    std::vector<std::string> out;
    for (const ManifestFile& f : files) out.push_back(f.Path);
    return out;
}

// Every entry is what the launcher would accept and download: its rule, its
// digest and size of the file on disk, its URL below the base on one host.
void expectEntriesMatchFolder(const std::vector<ManifestFile>& files, const std::string& root, bool clientRules) {
    for (const ManifestFile& f : files) {
        SCOPED_TRACE(f.Path);
        auto [clean, perr] = clientRules ? validateClientRelativePath(f.Path) : validateRelativeUpdatePath(f.Path);
        EXPECT_FALSE(perr) << perr.text();
        EXPECT_EQ(clean, path::fromSlash(f.Path));
        EXPECT_FALSE(skipClientMetadataPath(f.Path));
        std::string onDisk = path::join({root, f.Path});
        auto [digest, herr] = sha256File(onDisk);
        EXPECT_FALSE(herr) << herr.text();
        EXPECT_EQ(f.SHA256, digest);
        auto [info, serr] = statPath(onDisk);
        EXPECT_EQ(f.Size, info.size);
        EXPECT_EQ(f.URL, std::string(kBase) + "/" + escapePath(f.Path));
        EXPECT_FALSE(validateUpdateURL(f.URL));
        auto [u, uerr] = parseUrl(f.URL);
        EXPECT_EQ(u.host, "files.example.org:8080");
        EXPECT_EQ(u.path, "/client/" + f.Path);
    }
}

struct Tool : ::testing::Test {
    test::TempDir dir{"tool"};
    std::string root = dir / "client";
};

TEST_F(Tool, ClientManifestIsWhatTheInstallerAccepts) {
    makeClient(root, true);
    std::string out = dir / "client.json";
    ToolRun r = runTool({"client", "--root", root, "--base-url", kBase + std::string("/"), "--version", "3.3.5a-7 \xC3\xA9",
                     "--output", out, "--jobs", "2"},
                    dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    // No progress lines into a file and nothing to warn about: only the summary.
    EXPECT_EQ(r.err, "Wrote the client manifest " + out + ": 7 files, 293.0 KiB, unsigned\n");
    std::string text = test::readAll(out);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(startsWith(text, "{\n  \"type\": \"vendral-full-client\",\n  \"version\": ")) << text;
    EXPECT_TRUE(endsWith(text, "\n  ]\n}\n")) << text;

    auto [m, err] = decodeClientManifest(text);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Type, kClientManifestType);
    EXPECT_EQ(m.Version, "3.3.5a-7 \xC3\xA9");
    EXPECT_EQ(pathsOf(m.Files), kClientPaths);  // sorted, clutter left out
    expectEntriesMatchFolder(m.Files, root, true);

    // The installer downloads a dot-leading path from the web-alias copy: it is there, with the same bytes.
    int aliased = 0;
    for (const ManifestFile& f : m.Files) {
        std::string url = clientDownloadURL(f.URL, path::fromSlash(f.Path));
        if (url == f.URL) continue;
        ++aliased;
        auto [u, uerr] = parseUrl(url);
        ASSERT_TRUE(startsWith(u.path, "/client/_vdlweb/")) << url;
        std::string alias = path::join({root, u.path.substr(strlen("/client/"))});
        EXPECT_TRUE(fileExists(alias)) << alias;
        EXPECT_EQ(test::readAll(alias), test::readAll(path::join({root, f.Path})));
    }
    EXPECT_EQ(aliased, 1);
}

// Mirrors: the manifest names its base and the mirrors, and every file lies below the base.
TEST_F(Tool, MirrorsAreListedWithTheBaseTheFilesShare) {
    makeClient(root, true);
    ToolRun r = runTool({"client", "--root", root, "--base-url", kBase, "--version", "1", "--mirror",
                         "https://mirror-a.example.net/vendral/", "--mirror=http://mirror-b.example.net:81"},
                        dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    EXPECT_TRUE(startsWith(r.out, "{\n  \"type\": \"vendral-full-client\",\n  \"version\": \"1\",\n  \"baseUrl\": \"" +
                                      std::string(kBase) + "/\",\n  \"mirrors\": [\n    \"https://mirror-a.example.net/vendral/\",\n"
                                      "    \"http://mirror-b.example.net:81/\"\n  ],\n  \"files\": ["))
        << r.out;
    auto [m, err] = decodeClientManifest(r.out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Mirrors.size(), 2u);
    for (const ManifestFile& f : m.Files)
        EXPECT_EQ(mirrorFileURL(f.URL, m.BaseURL, m.Mirrors[1]), "http://mirror-b.example.net:81/" + escapePath(f.Path));
    // Without mirrors the manifest is as before: no base, no list.
    ToolRun plain = runTool({"client", "--root", root, "--base-url", kBase, "--version", "1"}, dir.path);
    ASSERT_EQ(plain.code, 0u) << plain.err;
    EXPECT_EQ(plain.out.find("baseUrl"), std::string::npos);
    EXPECT_EQ(plain.out.find("mirrors"), std::string::npos);

    // An update manifest lists them the same way. Unsigned, a mirror on another host
    // is named in a warning, since launchers then leave it unused.
    test::writeAll(dir / "update/Data/patch-4.MPQ", "patch");
    ToolRun update = runTool({"update", "--root", dir / "update", "--base-url", kBase, "--version", "2", "--mirror",
                              "https://mirror-a.example.net/vendral/"},
                             dir.path);
    ASSERT_EQ(update.code, 0u) << update.err;
    auto [um, uerr] = decodeManifest(update.out);
    ASSERT_FALSE(uerr) << uerr.text();
    EXPECT_EQ(um.BaseURL, std::string(kBase) + "/");
    EXPECT_EQ(um.Mirrors, (std::vector<std::string>{"https://mirror-a.example.net/vendral/"}));
    EXPECT_NE(update.err.find("warning: launchers use the mirror https://mirror-a.example.net/vendral, on another host, "
                              "only for a signed manifest (--sign-key)"),
              std::string::npos)
        << update.err;
}

TEST_F(Tool, SameFolderGivesTheSameBytesAndTheAliasFolderIsTidied) {
    makeClient(root, true);
    std::vector<std::string> args = {"client", "--root", root, "--base-url", kBase, "--version", "1"};
    ToolRun first = runTool(args, dir.path);
    ASSERT_EQ(first.code, 0u) << first.err;
    EXPECT_TRUE(startsWith(first.out, "{\n"));
    // A stale alias is removed; an older manifest is replaced whole.
    test::writeAll(dir / "client/_vdlweb/Interface/gone/_old.lua", "stale");
    std::string manifest = dir / "manifest.json";
    test::writeAll(manifest, "an older manifest");
    args.insert(args.end(), {"--output", manifest, "--jobs", "1"});
    ToolRun second = runTool(args, dir.path);
    ASSERT_EQ(second.code, 0u) << second.err;
    EXPECT_EQ(test::readAll(manifest), first.out);
    EXPECT_FALSE(pathExists(dir / "client/_vdlweb/Interface/gone"));
    EXPECT_TRUE(fileExists(dir / (std::string("client/_vdlweb/") + kAddOn + "/_hidden/bar.lua")));

    args.push_back("--no-web-alias");
    ToolRun noAlias = runTool(args, dir.path);
    ASSERT_EQ(noAlias.code, 0u) << noAlias.err;
    EXPECT_EQ(test::readAll(manifest), first.out);
}

// The digest cache trusts a file's stamp: with its length, last-write time and
// file ID unchanged, the file is not read again, even when its bytes changed.
TEST_F(Tool, DigestCacheTrustsFileStamps) {
    makeClient(root, true);
    const std::string archive = root + "\\Data\\patch-z.mpq";
    const std::string cache = dir / "digests.txt";
    const uint64_t anHourAgo = static_cast<uint64_t>(fileTimeNow()) - 3600ull * 10000000;
    auto stampBack = [&] {
        auto [f, err] = openFile(archive, OpenMode::WriteAppend);
        ASSERT_FALSE(err) << err.text();
        ASSERT_FALSE(f.setLastWriteTime(anHourAgo));
    };
    stampBack();
    std::vector<std::string> args = {"client", "--root", root, "--base-url", kBase, "--version", "1", "--cache", cache};
    ToolRun first = runTool(args, dir.path);
    ASSERT_EQ(first.code, 0u) << first.err;
    EXPECT_NE(test::readAll(cache).find(archive), std::string::npos);
    // Same length, same time, same file: the cached digest stands.
    auto [id, iderr] = fileIdentity(archive);
    test::writeAll(archive, bytesOf(300000, 2));
    stampBack();
    ASSERT_EQ(fileIdentity(archive).value, id);
    ToolRun trusted = runTool(args, dir.path);
    ASSERT_EQ(trusted.code, 0u) << trusted.err;
    EXPECT_EQ(trusted.out, first.out);
    // Without the cache, or once the stamp differs, the file is read again.
    args.resize(args.size() - 2);
    ToolRun plain = runTool(args, dir.path);
    ASSERT_EQ(plain.code, 0u) << plain.err;
    EXPECT_NE(plain.out, first.out);
    EXPECT_NE(plain.out.find(sha256File(archive).value), std::string::npos);
}

TEST_F(Tool, UpdateListsWhatThePreviousVersionHeldAndThisOneDoesNot) {
    makeClient(root, false);
    std::string previous = dir / "previous";
    makeClient(previous, false);
    test::writeAll(previous + "\\Data\\old.mpq", "old");
    test::writeAll(previous + "\\Interface\\AddOns\\Gone\\gone.lua", "gone");
    // The same file in other letters: Windows would remove the new one.
    ASSERT_FALSE(removePath(previous + "\\Data\\patch-z.mpq"));
    test::writeAll(previous + "\\Data\\Patch-Z.MPQ", "the previous patch");
    // The launcher refuses an update that names a program, even to delete it.
    test::writeAll(previous + "\\Data\\old.dll", "dll");
    // Left out of this version, so never deleted from players: the operator's own
    // settings that the previous folder held, and what --exclude names.
    test::writeAll(previous + "\\WTF\\Config.wtf", "SET realmName \"Old\"");
    test::writeAll(previous + "\\Interface\\AddOns\\Debug\\debug.lua", "debug");
    test::writeAll(root + "\\WTF\\Config.wtf", "SET realmName \"New\"");
    test::writeAll(root + "\\Interface\\AddOns\\Debug\\debug.lua", "debug");
    const std::vector<std::string> gone = {"Data/old.mpq", "Interface/AddOns/Gone/gone.lua"};

    std::string out = dir / "update.json";
    ToolRun r = runTool({"update", "--root", root, "--base-url", kBase, "--version", "2.0", "--previous", previous,
                         "--clear-cache", "--output", out, "--exclude", "WTF", "--exclude=interface/addons/debug/",
                         "--allow-mass-delete"},
                        dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    EXPECT_NE(r.err.find("Data/old.dll"), std::string::npos) << r.err;
    std::string text = test::readAll(out);
    auto [m, err] = decodeManifest(text);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Version, "2.0");
    EXPECT_TRUE(m.ClearCache);
    std::vector<std::string> expected(kClientPaths.begin(), kClientPaths.end() - 1);  // no Wow.exe
    EXPECT_EQ(pathsOf(m.Files), expected);
    expectEntriesMatchFolder(m.Files, root, false);
    EXPECT_EQ(m.Delete, gone);
    for (const std::string& d : m.Delete) EXPECT_FALSE(validateRelativeUpdatePath(d).err) << d;

    // A previous manifest instead of a folder gives the same list; without a previous version nothing is deleted.
    std::string old = dir / "old.json";
    test::writeAll(old, "\xEF\xBB\xBF{\"version\":\"1\",\"files\":[{\"path\":\"Data\\\\old.mpq\"},{\"path\":\"Data/PATCH-Z.mpq\"},"
                        "{\"path\":\"Interface/AddOns/Gone/gone.lua\"},{\"path\":\"Logs/Thumbs.db\"}]}");
    ToolRun fromManifest = runTool({"update", "--root", root, "--base-url", kBase, "--version", "2.0", "--previous", old,
                                    "--clear-cache", "--exclude", "WTF", "--exclude", "Interface/*/Debug",
                                    "--allow-mass-delete"},
                                   dir.path);
    ASSERT_EQ(fromManifest.code, 0u) << fromManifest.err;
    EXPECT_EQ(fromManifest.out, text);
    ToolRun plain = runTool({"update", "--root", root, "--base-url", kBase, "--version", "2.0", "--exclude", "**/debug.lua",
                             "--allow-player-data"},
                            dir.path);
    ASSERT_EQ(plain.code, 0u) << plain.err;
    EXPECT_NE(plain.out.find("\"delete\": [],\n  \"clearCache\": false\n}\n"), std::string::npos) << plain.out;
    EXPECT_FALSE(decodeManifest(plain.out).value.RequireUpdate);
    // --require-update: the realm keeps players from an out-of-date client.
    ToolRun required = runTool({"update", "--root", root, "--base-url", kBase, "--version", "2.0", "--exclude",
                                "**/debug.lua", "--allow-player-data", "--require-update"},
                               dir.path);
    ASSERT_EQ(required.code, 0u) << required.err;
    EXPECT_NE(required.out.find("\"clearCache\": false,\n  \"requireUpdate\": true\n}\n"), std::string::npos)
        << required.out;
    EXPECT_TRUE(decodeManifest(required.out).value.RequireUpdate);

    // The next version, made from this one's manifest: its deletions are carried
    // forward, so a player who skips a version still loses what it deleted, except
    // a file that is back. Repeating --previous merges the earlier versions.
    test::writeAll(root + "\\Interface\\AddOns\\Gone\\gone.lua", "back");
    for (const auto& previousArgs : std::vector<std::vector<std::string>>{{"--previous", out},
                                                                          {"--previous", out, "--previous", previous}}) {
        std::vector<std::string> args = {"update", "--root", root, "--base-url", kBase, "--version", "3.0", "--exclude", "WTF",
                                         "--exclude", "**/debug.lua", "--allow-mass-delete"};
        args.insert(args.end(), previousArgs.begin(), previousArgs.end());
        ToolRun next = runTool(args, dir.path);
        ASSERT_EQ(next.code, 0u) << next.err;
        auto [nm, nerr] = decodeManifest(next.out);
        ASSERT_FALSE(nerr) << nerr.text();
        EXPECT_EQ(nm.Delete, std::vector<std::string>{"Data/old.mpq"});
    }
}

TEST_F(Tool, AFileTheLauncherWouldRefuseFailsTheRunAndIsNamed) {
    struct Case {
        const char* command;
        std::string rel;
        const char* reason;
    } cases[] = {
        {"update", "Data/helper.dll", "executable/script update rejected"},
        {"update", "Wow.exe", "executable/script update rejected"},
        {"update", ".vdl-update/state.json", "reserved updater path rejected"},
        {"client", ".vdl-download/Data/patch-z.mpq.part", "reserved client path rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        test::TempDir scratch("refused");
        std::string folder = scratch / "client";
        makeClient(folder, false);
        test::writeAll(path::join({folder, c.rel}), "x");
        std::string out = scratch / "out.json";
        ToolRun r = runTool({c.command, "--root", folder, "--base-url", kBase, "--version", "1", "--output", out},
                        scratch.path);
        EXPECT_EQ(r.code, 1u);
        EXPECT_NE(r.err.find("refused " + c.rel + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(pathExists(out));
        EXPECT_FALSE(pathExists(scratch / "client/_vdlweb"));
    }
}

// What a live realm must never get: each case is refused with its exit code and
// a message naming the fault, and leaves the published files as they were.
// --launcher: the offer's version comes from the executable's version record,
// and the launcher's own decoder reads the entry back.
TEST_F(Tool, UpdateOffersALauncherExecutableWithItsRecordedVersion) {
    makeClient(root, false);
    const std::string launcher = path::join({path::dir(toolPath()), "..", "cmd", "launcher", "VendralLauncher.exe"});
    const std::string out = dir / "u.json";
    ToolRun r = runTool({"update", "--root", root, "--base-url", kBase, "--version", "9", "--output", out, "--launcher",
                         launcher, "--manifest-url", "http://files.example.org:8080/updates/u.json"},
                        dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    EXPECT_NE(r.err.find("launchers take --launcher only from a signed manifest"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" has no Authenticode signature"), std::string::npos) << r.err;
    auto [m, err] = decodeManifest(test::readAll(out));
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(m.Launcher) << m.LauncherProblem;
    const std::string bytes = test::readAll(launcher);
    EXPECT_EQ(m.Launcher->Version, VDL_TEST_LAUNCHER_VERSION);
    EXPECT_EQ(m.Launcher->URL, "http://files.example.org:8080/updates/VendralLauncher.exe");
    EXPECT_EQ(m.Launcher->SHA256, sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(m.Launcher->Size, int64_t(bytes.size()));
    // Unsigned here, signed later by `sign`: the address is in it already.
    EXPECT_EQ(readManifestFreshness(test::readAll(out), "manifest").value.manifestURL,
              "http://files.example.org:8080/updates/u.json");
    EXPECT_EQ(m.Launcher->MinimumVersion, "");
    EXPECT_EQ(m.Launcher->Rollout, 100) << "without --rollout every installation takes it";

    // A staged offer that also retires older launchers.
    r = runTool({"update", "--root", root, "--base-url", kBase, "--version", "9", "--output", out, "--launcher", launcher,
                 "--manifest-url", "http://files.example.org:8080/updates/u.json", "--rollout", "10",
                 "--minimum-version", VDL_TEST_LAUNCHER_VERSION},
                dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    auto [staged, serr] = decodeManifest(test::readAll(out));
    ASSERT_FALSE(serr) << serr.text();
    ASSERT_TRUE(staged.Launcher) << staged.LauncherProblem;
    EXPECT_EQ(staged.Launcher->MinimumVersion, VDL_TEST_LAUNCHER_VERSION);
    EXPECT_EQ(staged.Launcher->Rollout, 10);
}

// feed: what the launcher shows, signed as a manifest is: its stamps, its
// address and its signature, read back with the launcher's own decoder.
TEST_F(Tool, FeedIsWhatTheLauncherShowsAndIsSignedLikeAManifest) {
    ASSERT_EQ(runTool({"keygen", "--private", dir / "k.key", "--public", dir / "k.pub"}, dir.path).code, 0u);
    const std::string out = dir / "realm-feed.json", address = "https://www.example.org/realm-feed.json";
    const std::string message = "Double XP weekend from Friday 18:00. \xC3\x89t\xC3\xA9 \"quoted\"";
    ToolRun r = runTool({"feed", "--message", message, "--maintenance", "2026-12-20T08:00:00Z", "2026-12-20T10:00:00Z",
                         "Core update", "--news", "Patch 7 notes", "2026-12-18", "https://vendral.example/news/7",
                         "--news", "Tournament", "2026-12-19", "http://vendral.example/t", "--output", out,
                         "--manifest-url", address, "--sign-key", dir / "k.key", "--expires-in", "7"},
                        dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
    const std::string text = test::readAll(out);
    auto [feed, err] = decodeRealmFeed(text);
    ASSERT_FALSE(err) << err.text() << "\n" << text;
    EXPECT_EQ(feed.message, message);
    ASSERT_TRUE(feed.maintenance);
    EXPECT_EQ(feed.maintenance->until - feed.maintenance->from, 7200);
    EXPECT_EQ(feed.maintenance->text, "Core update");
    ASSERT_EQ(feed.news.size(), 2u);
    EXPECT_EQ(feed.news[0].title, "Patch 7 notes");
    EXPECT_EQ(feed.news[1].url, "http://vendral.example/t");
    auto [fresh, ferr] = readManifestFreshness(text, "realm feed");
    ASSERT_FALSE(ferr) << ferr.text();
    ASSERT_TRUE(fresh.issuedAt && fresh.expiresAt);
    EXPECT_EQ(*fresh.expiresAt - *fresh.issuedAt, 7 * 86400);
    EXPECT_EQ(fresh.manifestURL, address);
    ToolRun v = runTool({"verify", "--key", dir / "k.pub", out}, dir.path);
    EXPECT_EQ(v.code, 0u) << v.err;
    // Nothing but a type: a feed that brings the skin's own words back.
    ToolRun empty = runTool({"feed"}, dir.path);
    ASSERT_EQ(empty.code, 0u) << empty.err;
    EXPECT_EQ(empty.out, "{\n  \"type\": \"vendral-realm-feed\"\n}\n");
}

// A launcher with a certificate table gets no warning about its signature; one
// whose table points past its end is still unsigned.
TEST_F(Tool, UpdateWarnsOnlyAboutALauncherWithoutAuthenticodeSignature) {
    makeClient(root, false);
    std::string exe = test::readAll(path::join({path::dir(toolPath()), "..", "cmd", "launcher", "VendralLauncher.exe"}));
    ASSERT_GT(exe.size(), 0x200u);
    // The security entry of a PE32+ optional header: the fifth data directory.
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(exe[at])) | uint32_t(uint8_t(exe[at + 1])) << 8 | uint32_t(uint8_t(exe[at + 2])) << 16 |
               uint32_t(uint8_t(exe[at + 3])) << 24;
    };
    const size_t entry = le32(0x3C) + 24 + 112 + 4 * 8;
    auto put32 = [&](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
    };
    // A WIN_CERTIFICATE header and some bytes appended, as a signing tool does.
    std::string table(64, '\x5A');
    put32(table, 0, uint32_t(table.size()));
    put32(table, 4, 0x00020200);
    struct Case {
        const char* name;
        uint32_t offset, size;
        bool warned;
    } cases[] = {
        {"a certificate table", uint32_t(exe.size()), uint32_t(table.size()), false},
        {"a table past the end", uint32_t(exe.size()), uint32_t(table.size()) + 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = exe + table;
        put32(bytes, entry, c.offset);
        put32(bytes, entry + 4, c.size);
        test::writeAll(dir / "VendralLauncher.exe", bytes);
        ToolRun r = runTool({"update", "--root", root, "--base-url", kBase, "--version", "9", "--output", dir / "u.json",
                             "--launcher", dir / "VendralLauncher.exe", "--manifest-url",
                             "http://files.example.org:8080/updates/u.json"},
                            dir.path);
        ASSERT_EQ(r.code, 0u) << r.err;
        EXPECT_EQ(r.err.find("has no Authenticode signature") != std::string::npos, c.warned) << r.err;
    }
}

TEST_F(Tool, FaultsAreRefusedBeforeAnythingIsWritten) {
    const std::string longBase = "http://files.example.org/" + std::string(25000, 'b');
    // A real executable (the tool's own) with IMAGE_FILE_LARGE_ADDRESS_AWARE cleared.
    std::string notLargeAddressAware = test::readAll(toolPath());
    {
        const size_t pe = static_cast<unsigned char>(notLargeAddressAware[0x3C]) |
                          static_cast<unsigned char>(notLargeAddressAware[0x3D]) << 8;
        notLargeAddressAware[pe + 22] = static_cast<char>(notLargeAddressAware[pe + 22] & ~0x20);
    }
    struct Case {
        const char* name;
        std::function<void(const std::string& work)> setup;
        std::vector<std::string> args;  // "@" is replaced by the case's folder
        DWORD code;
        std::vector<std::string> said;
        std::vector<std::string> absent;         // below the case's folder
        std::map<std::string, std::string> kept;  // below the case's folder: unchanged bytes
    } cases[] = {
        {"output inside the root",
         nullptr,
         {"client", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/client/m.json"},
         2,
         {"lies inside --root"},
         {"client/m.json", "client/_vdlweb"}},
        {"output over a client file",
         nullptr,
         {"client", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/client/Data/empty.txt"},
         2,
         {"would replace the client file Data/empty.txt"},
         {},
         {{"client/Data/empty.txt", ""}}},
        {"update manifest over the launcher's 2 MiB",
         [](const std::string& work) {
             for (int i = 0; i < 90; ++i) test::writeAll(work + format("\\many\\f%02d.txt", i), "x");
         },
         {"update", "--root", "@/many", "--base-url", longBase, "--version", "1", "--output", "@/u.json"},
         1,
         {"the update manifest would be ", "the launcher reads at most 2,097,152 (2 MiB)"},
         {"u.json"}},
        {"a signature that cannot be written keeps the published pair",
         [](const std::string& work) {
             test::writeAll(work + "\\m.json", "published");
             ASSERT_FALSE(makeDirs(work + "\\m.json.sig"));
             ASSERT_FALSE(runTool({"keygen", "--private", work + "\\k.key", "--public", work + "\\k.pub"}, work).code);
         },
         {"client", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/m.json", "--sign-key",
          "@/k.key"},
         1,
         {"cannot write the signature: "},
         {"client/_vdlweb"},
         {{"m.json", "published"}}},
        {"player data and a program, every file named in one run",
         [](const std::string& work) {
             test::writeAll(work + "\\client\\WTF\\Config.wtf", "SET accountName \"ACCOUNT\"");
             test::writeAll(work + "\\client\\WTF\\Account\\ACCOUNT\\SavedVariables\\Foo.lua", "Foo = {}");
             test::writeAll(work + "\\client\\Cache\\WDB\\enUS\\creaturecache.wdb", "wdb");
             test::writeAll(work + "\\client\\Screenshots\\WoWScrnShot_010125_120000.jpg", "jpg");
             test::writeAll(work + "\\client\\Data\\helper.dll", "MZ");
         },
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json"},
         1,
         {"refused Cache/WDB/enUS/creaturecache.wdb: player data", "refused Data/helper.dll: executable",
          "refused Screenshots/WoWScrnShot_010125_120000.jpg: player data", "refused WTF/Account/ACCOUNT/SavedVariables/Foo.lua: "
          "player data", "refused WTF/Config.wtf: player data (WTF/ holds the settings, account names", "--exclude WTF",
          "--allow-player-data", "refused Wow.exe: executable", "6 file(s) refused"},
         {"u.json"}},
        {"an update folder of new files against the full client",
         [](const std::string& work) {
             ASSERT_EQ(runTool({"client", "--root", work + "\\client", "--base-url", kBase, "--version", "1", "--output",
                                work + "\\full.json"},
                               work)
                           .code,
                       0u);
             test::writeAll(work + "\\new\\Data\\patch-4.MPQ", "new");
         },
         {"update", "--root", "@/new", "--base-url", kBase, "--version", "2", "--previous", "@/full.json", "--output",
          "@/u.json"},
         1,
         {"refused: this update deletes 7 of the 7 files of ", "refused: this update deletes the archive Data/patch-z.mpq",
          "--allow-mass-delete"},
         {"u.json"}},
        {"a launcher that is no Windows program",
         [](const std::string& work) { test::writeAll(work + "\\VendralLauncher.exe", "#!/bin/sh\nexit 0\n"); },
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--launcher",
          "@/VendralLauncher.exe", "--launcher-url", "https://www.example.org/VendralLauncher.exe", "--manifest-url",
          "http://files.example.org:8080/u.json"},
         1,
         {"is not a launcher executable: not a Windows executable"},
         {"u.json"}},
        {"a launcher that is a console program",
         [](const std::string& work) { ASSERT_TRUE(CopyFileW(toWide(toolPath()).c_str(), toWide(work + "\\c.exe").c_str(), FALSE)); },
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--launcher",
          "@/c.exe", "--manifest-url", "http://files.example.org:8080/u.json"},
         1,
         {"is not a launcher executable: a console program, not a window (GUI) program"},
         {"u.json"}},
        {"a launcher offered by a manifest that does not name its address",
         nullptr,
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--launcher",
          "@/c.exe", "--launcher-url", "https://www.example.org/VendralLauncher.exe"},
         2,
         {"--launcher needs --manifest-url: launchers take a new launcher only from a manifest that names its own address"},
         {"u.json"}},
        {"a feed message over the launcher's cap",
         nullptr,
         {"feed", "--message", std::string(kFeedMessageMaxChars + 1, 'm'), "--output", "@/feed.json"},
         1,
         {format("\"message\" has %zu characters; at most %zu are shown", kFeedMessageMaxChars + 1,
                 kFeedMessageMaxChars),
          "launchers would refuse the whole feed"},
         {"feed.json"}},
        {"a feed news title over the launcher's cap",
         nullptr,
         {"feed", "--news", std::string(kFeedNewsTitleMaxChars + 1, 't'), "2026-12-18", "https://h.example/", "--output",
          "@/feed.json"},
         1,
         {"\"title\" has "},
         {"feed.json"}},
        {"a feed maintenance text over the launcher's cap",
         nullptr,
         {"feed", "--maintenance", "2026-12-20T08:00:00Z", "2026-12-20T10:00:00Z",
          std::string(kFeedMaintenanceTextMaxChars + 1, 'x'), "--output", "@/feed.json"},
         1,
         {"\"text\" has "},
         {"feed.json"}},
        {"more feed news than launchers show",
         nullptr,
         [] {
             std::vector<std::string> a{"feed", "--output", "@/feed.json"};
             for (size_t i = 0; i <= kFeedNewsMaxItems; ++i)
                 a.insert(a.end(), {"--news", format("News %zu", i), "2026-12-18", "https://h.example/"});
             return a;
         }(),
         1,
         {format("\"news\" has %zu items; at most %zu are shown", kFeedNewsMaxItems + 1, kFeedNewsMaxItems)},
         {"feed.json"}},
        {"a feed news link that is no web address",
         nullptr,
         {"feed", "--news", "Local", "2026-12-18", "file:///C:/Windows/win.ini", "--output", "@/feed.json"},
         1,
         {"news link \"file:///C:/Windows/win.ini\" is not an http or https address"},
         {"feed.json"}},
        {"a maintenance window that ends before it begins",
         nullptr,
         {"feed", "--maintenance", "2026-12-20T10:00:00Z", "2026-12-20T08:00:00Z", "Core", "--output", "@/feed.json"},
         1,
         {"maintenance ends before it begins"},
         {"feed.json"}},
        {"a maintenance time that is no RFC 3339 time",
         nullptr,
         {"feed", "--maintenance", "Friday 8:00", "2026-12-20T08:00:00Z", "Core", "--output", "@/feed.json"},
         1,
         {"maintenance \"from\""},
         {"feed.json"}},
        {"a signed feed without --output",
         nullptr,
         {"feed", "--message", "Hi", "--sign-key", "@/k.key"},
         2,
         {"--sign-key needs --output"},
         {}},
        {"a rollout that is no percentage",
         nullptr,
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--launcher",
          "@/c.exe", "--manifest-url", "http://files.example.org:8080/u.json", "--rollout", "101"},
         2,
         {"--rollout must be a whole percentage from 0 to 100"},
         {"u.json"}},
        {"a minimum version that is no dotted version",
         nullptr,
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--launcher",
          "@/c.exe", "--manifest-url", "http://files.example.org:8080/u.json", "--minimum-version", "2.3-beta"},
         2,
         {"--minimum-version must be a dotted version"},
         {"u.json"}},
        {"a rollout without a launcher to offer",
         nullptr,
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--rollout", "10"},
         2,
         {"--rollout needs --launcher"},
         {"u.json"}},
        {"a minimum version above the offered launcher",
         [](const std::string& work) {
             ASSERT_TRUE(CopyFileW(
                 toWide(path::join({path::dir(toolPath()), "..", "cmd", "launcher", "VendralLauncher.exe"})).c_str(),
                 toWide(work + "\\VendralLauncher.exe").c_str(), FALSE));
         },
         {"update", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/u.json", "--launcher",
          "@/VendralLauncher.exe", "--manifest-url", "http://files.example.org:8080/u.json", "--minimum-version",
          "65535.0"},
         1,
         {"--minimum-version 65535.0 is above the version of --launcher", "could reach no launcher that meets it"},
         {"u.json"}},
        {"a Wow.exe that is not large-address aware is published as it is, with a warning",
         [&](const std::string& work) { test::writeAll(work + "\\client\\Wow.exe", notLargeAddressAware); },
         {"client", "--root", "@/client", "--base-url", kBase, "--version", "1", "--output", "@/m.json"},
         0,
         {"warning: Wow.exe is not large-address aware (IMAGE_FILE_LARGE_ADDRESS_AWARE, 0x0020, is not set)"},
         {},
         {{"client/Wow.exe", notLargeAddressAware}}},
        {"keygen whose public key cannot be written",
         nullptr,
         {"keygen", "--private", "@/new.key", "--public", "@/missing/new.pub"},
         1,
         {"missing"},
         {"new.key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work("fault");
        makeClient(work / "client", true);
        if (c.setup) c.setup(work.path);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (startsWith(a, "@")) a = work.path + path::fromSlash(a.substr(1));
            args.push_back(a);
        }
        ToolRun r = runTool(args, work.path);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& said : c.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
        for (const std::string& rel : c.absent) EXPECT_FALSE(pathExists(work / rel)) << rel;
        for (const auto& [rel, bytes] : c.kept) EXPECT_EQ(test::readAll(work / rel), bytes) << rel;
        EXPECT_TRUE(r.out.empty());
    }
}

// check against the test nginx: a published client with a mirror, then a file
// removed, an archive cut short, a web-alias copy gone and a signature left from
// the previous manifest. Each is named, on every server that serves it.
TEST_F(Tool, CheckFindsWhatPlayersWouldMeetOnTheLiveServer) {
    const std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
    if (port.empty() || wwwRoot.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_PORT/VDL_NGINX_ROOT not set";
    const std::string site = format("tool-check-%u", processId());
    const std::string www = path::join({"Z:" + path::fromSlash(wwwRoot), site});
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeAll(dir); }
    } cleanup{www};
    const std::string base = "http://127.0.0.1:" + port + "/" + site, mirror = "http://localhost:" + port + "/" + site;
    const std::string published = path::join({www, "client"}), manifest = path::join({www, "m.json"});
    makeClient(published, true);
    ASSERT_EQ(runTool({"keygen", "--private", dir / "k.key", "--public", dir / "k.pub"}, dir.path).code, 0u);
    std::vector<std::string> publish = {"client", "--root", published, "--base-url", base + "/client", "--mirror",
                                        mirror + "/client", "--output", manifest, "--version"};
    auto signedRun = publish;
    signedRun.insert(signedRun.end(), {"1", "--sign-key", dir / "k.key"});
    ToolRun first = runTool(signedRun, dir.path);
    ASSERT_EQ(first.code, 0u) << first.err;
    ToolRun healthy = runTool({"check", "--key", dir / "k.pub", base + "/m.json"}, dir.path);
    EXPECT_EQ(healthy.code, 1u) << healthy.err;  // the test server sends no Cache-Control
    EXPECT_NE(healthy.out.find("note: " + base + "/m.json is signed by the key in "), std::string::npos) << healthy.out;
    EXPECT_EQ(healthy.out.find("/client/"), std::string::npos) << "every file is right:\n" << healthy.out;

    // The next version published without signing: the old signature stays beside it.
    publish.push_back("2");
    ASSERT_EQ(runTool(publish, dir.path).code, 0u);
    ASSERT_FALSE(removePath(path::join({published, "Data", "enUS", "realmlist.wtf"})));
    test::writeAll(path::join({published, "Data", "patch-z.mpq"}), bytesOf(1000, 1));
    const std::string alias = std::string("_vdlweb/") + kAddOn + "/_hidden/bar.lua";
    ASSERT_FALSE(removePath(path::join({published, alias})));
    ToolRun r = runTool({"check", "--key", dir / "k.pub", base + "/m.json"}, dir.path);
    EXPECT_EQ(r.code, 1u) << r.err;
    for (const std::string& said : {
             "problem: " + base + "/m.json.sig: stale or foreign signature",
             "problem: " + base + "/m.json.sig: sends no Cache-Control: a cache or CDN may keep a stale .sig",
             "problem: " + base + "/client/Data/enUS/realmlist.wtf: missing (404 Not Found)",
             "problem: " + mirror + "/client/Data/enUS/realmlist.wtf: missing (404 Not Found)",
             "problem: " + base + "/client/Data/patch-z.mpq: wrong size: the server has 1000 bytes, the manifest says 300000",
             "problem: " + base + "/client/Data/patch-z.mpq: answers the range of its last byte with 416",
             "problem: " + base + "/client/" + escapePath(alias) + ": missing (404 Not Found)",
         })
        EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
    EXPECT_EQ(r.out.find("a%20b"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("7 files on 2 servers"), std::string::npos) << r.err;
}

// check on a feed (told by its "type"): its signature, address and rules as
// launchers hold it to them; a link launchers refuse, and a signature left from
// the feed before, are named.
TEST_F(Tool, CheckReadsARealmFeed) {
    const std::string port = getEnv("VDL_NGINX_PORT"), wwwRoot = getEnv("VDL_NGINX_ROOT");
    if (port.empty() || wwwRoot.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_PORT/VDL_NGINX_ROOT not set";
    const std::string site = format("tool-feed-%u", processId());
    const std::string www = path::join({"Z:" + path::fromSlash(wwwRoot), site});
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeAll(dir); }
    } cleanup{www};
    const std::string url = "http://127.0.0.1:" + port + "/" + site + "/realm-feed.json";
    const std::string feed = path::join({www, "realm-feed.json"});
    ASSERT_FALSE(makeDirs(www));
    ASSERT_EQ(runTool({"keygen", "--private", dir / "k.key", "--public", dir / "k.pub"}, dir.path).code, 0u);
    ToolRun w = runTool({"feed", "--message", "Hello", "--output", feed, "--sign-key", dir / "k.key", "--manifest-url", url},
                        dir.path);
    ASSERT_EQ(w.code, 0u) << w.err;
    ToolRun good = runTool({"check", "--key", dir / "k.pub", url}, dir.path);
    EXPECT_EQ(good.code, 1u) << good.err;  // the test server sends no Cache-Control
    EXPECT_NE(good.out.find("note: " + url + " is signed by the key in "), std::string::npos) << good.out;
    EXPECT_EQ(good.out.find("realm feed:"), std::string::npos) << good.out;
    EXPECT_NE(good.err.find("Checked the realm feed " + url), std::string::npos) << good.err;

    // Written by hand over the signed one: the old signature stays beside it.
    test::writeAll(feed, R"({"type": "vendral-realm-feed", "news": [{"title": "x", "url": "file:///C:/x"}]})");
    ToolRun bad = runTool({"check", "--key", dir / "k.pub", url}, dir.path);
    EXPECT_EQ(bad.code, 1u) << bad.err;
    for (const std::string& said : {"problem: " + url + ".sig: stale or foreign signature",
                                    "problem: " + url + ": realm feed: news link \"file:///C:/x\" is not an http"})
        EXPECT_NE(bad.out.find(said), std::string::npos) << said << "\n" << bad.out;
}

// diff on two small folders: what changed, was added and deleted, what a player
// on the old one downloads, and what the chunk indexes would save.
TEST_F(Tool, DiffTellsWhatAPlayerOnTheOldVersionDownloads) {
    const std::string older = dir / "v1", newer = dir / "v2";
    makeClient(older, true);
    makeClient(newer, true);
    std::string archive = bytesOf(5 << 20, 5);
    test::writeAll(path::join({older, "Data", "big.MPQ"}), archive);
    archive[archive.size() - 10] ^= 0x55;  // only its last chunk differs
    test::writeAll(path::join({newer, "Data", "big.MPQ"}), archive);
    test::writeAll(path::join({newer, "Data", "patch-4.MPQ"}), "new");
    ASSERT_FALSE(removePath(path::join({newer, "Data", "empty.txt"})));
    ToolRun r = runTool({"diff", older, newer}, dir.path);
    ASSERT_EQ(r.code, 0u) << r.err;
    // The index of the new archive and its last chunk, plus the added file.
    ChunkSizes sizes = chunkSizes(kChunkAverageBitsDefault);
    std::vector<Chunk> chunks = chunkBytes(archive, sizes);
    const uint64_t index = chunkIndexBytes(chunks.size());
    const uint64_t fetched = index + chunks.back().length + 3;
    EXPECT_EQ(r.out, "changed  Data/big.MPQ (5.0 MiB -> 5.0 MiB)\n"
                     "deleted  Data/empty.txt (0 bytes)\n"
                     "added    Data/patch-4.MPQ (3 bytes)\n"
                     "1 changed, 1 added, 1 deleted, 6 unchanged\n"
                     "A player on " + older + " downloads 2 files, 5.0 MiB (5242883 bytes), to reach " + newer + "\n"
                     "With chunk indexes (1 changed file from 4.0 MiB), a player downloads " +
                         format("%.1f KiB (%llu bytes), %.1f KiB of it indexes\n", fetched / 1024.0,
                                static_cast<unsigned long long>(fetched), index / 1024.0));
    // A manifest stands for its folder; without both folders' bytes there are no chunks to compare.
    ASSERT_EQ(runTool({"client", "--root", older, "--base-url", kBase, "--version", "1", "--output", dir / "v1.json"},
                      dir.path)
                  .code,
              0u);
    ToolRun fromManifest = runTool({"diff", dir / "v1.json", newer}, dir.path);
    ASSERT_EQ(fromManifest.code, 0u) << fromManifest.err;
    EXPECT_TRUE(startsWith(fromManifest.out, r.out.substr(0, r.out.find("A player")))) << fromManifest.out;
    EXPECT_EQ(fromManifest.out.find("With chunk"), std::string::npos);
}

// Files from --chunk-min get a chunk index below _vdlchunks/, named in their
// manifest entry with its size and digest; a file that did not change keeps
// its index, one that changed gets a new one and the old one goes; a block file
// lies beside each index.
TEST_F(Tool, LargeFilesGetChunkIndexesThatTheLauncherReads) {
    makeClient(root, true);
    std::string archive = bytesOf(5 << 20, 7);
    test::writeAll(path::join({root, "Data", "patch-5.MPQ"}), archive);
    const std::string out = dir / "client.json";
    auto publish = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"client", "--root", root, "--base-url", kBase, "--version", "1", "--output", out};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun r = runTool(args, dir.path);
        EXPECT_EQ(r.code, 0u) << r.err;
        auto [m, err] = decodeClientManifest(test::readAll(out));
        EXPECT_FALSE(err) << err.text();
        return m;
    };
    auto chunked = [](const ClientManifest& m) {
        std::vector<std::string> with;
        for (const ManifestFile& f : m.Files)
            if (!f.Chunks.URL.empty()) with.push_back(f.Path);
        return with;
    };
    ClientManifest m = publish({});
    ASSERT_EQ(chunked(m), std::vector<std::string>{"Data/patch-5.MPQ"});
    const ManifestFile* big = nullptr;
    for (const ManifestFile& f : m.Files)
        if (f.Path == "Data/patch-5.MPQ") big = &f;
    ASSERT_TRUE(big);
    const std::string rel = "_vdlchunks/" + big->SHA256 + ".chunks";
    EXPECT_EQ(big->Chunks.URL, std::string(kBase) + "/" + rel);
    const std::string indexPath = path::join({root, path::fromSlash(rel)});
    std::string bytes = test::readAll(indexPath);
    EXPECT_EQ(big->Chunks.Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(big->Chunks.SHA256, sha256Hex(bytes.data(), bytes.size()));
    auto [index, derr] = decodeChunkIndex(bytes);
    ASSERT_FALSE(derr) << derr.text();
    EXPECT_EQ(index.fileSize, archive.size());
    ChunkIndex expected{kChunkAverageBitsDefault, archive.size(), chunkBytes(archive, chunkSizes(kChunkAverageBitsDefault))};
    EXPECT_EQ(bytes, encodeChunkIndex(expected));
    // Its block file beside it, named with its size.
    const std::string blocksRel = "_vdlchunks/" + big->SHA256 + ".blocks";
    EXPECT_EQ(big->Chunks.BlocksURL, std::string(kBase) + "/" + blocksRel);
    std::string blocks = test::readAll(path::join({root, path::fromSlash(blocksRel)}));
    EXPECT_EQ(big->Chunks.BlocksSize, static_cast<int64_t>(blocks.size()));
    BlockSummer summer{kBlockBitsDefault};
    blockFeed(summer, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    EXPECT_EQ(blocks, encodeBlockFile({kBlockBitsDefault, archive.size(), big->SHA256}, blockFinish(summer)));
    // The index folder is never published as a client file.
    for (const ManifestFile& f : m.Files) EXPECT_FALSE(startsWith(f.Path, "_vdlchunks")) << f.Path;

    // Smaller chunks on request; a lower --chunk-min reaches the 300000-byte archive too.
    m = publish({"--chunk-min", "200K", "--chunk-average", "16K"});
    EXPECT_EQ(chunked(m), (std::vector<std::string>{"Data/patch-5.MPQ", "Data/patch-z.mpq"}));
    auto [small, serr] = decodeChunkIndex(test::readAll(indexPath));
    ASSERT_FALSE(serr) << serr.text();
    EXPECT_EQ(small.averageBits, 14u);

    // A changed archive: a new index, the old one removed.
    archive[100] ^= 1;
    test::writeAll(path::join({root, "Data", "patch-5.MPQ"}), archive);
    m = publish({});
    EXPECT_FALSE(fileExists(indexPath));
    auto [left, lerr] = readDir(path::join({root, "_vdlchunks"}));
    ASSERT_FALSE(lerr) << lerr.text();
    ASSERT_EQ(left.size(), 2u);
    std::vector<std::string> names{left[0].name, left[1].name};
    std::sort(names.begin(), names.end());
    const std::string digest = sha256Hex(archive.data(), archive.size());
    EXPECT_EQ(names, (std::vector<std::string>{digest + ".blocks", digest + ".chunks"}));

    // --no-chunks: entries without the key, the folder as it was.
    m = publish({"--no-chunks"});
    EXPECT_TRUE(chunked(m).empty());
    EXPECT_EQ(readDir(path::join({root, "_vdlchunks"})).value.size(), 2u);
    EXPECT_EQ(test::readAll(out).find("chunks"), std::string::npos);
}

TEST_F(Tool, BadUsageExitsWithTwoAndHelpNamesEveryOption) {
    makeClient(root, true);
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"publish"},
        {"client", "--base-url", kBase, "--version", "1"},
        {"client", "--root", root, "--base-url", "ftp://files.example.org/", "--version", "1"},
        {"client", "--root", root, "--base-url", kBase, "--version", "  "},
        {"update", "--root", root, "--base-url", kBase, "--version", "1", "--no-web-alias"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--jobs", "0"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--manifest-url", "http://other.example.org/m.json"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--mirror", "ftp://m.example.org/"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--mirror", "http://m.example.org/?x=1"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--mirror", "http://m.example.org/c",
         "--mirror", "http://m.example.org/c/"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--spread"},
        {"client", "--root", root, "--base-url", kBase, "--version", "1", "--allow-mass-delete"},
        {"update", "--root", root, "--base-url", kBase, "--version", "1", "--exclude", " "},
        {"sign", "manifest.json"},
        {"verify", "--key", "k.pub"},
        {"diff", "v1"},
        {"check", "ftp://files.example.org/m.json"},
        {"feed", "--news", "Title", "2026-12-18"},
        {"feed", "--message", "a", "--message", "b"},
        {"feed", "--manifest-url", "https://www.example.org/realm-feed.json"},
        {"feed", "stray"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        ToolRun r = runTool(args, dir.path);
        EXPECT_EQ(r.code, 2u) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    ToolRun client = runTool({"client", "--help"}, dir.path), update = runTool({"update", "--help"}, dir.path);
    ASSERT_EQ(client.code, 0u);
    ASSERT_EQ(update.code, 0u);
    for (const char* opt :
         {"--root", "--base-url", "--version", "--output", "--no-web-alias", "--jobs", "--manifest-url", "--mirror"})
        EXPECT_NE(client.out.find(opt), std::string::npos) << opt;
    for (const char* opt : {"--root", "--base-url", "--version", "--previous", "--clear-cache", "--output", "--jobs",
                            "--mirror", "--spread", "--exclude", "--allow-player-data", "--cache", "--allow-mass-delete"})
        EXPECT_NE(update.out.find(opt), std::string::npos) << opt;
    for (const char* opt : {"--spread", "--exclude", "--allow-player-data", "--cache"})
        EXPECT_NE(client.out.find(opt), std::string::npos) << opt;
    ToolRun overview = runTool({"--help"}, dir.path);
    for (const char* command : {" client ", " update ", " feed ", " keygen ", " sign ", " verify ", " diff ", " check "})
        EXPECT_NE(overview.out.find(command), std::string::npos) << command;
    for (const char* opt : {"--launcher", "--launcher-url", "--rollout", "--minimum-version"})
        EXPECT_NE(update.out.find(opt), std::string::npos) << opt;
    ToolRun feed = runTool({"feed", "--help"}, dir.path);
    ASSERT_EQ(feed.code, 0u);
    for (const char* opt :
         {"--message", "--maintenance", "--news", "--output", "--manifest-url", "--sign-key", "--expires-in"})
        EXPECT_NE(feed.out.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace vdl
