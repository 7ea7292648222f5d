/*
 * Pins down how the launcher finds Wow.exe and names the client's root folder. The tests set a
 * configuration and a launcher folder, put small files where a client could be, then ask
 * getWowExecutable or defaultClientRoot for the answer. The lookup is seen from several sides: the
 * ordered candidate list, the keys that make two spellings one folder, and the file dialog that
 * can fill the gap. The launcher folder, settings path, configuration, environment and current
 * folder are process-wide, so the fixture sets its folders before each test body runs.
 */
#include <gtest/gtest.h>

#include "client/location.h"
#include "base/text.h"
#include "tests/client/clienttest.h"
#include "tests/support/boxwatcher.h"

namespace vdl {
namespace {

using test::ClientFixture;

// The initialisers use tmp and home from the base class, which is built first. These three are
// names only: a test that needs a file in one of them writes it.
struct Location : ClientFixture {
    std::string install = tmp / "Install Folder";
    std::string desktop = path::join({home, "Desktop", "Vendral WOW Client"});
    std::string legacy = path::join({home, "Desktop", "Wow Client"});

    void SetUp() override {
        // The base set-up goes first so that the launcherDir and configPath assigned below are the
        // ones in force during the test.
        ClientFixture::SetUp();
        // The launcher one folder below a client root, as a player may place it.
        launcherDir = tmp / "Root With Spaces\\Launcher";
        configPath = path::join({launcherDir, "launcher.config.json"});
        ASSERT_FALSE(makeDirs(launcherDir));
    }
    std::string wow(const std::string& folder) { return path::join({folder, "Wow.exe"}); }
};

TEST_F(Location, CandidatesAreSearchedInOrder) {
    configure([&](Config& c) { c.ClientInstallPath = install; });
    const std::string parent = tmp / "Root With Spaces";
    const std::vector<std::string> expected = {wow(install), wow(desktop), wow(legacy), wow(launcherDir), wow(parent)};
    ASSERT_EQ(wowCandidates(), expected);

    auto [none, err] = getWowExecutable(false);
    // No candidate exists on disk yet and false rules out the dialog, so the search ends in this
    // error.
    EXPECT_TRUE(errorIs(err, errWowNotConfigured));
    EXPECT_EQ(err.text(), "Wow.exe is not configured");

    // Fill the places from last to first: each new one wins over all before it.
    for (size_t i = expected.size(); i-- > 0;) {
        // Here i runs from 4 down to 0 and earlier files stay. At i = 2 the legacy, launcher and
        // parent copies all exist, and the legacy one must be returned. Filling from the front
        // would leave the first file winning every round.
        SCOPED_TRACE(expected[i]);
        test::writeAll(expected[i], "MZ");
        auto [found, ferr] = getWowExecutable(false);
        EXPECT_FALSE(ferr);
        EXPECT_EQ(found, expected[i]);
    }
}

TEST_F(Location, SameFolderInAnotherCaseIsExaminedOnce) {
    // The settings name the Desktop default in other letter case, the home folder included.
    std::string shouted = path::join({home, "DESKTOP", "vendral wow CLIENT"});
    configure([&](Config& c) { c.ClientInstallPath = shouted; });
    launcherDir = tmp / "launcher";
    std::vector<std::string> got = wowCandidates();
    // Five places shrink to four: the configured folder and the Desktop default share a key, and
    // the spelling met first is kept.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], wow(shouted));
    EXPECT_EQ(got[1], wow(legacy));

    // A launcher in a drive root is its own parent.
    launcherDir = "C:\\";
    got = wowCandidates();
    // The launcher folder and its parent now coincide, which leaves the configured folder, the
    // legacy one and the drive root.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back(), "C:\\Wow.exe");
}

TEST_F(Location, PathKeysFoldCaseAndSpelling) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The pairs cover slash direction, doubled and trailing separators, a ".." step, and accented
    // Latin and Cyrillic letters in UTF-8, where folding ASCII letters alone would not be enough.
    // The last pair guards against comparing by prefix.
    const Case cases[] = {
        {"C:\\Games\\WoW\\", "c:/games//wow", true},
        {"C:\\Games\\x\\..\\WoW", "C:\\GAMES\\wow", true},
        {"C:\\\xC3\x89t\xC3\xA9\\\xD0\x9A\xD0\xB8\xD1\x80", "c:\\\xC3\xA9T\xC3\x89\\\xD0\xBA\xD0\x98\xD0\xA0", true},
        {"C:\\Games\\WoW", "C:\\Games\\WoW2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(pathKey(c.a) == pathKey(c.b), c.same);
    }
}

TEST_F(Location, ConfiguredPathExpandsDollarReferencesOnly) {
    const std::string gameWow = path::join({home, "Games", "Wow.exe"});
    test::writeAll(gameWow, "MZ");
    struct Case {
        const char* wowPath;
        bool found;
    };
    const Case cases[] = {
        {"$USERPROFILE\\Games\\Wow.exe", true},
        {"  ${USERPROFILE}/Games/Wow.exe \t", true},
        {"%USERPROFILE%\\Games\\Wow.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wowPath);
        configure([&](Config& cf) { cf.WowPath = c.wowPath; });
        auto [found, err] = getWowExecutable(false);
        if (c.found) {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(found, gameWow);
        } else {
            // The percent form stays literal text and names no file, and no other candidate holds
            // a Wow.exe.
            EXPECT_TRUE(errorIs(err, errWowNotConfigured));
        }
    }
}

TEST_F(Location, OtherExecutableNameIsTheClientButNotItsRoot) {
    const std::string wow64 = tmp / "Other\\Wow-64.exe";
    test::writeAll(wow64, "MZ");
    configure([&](Config& c) {
        c.WowPath = wow64;
        c.ClientInstallPath = install;
    });
    auto [found, err] = getWowExecutable(false);
    EXPECT_FALSE(err);
    EXPECT_EQ(found, wow64);
    // The chosen file is launched under its own name, but its folder does not become the root: the
    // install path still decides.
    EXPECT_EQ(defaultClientRoot(), install);
}

TEST_F(Location, DefaultClientRootRules) {
    const std::string existing = tmp / "Present\\wow.EXE";
    test::writeAll(existing, "MZ");
    const std::string missing = tmp / "Absent\\Wow.exe";
    struct Case {
        const char* name;
        std::string wowPath, installPath;
        std::string expected;
    };
    // An existing Wow.exe beats the install path, the install path beats a missing Wow.exe, and
    // the Desktop default comes last. Blank values count as unset, as the last row shows with a
    // space and a tab.
    const Case cases[] = {
        {"existing Wow.exe in any case wins", existing, install, tmp / "Present"},
        {"missing Wow.exe yields to the install path", missing, install, install},
        {"install path expands and is cleaned", "", " $USERPROFILE\\Client\\.\\Sub\\..\\ ",
         path::join({home, "Client"})},
        {"missing Wow.exe without an install path", "  " + missing, "", tmp / "Absent"},
        {"nothing configured", " ", "\t", desktop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](Config& cf) {
            cf.WowPath = c.wowPath;
            cf.ClientInstallPath = c.installPath;
        });
        EXPECT_EQ(defaultClientRoot(), c.expected);
    }
}

TEST_F(Location, LegacyDesktopRoot) {
    EXPECT_EQ(legacyDesktopClientRoot(), legacy);
    {
        // A blank profile must act like an absent one. The inner block ends this override before
        // the next one is made.
        test::EnvOverride blank("USERPROFILE", "  ");
        EXPECT_EQ(legacyDesktopClientRoot(), path::join({launcherDir, "Wow Client"}));
    }
    test::EnvOverride unset("USERPROFILE", "", true);
    EXPECT_EQ(legacyDesktopClientRoot(), path::join({launcherDir, "Wow Client"}));
}

// The prompt shows the real open-file dialog; the watcher presses its buttons.
TEST_F(Location, PromptCancelChangesNothingAndPickSavesAll) {
    const std::string pickFolder = tmp / "Picked Client";
    test::writeAll(wow(pickFolder), "MZ");
    std::wstring oldCwd(4096, L'\0');
    // The call returns the length without the terminator, so the resize cuts the buffer to the
    // path itself.
    oldCwd.resize(GetCurrentDirectoryW(4096, oldCwd.data()));
    // The dialog opens in the current folder with "Wow.exe" typed in.
    ASSERT_TRUE(SetCurrentDirectoryW(toWide(pickFolder).c_str()));
    {
        test::BoxWatcher watcher(IDCANCEL);
        auto [none, err] = getWowExecutable(true);
        EXPECT_TRUE(errorIs(err, errLaunchCanceled));
        EXPECT_EQ(err.text(), "launch canceled");
        EXPECT_EQ(watcher.boxes().size(), 1u);
        // A cancel must leave both the disk and the settings in memory untouched.
        EXPECT_FALSE(pathExists(configPath));
        EXPECT_EQ(cfgSnapshot().WowPath, "");
    }
    {
        test::BoxWatcher watcher(IDOK);
        auto [picked, err] = getWowExecutable(true);
        EXPECT_FALSE(err) << err.text();
        // The dialog may spell the same path in another way, so the keys are compared, not the
        // texts.
        EXPECT_EQ(pathKey(picked), pathKey(wow(pickFolder)));
        Config c = cfgSnapshot();
        EXPECT_EQ(c.WowPath, picked);
        EXPECT_EQ(c.ClientInstallPath, path::dir(picked));
        EXPECT_TRUE(c.ClientInstallPathChosen);
        // Decoding the file shows that the pick was saved to disk as well as kept in memory.
        auto [saved, derr] = decodeConfig(test::readAll(configPath));
        EXPECT_FALSE(derr);
        EXPECT_EQ(saved.WowPath, picked);
        EXPECT_TRUE(saved.ClientInstallPathChosen);
    }
    // Windows does not delete a folder that is a process's current one, and later tests should not
    // start in it.
    SetCurrentDirectoryW(oldCwd.c_str());
}

}  // namespace
}  // namespace vdl
