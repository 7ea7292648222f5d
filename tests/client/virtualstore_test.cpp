/*
 * Checks how the launcher copes with Windows file virtualisation, where writes to protected
 * folders land in a per-user VirtualStore copy. The first test feeds virtualStoreTwin plain
 * strings. The fixture then builds a real client folder and its twin under a temporary tree, and
 * points the environment at both. On that tree the tests run setRealmlist, launchGameWithWow and
 * clearCache, and look at both places afterwards. The rule they share is that a copy the game
 * would read must not be left stale, and none is made without need.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "client/launch.h"
#include "client/virtualstore.h"
#include "frame/state.h"
#include "tests/client/clienttest.h"
#include "tests/support/tasks.h"

namespace vdl {
namespace {

using test::ClientFixture;

TEST(VirtualStore, TwinOfAPath) {
    const std::vector<std::string> folders = {"C:\\Program Files", "C:\\Program Files (x86)", "C:\\Windows",
                                              "C:\\ProgramData"};
    // The user name has a non-ASCII letter, which must come through the mapping unchanged.
    const std::string local = "C:\\Users\\P\xC3\xA9\\AppData\\Local";
    const std::string store = local + "\\VirtualStore";
    struct Case {
        const char* in;
        std::string want;
    };
    // The twin is the store plus the path without its drive: C:\Windows\WoW gives
    // <store>\Windows\WoW. Folder names match in any case, but the result keeps the caller's
    // letters, while slashes are turned and a trailing one is dropped. An empty result means the
    // path has no twin.
    const Case cases[] = {
        {"C:\\Program Files (x86)\\World of Warcraft", store + "\\Program Files (x86)\\World of Warcraft"},
        {"C:\\Program Files\\WoW\\Data\\enUS\\realmlist.wtf", store + "\\Program Files\\WoW\\Data\\enUS\\realmlist.wtf"},
        {"c:/program files (X86)/WoW/Cache/", store + "\\program files (X86)\\WoW\\Cache"},
        {"C:\\Windows\\WoW", store + "\\Windows\\WoW"},
        {"C:\\ProgramData\\WoW", store + "\\ProgramData\\WoW"},
        {"C:\\Program Files", store + "\\Program Files"},
        {"C:\\Program Files\\..\\Games\\WoW", ""},  // cleaned before it is compared
        {"C:\\Program Files Extra\\WoW", ""},      // a whole element, not a prefix of one
        {"C:\\Program", ""},
        {"D:\\Program Files\\WoW", ""},  // another drive is not the system's folder
        {"C:\\Games\\Vendral", ""},
        {"Program Files\\WoW", ""},  // relative
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(virtualStoreTwin(c.in, folders, local), c.want) << c.in;

    // Without an absolute local folder there is nowhere to put a twin, so an empty or relative one
    // gives none.
    EXPECT_EQ(virtualStoreTwin("C:\\Program Files\\WoW", folders, ""), "");
    EXPECT_EQ(virtualStoreTwin("C:\\Program Files\\WoW", folders, "AppData"), "");
    EXPECT_EQ(virtualStoreTwin("C:\\Program Files\\WoW", {}, local), "");
    // A drive root already ends in a backslash, so the whole-element comparison must not look for
    // a second one after it.
    EXPECT_EQ(virtualStoreTwin("C:\\x\\WoW", {"C:\\"}, local), store + "\\x\\WoW");
}

// A client under a virtualised folder (the test's own, named by ProgramFiles(x86))
// with a VirtualStore of its own under LOCALAPPDATA: under Wine nothing is
// virtualised, so the launcher's side is all there is to see.
struct VirtualStoreClient : ClientFixture {
    std::string programFiles = tmp / "Program Files (x86)";
    std::string local = tmp / "AppData\\Local";
    // Members are built in the order declared: programFiles and local must stand above the
    // overrides that use them. The overrides last as long as the fixture object.
    test::EnvOverride pf{"ProgramFiles(x86)", programFiles};
    test::EnvOverride localEnv{"LOCALAPPDATA", local};
    std::string root = path::join({programFiles, "World of Warcraft"});
    std::string wow = path::join({root, "Wow.exe"});
    std::string twinRoot;

    void SetUp() override {
        ClientFixture::SetUp();
        // substr(2) drops the drive, "C:", and leaves a path that starts with a backslash and can
        // be joined below VirtualStore.
        twinRoot = path::join({local, "VirtualStore", std::string_view(root).substr(2)});
        // Only the real locale folder is made. The twin's folders appear when a test writes a file
        // there.
        ASSERT_FALSE(makeDirs(at("Data\\enUS")));
        test::writeAll(wow, "MZ");
    }
    std::string at(const std::string& rel) const { return path::join({root, rel}); }
    std::string twin(const std::string& rel) const { return path::join({twinRoot, rel}); }
};

TEST_F(VirtualStoreClient, TwinFollowsTheEnvironment) {
    EXPECT_EQ(virtualStorePath(at("Data\\enUS\\realmlist.wtf")), twin("Data\\enUS\\realmlist.wtf"));
    EXPECT_TRUE(underProgramFiles(root));
    EXPECT_FALSE(underProgramFiles(tmp / "Games"));
    EXPECT_EQ(virtualStorePath(tmp / "Games\\WoW"), "");
}

TEST_F(VirtualStoreClient, StaleCopyIsRewritten) {
    test::writeAll(at("realmlist.wtf"), "set realmlist old.example\r\n");
    test::writeAll(twin("Data\\enUS\\realmlist.wtf"), "set realmlist notepad.example\r\n");
    std::vector<std::string> redirected;
    ASSERT_FALSE(setRealmlist(wow, &redirected));
    // The real files could be written, so nothing was redirected, even though the stale twin was
    // rewritten too.
    EXPECT_TRUE(redirected.empty());
    EXPECT_EQ(test::readAll(at("realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
    EXPECT_EQ(test::readAll(at("Data\\enUS\\realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
    EXPECT_EQ(test::readAll(twin("Data\\enUS\\realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
    // No copy is made where the game keeps none.
    EXPECT_FALSE(pathExists(twin("realmlist.wtf")));
}

TEST_F(VirtualStoreClient, UnwritableRealFileGoesToTheVirtualStore) {
    // Access is denied at the real name. A read-only file would do on Windows,
    // but Wine run as root writes it all the same; a folder at the name is
    // refused with the same code everywhere.
    ASSERT_FALSE(makeDirs(at("Data\\enUS\\realmlist.wtf")));
    test::writeAll(at("realmlist.wtf"), "set realmlist old.example\r\n");
    std::vector<std::string> redirected;
    ASSERT_FALSE(setRealmlist(wow, &redirected));
    // Just the refused file is redirected. The realmlist in the root is writable and is changed in
    // place.
    EXPECT_EQ(redirected, std::vector<std::string>{twin("Data\\enUS\\realmlist.wtf")});
    EXPECT_EQ(test::readAll(twin("Data\\enUS\\realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
    EXPECT_EQ(test::readAll(at("realmlist.wtf")), "set realmlist 127.0.0.1\r\n");
    EXPECT_FALSE(pathExists(twin("realmlist.wtf")));

    // Outside a virtualised folder the same refusal stops Play, as before.
    test::EnvOverride elsewhere("ProgramFiles(x86)", tmp / "elsewhere");
    // ProgramFiles(x86) now names another folder, so the client has no twin to fall back on and
    // the error reaches the caller.
    EXPECT_EQ(errorCode(setRealmlist(wow)), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    test::EnvOverride back("ProgramFiles(x86)", programFiles);

    // Play goes on and says where the realmlist went, once.
    auto [self, err] = executablePath();
    ASSERT_FALSE(err);
    // The "MZ" file cannot run, so the Wow.exe beside the test program replaces it. FALSE lets the
    // copy overwrite.
    ASSERT_TRUE(CopyFileW(toWide(path::join({path::dir(self), "Wow.exe"})).c_str(), toWide(wow).c_str(), FALSE));
    test::EnvOverride record("VDL_FAKEWOW_RECORD", tmp / "record.txt");
    test::MessageCounter window;
    // The launch code works with the main window, so the test's own window is put in its place.
    mainHWND = window.hwnd;
    configure([](Config& c) {
        c.RealmAddress = "logon.example.org";
        c.AfterLaunch = "keep";
    });
    test::runOnTask(window, [&] { launchGameWithWow(wow); });
    const std::string said =
        "The client folder cannot be written: the realmlist was written to the VirtualStore copy the game reads, " +
        twin("Data\\enUS\\realmlist.wtf");
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.actionText, said);
    }
    EXPECT_EQ(test::readAll(twin("Data\\enUS\\realmlist.wtf")), "set realmlist logon.example.org\r\n");
    // The game is a separate process and its record appears some time after the launch returns.
    // The wait is at most 1000 x 20 ms, or 20 s.
    for (int i = 0; i < 1000 && !fileExists(tmp / "record.txt"); ++i) Sleep(20);
    EXPECT_TRUE(fileExists(tmp / "record.txt"));
}

TEST_F(VirtualStoreClient, ClearCacheClearsBoth) {
    struct Case {
        const char* name;
        bool real, copy;
    } cases[] = {{"both", true, true}, {"virtualised only", false, true}, {"real only", true, false}};
    // Each round ends with both caches gone, so the next one starts with just the files it writes
    // itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.real) test::writeAll(at("Cache\\WDB\\enUS\\itemcache.wdb"), "x");
        if (c.copy) test::writeAll(twin("Cache\\WDB\\enUS\\itemcache.wdb"), "y");
        auto [removed, err] = clearCache(wow);
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(removed);
        EXPECT_FALSE(pathExists(at("Cache")));
        EXPECT_FALSE(pathExists(twin("Cache")));
        EXPECT_TRUE(fileExists(wow));
    }
    // With both caches already gone the call reports that nothing was removed.
    EXPECT_FALSE(clearCache(wow).value);
}

}  // namespace
}  // namespace vdl
