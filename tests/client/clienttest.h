#pragma once
// Shared set-up of the client tests: a private home, launcher folder and settings.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "frame/app.h"
#include "tests/support/tasks.h"
#include "tests/support/testutil.h"

namespace vdl::test {

struct ClientFixture : ::testing::Test {
    TempDir tmp{"client"};
    std::string home = tmp / "home";
    EnvOverride profile{"USERPROFILE", home};

    void SetUp() override {
        launcherDir = tmp / "launcher";
        configPath = path::join({launcherDir, "launcher.config.json"});
        ASSERT_FALSE(makeDirs(launcherDir));
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.WowPath.clear();
        cfg.ClientInstallPath.clear();
        cfg.RealmAddress = "127.0.0.1";
    }
    void TearDown() override { mainHWND = nullptr; }

    static void configure(const std::function<void(Config&)>& change) {
        std::lock_guard lock(cfgLock);
        change(cfg);
    }
};

}  // namespace vdl::test
