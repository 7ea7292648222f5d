// The operator's manifest tool, run as its own process on a generated client
// folder; its output is read back with the launcher's own decoders and rules.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "installer/manifest.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tests/support/testutil.h"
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
    EXPECT_EQ(r.err, "");  // no progress lines into a file, and nothing to warn about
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
    // A stale alias and an output file inside the folder itself: neither is listed.
    test::writeAll(dir / "client/_vdlweb/Interface/gone/_old.lua", "stale");
    std::string inside = dir / "client/manifest.json";
    test::writeAll(inside, "an older manifest");
    args.insert(args.end(), {"--output", inside, "--jobs", "1"});
    ToolRun second = runTool(args, dir.path);
    ASSERT_EQ(second.code, 0u) << second.err;
    EXPECT_EQ(test::readAll(inside), first.out);
    EXPECT_FALSE(pathExists(dir / "client/_vdlweb/Interface/gone"));
    EXPECT_TRUE(fileExists(dir / (std::string("client/_vdlweb/") + kAddOn + "/_hidden/bar.lua")));

    args.push_back("--no-web-alias");
    ToolRun noAlias = runTool(args, dir.path);
    ASSERT_EQ(noAlias.code, 0u) << noAlias.err;
    EXPECT_EQ(test::readAll(inside), first.out);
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
    const std::vector<std::string> gone = {"Data/old.mpq", "Interface/AddOns/Gone/gone.lua"};

    std::string out = dir / "update.json";
    ToolRun r = runTool({"update", "--root", root, "--base-url", kBase, "--version", "2.0", "--previous", previous,
                     "--clear-cache", "--output", out},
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
                                "--clear-cache"},
                               dir.path);
    ASSERT_EQ(fromManifest.code, 0u) << fromManifest.err;
    EXPECT_EQ(fromManifest.out, text);
    ToolRun plain = runTool({"update", "--root", root, "--base-url", kBase, "--version", "2.0"}, dir.path);
    ASSERT_EQ(plain.code, 0u) << plain.err;
    EXPECT_NE(plain.out.find("\"delete\": [],\n  \"clearCache\": false\n}\n"), std::string::npos) << plain.out;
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
    for (const char* opt :
         {"--root", "--base-url", "--version", "--previous", "--clear-cache", "--output", "--jobs", "--mirror"})
        EXPECT_NE(update.out.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace vdl
