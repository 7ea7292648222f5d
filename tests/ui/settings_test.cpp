/*
 * Checks how typed settings become saved ones. A SettingsInput holds the raw text;
 * checkSettingsInput trims and parses it and returns either a refusal message or the cleaned
 * values, and applySettings then writes those values, together with fields it takes straight from
 * the input, into a Config. The check comes first because its result is handed to the apply step.
 * Tests start from goodInput and change a few fields; the folder tests work in temporary
 * directories.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/paths.h"
#include "tests/support/testutil.h"
#include "ui/settings.h"

namespace vdl {
namespace {

TEST(SettingsSave, Ports) {
    // Outer whitespace and a single plus sign are dropped, then nothing but decimal digits with a
    // value from 1 to 65535 may remain. The long row of nines does not fit 64 bits and has to be
    // refused, not wrapped into range.
    struct Case {
        const char* text;
        int64_t want;  // 0: refused
    } cases[] = {
        {"3724", 3724}, {" +3724 ", 3724}, {"65535", 65535}, {"1", 1},        {"\t8085\r\n", 8085},
        {"0", 0},       {"65536", 0},      {"-1", 0},        {"abc", 0},      {"3724a", 0},
        {"", 0},        {"+", 0},          {"37 24", 0},     {"0x10", 0},     {"99999999999999999999999", 0},
        {"+-1", 0},     {"-0", 0},         {"007", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parsePort(c.text);
        if (c.want == 0)
            EXPECT_FALSE(got.has_value());
        else
            EXPECT_EQ(got.value_or(-1), c.want);
    }
}

SettingsInput goodInput() {
    SettingsInput in;
    in.realm = "logon.example.org";
    in.authPort = "3724";
    in.worldPort = "8085";
    return in;
}

TEST(SettingsSave, InputRulesInOrder) {
    const std::string badRealm = "Enter a valid realm hostname or IP address.";
    const std::string badPorts = "Enter valid auth/world ports (1-65535).";
    // When several fields are wrong the realm is reported first: with realm "a b" and auth port 0
    // the message is about the realm.
    struct Case {
        const char* name;
        void (*edit)(SettingsInput&);
        std::string refusal;
    } cases[] = {
        {"accepted", [](SettingsInput&) {}, ""},
        {"empty realm", [](SettingsInput& i) { i.realm = "   "; }, badRealm},
        {"space inside", [](SettingsInput& i) { i.realm = "logon example"; }, badRealm},
        {"tab inside", [](SettingsInput& i) { i.realm = "logon\texample"; }, badRealm},
        {"realm before ports", [](SettingsInput& i) { i.realm = "a b"; i.authPort = "0"; }, badRealm},
        {"auth 0", [](SettingsInput& i) { i.authPort = "0"; }, badPorts},
        {"world 65536", [](SettingsInput& i) { i.worldPort = "65536"; }, badPorts},
        {"world letters", [](SettingsInput& i) { i.worldPort = "abc"; }, badPorts},
        {"update URL scheme", [](SettingsInput& i) { i.updateURL = " ftp://x/m.json "; },
         "updater URLs must begin with http:// or https://"},
        {"client URL credentials", [](SettingsInput& i) { i.clientURL = "https://u:p@x/m.json"; },
         "updater URLs may not contain embedded credentials"},
        {"valid URLs", [](SettingsInput& i) { i.updateURL = "https://x/u.json"; i.clientURL = "http://x/c.json"; },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsInput in = goodInput();
        c.edit(in);
        EXPECT_EQ(checkSettingsInput(in).refusal, c.refusal);
    }
    SettingsInput in = goodInput();
    // Accepted values come back trimmed and parsed, so " +3724 " gives 3724. The client URL is
    // left empty, which is allowed and stays empty.
    in.realm = "  logon.example.org \t";
    in.authPort = " +3724 ";
    in.updateURL = "  https://x/u.json  ";
    SettingsCheck ok = checkSettingsInput(in);
    EXPECT_EQ(ok.refusal, "");
    EXPECT_EQ(ok.realm, "logon.example.org");
    EXPECT_EQ(ok.auth, 3724);
    EXPECT_EQ(ok.updateURL, "https://x/u.json");
    EXPECT_EQ(ok.clientURL, "");
}

// The download settings: connections from the list, the limit in whole KiB/s.
TEST(SettingsSave, DownloadConnectionsAndSpeedLimit) {
    const std::string badLimit = "Enter a download speed limit in KiB/s, or 0 for no limit.";
    // The limit runs up to 4294967296, which is 2 to the 32nd, and one more is refused. An empty
    // text means 0, no limit.
    struct Case {
        const char* limit;
        int64_t connections;
        std::string refusal;
        int64_t kibps, savedConnections;
    } cases[] = {
        {"", 4, "", 0, 4},
        {" 256 ", 1, "", 256, 1},
        {"0", 8, "", 0, 8},
        {"4294967296", 2, "", 4294967296, 2},
        {"4294967297", 4, badLimit, 0, 0},
        {"99999999999999999999999", 4, badLimit, 0, 0},
        {"-5", 4, badLimit, 0, 0},
        {"1.5", 4, badLimit, 0, 0},
        {"fast", 4, badLimit, 0, 0},
        {"12", 0, "", 12, 3},  // nothing chosen in the list: the setting stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        SettingsInput in = goodInput();
        in.speedLimit = c.limit;
        in.connections = c.connections;
        SettingsCheck ok = checkSettingsInput(in);
        EXPECT_EQ(ok.refusal, c.refusal);
        if (!c.refusal.empty()) continue;
        Config cfg = defaultConfig();
        // Starting values that show what was written: the 77 must be overwritten even by an empty
        // limit, while the 3 survives when connections is 0.
        cfg.DownloadConnections = 3;
        cfg.MaxDownloadKiBps = 77;
        applySettings(cfg, in, ok, "C:\\Nowhere");
        EXPECT_EQ(cfg.MaxDownloadKiBps, c.kibps);
        EXPECT_EQ(cfg.DownloadConnections, c.savedConnections);
    }
}

TEST(SettingsSave, ApplyCopiesFieldsAndFollowsTheInstallFolder) {
    test::TempDir dir("settings");
    std::string oldRoot = dir / "Old Client", newRoot = dir / "New Client";
    // A Wow.exe exists in the new folder alone, so finding it there is what moves WowPath away
    // from the old one.
    test::writeAll(path::join({newRoot, "Wow.exe"}), "MZ");

    SettingsInput in = goodInput();
    in.registration = " https://r/ ";
    in.launchArgs = " -console ";
    in.wowPath = "  " + path::join({oldRoot, "Wow.exe"}) + " ";
    in.installPath = newRoot;
    in.autoCheck = true;
    // This result is reused for the later calls although both paths change in between: those are
    // taken from the input, not from the check.
    SettingsCheck ok = checkSettingsInput(in);
    Config c = defaultConfig();
    applySettings(c, in, ok, oldRoot);
    EXPECT_EQ(c.RegistrationURL, " https://r/ ") << "links are saved as typed";
    EXPECT_EQ(c.LaunchArguments, " -console ");
    EXPECT_EQ(c.WowPath, path::join({newRoot, "Wow.exe"})) << "the new folder's Wow.exe wins";
    EXPECT_EQ(c.ClientInstallPath, newRoot);
    EXPECT_TRUE(c.ClientInstallPathChosen);
    EXPECT_TRUE(c.AutoCheckUpdates);
    EXPECT_FALSE(c.ClearCacheOnLaunch);

    // A new folder without Wow.exe forgets the old default root's Wow.exe ...
    in.installPath = dir / "Empty";
    c = defaultConfig();
    applySettings(c, in, ok, oldRoot);
    EXPECT_EQ(c.WowPath, "");
    // ... but keeps a Wow.exe elsewhere, and an unchanged folder changes nothing.
    in.wowPath = dir / "Elsewhere\\Wow.exe";
    applySettings(c, in, ok, oldRoot);
    EXPECT_EQ(c.WowPath, dir / "Elsewhere\\Wow.exe");
    in.wowPath = path::join({oldRoot, "Wow.exe"});
    // The trailing backslash is cleaned away, so this counts as the same folder and the old
    // Wow.exe stays.
    in.installPath = oldRoot + "\\";
    applySettings(c, in, ok, oldRoot);
    EXPECT_EQ(c.WowPath, path::join({oldRoot, "Wow.exe"}));
    EXPECT_EQ(c.ClientInstallPath, oldRoot);
}

TEST(SettingsSave, EmptyInstallFolderMeansTheDesktopDefault) {
    test::TempDir home("home");
    test::EnvOverride profile("USERPROFILE", home.path);
    test::EnvOverride ref("VDL_TEST_ROOT", home / "Games");
    SettingsInput in = goodInput();
    SettingsCheck ok = checkSettingsInput(in);
    Config c = defaultConfig();
    applySettings(c, in, ok, "C:\\Old");
    EXPECT_EQ(c.ClientInstallPath, path::clean(defaultDesktopClientRoot()));
    // The variable expands to the Games folder under home, then cleaning removes the "." step and
    // the last backslash before the path is saved.
    in.installPath = "${VDL_TEST_ROOT}\\.\\Vendral WOW Client\\";
    applySettings(c, in, ok, "C:\\Old");
    EXPECT_EQ(c.ClientInstallPath, home / "Games\\Vendral WOW Client");
}

}  // namespace
}  // namespace vdl
