// Client files another process holds open, read-only client files, and paths
// near and beyond 260 characters, in install, repair and update.
#include <gtest/gtest.h>

#include "config/config.h"
#include "installer/download.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "tests/reliability/faults.h"
#include "updater/transaction.h"

namespace vdl {
namespace {

struct ClientFiles : ::testing::Test {
    test::InstallerEnv env;
    test::HttpServer srv;
    std::string root = env.tmp / "Wow Client";

    void SetUp() override { ASSERT_TRUE(srv.start()); }
    void TearDown() override { srv.stop(); }
    std::string at(const std::string& rel) const { return path::join({root, path::fromSlash(rel)}); }
    size_t requestsFor(const std::string& p) const {
        size_t n = 0;
        for (const auto& r : srv.requests()) n += r.path == p;
        return n;
    }
};

const std::vector<test::ClientFile> kClient = {
    {"Wow.exe", "MZ stand-in"},
    {"Data/common.MPQ", test::patternBytes(1 << 20, 1)},
    {"Data/enUS/locale-enUS.MPQ", test::patternBytes(300000, 2)},
};

bool sharedOpenFails(const std::string& p) {
    HANDLE h = CreateFileW(winPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

// True when the file can be opened for writing at this moment.
bool writableNow(const std::string& p) {
    HANDLE h = CreateFileW(winPath(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// The running game (another process) holds a damaged archive open without sharing.
TEST_F(ClientFiles, RepairOfAFileAnotherProcessHoldsKeepsTheDownloadForTheNextAttempt) {
    test::setManifests(test::serveClient(srv, kClient));
    ASSERT_FALSE(syncFullClient(root, "install"));
    test::writePlayerFiles(root);
    const auto players = test::snapshot(root, test::playerRels());
    const std::string damaged = test::patternBytes(1 << 20, 50);
    test::writeAll(at("Data/common.MPQ"), damaged);

    test::ChildRun game;
    ASSERT_TRUE(game.start({"hold", at("Data/common.MPQ")}));
    ASSERT_TRUE(test::waitUntil([&] { return sharedOpenFails(at("Data/common.MPQ")) || !game.running(); }, 20000));
    ASSERT_TRUE(game.running()) << "the holder could not open the file: exit code " << game.wait();
    Error err = syncFullClient(root, "repair");
    EXPECT_TRUE(startsWith(err.text(), "could not install Data\\common.MPQ: ")) << err.text();
    EXPECT_EQ(test::sizeOf(path::join({root, kClientDownloadFolder, "Data\\common.MPQ" + std::string(kPartialSuffix)})),
              1 << 20)
        << "the verified download waits for the next attempt";
    game.kill();
    EXPECT_TRUE(test::readAll(at("Data/common.MPQ")) == damaged) << "the held file was not written";
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);

    // The game closed: the next repair moves the kept download into place without fetching it again.
    ASSERT_FALSE(syncFullClient(root, "repair"));
    EXPECT_EQ(requestsFor("/client/Data/common.MPQ"), 2u);  // the install and the held repair
    for (const auto& f : kClient) EXPECT_TRUE(test::readAll(at(f.rel)) == f.data) << f.rel;
    EXPECT_FALSE(pathExists(path::join({root, kClientDownloadFolder})));
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);
}

TEST_F(ClientFiles, ReadOnlyClientFiles) {
    // Repair replaces a damaged read-only file with an ordinary one.
    test::setManifests(test::serveClient(srv, kClient));
    ASSERT_FALSE(syncFullClient(root, "install"));
    test::writeAll(at("Data/common.MPQ"), test::patternBytes(1 << 20, 60));
    ASSERT_TRUE(SetFileAttributesW(winPath(at("Data/common.MPQ")).c_str(), FILE_ATTRIBUTE_READONLY));
    Error err = syncFullClient(root, "repair");
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(test::readAll(at("Data/common.MPQ")) == kClient[1].data);
    EXPECT_EQ(statPath(at("Data/common.MPQ")).value.attributes & FILE_ATTRIBUTE_READONLY, 0u);

    // An update copies into the client file, which Windows refuses for a read-only
    // file or one the running game holds: the update fails with everything put back
    // (the new file it had already added removed again), and applies once the file
    // is writable. Wine running as root lets a copy over a read-only file through,
    // so the game's handle, which shares reading only, makes the refusal certain.
    const std::vector<test::ClientFile> v2 = {{"Data/new.MPQ", "brand new"},
                                              {"Data/common.MPQ", test::patternBytes(1 << 20, 61)}};
    test::setManifests(test::serveUpdate(srv, "2", v2, {}, [](const test::ClientFile& f) { return test::serveBody(f.data); }));
    {
        test::ChildRun game;
        ASSERT_TRUE(game.start({"hold-readable", at("Data/common.MPQ")}));
        ASSERT_TRUE(test::waitUntil([&] { return !writableNow(at("Data/common.MPQ")) || !game.running(); }, 20000));
        ASSERT_TRUE(game.running()) << "the holder could not open the file: exit code " << game.wait();
        ASSERT_TRUE(SetFileAttributesW(winPath(at("Data/common.MPQ")).c_str(), FILE_ATTRIBUTE_READONLY));
        const auto before = test::treeOf(root);
        Error err = checkAndApplyUpdates(at("Wow.exe"), false);
        ASSERT_TRUE(err) << "the copy over a held file went through";
        EXPECT_TRUE(startsWith(err.text(), "could not install Data\\common.MPQ; close World of Warcraft and retry: "))
            << err.text();
        EXPECT_TRUE(test::treeOf(root) == before) << "the update was not rolled back";
        EXPECT_TRUE(test::runFolders().empty());
    }
    ASSERT_TRUE(SetFileAttributesW(winPath(at("Data/common.MPQ")).c_str(), FILE_ATTRIBUTE_NORMAL));
    Error err2 = checkAndApplyUpdates(at("Wow.exe"), false);
    ASSERT_FALSE(err2) << err2.text();
    for (const auto& f : v2) EXPECT_TRUE(test::readAll(at(f.rel)) == f.data) << f.rel;
}

// A client root of about 250 characters, so that its files, partial files,
// run folder, staging and backups all lie beyond 260.
TEST_F(ClientFiles, PathsBeyond260Characters) {
    std::string deep = env.tmp.path;
    while (deep.size() < 235) deep = path::join({deep, "Games \xC3\xA9t\xC3\xA9"});
    root = path::join({deep, "Wow Client"});
    test::EnvOverride work("LOCALAPPDATA", path::join({deep, "Local App Data"}));
    const std::vector<test::ClientFile> files = {
        {"Wow.exe", "MZ stand-in"},
        {"Data/enUS/patch-enUS-with-a-rather-long-name-\xD0\x9A\xD0\xB8\xD1\x80.MPQ", test::patternBytes(200000, 3)},
        {"Interface/AddOns/Blizzard_LongNamedInterface/Blizzard_LongNamedInterface.toc", "## Interface: 30300\n"},
    };
    for (size_t i = 1; i < files.size(); ++i) ASSERT_GT(at(files[i].rel).size(), 260u) << files[i].rel;

    test::setManifests(test::serveClient(srv, files));
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    for (const auto& f : files) EXPECT_TRUE(test::readAll(at(f.rel)) == f.data) << f.rel;
    test::writePlayerFiles(root);
    const auto players = test::snapshot(root, test::playerRels());

    // Repair of a damaged file, through a partial file further down still.
    test::writeAll(at(files[1].rel), test::patternBytes(200000, 70));
    err = syncFullClient(root, "repair");
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(test::readAll(at(files[1].rel)) == files[1].data);

    // An update with a replacement (backup, staging) and a deletion.
    const std::vector<test::ClientFile> v2 = {{files[1].rel, test::patternBytes(200000, 71)},
                                              {"Data/enUS/added-\xE6\xBC\xA2\xE5\xAD\x97.MPQ", "added"}};
    test::setManifests(test::serveUpdate(srv, "2", v2, {files[2].rel},
                                   [](const test::ClientFile& f) { return test::serveBody(f.data); }));
    err = checkAndApplyUpdates(at("Wow.exe"), false);
    ASSERT_FALSE(err) << err.text();
    for (const auto& f : v2) EXPECT_TRUE(test::readAll(at(f.rel)) == f.data) << f.rel;
    EXPECT_FALSE(pathExists(at(files[2].rel)));
    EXPECT_TRUE(test::runFolders().empty());
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);
}

}  // namespace
}  // namespace vdl
