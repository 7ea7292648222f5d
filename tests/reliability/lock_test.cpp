// Two launcher processes on one client folder: the second refuses; a launcher
// that ends while it holds the folder frees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "config/config.h"
#include "installer/download.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "client/lock.h"
#include "platform/paths.h"
#include "base/text.h"
#include "frame/state.h"
#include "tests/reliability/faults.h"
#include "updater/transaction.h"

namespace vdl {
namespace {

// Whether a thread with no lock of its own could take the folder now.
bool freeNow(const std::string& root) {
    bool held = false;
    std::thread([&] { held = lockClientFolder(root).value.held(); }).join();
    return held;
}

TEST(ClientFolderLock, EverySpellingOfOneFolderMeets) {
    const std::string base = "C:\\Games\\Vendral WOW Client \xC3\xA9t\xC3\xA9";
    const std::string name = clientFolderLockName(base);
    EXPECT_TRUE(startsWith(name, "Local\\VendralLauncher-client-")) << name;
    EXPECT_EQ(name.size(), std::string("Local\\VendralLauncher-client-").size() + 64);
    for (const std::string& same : std::vector<std::string>{"c:\\games\\vendral wow client \xC3\x89T\xC3\x89", base + "\\",
                                   "C:/Games/./Vendral WOW Client \xC3\xA9t\xC3\xA9/",
                                   "C:\\Games\\Other\\..\\Vendral WOW Client \xC3\xA9t\xC3\xA9",
                                   "\\\\?\\C:\\Games\\Vendral WOW Client \xC3\xA9t\xC3\xA9"})
        EXPECT_EQ(clientFolderLockName(same), name) << same;
    for (const std::string& other : std::vector<std::string>{"C:\\Games\\Vendral WOW Client", "D:\\Games\\Vendral WOW Client \xC3\xA9t\xC3\xA9",
                                    base + "\\Data"})
        EXPECT_NE(clientFolderLockName(other), name) << other;
    // A relative spelling means the folder below the current one.
    EXPECT_EQ(clientFolderLockName("client"), clientFolderLockName(path::join({absPath(".").value, "client"})));
}

// Two launchers that reach one client through two spellings never hold it at once;
// each row is a way Wine can show (on Windows a junction is a further one).
TEST(ClientFolderLock, EveryWayToReachTheFolderMeets) {
    test::InstallerEnv env;
    const std::string root = env.tmp / "Vendral WOW Client \xC3\xA9t\xC3\xA9";
    ASSERT_FALSE(makeDirs(root));
    test::MappedDrive drive(env.tmp.path);
    std::wstring shortName(MAX_PATH, L'\0');
    shortName.resize(GetShortPathNameW(winPath(root).c_str(), shortName.data(), MAX_PATH));
    const std::string link = env.tmp / "Client Link";
    const bool linked = test::unixSymlink(root, link);
    struct Row {
        const char* way;
        std::string spelling;  // empty: cannot be made here
    } rows[] = {
        {"letter case and a trailing separator", toLowerAscii(root) + "\\"},
        {"short 8.3 name", shortName.empty() || toUtf8(shortName) == root ? "" : toUtf8(shortName)},
        {"Unix symbolic link (Wine)", linked ? link : ""},
        {"another drive letter mapped to its parent",
         drive.letter.empty() ? "" : drive.letter + "\\" + path::base(root)},
        {"another drive letter, through the link", drive.letter.empty() || !linked ? "" : drive.letter + "\\Client Link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        if (row.spelling.empty()) {
            std::printf("[ lock     ] %s: cannot be made here\n", row.way);
            continue;
        }
        std::printf("[ lock     ] %s: %s\n", row.way, row.spelling.c_str());
        ASSERT_TRUE(pathExists(row.spelling));
        for (bool spelledFirst : {false, true}) {
            auto [held, err] = lockClientFolder(spelledFirst ? row.spelling : root);
            ASSERT_FALSE(err) << err.text();
            ASSERT_TRUE(held.held());
            EXPECT_FALSE(freeNow(spelledFirst ? root : row.spelling)) << "two launchers would work on one client";
        }
        EXPECT_TRUE(freeNow(row.spelling));
    }
    EXPECT_TRUE(freeNow(env.tmp / "Another Client"));
    if (linked) test::removeUnixLink(link);
}

TEST(TwoLaunchers, TheSecondRefusesUntilTheFirstEnds) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    std::atomic<int> gap{250};  // the first launcher stays inside its download for seconds
    const std::vector<test::ClientFile> files = {
        {"Wow.exe", "MZ stand-in"},
        {"Data/common.MPQ", test::patternBytes(4 << 20, 2)},
    };
    const std::string manifest =
        test::serveClientWith(srv, files, [&](const test::ClientFile& f) { return test::throttled(f.data, 65536, gap); });
    const std::string root = env.tmp / "Wow Client";
    const std::string part = path::join({root, kClientDownloadFolder, "Data\\common.MPQ" + std::string(kPartialSuffix)});
    test::setManifests(manifest);

    test::ChildRun first;
    ASSERT_TRUE(first.start({"install", root, manifest, env.tmp / "LocalAppData", env.tmp / "First", env.tmp / "first.txt"},
                            env.tmp / "first.txt"));
    ASSERT_TRUE(test::waitUntil([&] { return test::sizeOf(part) > 0; }, 30000));
    ASSERT_TRUE(first.running()) << "the first launcher ended: " << first.outcome();

    // This process is a second launcher: install, repair and update refuse, however the folder is spelled.
    std::string spelled = root + "\\.\\";
    for (char& c : spelled)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(syncFullClient(spelled, "install").text(), "another client operation is already running");
    EXPECT_EQ(syncFullClient(root, "repair").text(), "another client operation is already running");
    EXPECT_EQ(checkAndApplyUpdates(path::join({root, "Wow.exe"}), false).text(),
              "another client operation is already running");
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_FALSE(state.clientBusy || state.updateBusy);
    }
    // A third launcher process as well.
    test::ChildRun third;
    ASSERT_TRUE(third.start({"update", root, manifest, env.tmp / "LocalAppData", env.tmp / "Third", env.tmp / "third.txt"},
                            env.tmp / "third.txt"));
    EXPECT_EQ(third.wait(), 1);
    EXPECT_EQ(third.outcome(), "error: another client operation is already running");
    // Another client folder is not held.
    EXPECT_TRUE(freeNow(env.tmp / "Another Client"));
    EXPECT_TRUE(first.running());

    // Ended while holding the folder: the lock is abandoned and counts as free.
    first.kill();
    EXPECT_TRUE(freeNow(root));
    gap = 0;
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(test::readAll(path::join({root, "Data", "common.MPQ"})) == files[1].data);
    EXPECT_TRUE(freeNow(root)) << "released after success";

    // Released after a failure too.
    srv.on("/client/client-manifest.json", test::serveBody(test::manifestJson({{"Data/empty.txt", ""}}, srv.url("/client/"))));
    EXPECT_EQ(syncFullClient(root, "repair").text(), "client manifest contains no downloadable data");
    EXPECT_TRUE(freeNow(root)) << "released after a failure";
    srv.stop();
}

}  // namespace
}  // namespace vdl
