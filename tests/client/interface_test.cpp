#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "client/interface.h"
#include "client/launch.h"
#include "client/running.h"
#include "tests/client/clienttest.h"
#include "tests/support/boxwatcher.h"

namespace vdl {
namespace {

using test::ClientFixture;

TEST(InterfaceBackupNames, StampsAndNames) {
    EXPECT_EQ(backupStamp(2026, 3, 7, 9, 5, 1), "20260307-090501");
    EXPECT_EQ(backupFolderName("WTF", "20260307-090501"), "WTF.backup-20260307-090501");
    struct Case {
        const char* folder;
        const char* stamp;
        const char* name;
    } cases[] = {
        {"Interface.backup-20260307-090501", "20260307-090501", "Interface"},
        {"wtf.BACKUP-20260307-090501", "20260307-090501", "WTF"},
        {"Cache.backup-19991231-235959", "19991231-235959", "Cache"},
        {"Cache.backup-2026030-0905011", "", ""},
        {"Cache.backup-20260307-09050", "", ""},
        {"Cache.backup-20260307_090501", "", ""},
        {"Cache.backup-2026030x-090501", "", ""},
        {"Logs.backup-20260307-090501", "", ""},
        {"Interface", "", ""},
        {"Interface.old-20260307-090501", "", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(backupStampOf(c.folder, &name), c.stamp) << c.folder;
        EXPECT_EQ(name, c.name) << c.folder;
    }
}

// Every file and folder below `root`, by its path, with the files' bytes.
void snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    auto [entries, err] = readDir(path::join({root, rel}));
    ASSERT_FALSE(err) << err.text();
    for (const auto& e : entries) {
        std::string p = rel.empty() ? e.name : rel + "\\" + e.name;
        if (e.isDir) {
            out[p + "\\"] = "";
            snapshot(root, p, out);
        } else {
            out[p] = test::readAll(path::join({root, p}));
        }
    }
}
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    snapshot(root, "", out);
    return out;
}

struct InterfaceReset : ClientFixture {
    std::string root = tmp / "World of Warcraft \xC3\xA9";
    std::string wow = path::join({root, "Wow.exe"});
    const int64_t t0 = 1767225600;  // 2026-01-01

    void SetUp() override {
        ClientFixture::SetUp();
        auto [self, err] = executablePath();
        ASSERT_FALSE(err);
        ASSERT_FALSE(makeDirs(root));
        ASSERT_TRUE(CopyFileW(toWide(path::join({path::dir(self), "Wow.exe"})).c_str(), toWide(wow).c_str(), FALSE));
        test::writeAll(at("Interface\\AddOns\\Bagnon\\Bagnon.toc"), "## Interface: 30300\r\n");
        test::writeAll(at("Interface\\AddOns\\Bagnon\\core.lua"), test::pseudoRandomBytes(70000, 1));
        test::writeAll(at("WTF\\Config.wtf"), "SET accountName \"NAME\"\r\n");
        test::writeAll(at("WTF\\Account\\NAME\\SavedVariables\\Bagnon.lua"), "Bagnon = {}\r\n");
        test::writeAll(at("WTF\\Account\\NAME\\Vendral\\Hero\\layout-local.txt"), "layout");
        test::writeAll(at("Cache\\WDB\\enUS\\itemcache.wdb"), test::pseudoRandomBytes(5000, 2));
        test::writeAll(at("Data\\enUS\\realmlist.wtf"), "set realmlist 127.0.0.1\r\n");
        ASSERT_FALSE(makeDirs(at("Interface\\AddOns\\Empty")));
    }
    std::string at(const std::string& rel) const { return path::join({root, rel}); }
};

TEST_F(InterfaceReset, ResetAndRestoreGiveTheTreeBack) {
    const auto before = snapshot(root);
    const std::string stamp = localBackupStamp(t0);
    auto [made, err] = resetInterface(root, t0);
    ASSERT_FALSE(err) << err.text();
    const std::vector<std::string> want = {"Interface.backup-" + stamp, "WTF.backup-" + stamp, "Cache.backup-" + stamp};
    EXPECT_EQ(made, want);
    for (const char* name : kInterfaceFolders) EXPECT_FALSE(pathExists(at(name))) << name;
    // Only renamed: the account's data is inside the backup and nowhere else.
    for (const auto& [p, bytes] : snapshot(root))
        if (p.find("Account") != std::string::npos) EXPECT_TRUE(startsWith(p, "WTF.backup-" + stamp)) << p;
    EXPECT_EQ(test::readAll(at("WTF.backup-" + stamp + "\\Account\\NAME\\SavedVariables\\Bagnon.lua")), "Bagnon = {}\r\n");

    auto [done, rerr] = restoreInterfaceBackup(root, t0 + 60);
    ASSERT_FALSE(rerr) << rerr.text();
    EXPECT_EQ(done.restored, (std::vector<std::string>{"Cache.backup-" + stamp, "Interface.backup-" + stamp,
                                                       "WTF.backup-" + stamp}));
    EXPECT_TRUE(done.keptAside.empty());
    EXPECT_EQ(snapshot(root), before);

    EXPECT_TRUE(errorIs(restoreInterfaceBackup(root, t0).err, errNoInterfaceBackup));
}

TEST_F(InterfaceReset, SecondResetKeepsBothAndRestoreKeepsTheCurrentAside) {
    auto [first, err] = resetInterface(root, t0);
    ASSERT_FALSE(err) << err.text();
    // The game made a fresh interface; a second reset in the same second takes the next one.
    test::writeAll(at("Interface\\AddOns\\Broken\\Broken.toc"), "broken");
    test::writeAll(at("WTF\\Config.wtf"), "SET gxResolution \"800x600\"\r\n");
    auto [second, serr] = resetInterface(root, t0);
    ASSERT_FALSE(serr) << serr.text();
    const std::string s1 = localBackupStamp(t0), s2 = localBackupStamp(t0 + 1);
    EXPECT_EQ(second, (std::vector<std::string>{"Interface.backup-" + s2, "WTF.backup-" + s2}));
    auto [sets, lerr] = interfaceBackups(root);
    ASSERT_FALSE(lerr);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].stamp, s1);
    EXPECT_EQ(sets[0].folders.size(), 3u);
    EXPECT_EQ(sets[1].stamp, s2);
    EXPECT_EQ(test::readAll(at("Interface.backup-" + s1 + "\\AddOns\\Bagnon\\Bagnon.toc")), "## Interface: 30300\r\n");
    EXPECT_EQ(test::readAll(at("Interface.backup-" + s2 + "\\AddOns\\Broken\\Broken.toc")), "broken");

    // Restore puts back the newest set; what is there now goes aside, never away.
    test::writeAll(at("WTF\\Config.wtf"), "SET now \"1\"\r\n");
    auto [done, rerr] = restoreInterfaceBackup(root, t0 + 1);
    ASSERT_FALSE(rerr) << rerr.text();
    const std::string s3 = localBackupStamp(t0 + 2);
    EXPECT_EQ(done.keptAside, std::vector<std::string>{"WTF.backup-" + s3});
    EXPECT_EQ(test::readAll(at("WTF\\Config.wtf")), "SET gxResolution \"800x600\"\r\n");
    EXPECT_EQ(test::readAll(at("WTF.backup-" + s3 + "\\Config.wtf")), "SET now \"1\"\r\n");
    EXPECT_TRUE(fileExists(at("Interface\\AddOns\\Broken\\Broken.toc")));
    EXPECT_TRUE(pathExists(at("WTF.backup-" + s1 + "\\Account\\NAME")));

    ASSERT_FALSE(removeAll(at("Interface")));
    ASSERT_FALSE(removeAll(at("WTF")));
    for (const auto& n : {std::string("Interface.backup-") + s1, "WTF.backup-" + s1, "Cache.backup-" + s1})
        ASSERT_FALSE(removeAll(at(n)));
    ASSERT_FALSE(removeAll(at("WTF.backup-" + s3)));
    EXPECT_TRUE(errorIs(resetInterface(root, t0).err, errNothingToReset));
}

TEST_F(InterfaceReset, RefusedWhileTheGameRuns) {
    const std::string hold = tmp / "hold";
    test::writeAll(hold, "");
    test::EnvOverride holdEnv("VDL_FAKEWOW_HOLD", hold);
    test::EnvOverride record("VDL_FAKEWOW_RECORD", tmp / "record.txt");
    void* game = nullptr;
    ASSERT_FALSE(startProcess(wow, {}, root, &game));
    for (int i = 0; i < 500 && !fileExists(tmp / "record.txt"); ++i) Sleep(20);
    const auto before = snapshot(root);
    EXPECT_TRUE(errorIs(resetInterface(root, t0).err, errGameRunning));
    EXPECT_EQ(snapshot(root), before);
    ASSERT_FALSE(removePath(hold));
    WaitForSingleObject(game, 20000);
    CloseHandle(game);

    auto [made, err] = resetInterface(root, t0);
    ASSERT_FALSE(err) << err.text();
    test::writeAll(hold, "");
    ASSERT_FALSE(startProcess(wow, {}, root, &game));
    for (int i = 0; i < 500 && !gameRunningFrom(root); ++i) Sleep(20);
    const auto reset = snapshot(root);
    EXPECT_TRUE(errorIs(restoreInterfaceBackup(root, t0 + 5).err, errGameRunning));
    EXPECT_EQ(snapshot(root), reset);
    ASSERT_FALSE(removePath(hold));
    WaitForSingleObject(game, 20000);
    CloseHandle(game);
}

// The commands ask first, and the closing box names the backup folders.
TEST_F(InterfaceReset, CommandsAskAndNameTheFolders) {
    configure([&](Config& c) { c.WowPath = wow; });
    test::MessageCounter owner;
    const auto before = snapshot(root);
    {
        test::BoxWatcher boxes(IDNO);
        resetInterfaceRequested(owner.hwnd);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_TRUE(boxes.boxes()[0].hasYesNo);
        EXPECT_TRUE(startsWith(boxes.boxes()[0].text, "Reset the interface?")) << boxes.boxes()[0].text;
        EXPECT_EQ(snapshot(root), before);
    }
    test::BoxWatcher boxes(IDYES);
    resetInterfaceRequested(owner.hwnd);
    auto [sets, err] = interfaceBackups(root);
    ASSERT_FALSE(err);
    ASSERT_EQ(sets.size(), 1u);
    auto seen = boxes.boxes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].title, "Reset Interface");
    for (const auto& name : sets[0].folders) EXPECT_NE(seen[1].text.find("\n" + name), std::string::npos) << seen[1].text;

    restoreInterfaceRequested(owner.hwnd);
    ASSERT_TRUE(boxes.waitFor(4));
    seen = boxes.boxes();
    EXPECT_EQ(seen[2].title, "Restore Interface Backup");
    EXPECT_TRUE(seen[2].hasYesNo);
    EXPECT_TRUE(startsWith(seen[3].text, "The interface backup was restored:\n")) << seen[3].text;
    EXPECT_EQ(snapshot(root), before);
}

}  // namespace
}  // namespace vdl
