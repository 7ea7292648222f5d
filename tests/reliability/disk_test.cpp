// A client folder on a small file system (an 8 MiB tmpfs that the test
// fixture mounts; VDL_SMALL_DISK names it): installs and updates that do not fit
// fail with a clear error and corrupt nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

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

struct SmallDisk : ::testing::Test {
    test::InstallerEnv env;
    test::HttpServer srv;
    std::string disk;  // Windows path of the small file system
    std::string root;
    std::string filler;

    void SetUp() override {
        std::string unix = getEnv("VDL_SMALL_DISK");
        if (unix.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_SMALL_DISK is not set (the test fixture mounts it)";
        disk = startsWith(unix, "/") ? "Z:" + path::fromSlash(unix) : unix;
        ULARGE_INTEGER avail{}, total{}, totalFree{};
        if (!GetDiskFreeSpaceExW(winPath(disk).c_str(), &avail, &total, &totalFree) || total.QuadPart > (64u << 20))
            VDL_SKIP_FOR_ENVIRONMENT() << disk << " is not a small file system (mounting it was not permitted)";
        std::string run = path::join({disk, format("run-%u", processId())});
        root = path::join({run, std::string("Wow Client ") + test::kNonAsciiName});
        filler = path::join({run, "filler.bin"});
        ASSERT_FALSE(makeDirs(root));
        ASSERT_TRUE(srv.start());
    }
    void TearDown() override {
        srv.stop();
        if (!root.empty()) (void)removeAll(path::dir(root));
    }
    // Leaves about `left` bytes free on the small disk.
    void fillTo(uint64_t left) {
        (void)removePath(filler);
        uint64_t free = freeDiskBytes(disk).value;
        ASSERT_GT(free, left);
        ASSERT_FALSE(writeFile(filler, std::string(static_cast<size_t>(free - left), 'f')));
    }
};

bool diskFull(const Error& err) {
    uint32_t code = errorCode(err);
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

TEST_F(SmallDisk, InstallThatCannotFitStopsBeforeDownloading) {
    test::writePlayerFiles(root);
    const auto players = test::snapshot(root, test::playerRels());
    const std::vector<test::ClientFile> files = {{"Wow.exe", "MZ stand-in"},
                                                 {"Data/huge.MPQ", test::patternBytes(10 << 20, 1)}};
    test::setManifests(test::serveClient(srv, files));
    Error err = syncFullClient(root, "install");
    EXPECT_TRUE(startsWith(err.text(), "not enough free disk space in " + root + ": need about 10.00 MB more, but only "))
        << err.text();
    EXPECT_EQ(srv.requests().size(), 1u) << "only the manifest was fetched";
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);
    EXPECT_EQ(test::treeOf(root).size(), test::kPlayerFiles.size());
}

// The disk fills up while two downloads are writing, as something else on the
// machine would fill it after the free-space check: both fail at once, every
// partial file stays, nothing reaches its place unverified (Wow.exe, verified
// early, waits in its partial file), the error names the full disk's folder,
// and the next attempt resumes each file where the disk ran out.
TEST_F(SmallDisk, InstallThatFillsTheDiskKeepsItsPartialFilesAndResumes) {
    test::writePlayerFiles(root);
    const auto players = test::snapshot(root, test::playerRels());
    const std::vector<test::ClientFile> files = {{"Wow.exe", "MZ stand-in " + test::patternBytes(100000, 1)},
                                                 {"Data/a.MPQ", test::patternBytes(2 << 20, 2)},
                                                 {"Data/b.MPQ", test::patternBytes(3 << 20, 3)}};
    auto part = [root = root](const std::string& rel) {
        return path::join({root, kClientDownloadFolder, path::fromSlash(rel) + kPartialSuffix});
    };
    // Each archive sends its first half, and the rest only once both halves are on
    // the disk and the disk has been filled.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        int halves = 0;
        bool filled = false, fillFailed = false;
    };
    // Shared with the handlers, which may outlive a test that failed early.
    auto gate = std::make_shared<Gate>();
    const std::string manifest = test::serveClientWith(srv, files, [&](const test::ClientFile& f) {
        test::HttpHandler serve = test::serveBody(f.data);
        if (f.rel == "Wow.exe") return serve;
        return test::HttpHandler([gate, part, disk = disk, filler = filler, f, serve](test::HttpExchange& ex) {
            if (!ex.request.header("Range").empty()) return serve(ex);
            const size_t half = f.data.size() / 2;
            ex.sendHead(200, {{"Content-Length", std::to_string(f.data.size())}});
            ex.send(std::string_view(f.data).substr(0, half));
            std::unique_lock lock(gate->m);
            if (++gate->halves == 2) {
                lock.unlock();
                // Both downloads are writing: the disk fills once their halves are there.
                const bool written = test::waitUntil(
                    [&] {
                        return test::sizeOf(part("Data/a.MPQ")) >= (1 << 20) &&
                               test::sizeOf(part("Data/b.MPQ")) >= (3 << 20) / 2;
                    },
                    20000);
                const uint64_t free = freeDiskBytes(disk).value, left = 128u << 10;
                const bool failed =
                    !written || free <= left || writeFile(filler, std::string(static_cast<size_t>(free - left), 'f'));
                lock.lock();
                gate->fillFailed = failed;
                gate->filled = true;
                gate->cv.notify_all();
            }
            gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->filled; });
            lock.unlock();
            ex.send(std::string_view(f.data).substr(half));
        });
    });
    test::setManifests(manifest);
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(gate->fillFailed) << "the disk was not filled while both downloads were writing";
    EXPECT_TRUE(diskFull(err)) << err.text();
    EXPECT_TRUE(startsWith(err.text(), "the disk that holds " + root + " is full: Data\\")) << err.text();
    std::map<std::string, int64_t> kept;
    for (const auto& f : files) {
        SCOPED_TRACE(f.rel);
        kept[f.rel] = test::sizeOf(part(f.rel));
        EXPECT_FALSE(pathExists(path::join({root, path::fromSlash(f.rel)}))) << "in place although the run failed";
    }
    EXPECT_EQ(kept["Wow.exe"], static_cast<int64_t>(files[0].data.size())) << "Wow.exe, verified, waits";
    EXPECT_GE(kept["Data/a.MPQ"], 1 << 20) << "the bytes received stay for the next attempt";
    EXPECT_GE(kept["Data/b.MPQ"], (3 << 20) / 2) << "the bytes received stay for the next attempt";
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);

    // Room again: the next attempt resumes each archive where the disk ran out.
    ASSERT_FALSE(removePath(filler));
    const size_t mark = srv.requests().size();
    err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    auto reqs = srv.requests();
    std::map<std::string, std::string> ranges;
    for (size_t i = mark + 1; i < reqs.size(); ++i) ranges[reqs[i].path] = reqs[i].header("Range");
    EXPECT_EQ(reqs.size(), mark + 3) << "the manifest and the rest of both archives, Wow.exe not again";
    EXPECT_EQ(ranges["/client/Data/a.MPQ"], format("bytes=%lld-", static_cast<long long>(kept["Data/a.MPQ"])));
    EXPECT_EQ(ranges["/client/Data/b.MPQ"], format("bytes=%lld-", static_cast<long long>(kept["Data/b.MPQ"])));
    for (const auto& f : files) EXPECT_TRUE(test::readAll(path::join({root, path::fromSlash(f.rel)})) == f.data);
    EXPECT_FALSE(pathExists(path::join({root, kClientDownloadFolder})));
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);
}

TEST_F(SmallDisk, UpdateThatCannotFitLeavesTheClientAsItWas) {
    const std::string oldBig = test::patternBytes(2 << 20, 4);
    test::writeAll(path::join({root, "Wow.exe"}), "MZ stand-in");
    test::writeAll(path::join({root, "Data\\big.MPQ"}), oldBig);
    test::writePlayerFiles(root);
    const std::vector<test::ClientFile> v2 = {{"Data/big.MPQ", test::patternBytes(4 << 20, 5)},
                                              {"Data/new.MPQ", test::patternBytes(100000, 6)}};
    test::setManifests(test::serveUpdate(srv, "2", v2, {}, [](const test::ClientFile& f) { return test::serveBody(f.data); }));
    const auto before = test::treeOf(root);
    std::vector<std::string> all;
    for (const auto& [rel, data] : before) all.push_back(rel);
    const auto times = test::snapshot(root, all);

    struct Case {
        const char* name;
        bool workOnSmallDisk;  // the run folder with its staging shares the small disk
    } cases[] = {{"work folder elsewhere", false}, {"work folder on the small disk", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvOverride work("LOCALAPPDATA", c.workOnSmallDisk ? path::join({path::dir(root), "LocalAppData"})
                                                                 : env.tmp / "LocalAppData");
        fillTo(1 << 20);
        Error err = checkAndApplyUpdates(path::join({root, "Wow.exe"}), false);
        if (c.workOnSmallDisk) {
            EXPECT_TRUE(startsWith(err.text(), "Data\\big.MPQ: ")) << err.text();
            EXPECT_TRUE(diskFull(err)) << err.text();
        } else {
            EXPECT_TRUE(startsWith(err.text(), "not enough free disk space in " + root + ": need about ")) << err.text();
        }
        EXPECT_TRUE(test::treeOf(root) == before) << "the client changed";
        EXPECT_TRUE(test::snapshot(root, all) == times) << "a client file was rewritten";
        EXPECT_TRUE(test::runFolders().empty());
    }

    // With room the same update applies.
    ASSERT_FALSE(removePath(filler));
    Error err = checkAndApplyUpdates(path::join({root, "Wow.exe"}), false);
    ASSERT_FALSE(err) << err.text();
    for (const auto& f : v2) EXPECT_TRUE(test::readAll(path::join({root, path::fromSlash(f.rel)})) == f.data);
}

}  // namespace
}  // namespace vdl
