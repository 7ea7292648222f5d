// Links inside the client folder, under the one rule of install, repair, update,
// rollback and delete: a folder link on the way to a file (the player moved Data to
// another drive) is followed; a file that is itself a link (symbolic or hard) is
// replaced or removed by name, and what it points to is never written.
#include <gtest/gtest.h>

#include "config/config.h"
#include "installer/download.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "delta/chunks.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "tests/reliability/faults.h"
#include "updater/transaction.h"

namespace vdl {
namespace {

using test::ClientFile;

struct Links : ::testing::Test {
    test::InstallerEnv env;
    test::HttpServer srv;
    std::string root = env.tmp / "Wow Client";
    std::string elsewhere;  // another drive where one is at hand (the small disk), else a folder beside the client
    std::vector<std::string> madeLinks;

    void SetUp() override {
        ASSERT_TRUE(srv.start());
        std::string disk = getEnv("VDL_SMALL_DISK");
        if (!disk.empty() && startsWith(disk, "/")) disk = "Z:" + path::fromSlash(disk);
        ULARGE_INTEGER avail{}, total{}, totalFree{};
        elsewhere = !disk.empty() && GetDiskFreeSpaceExW(winPath(disk).c_str(), &avail, &total, &totalFree) &&
                            total.QuadPart <= (64u << 20)
                        ? path::join({disk, format("links-%u", processId())})
                        : env.tmp / "Other Drive";
        (void)removeAll(elsewhere);
        ASSERT_FALSE(makeDirs(elsewhere));
        ASSERT_FALSE(makeDirs(root));
    }
    void TearDown() override {
        srv.stop();
        for (const auto& l : madeLinks) test::removeUnixLink(l);
        (void)removeAll(elsewhere);
    }
    std::string at(const std::string& rel) const { return path::join({root, path::fromSlash(rel)}); }
    bool link(const std::string& target, const std::string& at, bool folder) {
        if (!test::makeLink(target, at, folder)) return false;
        if (folder) madeLinks.push_back(at);  // removeAll takes file links away itself
        return true;
    }
    std::string serveUpdate(const std::vector<ClientFile>& files, const std::vector<std::string>& deletes) {
        return test::serveUpdate(srv, "2", files, deletes, [](const ClientFile& f) { return test::serveBody(f.data); });
    }
};

bool heldWithoutSharing(HANDLE& h, const std::string& p) {
    h = CreateFileW(winPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    return h != INVALID_HANDLE_VALUE;
}

// Data is a link to a folder on another drive: install, repair, update and a
// rolled-back update all work through it.
TEST_F(Links, AFolderLinkIsFollowed) {
    const std::string moved = path::join({elsewhere, "Data"});
    ASSERT_FALSE(makeDirs(moved));
    if (!link(moved, at("Data"), true)) VDL_SKIP_FOR_ENVIRONMENT() << "folder links cannot be made here";
    test::writePlayerFiles(root);  // one of them inside Data, so on the other drive
    const auto players = test::snapshot(root, test::playerRels());

    const std::vector<ClientFile> client = {
        {"Wow.exe", "MZ stand-in"},
        {"Data/common.MPQ", test::patternBytes(300000, 1)},
        {"Data/enUS/locale-enUS.MPQ", test::patternBytes(100000, 2)},
        {"Data/old.MPQ", "to be deleted"},
    };
    test::setManifests(test::serveClient(srv, client));
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(test::readAll(path::join({moved, "common.MPQ"})) == client[1].data) << "not on the other drive";

    test::writeAll(at("Data/common.MPQ"), test::patternBytes(300000, 9));
    err = syncFullClient(root, "repair");
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(test::readAll(at("Data/common.MPQ")) == client[1].data);

    // An update that fails on a held file is undone through the link.
    const std::vector<ClientFile> v2 = {{"Data/common.MPQ", test::patternBytes(300000, 3)},
                                        {"Data/added.MPQ", "added"},
                                        {"Data/enUS/locale-enUS.MPQ", test::patternBytes(100000, 4)}};
    test::setManifests(serveUpdate(v2, {"Data/old.MPQ"}));
    HANDLE held;
    ASSERT_TRUE(heldWithoutSharing(held, at("Data/enUS/locale-enUS.MPQ")));
    err = checkAndApplyUpdates(at("Wow.exe"), false);
    CloseHandle(held);
    EXPECT_TRUE(startsWith(err.text(), "could not install Data\\enUS\\locale-enUS.MPQ")) << err.text();
    EXPECT_TRUE(test::readAll(at("Data/common.MPQ")) == client[1].data);
    EXPECT_FALSE(pathExists(at("Data/added.MPQ")));

    err = checkAndApplyUpdates(at("Wow.exe"), false);
    ASSERT_FALSE(err) << err.text();
    for (const auto& f : v2) EXPECT_TRUE(test::readAll(path::join({moved, path::fromSlash(f.rel.substr(5))})) == f.data);
    EXPECT_FALSE(pathExists(path::join({moved, "old.MPQ"})));
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);
}

// A client file that is a link to a file outside the client, in each operation
// that writes, replaces or deletes it: the outside file keeps its bytes and time.
TEST_F(Links, AFileThatIsALinkIsNeverWrittenThrough) {
    enum class Op { Update, FailedUpdate, Delete, Repair, MendingRepair, ResumedPartial };
    struct Row {
        const char* name;
        Op op;
        bool hard;  // a hard link, else a symbolic one
    } rows[] = {
        {"update replaces a symbolic link", Op::Update, false},
        {"update replaces a hard link", Op::Update, true},
        {"failed update restores over a symbolic link", Op::FailedUpdate, false},
        {"failed update restores over a hard link", Op::FailedUpdate, true},
        {"update deletes a symbolic link", Op::Delete, false},
        {"repair replaces a symbolic link", Op::Repair, false},
        {"repair replaces a hard link", Op::Repair, true},
        // A damaged copy that a repair by chunks would mend where it stands.
        {"repair by chunks replaces a symbolic link", Op::MendingRepair, false},
        {"repair by chunks replaces a hard link", Op::MendingRepair, true},
        {"install resumes a partial file that is a symbolic link", Op::ResumedPartial, false},
    };
    const std::string patch = "Data/patch.MPQ";
    const std::vector<ClientFile> client = {{"Wow.exe", "MZ stand-in"}, {patch, test::patternBytes(200000, 1)}};
    // The same client with a chunk index for the patch, and a damaged copy of it
    // whose chunks all stand where they belong.
    const std::vector<ClientFile> chunkedClient = {{"Wow.exe", "MZ stand-in"}, {patch, test::pseudoRandomBytes(600000, 4)}};
    std::string damaged = chunkedClient[1].data;
    damaged[300000] ^= 1;
    const std::string chunkIndex =
        encodeChunkIndex({kChunkAverageBitsDefault, damaged.size(),
                          chunkBytes(chunkedClient[1].data, chunkSizes(kChunkAverageBitsDefault))});
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh names for each row: Unix programs that make links may run late under load.
        root = env.tmp / format("Wow Client %d", ++index);
        test::writeAll(at("Wow.exe"), "MZ stand-in");
        test::writeAll(at("Data/held.MPQ"), "held");
        // The outside file holds what the link shows: the client's old patch, or
        // for the resumed download the first half of the new one.
        // Beside the client, on its volume: a hard link cannot reach another one.
        const std::string outsideFolder = env.tmp / format("Outside %d", index);
        const std::string outside = path::join({outsideFolder, "shared.MPQ"});
        const std::string shown = row.op == Op::ResumedPartial  ? client[1].data.substr(0, 100000)
                                  : row.op == Op::MendingRepair ? damaged
                                                                : "old patch";
        test::writeAll(outside, shown);
        const std::string name = row.op == Op::ResumedPartial
                                     ? path::join({root, kClientDownloadFolder, "Data\\patch.MPQ" + std::string(kPartialSuffix)})
                                     : at(patch);
        ASSERT_FALSE(makeDirs(path::dir(name)));
        if (row.hard ? !CreateHardLinkW(winPath(name).c_str(), winPath(outside).c_str(), nullptr)
                     : !link(outside, name, false)) {
            std::printf("[ links    ] %s: the link cannot be made here\n", row.name);
            continue;
        }
        ASSERT_TRUE(test::readAll(name) == shown);
        const auto before = test::snapshot(outsideFolder, {"shared.MPQ"});

        Error err;
        std::string want;  // what the client file holds afterwards; empty: no file
        switch (row.op) {
            case Op::Update:
                test::setManifests(serveUpdate({{patch, "new patch"}}, {}));
                err = checkAndApplyUpdates(at("Wow.exe"), false);
                want = "new patch";
                break;
            case Op::FailedUpdate: {
                test::setManifests(serveUpdate({{patch, "new patch"}, {"Data/held.MPQ", "new held"}}, {}));
                HANDLE held;
                ASSERT_TRUE(heldWithoutSharing(held, at("Data/held.MPQ")));
                err = checkAndApplyUpdates(at("Wow.exe"), false);
                CloseHandle(held);
                EXPECT_TRUE(startsWith(err.text(), "could not install Data\\held.MPQ")) << err.text();
                err = {};
                want = "old patch";
                break;
            }
            case Op::Delete:
                test::setManifests(serveUpdate({}, {patch}));
                err = checkAndApplyUpdates(at("Wow.exe"), false);
                break;
            case Op::MendingRepair: {
                const std::string url = test::serveClient(srv, chunkedClient);
                srv.on("/client/patch.chunks", test::serveBody(chunkIndex));
                std::string manifest = test::manifestJson(chunkedClient, srv.url("/client/"));
                const std::string sizeKey = "\"size\": " + std::to_string(damaged.size()) + "}";
                manifest.replace(manifest.find(sizeKey), sizeKey.size(),
                                 "\"size\": " + std::to_string(damaged.size()) + ", \"chunks\": {\"url\": " +
                                     jsonQuote(srv.url("/client/patch.chunks")) + ", \"size\": " +
                                     std::to_string(chunkIndex.size()) + ", \"sha256\": \"" +
                                     sha256Hex(chunkIndex.data(), chunkIndex.size()) + "\"}}");
                srv.on("/client/client-manifest.json", test::serveBody(manifest));
                test::setManifests(url);
                const size_t mark = srv.requests().size();
                err = syncFullClient(root, "repair");
                want = chunkedClient[1].data;
                // Built from its chunks all the same: the patch is never asked for whole.
                for (size_t i = mark; i < srv.requests().size(); ++i)
                    if (endsWith(srv.requests()[i].path, "/patch.MPQ")) {
                        EXPECT_FALSE(srv.requests()[i].header("Range").empty());
                    }
                break;
            }
            case Op::Repair:
            case Op::ResumedPartial:
                test::setManifests(test::serveClient(srv, client));
                err = syncFullClient(root, row.op == Op::Repair ? "repair" : "install");
                want = client[1].data;
                break;
        }
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(test::snapshot(outsideFolder, {"shared.MPQ"}) == before) << "written through the link";
        if (want.empty())
            EXPECT_FALSE(pathExists(at(patch)));
        else
            EXPECT_TRUE(test::readAll(at(patch)) == want);
        EXPECT_TRUE(test::runFolders().empty());
    }
}

// Each way of opening a file to write it, at a name that is a link: a symbolic
// link, a dangling one, a hard link. The name ends up an ordinary file holding
// what was written, and the outside file keeps its bytes.
TEST_F(Links, NoWriteModeWritesThroughALink) {
    struct Row {
        const char* name;
        OpenMode mode;
    } modes[] = {{"truncate", OpenMode::WriteTruncate}, {"append", OpenMode::WriteAppend}, {"new", OpenMode::WriteNew}};
    enum class Kind { Symbolic, Dangling, Hard };
    int index = 0;
    for (const auto& row : modes)
        for (Kind kind : {Kind::Symbolic, Kind::Dangling, Kind::Hard}) {
            SCOPED_TRACE(format("%s, link kind %d", row.name, static_cast<int>(kind)));
            const std::string outside = env.tmp / format("Outside %d", ++index), name = at(format("file %d", index));
            test::writeAll(outside, "outside");
            if (kind == Kind::Hard ? !CreateHardLinkW(winPath(name).c_str(), winPath(outside).c_str(), nullptr)
                                   : !link(outside, name, false)) {
                std::printf("[ links    ] the link cannot be made here\n");
                continue;
            }
            if (kind == Kind::Dangling) ASSERT_FALSE(removePath(outside));
            {
                auto [f, err] = openFile(name, row.mode);
                ASSERT_FALSE(err) << err.text();
                ASSERT_FALSE(f.writeAll("mine", 4));
            }
            EXPECT_EQ(test::readAll(name), "mine");
            if (kind == Kind::Dangling)
                EXPECT_FALSE(pathExists(outside));
            else
                EXPECT_EQ(test::readAll(outside), "outside");
        }
}

}  // namespace
}  // namespace vdl
