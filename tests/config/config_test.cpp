/*
 * Checks how the launcher settings are read, merged with defaults and saved. The tests write raw
 * bytes to configPath, call loadConfig and compare a snapshot of the shared cfg, or change cfg
 * under cfgLock, call saveConfig and read the file back. Further tests cover what happens when
 * things go wrong: damaged files are kept aside, saves from two threads overlap, and a refused
 * save moves to the roaming profile. Loading and saving can change configPath itself, so tests
 * that need the original path keep a copy and set it again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/app.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

struct ConfigFixture : ::testing::Test {
    // tmp and home are declared before the overrides that use them, because members are built in
    // that order. The overrides end before tmp does, as destruction runs the other way.
    test::TempDir tmp{"cfg"};
    std::string home = tmp / "home";
    test::EnvOverride profile{"USERPROFILE", home};
    test::EnvOverride roaming{"APPDATA", tmp / "roaming"};  // never the machine's own
    void SetUp() override {
        launcherDir = tmp / "launcher";
        configPath = path::join({launcherDir, "launcher.config.json"});
        ASSERT_FALSE(makeDirs(launcherDir));
    }
    // Puts the bytes on disk as they are and reads them through loadConfig, so a case covers
    // byte-level clean-up, decoding and merging together. EXPECT is used because ASSERT needs a
    // function that returns void.
    Config load(const std::string& bytes) {
        EXPECT_FALSE(writeFile(configPath, bytes));
        loadConfig();
        return cfgSnapshot();
    }
};

TEST_F(ConfigFixture, LoadRules) {
    const std::string desktopDefault = path::join({home, "Desktop", "Vendral WOW Client"});
    std::string wow = tmp / "Games\\Vendral\\Wow.exe";
    // The file must exist: WowPath corrects the install folder only when it names a real file.
    test::writeAll(wow, "MZ");
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const Config&)> check;
    };
    // The checks turn on four situations that look alike: no content, valid JSON without a field,
    // a field of the wrong type, and a document that cannot be used. AutoCheckUpdates tells them
    // apart. It is true for a blank file, false when the field is missing, and true again when the
    // field is mistyped or the whole file is discarded.
    const Case cases[] = {
        {"bom and blank lines", "\xEF\xBB\xBF\r\n\n  {\"AuthPort\": 1234, \"AutoCheckUpdates\": true}\n\n",
         [](const Config& c) {
             EXPECT_EQ(c.AuthPort, 1234);
             EXPECT_TRUE(c.AutoCheckUpdates);
         }},
        {"null document", "null",
         [](const Config& c) {
             // null is valid JSON with no members. Texts and ports keep their defaults, while
             // missing booleans become false.
             EXPECT_EQ(c.ServerName, "Vendral");
             EXPECT_EQ(c.AuthPort, 3724);
             EXPECT_EQ(c.WorldPort, 8085);
             EXPECT_FALSE(c.AutoCheckUpdates);
             EXPECT_FALSE(c.ClearCacheOnLaunch);
             EXPECT_FALSE(c.ClientInstallPathChosen);
         }},
        {"blank file", " \r\n\t", [](const Config& c) { EXPECT_TRUE(c.AutoCheckUpdates); }},
        {"port zero keeps default, high port is taken", R"({"AuthPort": 0, "WorldPort": 70000})",
         [](const Config& c) {
             // Zero counts as not set. No upper limit is applied on loading, so 70000 is kept
             // although a TCP port ends at 65535.
             EXPECT_EQ(c.AuthPort, 3724);
             EXPECT_EQ(c.WorldPort, 70000);
         }},
        {"missing AutoCheckUpdates turns it off", R"({"ServerName": "X"})",
         [](const Config& c) {
             EXPECT_FALSE(c.AutoCheckUpdates);
             EXPECT_EQ(c.ServerName, "X");
         }},
        // A value of the wrong type costs its own field only, which keeps its default.
        {"quoted port keeps the default port and the rest", R"({"AuthPort": "1234", "ServerName": "X", "WorldPort": 99})",
         [](const Config& c) {
             EXPECT_EQ(c.AuthPort, 3724);
             EXPECT_EQ(c.ServerName, "X");
             EXPECT_EQ(c.WorldPort, 99);
             EXPECT_FALSE(c.AutoCheckUpdates);
         }},
        {"fraction keeps the default port", R"({"AuthPort": 12.5, "ServerName": "X"})",
         [](const Config& c) {
             // A fraction is not cut down to 12: a number that is not whole counts as the wrong
             // type.
             EXPECT_EQ(c.AuthPort, 3724);
             EXPECT_EQ(c.ServerName, "X");
         }},
        {"exponent keeps the default port", R"({"AuthPort": 1e3, "ServerName": "X"})",
         [](const Config& c) { EXPECT_EQ(c.AuthPort, 3724); }},
        {"a mistyped boolean keeps its own default", R"({"AutoCheckUpdates": "yes", "ClearCacheOnLaunch": true})",
         [](const Config& c) {
             // Unlike a missing AutoCheckUpdates, a mistyped one keeps the default, true.
             EXPECT_TRUE(c.AutoCheckUpdates);
             EXPECT_TRUE(c.ClearCacheOnLaunch);
         }},
        {"a later duplicate of the wrong type wins", R"({"WorldPort": 99, "worldport": "99", "LaunchArguments": 5})",
         [](const Config& c) {
             // Both spellings name the same field. The later text value displaces the valid 99,
             // and being of the wrong type it leaves the default 8085.
             EXPECT_EQ(c.WorldPort, 8085);
             EXPECT_EQ(c.LaunchArguments, "");
         }},
        {"a mistyped WowPath keeps the default", R"({"WowPath": ["C:/Wow.exe"], "ServerName": "X"})",
         [](const Config& c) {
             EXPECT_EQ(c.WowPath, "");
             EXPECT_EQ(c.ServerName, "X");
         }},
        {"a settings object of another kind discards the file", R"(["ServerName", "X"])",
         [](const Config& c) {
             // With no object there are no fields to save, so the defaults apply in full, as they
             // do for a missing file.
             EXPECT_EQ(c.ServerName, "Vendral");
             EXPECT_TRUE(c.AutoCheckUpdates);
         }},
        {"text after the object discards the file", R"({"ServerName": "X"} {})",
         [](const Config& c) { EXPECT_EQ(c.ServerName, "Vendral"); }},
        {"keys ignore case, exact match wins, later duplicate wins",
         R"({"authport": 1111, "WORLDPORT": 2222, "worldport": 3333, "unknown": [1]})",
         [](const Config& c) {
             EXPECT_EQ(c.AuthPort, 1111);
             // WORLDPORT gives 2222 first, then worldport replaces it with 3333.
             EXPECT_EQ(c.WorldPort, 3333);
         }},
        {"empty texts keep defaults", R"({"RealmAddress": "", "UpdateManifestUrl": ""})",
         [](const Config& c) {
             EXPECT_FALSE(c.RealmAddress.empty());
             EXPECT_FALSE(c.UpdateManifestURL.empty());
         }},
        {"legacy desktop folder in any case",
         "{\"ClientInstallPath\": " + std::string("\"C:\\\\Users\\\\p\\\\DESKTOP\\\\wow client\"}"),
         [&](const Config& c) { EXPECT_EQ(c.ClientInstallPath, desktopDefault); }},
        {"legacy desktop folder through $USERPROFILE", R"({"ClientInstallPath": " $USERPROFILE\\Desktop\\Wow Client\\ "})",
         [&](const Config& c) { EXPECT_EQ(c.ClientInstallPath, desktopDefault); }},
        {"other Wow Client folder is kept as written", R"({"ClientInstallPath": " D:\\Games\\Wow Client"})",
         [](const Config& c) { EXPECT_EQ(c.ClientInstallPath, " D:\\Games\\Wow Client"); }},
        {"existing WowPath repairs the install folder",
         "{\"WowPath\": \"" + path::toSlash(wow) + "\", \"ClientInstallPath\": \"D:\\\\Elsewhere\"}",
         [&](const Config& c) {
             // The file spells the path with forward slashes, and loading turns it into the native
             // form.
             EXPECT_EQ(c.WowPath, wow);
             // D:\Elsewhere is overruled: the folder of an existing Wow.exe is taken as the
             // install folder and marked as chosen.
             EXPECT_EQ(c.ClientInstallPath, path::dir(wow));
             EXPECT_TRUE(c.ClientInstallPathChosen);
         }},
        {"bad bytes in one string are replaced, every other field kept",
         "{\"ServerName\": \"A\xFF" "B\xE2\x82\", \"AuthPort\": 1234, \"AutoCheckUpdates\": true}",
         [](const Config& c) {
             // Each bad byte becomes one U+FFFD (EF BF BD). FF gives one, and the cut-off sequence
             // E2 82 gives two, one for each byte.
             EXPECT_EQ(c.ServerName, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xEF\xBF\xBD");
             EXPECT_EQ(c.AuthPort, 1234);
             EXPECT_TRUE(c.AutoCheckUpdates);
         }},
        {"an encoded surrogate counts as bad bytes", "{\"ServerName\": \"\xED\xA0\x80\", \"WorldPort\": 99}",
         [](const Config& c) {
             // ED A0 80 would encode a surrogate, which UTF-8 does not allow, so its three bytes
             // give three replacements.
             EXPECT_EQ(c.ServerName, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
             EXPECT_EQ(c.WorldPort, 99);
         }},
        {"two byte-order marks discard the file", "\xEF\xBB\xBF\xEF\xBB\xBF{\"ServerName\": \"X\"}",
         [](const Config& c) {
             // One mark is stripped. The second is left in front of the brace, where JSON allows
             // no such bytes, so the file is discarded.
             EXPECT_EQ(c.ServerName, "Vendral");
             EXPECT_TRUE(c.AutoCheckUpdates);
         }},
        {"missing WowPath is kept as written", R"({"WowPath": " C:\\nowhere\\Wow.exe"})",
         [](const Config& c) {
             // A path to no existing file is not trimmed or normalised, and it does not mark the
             // install folder as chosen.
             EXPECT_EQ(c.WowPath, " C:\\nowhere\\Wow.exe");
             EXPECT_FALSE(c.ClientInstallPathChosen);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(load(c.file));
    }
}

TEST_F(ConfigFixture, MissingFileGivesDefaultsAndCreatesNothing) {
    loadConfig();
    Config c = cfgSnapshot();
    EXPECT_TRUE(c.AutoCheckUpdates);
    EXPECT_EQ(c.ClientInstallPath, path::join({home, "Desktop", "Vendral WOW Client"}));
    // Reading alone must leave no file behind. The settings reach the disk only through a save.
    EXPECT_FALSE(pathExists(configPath));
}

TEST_F(ConfigFixture, DesktopRootFallsBackToLauncherFolder) {
    // A profile of spaces counts as missing. Otherwise the client folder would be built on a blank
    // path.
    test::EnvOverride blank("USERPROFILE", "   ");
    EXPECT_EQ(defaultDesktopClientRoot(), path::join({launcherDir, "Vendral WOW Client"}));
}

TEST_F(ConfigFixture, SavedFileIsByteExact) {
    {
        std::lock_guard lock(cfgLock);
        // Starting from an empty Config instead of the defaults makes the unset texts appear in
        // the file as "".
        cfg = Config{};
        cfg.ServerName = "Vendral";
        cfg.RealmAddress = "127.0.0.1";
        cfg.AuthPort = 3724;
        cfg.WorldPort = 8085;
        cfg.RegistrationURL = "http://x/reg?a=1&b=<2>";
        cfg.WowPath = "C:\\Games\\\xC3\xA9\\Wow.exe";
        cfg.LaunchArguments = "-console\t\"x\"";
        cfg.AutoCheckUpdates = true;
        cfg.ClientInstallPathChosen = true;
    }
    ASSERT_FALSE(saveConfig());
    const std::string want =
        "{\n"
        "    \"ServerName\": \"Vendral\",\n"
        "    \"RealmAddress\": \"127.0.0.1\",\n"
        "    \"AuthPort\": 3724,\n"
        "    \"WorldPort\": 8085,\n"
        "    \"RegistrationUrl\": \"http://x/reg?a=1\\u0026b=\\u003c2\\u003e\",\n"
        "    \"WebsiteUrl\": \"\",\n"
        "    \"DiscordUrl\": \"\",\n"
        "    \"WowPath\": \"C:\\\\Games\\\\\xC3\xA9\\\\Wow.exe\",\n"
        "    \"LaunchArguments\": \"-console\\t\\\"x\\\"\",\n"
        "    \"ClearCacheOnLaunch\": false,\n"
        "    \"UpdateManifestUrl\": \"\",\n"
        "    \"AutoCheckUpdates\": true,\n"
        "    \"ClientManifestUrl\": \"\",\n"
        "    \"ClientInstallPath\": \"\",\n"
        "    \"ClientInstallPathChosen\": true\n"
        "}\r\n";
    EXPECT_EQ(test::readAll(configPath), want);

    // Reading it back yields the same URL with its ampersand.
    loadConfig();
    EXPECT_EQ(cfgSnapshot().RegistrationURL, "http://x/reg?a=1&b=<2>");
}

// AfterLaunch: read in any case, anything unknown minimises as the default does,
// and only a value other than the default is written (a file without it keeps its bytes).
TEST_F(ConfigFixture, AfterLaunchSetting) {
    // Spaces and letter case are ignored on reading: " keep " means Keep and is saved back as
    // plain "keep". An unknown word and a non-text value both mean Minimize, and neither is
    // written back.
    struct Case {
        const char* file;  // the member's JSON value; empty: no member
        AfterLaunchAction want;
        const char* written;  // the member as saved; empty: none
    } cases[] = {
        {"", AfterLaunchAction::Minimize, ""},
        {"\"minimize\"", AfterLaunchAction::Minimize, ""},
        {"\"Close\"", AfterLaunchAction::Close, "\"AfterLaunch\": \"close\""},
        {"\" keep \"", AfterLaunchAction::Keep, "\"AfterLaunch\": \"keep\""},
        {"\"hide\"", AfterLaunchAction::Minimize, ""},
        {"true", AfterLaunchAction::Minimize, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // RealmAddress is always present so that the document is a normal object. The comma and
        // key are added only if the row has a value.
        Config got = load(std::string("{\"RealmAddress\": \"r\"") + (*c.file ? ", \"AfterLaunch\": " : "") + c.file + "}");
        EXPECT_EQ(afterLaunchOf(got.AfterLaunch), c.want);
        const std::string saved = encodeConfig(got);
        // The text is searched for with "\n}" after it, so the member must also be the last in the
        // file, with no comma behind it.
        if (*c.written)
            EXPECT_NE(saved.find(std::string(c.written) + "\n}"), std::string::npos) << saved;
        else
            EXPECT_EQ(saved.find("AfterLaunch"), std::string::npos) << saved;
    }
}

// Language: "auto" unless the file names one, and written only when not "auto",
// so a file without it keeps its bytes.
TEST_F(ConfigFixture, LanguageSetting) {
    // The loaded text is trimmed but keeps its case: "AUTO" stays "AUTO", yet still counts as
    // automatic when saving and is left out. An empty text or a number falls back to "auto".
    struct Case {
        const char* file;     // the member's JSON value; empty: no member
        const char* want;     // the setting as loaded
        const char* written;  // the member as saved; empty: none
    } cases[] = {
        {"", "auto", ""},
        {"\"auto\"", "auto", ""},
        {"\"AUTO\"", "AUTO", ""},
        {"\"\"", "auto", ""},
        {"\" ru \"", "ru", "\"Language\": \"ru\""},
        {"\"pt-BR\"", "pt-BR", "\"Language\": \"pt-BR\""},
        {"7", "auto", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Config got = load(std::string("{\"RealmAddress\": \"r\"") + (*c.file ? ", \"Language\": " : "") + c.file + "}");
        EXPECT_EQ(got.Language, c.want);
        const std::string saved = encodeConfig(got);
        if (*c.written)
            EXPECT_NE(saved.find(std::string(c.written) + "\n}"), std::string::npos) << saved;
        else
            EXPECT_EQ(saved.find("Language"), std::string::npos) << saved;
    }
}

// The download settings: taken when in range, else their defaults, and written
// only when not the default, so a file without them keeps its exact bytes.
TEST_F(ConfigFixture, DownloadSettings) {
    // The rows sit on the edges of the ranges. 8 connections are taken and 9 are not; a speed of
    // 4294967296 is taken and one more is not. A value out of range is not pulled to the nearest
    // limit but replaced by the default, 4 connections or speed 0. Fractions and quoted numbers
    // are treated the same way.
    struct Case {
        const char* members;  // JSON members after RealmAddress; empty: none
        int64_t connections, kibps;
        const char* written;  // the members as saved; empty: none
    } cases[] = {
        {"", 4, 0, ""},
        {R"("DownloadConnections": 4, "MaxDownloadKiBps": 0)", 4, 0, ""},
        {R"("DownloadConnections": 1)", 1, 0, "\"DownloadConnections\": 1"},
        {R"("downloadconnections": 8, "MAXDOWNLOADKIBPS": 256)", 8, 256,
         "\"DownloadConnections\": 8,\n    \"MaxDownloadKiBps\": 256"},
        {R"("DownloadConnections": 0, "MaxDownloadKiBps": -1)", 4, 0, ""},
        {R"("DownloadConnections": 9, "MaxDownloadKiBps": 1.5)", 4, 0, ""},
        {R"("DownloadConnections": "2", "MaxDownloadKiBps": "100")", 4, 0, ""},
        {R"("MaxDownloadKiBps": 4294967296)", 4, 4294967296, "\"MaxDownloadKiBps\": 4294967296"},
        {R"("MaxDownloadKiBps": 4294967297)", 4, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        Config got = load(std::string("{\"RealmAddress\": \"r\"") + (*c.members ? ", " : "") + c.members + "}");
        EXPECT_EQ(got.DownloadConnections, c.connections);
        EXPECT_EQ(got.MaxDownloadKiBps, c.kibps);
        const std::string saved = encodeConfig(got);
        // When both settings are written they must be adjacent, in this order and at the end of
        // the object.
        if (*c.written) {
            EXPECT_NE(saved.find(std::string(c.written) + "\n}"), std::string::npos) << saved;
        } else {
            EXPECT_EQ(saved.find("DownloadConnections"), std::string::npos) << saved;
            EXPECT_EQ(saved.find("MaxDownloadKiBps"), std::string::npos) << saved;
        }
        // What was saved reads back as the same settings.
        auto [again, err] = decodeConfig(saved);
        ASSERT_FALSE(err) << err.text();
        // decodeConfig returns what the file says, without defaults for omitted members. Merging
        // it over defaultConfig repeats what a load does, so an omitted setting must come back as
        // its default.
        Config merged = defaultConfig();
        mergeConfig(merged, again);
        EXPECT_EQ(merged.DownloadConnections, c.connections);
        EXPECT_EQ(merged.MaxDownloadKiBps, c.kibps);
    }
}

TEST_F(ConfigFixture, SaveReplacesLongerFile) {
    // The spaces make a long file that counts as blank, so the load yields defaults and the save
    // writes far fewer bytes than were there.
    ASSERT_FALSE(writeFile(configPath, std::string(100000, ' ')));
    loadConfig();
    ASSERT_FALSE(saveConfig());
    std::string bytes = test::readAll(configPath);
    EXPECT_LT(bytes.size(), 5000u);
    // If the file were overwritten in place without being cut, it would still end in spaces.
    EXPECT_EQ(bytes.substr(bytes.size() - 3), "}\r\n");
}

// Kept copies of an unreadable settings file.
std::vector<std::string> keptAside(const std::string& folder) {
    std::vector<std::string> out;
    // Matches by the start of the name, because what follows "bad-" differs from copy to copy.
    for (const auto& e : readDir(folder).value)
        if (startsWith(e.name, "launcher.config.json.bad-")) out.push_back(path::join({folder, e.name}));
    return out;
}

// A file the launcher could not read in full is copied aside when it is read,
// once, and the player is told the copy's name once.
TEST_F(ConfigFixture, UnreadableFileIsKeptAsideOnceAndNamed) {
    struct Case {
        const char* name;
        std::string file;
        std::string notice;  // how the notice begins; "" when there is none and nothing is kept
    } cases[] = {
        {"broken JSON", "{\"ServerName\": \"Mine\", \"AuthPort\": 12", "Settings could not be read and were reset"},
        {"one mistyped field", "{\"ServerName\": \"Mine\", \"AuthPort\": \"12\"}",
         "Some settings could not be read and were reset"},
        {"a blank file holds nothing to keep", " \r\n", ""},
        {"a sound file", "{\"ServerName\": \"Mine\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies from the row before must go, or the counts below would include them.
        for (const std::string& kept : keptAside(launcherDir)) ASSERT_FALSE(removePath(kept));
        load(c.file);
        EXPECT_EQ(test::readAll(configPath), c.file);  // reading never changes the file itself
        auto kept = keptAside(launcherDir);
        // Taking the notice also clears it, so it is read once into a variable and checked from
        // there.
        const std::string notice = takeSettingsNotice();
        if (c.notice.empty()) {
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(notice, "");
            // The checks below need a kept copy, and these rows have none.
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        // The copy holds the bytes as read, so whatever the player had typed can still be
        // recovered by hand.
        EXPECT_EQ(test::readAll(kept[0]), c.file);
        // The notice gives the bare file name without its folder. The copy lies beside the
        // settings file.
        EXPECT_EQ(notice, c.notice + "; the old file is kept as " + path::base(kept[0]) + ".");
        EXPECT_EQ(takeSettingsNotice(), "") << "told once";
        // Read again before any save: the same bytes are neither kept nor told twice.
        load(c.file);
        // The count shows that the second load recognised the same content. Without that, each
        // start with a broken file would add another copy.
        EXPECT_EQ(keptAside(launcherDir).size(), 1u);
        EXPECT_EQ(takeSettingsNotice(), "");
        // The save writes the settings in use and keeps nothing more.
        ASSERT_FALSE(saveConfig());
        EXPECT_EQ(test::readAll(configPath), encodeConfig(cfgSnapshot()));
        EXPECT_EQ(keptAside(launcherDir).size(), 1u);
    }
}

TEST_F(ConfigFixture, ConcurrentSavesNeverFailAndTheNewestSettingsWin) {
    // The settings window and the end of an install save at the same moments.
    load("{}");
    // Makes 40 change-and-save rounds on one field and stops at the first error, which it returns.
    // Each thread has its own field, so neither can hide the other's last value.
    auto saver = [](bool window) {
        Error first;
        for (int i = 0; i < 40 && !first; ++i) {
            {
                // The lock covers the change alone. The save runs outside it, so the two threads
                // really do meet inside saveConfig.
                std::lock_guard lock(cfgLock);
                (window ? cfg.LaunchArguments : cfg.ClientInstallPath) = "value " + std::to_string(i);
            }
            first = saveConfig();
        }
        return first;
    };
    Error installErr;
    std::thread install([&] { installErr = saver(false); });
    Error windowErr = saver(true);
    // installErr belongs to the other thread until this join, so it is read only afterwards.
    install.join();
    EXPECT_FALSE(windowErr) << windowErr.text();
    EXPECT_FALSE(installErr) << installErr.text();
    // Whichever save finished last, the file must match the settings in memory. An older snapshot
    // written late would show up here.
    EXPECT_EQ(test::readAll(configPath), encodeConfig(cfgSnapshot()));
    // Read back from the file: the last value of each writer reached the disk.
    loadConfig();
    // i runs from 0 to 39, so 39 is the last value of both writers.
    EXPECT_EQ(cfgSnapshot().LaunchArguments, "value 39");
    EXPECT_EQ(cfgSnapshot().ClientInstallPath, "value 39");
}

TEST_F(ConfigFixture, FailedSaveLeavesTheOldFileWhole) {
    const std::string old = "{\"ServerName\": \"Old\"}";
    load(old);
    // The temporary file cannot be made: a folder holds its name.
    ASSERT_FALSE(makeDirs(configPath + ".tmp-" + std::to_string(processId())));
    {
        std::lock_guard lock(cfgLock);
        cfg.ServerName = "New";
    }
    {
        // Without APPDATA there is no second place for the settings, so the failure must come back
        // to the caller.
        test::EnvOverride noRoaming{"APPDATA", "", true};
        EXPECT_TRUE(saveConfig()) << "no roaming profile to fall back on";
        EXPECT_EQ(test::readAll(configPath), old);
        // Nothing was moved, so the player must not be told that it was.
        EXPECT_EQ(takeSettingsMovedNotice(), "");
    }
}

// A launcher folder that refuses the save ("access denied", as under Program
// Files): the settings go to the roaming profile, the player is told once, and
// they are read from there afterwards.
TEST_F(ConfigFixture, RefusedSaveGoesToTheRoamingProfile) {
    const std::string old = "{\"ServerName\": \"Old\"}";
    load(old);
    // configPath is kept because a refused save may point it at the roaming profile.
    const std::string beside = configPath;
    ASSERT_FALSE(makeDirs(configPath + ".tmp-" + std::to_string(processId())));
    {
        std::lock_guard lock(cfgLock);
        cfg.ServerName = "New";
    }
    // The path is asked for before the save, which shows that it follows from the launcher folder
    // and does not depend on a save having happened.
    const std::string moved = settingsFallbackPath();
    EXPECT_TRUE(startsWith(moved, path::join({tmp / "roaming", "Vendral"}) + "\\")) << moved;
    // A save that lands in the fallback counts as a success. The move is reported through the
    // notice instead of an error.
    EXPECT_FALSE(saveConfig());
    EXPECT_EQ(test::readAll(beside), old);
    EXPECT_NE(test::readAll(moved).find("\"ServerName\": \"New\""), std::string::npos);
    EXPECT_EQ(takeSettingsMovedNotice(), moved);
    EXPECT_EQ(takeSettingsMovedNotice(), "") << "told once";
    // Puts the path back to the file beside the launcher, as at a fresh start. The load must then
    // find the fallback by itself and switch configPath to it.
    configPath = beside;
    loadConfig();
    EXPECT_EQ(cfgSnapshot().ServerName, "New");
    EXPECT_EQ(configPath, moved);
}

// Two launcher folders, for two realms, whose saves are both refused: each
// folder's settings go to a fallback of its own and come back only to it, and
// only while its own file cannot be written.
TEST_F(ConfigFixture, EachLauncherFolderKeepsItsOwnSettings) {
    // The folder names differ in non-ASCII letters only, so a fallback name that dropped such
    // letters would be the same for both realms.
    const std::string realmA = tmp / "Realm \xC3\xA9t\xC3\xA9", realmB = tmp / "Realm \xD0\x9A\xD0\xB8\xD1\x80";
    auto own = [](const std::string& folder) { return path::join({folder, "launcher.config.json"}); };
    // The folder made under this name makes a save beside the launcher fail, and it also marks
    // that launcher folder as unwritable for later loads.
    auto blocker = [&](const std::string& folder) { return own(folder) + ".tmp-" + std::to_string(processId()); };
    for (const std::string& folder : {realmA, realmB}) {
        ASSERT_FALSE(makeDirs(folder));
        test::writeAll(own(folder), "{\"ServerName\": \"own " + path::base(folder) + "\"}");
    }
    // Acts as a fresh start of the launcher in the given folder. configPath is set again because
    // the previous load may have moved it to a fallback.
    auto use = [&](const std::string& folder) {
        launcherDir = folder;
        configPath = own(folder);
        loadConfig();
    };
    enum Step { Load, SaveRefused, Unblock };
    struct Row {
        // The rows form one story and depend on their order: the blockers, files and fallbacks
        // made by one row remain for the next. The folder member is a reference to realmA or
        // realmB, which both outlive the table.
        const char* what;
        Step step;
        const std::string& folder;
        std::string name;  // saved, or expected once loaded
    } rows[] = {
        {"A cannot write its folder: its save leaves it", SaveRefused, realmA, "moved A"},
        {"A reads its own fallback", Load, realmA, "moved A"},
        {"B never reads A's", Load, realmB, "own " + path::base(realmB)},
        {"B cannot write its folder either", SaveRefused, realmB, "moved B"},
        {"B reads its own fallback", Load, realmB, "moved B"},
        {"A still reads its own", Load, realmA, "moved A"},
        {"A's folder is writable again", Unblock, realmA, ""},
        {"A reads its own file beside it", Load, realmA, "own " + path::base(realmA)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        switch (row.step) {
            case Load:
                use(row.folder);
                EXPECT_EQ(cfgSnapshot().ServerName, row.name);
                break;
            case SaveRefused: {
                use(row.folder);
                // The blocker is left in place after this step. The fallback is read only while
                // the folder refuses writes, so removing it here would make the next Load return
                // the old "own" name.
                ASSERT_FALSE(makeDirs(blocker(row.folder)));
                {
                    std::lock_guard lock(cfgLock);
                    cfg.ServerName = row.name;
                }
                EXPECT_FALSE(saveConfig());
                // Taking the notice here also clears it, so the refused save of the other realm is
                // checked on its own notice.
                EXPECT_NE(takeSettingsMovedNotice(), "");
                break;
            }
            case Unblock:
                // With the blocker gone the folder is writable and its own file counts again,
                // although the fallback still exists.
                ASSERT_FALSE(removeAll(blocker(row.folder)));
                break;
        }
    }
    // A fallback whose record names another folder is not read: B's file under A's record.
    use(realmB);
    // The fallback path follows the launcher folder in use, so each one is asked for after
    // switching to its realm.
    const std::string fallbackB = settingsFallbackPath();
    use(realmA);
    const std::string fallbackA = settingsFallbackPath();
    ASSERT_NE(fallbackA, fallbackB);
    // B's fallback settings stay where they are. Only the record beside them now names A's folder.
    test::writeAll(path::join({path::dir(fallbackB), "launcher-folder.txt"}),
                   test::readAll(path::join({path::dir(fallbackA), "launcher-folder.txt"})));
    use(realmB);
    // B is still blocked, so its fallback would normally be read and give "moved B". The wrong
    // record rules it out, and B's own file is used.
    EXPECT_EQ(cfgSnapshot().ServerName, "own " + path::base(realmB));
}

TEST(NormalizeJSON, TrimsAndDropsOneBom) {
    // Whitespace is trimmed on both sides of the mark, so a mark that follows blank lines is found
    // too.
    EXPECT_EQ(normalizeJSONBytes(" \n\xEF\xBB\xBF \t{}\r\n"), "{}");
    EXPECT_EQ(normalizeJSONBytes("\xEF\xBB\xBF"), "");
    // Two of the mark's three bytes are not a mark. They stay, and the decoder has to deal with
    // them.
    EXPECT_EQ(normalizeJSONBytes("\xEF\xBB"), "\xEF\xBB");
    // A UTF-16 mark is not removed either: the input is treated as UTF-8 and is not converted.
    EXPECT_EQ(normalizeJSONBytes("\xFF\xFE{"), "\xFF\xFE{");
}

}  // namespace
}  // namespace vdl
