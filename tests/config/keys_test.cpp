// The manifest signing keys in the settings file: read, kept, and written only when set.
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "frame/app.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

struct KeysFixture : ::testing::Test {
    test::TempDir tmp{"cfgkeys"};
    test::EnvOverride profile{"USERPROFILE", tmp / "home"};
    void SetUp() override {
        launcherDir = tmp / "launcher";
        configPath = path::join({launcherDir, "launcher.config.json"});
        ASSERT_FALSE(makeDirs(launcherDir));
    }
};

TEST_F(KeysFixture, WrittenOnlyWhenSetAndReadBack) {
    // A saved file without keys, loaded and saved again, keeps its exact bytes.
    loadConfig();
    ASSERT_FALSE(saveConfig());
    const std::string without = test::readAll(configPath);
    EXPECT_EQ(without.find("ManifestPublicKeys"), std::string::npos);
    loadConfig();
    ASSERT_FALSE(saveConfig());
    EXPECT_EQ(test::readAll(configPath), without);

    {
        std::lock_guard lock(cfgLock);
        cfg.ManifestPublicKeys = {"MFkwEwYHKo+A/1==", "second"};
    }
    ASSERT_FALSE(saveConfig());
    const std::string with = test::readAll(configPath);
    const std::string tail =
        "    \"ClientInstallPathChosen\": false,\n"
        "    \"ManifestPublicKeys\": [\n"
        "        \"MFkwEwYHKo+A/1==\",\n"
        "        \"second\"\n"
        "    ]\n"
        "}\r\n";
    ASSERT_GE(with.size(), tail.size());
    EXPECT_EQ(with.substr(with.size() - tail.size()), tail);
    EXPECT_EQ(with.substr(0, with.size() - tail.size()),
              without.substr(0, without.size() - std::string("    \"ClientInstallPathChosen\": false\n}\r\n").size()));
    loadConfig();
    EXPECT_EQ(cfgSnapshot().ManifestPublicKeys, (std::vector<std::string>{"MFkwEwYHKo+A/1==", "second"}));

    // Like every other key: matched without letter case, null leaves it empty.
    // A value of the wrong type costs only its own field: a typo elsewhere keeps
    // the keys, and mistyped keys leave those of the build (none here) and the rest.
    struct Case {
        const char* file;
        std::vector<std::string> want;
        bool fileUsed;
    } cases[] = {
        {"{\"manifestpublickeys\": [\"a\"], \"ServerName\": \"X\"}", {"a"}, true},
        {"{\"ManifestPublicKeys\": null, \"ServerName\": \"X\"}", {}, true},
        {"{\"ManifestPublicKeys\": [], \"ServerName\": \"X\"}", {}, true},
        {"{\"ManifestPublicKeys\": [\"a\"], \"AuthPort\": \"3724\", \"ServerName\": \"X\"}", {"a"}, true},
        {"{\"ManifestPublicKeys\": [\"a\", \"b\"], \"ClearCacheOnLaunch\": \"no\", \"ServerName\": \"X\"}", {"a", "b"}, true},
        {"{\"ManifestPublicKeys\": \"a\", \"ServerName\": \"X\"}", {}, true},
        {"{\"ManifestPublicKeys\": [1], \"ServerName\": \"X\"}", {}, true},
        {"{\"ManifestPublicKeys\": [\"a\"], \"ServerName\": \"X\"", {}, false},  // not JSON: all defaults
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(writeFile(configPath, c.file));
        loadConfig();
        Config got = cfgSnapshot();
        EXPECT_EQ(got.ManifestPublicKeys, c.want);
        EXPECT_EQ(got.ServerName, c.fileUsed ? "X" : "Vendral");
    }
    // The save after a typo writes the keys back: they are never lost to it.
    ASSERT_FALSE(writeFile(configPath, cases[3].file));
    loadConfig();
    ASSERT_FALSE(saveConfig());
    loadConfig();
    EXPECT_EQ(cfgSnapshot().ManifestPublicKeys, (std::vector<std::string>{"a"}));
    EXPECT_EQ(cfgSnapshot().AuthPort, 3724);
}

}  // namespace
}  // namespace vdl
