#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "client/cmdline.h"
#include "client/launch.h"
#include "client/location.h"
#include "base/text.h"
#include "frame/state.h"
#include "tests/client/clienttest.h"
#include "tests/support/boxwatcher.h"

namespace vdl {
namespace {

using test::ClientFixture;

// What the stand-in Wow.exe wrote about its start.
struct Record {
    bool present = false;
    std::string cmdline, cwd, peek;
    std::vector<std::string> args;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

Record waitForRecord(const std::string& file, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    Record r;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!fileExists(file) && std::chrono::steady_clock::now() < end) Sleep(20);
    auto [text, err] = readFile(file);
    if (err) return r;
    r.present = true;
    // The peeked file comes last and may hold line ends of its own.
    size_t peek = text.find("\npeek=");
    if (peek != std::string::npos) {
        r.peek = text.substr(peek + 6, text.size() - peek - 7);
        text.resize(peek + 1);
    }
    for (const std::string& line : splitLines(text)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "cmdline") r.cmdline = value;
        if (key == "cwd") r.cwd = value;
        if (key == "arg") r.args.push_back(value);
    }
    return r;
}

std::string realmlist(const char* address) { return std::string("set realmlist ") + address + "\r\n"; }

struct Launch : ClientFixture {
    // Spaces and non-ASCII letters in the client root.
    std::string root = tmp / "World of Warcraft 3.3.5a \xC3\xA9";
    std::string wow = path::join({root, "Wow.exe"});
    std::string record = tmp / "record.txt";
    test::EnvOverride recordEnv{"VDL_FAKEWOW_RECORD", record};
    test::MessageCounter window;

    void SetUp() override {
        ClientFixture::SetUp();
        ASSERT_FALSE(makeDirs(path::join({root, "Data"})));
        auto [self, err] = executablePath();
        ASSERT_FALSE(err);
        std::string fake = path::join({path::dir(self), "Wow.exe"});
        ASSERT_TRUE(CopyFileW(toWide(fake).c_str(), toWide(wow).c_str(), FALSE)) << fake;
        mainHWND = window.hwnd;
    }
    std::string at(const std::string& rel) { return path::join({root, rel}); }
    void launch() {
        test::runOnTask(window, [&] { launchGameWithWow(wow); });
    }
    static std::string actionText() {
        std::shared_lock lock(state.RWMutex);
        return state.actionText;
    }
};

TEST_F(Launch, RealmlistLocations) {
    struct Case {
        const char* name;
        std::vector<const char*> dirs, files;
        std::vector<const char*> expected;  // relative to the root
    };
    const Case cases[] = {
        {"locale folder gets a new file", {"Data\\enUS"}, {}, {"Data\\enUS\\realmlist.wtf"}},
        {"locale folders in byte order", {"Data\\enUS", "Data\\enGB"}, {},
         {"Data\\enGB\\realmlist.wtf", "Data\\enUS\\realmlist.wtf"}},
        {"root before Data", {}, {"realmlist.wtf", "Data\\realmlist.wtf"},
         {"realmlist.wtf", "Data\\realmlist.wtf"}},
        {"other folders only with a file; upper-case names are not locales",
         {"Data\\ENUS", "Data\\Interface", "Data\\frFR"},
         {"Data\\Patches\\realmlist.wtf", "Data\\enGBx\\realmlist.wtf"},
         {"Data\\Patches\\realmlist.wtf", "Data\\enGBx\\realmlist.wtf", "Data\\frFR\\realmlist.wtf"}},
        {"a folder called realmlist.wtf and a file called enUS are skipped",
         {"realmlist.wtf", "Data\\deDE"}, {"Data\\enUS"}, {"Data\\deDE\\realmlist.wtf"}},
    };
    configure([](Config& c) { c.RealmAddress = "127.0.0.1"; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(removeAll(root));
        ASSERT_FALSE(makeDirs(at("Data")));
        for (const char* d : c.dirs) ASSERT_FALSE(makeDirs(at(d)));
        for (const char* f : c.files) test::writeAll(at(f), "set realmlist old.example\r\n");
        std::vector<std::string> expected;
        for (const char* e : c.expected) expected.push_back(at(e));

        auto [files, err] = realmlistFiles(wow);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(files, expected);

        ASSERT_FALSE(setRealmlist(wow));
        for (const auto& f : expected) {
            std::string bytes = test::readAll(f);
            EXPECT_EQ(bytes, "set realmlist 127.0.0.1\r\n") << f;
            EXPECT_EQ(bytes.size(), 25u);
        }
    }
}

// Under Wine a case-sensitive Unix folder can hold two names that Windows
// treats as one; Wine's Unix path form creates the second.
bool makeCaseTwinFolder(const std::string& folder) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto get = reinterpret_cast<UnixName>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (!get) return false;
    char* parent = get(toWide(path::dir(folder)).c_str());
    if (!parent) return false;
    std::string unixPath = std::string(parent) + "/" + path::base(folder);
    HeapFree(GetProcessHeap(), 0, parent);
    return CreateDirectoryW(toWide("\\\\?\\unix" + path::fromSlash(unixPath)).c_str(), nullptr);
}

TEST(Realmlist, SameFileInAnotherCaseIsListedOnce) {
    // Wine's Unix path form loses characters after non-ASCII ones: this root is plain.
    const std::string root = path::join({tempDir(), format("vdl-case-%u", processId())});
    struct Cleanup {
        std::string p;
        ~Cleanup() { (void)removeAll(p); }
    } cleanup{root};
    const std::string data = path::join({root, "Data"});
    test::writeAll(path::join({data, "patches", "realmlist.wtf"}), "set realmlist old.example\r\n");
    if (!makeCaseTwinFolder(path::join({data, "PATCHES"}))) VDL_SKIP_FOR_ENVIRONMENT() << "needs Wine's Unix paths";
    test::writeAll(path::join({data, "PATCHES", "realmlist.wtf"}), "set realmlist other.example\r\n");
    auto [entries, derr] = readDir(data);
    ASSERT_EQ(entries.size(), 2u) << derr.text();

    auto [files, err] = realmlistFiles(path::join({root, "Wow.exe"}));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(files, std::vector<std::string>{path::join({data, "PATCHES", "realmlist.wtf"})});
}

TEST_F(Launch, RealmlistFailures) {
    // Data with files only: no location, recognisable also behind context.
    test::writeAll(at("Data\\common.MPQ"), "x");
    auto [none, err] = realmlistFiles(wow);
    EXPECT_TRUE(errorIs(err, errNoRealmlistPath));
    EXPECT_TRUE(errorIs(prefixError("update: ", err), errNoRealmlistPath));
    EXPECT_EQ(err.text(), "no realmlist.wtf location was found");

    // Data missing, or a file: the listing error behind its prefix.
    ASSERT_FALSE(removeAll(at("Data")));
    auto [missing, merr] = realmlistFiles(wow);
    EXPECT_TRUE(startsWith(merr.text(), "client has no readable Data folder: ")) << merr.text();
    EXPECT_TRUE(isNotExist(merr)) << merr.text();
    EXPECT_EQ(setRealmlist(wow).text(), merr.text());
    test::writeAll(at("Data"), "not a folder");
    EXPECT_TRUE(startsWith(realmlistFiles(wow).err.text(), "client has no readable Data folder: "));
}

TEST_F(Launch, StartsWowInItsRootWithSplitArguments) {
    ASSERT_FALSE(makeDirs(at("Data\\enUS")));
    test::writeAll(at("Cache\\WDB\\enUS\\creaturecache.wdb"), "cache");
    test::EnvOverride peek("VDL_FAKEWOW_PEEK", at("Data\\enUS\\realmlist.wtf"));
    configure([](Config& c) {
        c.RealmAddress = "logon.example.org";
        c.ClearCacheOnLaunch = true;
        // Runs of spaces and tabs; quotes and backslashes are ordinary characters.
        c.LaunchArguments = " \t-console  \t\t-x=\"q\"   C:\\trailing\\\\ \xC3\xB1\xC3\xA9\t ";
    });
    test::BoxWatcher boxes;
    launch();

    Record r = waitForRecord(record);
    ASSERT_TRUE(r.present);
    const std::vector<std::string> args = {"-console", "-x=\"q\"", "C:\\trailing\\\\", "\xC3\xB1\xC3\xA9"};
    EXPECT_EQ(r.args, args);
    EXPECT_EQ(pathKey(r.cwd), pathKey(root));
    EXPECT_EQ(r.peek, realmlist("logon.example.org"));  // written before the game started
    EXPECT_FALSE(pathExists(at("Cache")));
    EXPECT_TRUE(IsIconic(window.hwnd));
    EXPECT_EQ(actionText(), "Launching World of Warcraft...");
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(Launch, NoRealmlistLocationStillLaunchesAndKeepsCache) {
    test::writeAll(at("Data\\common.MPQ"), "x");
    test::writeAll(at("Cache\\x.wdb"), "cache");
    configure([](Config& c) {
        c.LaunchArguments = " \t ";
        c.ClearCacheOnLaunch = false;
    });
    launch();
    Record r = waitForRecord(record);
    ASSERT_TRUE(r.present);
    EXPECT_TRUE(r.args.empty());
    // The program alone, quoted for its spaces.
    EXPECT_EQ(r.cmdline, "\"" + wow + "\"");
    EXPECT_TRUE(fileExists(at("Cache\\x.wdb")));
    EXPECT_FALSE(pathExists(at("Data\\realmlist.wtf")));
    // Three action texts: setting, the no-realmlist notice, launching.
    EXPECT_EQ(window.count(kRepaintMessage), 3);
    EXPECT_EQ(actionText(), "Launching World of Warcraft...");
}

TEST_F(Launch, RefusedLaunchesShowTheirBox) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string textPrefix;
    };
    HANDLE held = INVALID_HANDLE_VALUE;
    const Case cases[] = {
        {"realmlist held open without write sharing",
         [&] {
             test::writeAll(at("realmlist.wtf"), "old root");
             test::writeAll(at("Data\\realmlist.wtf"), "old data");
             ASSERT_FALSE(makeDirs(at("Data\\enUS")));
             held = CreateFileW(toWide(at("Data\\realmlist.wtf")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         "The realmlist could not be updated.\n\nopen "},
        {"Data folder missing", [&] { ASSERT_FALSE(removeAll(at("Data"))); },
         "The realmlist could not be updated.\n\nclient has no readable Data folder: "},
        {"Wow.exe cannot be started",
         [&] {
             ASSERT_FALSE(makeDirs(at("Data\\enUS")));
             ASSERT_FALSE(removePath(wow));
         },
         "World of Warcraft could not be launched.\n\nstart "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(removeAll(root));
        ASSERT_FALSE(makeDirs(at("Data")));
        test::writeAll(wow, "MZ");
        c.setup();
        window.messages.clear();
        test::BoxWatcher boxes;
        launch();
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            // Earlier files keep the new content, later ones are untouched.
            EXPECT_EQ(test::readAll(at("realmlist.wtf")), realmlist("127.0.0.1"));
            EXPECT_EQ(test::readAll(at("Data\\realmlist.wtf")), "old data");
            EXPECT_FALSE(pathExists(at("Data\\enUS\\realmlist.wtf")));
        }
        ASSERT_EQ(boxes.boxes().size(), 1u);
        const test::SeenBox box = boxes.boxes()[0];
        EXPECT_TRUE(startsWith(box.text, c.textPrefix)) << box.text;
        EXPECT_EQ(box.title, "Vendral Launcher");
        EXPECT_EQ(box.owner, window.hwnd);
        EXPECT_FALSE(IsIconic(window.hwnd));
        EXPECT_FALSE(pathExists(record));
    }
}

TEST_F(Launch, BlankOrBrokenInputStartsNothing) {
    setState("Ready to launch.");
    test::runOnTask(window, [] { launchGameWithWow(" \t "); });
    EXPECT_EQ(actionText(), "Ready to launch.");
    EXPECT_EQ(window.count(kRepaintMessage), 1);

    Error err = startProcess(wow, {"-a", std::string("b\0c", 3)}, root);
    EXPECT_TRUE(endsWith(err.text(), "the command line holds a NUL character")) << err.text();
    Sleep(200);
    EXPECT_FALSE(pathExists(record));
}

TEST_F(Launch, ClearCache) {
    // No client: nothing is looked for in the current folder.
    EXPECT_TRUE(errorIs(clearCache(" ").err, errWowNotConfigured));
    EXPECT_TRUE(errorIs(realmlistFiles("").err, errWowNotConfigured));

    auto [none, err] = clearCache(wow);
    EXPECT_FALSE(err);
    EXPECT_FALSE(none);

    test::writeAll(at("Cache\\WDB\\enUS\\itemcache.wdb"), "x");
    auto [removed, rerr] = clearCache(wow);
    EXPECT_FALSE(rerr);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(pathExists(at("Cache")));
    EXPECT_TRUE(fileExists(wow));

    test::writeAll(at("Cache"), "a file named Cache");
    EXPECT_TRUE(clearCache(wow).value);
    EXPECT_FALSE(pathExists(at("Cache")));

    // A file the game holds open: the failure is reported, not hidden.
    test::writeAll(at("Cache\\locked.wdb"), "x");
    HANDLE h = CreateFileW(toWide(at("Cache\\locked.wdb")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto [kept, kerr] = clearCache(wow);
    CloseHandle(h);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(kerr);
}

TEST(Links, OnlyWebLinksOpen) {
    struct Case {
        const char* link;
        const char* scheme;
        bool web;
    } cases[] = {
        {"https://discord.gg/vendral", "https", true},
        {"  HTTP://www.vendral.net/register  ", "http", true},
        {"file:///C:/Windows/System32/calc.exe", "file", false},
        {"\\\\server\\share\\setup.exe", "", false},
        {"C:\\Games\\Wow.exe", "c", false},
        {"ms-settings:privacy", "ms-settings", false},
        {"javascript:alert(1)", "javascript", false},
        {"www.vendral.net", "", false},
        {"http:www.vendral.net", "http", false},
        {"1http://x", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(linkScheme(c.link), c.scheme);
        EXPECT_EQ(isWebLink(c.link), c.web);
    }
}

TEST_F(Launch, BlankLinkShowsNotice) {
    test::BoxWatcher boxes;
    openURL("  \t");
    ASSERT_TRUE(boxes.waitFor(1));
    EXPECT_EQ(boxes.boxes()[0].text, "This link has not been configured yet.");
    EXPECT_EQ(boxes.boxes()[0].title, "Vendral Launcher");
    EXPECT_EQ(boxes.boxes()[0].owner, window.hwnd);
}

TEST_F(Launch, ClientFolderOpensExplorerWithSelection) {
    // An explorer.exe of our own, found first on the search path.
    std::string bin = tmp / "bin";
    ASSERT_FALSE(makeDirs(bin));
    ASSERT_TRUE(CopyFileW(toWide(wow).c_str(), toWide(path::join({bin, "explorer.exe"})).c_str(), FALSE));
    test::EnvOverride pathEnv("PATH", "relative\\bin;" + bin + ";" + getEnv("PATH"));
    configure([&](Config& c) { c.WowPath = wow; });
    EXPECT_EQ(pathKey(findOnSearchPath("explorer.exe")), pathKey(path::join({bin, "explorer.exe"})));

    openClientFolder();
    Record r = waitForRecord(record);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.args, std::vector<std::string>{"/select," + wow});
    EXPECT_TRUE(endsWith(r.cmdline, " \"/select," + wow + "\"")) << r.cmdline;
}

TEST_F(Launch, ClientFolderFindsExplorerInTheWindowsFolderWithoutPath) {
    test::EnvOverride pathEnv("PATH", tmp / "empty");
    ASSERT_TRUE(findOnSearchPath("explorer.exe").empty());
    wchar_t windows[MAX_PATH];
    UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string explorer = explorerProgram();
    EXPECT_EQ(pathKey(explorer), pathKey(path::join({toUtf8(std::wstring_view(windows, n)), "explorer.exe"})));
    EXPECT_TRUE(fileExists(explorer)) << explorer;
}

TEST(CommandLine, QuotingRoundTripsThroughTheWindowsParser) {
    struct Case {
        std::string arg, quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"-console", "-console"},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2", "\"\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2\""},
    };
    std::vector<std::string> args;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
        args.push_back(c.arg);
    }
    const std::string program = "C:\\Games\\World of Warcraft\\Wow.exe";
    EXPECT_EQ(quoteProgramName(program), "\"" + program + "\"");
    EXPECT_EQ(quoteProgramName("C:\\Wow\\Wow.exe"), "C:\\Wow\\Wow.exe");

    std::string line = makeCommandLine(program, args);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(toWide(line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> parsed;
    for (int i = 0; i < argc; ++i) parsed.push_back(toUtf8(argv[i]));
    LocalFree(argv);
    args.insert(args.begin(), program);
    EXPECT_EQ(parsed, args) << line;
}

}  // namespace
}  // namespace vdl
