// A launcher terminated at many points of an install, a repair and an update:
// started again, the same operation completes, the client matches its manifest,
// the player's files are untouched and no partial file or run folder is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "config/config.h"
#include "installer/download.h"
#include "installer/manifest.h"
#include "installer/fetch.h"
#include "installer/pieces.h"
#include "installer/sync.h"
#include "delta/chunks.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "frame/crashlog.h"
#include "frame/state.h"
#include "tests/reliability/faults.h"
#include "tests/support/testutil.h"
#include "updater/journal.h"
#include "updater/quickcheck.h"
#include "updater/transaction.h"
#include "updater/version_record.h"

namespace vdl {
namespace {

using test::ClientFile;

constexpr size_t kChunk = 64 * 1024;
constexpr int kGapMs = 4;  // about 16 MB/s: every download phase lasts long enough to catch

// The full client, in download order: the last file is the one whose arrival ends the downloads.
std::vector<ClientFile> fullClient() {
    return {
        {"Wow.exe", "MZ stand-in client " + test::patternBytes(1500000, 1)},
        {"Data/common.MPQ", test::patternBytes(6 << 20, 2)},
        {"Data/enUS/locale-enUS.MPQ", test::patternBytes(3 << 20, 3)},
        {"Data/enUS/realmlist.wtf", "set realmlist logon.example.org\r\n"},
        {".config/launcher note.txt", "dot-leading folder at the root\n"},
        {"Data/empty.txt", ""},
        {"Data/\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2/patch-\xD0\x9A.MPQ", test::patternBytes(2 << 20, 4)},
    };
}

// Process ids are reused: a folder named after the killed launcher's id is
// rightly kept when another process has taken that id meanwhile.
bool processRunning(DWORD pid) {
    HandleOwner h(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return h && WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}

struct Killed : ::testing::Test {
    test::InstallerEnv env;
    test::HttpServer srv;
    std::atomic<int> gap{kGapMs};
    std::string root = env.tmp / "Wow Client";
    std::string childLauncher = env.tmp / "ChildLauncher";
    std::string resultFile = env.tmp / "result.txt";

    void SetUp() override { ASSERT_TRUE(srv.start()); }
    void TearDown() override { srv.stop(); }

    std::vector<std::string> childArgs(const std::string& op, const std::string& manifest) const {
        return {op, root, manifest, env.tmp / "LocalAppData", childLauncher, resultFile};
    }
    std::string at(const std::string& rel) const { return path::join({root, path::fromSlash(rel)}); }
    std::string part(const std::string& rel) const {
        return path::join({root, kClientDownloadFolder, path::fromSlash(rel) + kPartialSuffix});
    }
    // The file at `rel` inside the killed child's run folder ("staging\..." or "backup\..."), or "".
    std::string inRun(DWORD pid, const std::string& rel) const {
        for (const auto& name : test::runFolders())
            if (startsWith(name, format("run-%lu-", static_cast<unsigned long>(pid))))
                return path::join({updaterWorkBase(), name, path::fromSlash(rel)});
        return "";
    }

    // The client holds exactly `want` (relative path -> content) besides the
    // version record, the player's files are as `players` recorded them, and
    // nothing of an unfinished run is left.
    // An update killed after its last change but before its record finds the client
    // up to date next time, and an up-to-date check writes nothing: the record, which
    // is never read, may then be missing or empty.
    void expectWhole(const std::map<std::string, std::string>& want, const test::Snapshot& players,
                     bool recordRequired = true) {
        auto tree = test::treeOf(root);
        if (recordRequired) {
            EXPECT_NE(tree[kClientVersionRecordName].find("\"version\": "), std::string::npos);
        }
        tree.erase(kClientVersionRecordName);
        // The quick-check record (and the temporary copy of one killed while written).
        tree.erase(kQuickCheckRecordName);
        tree.erase(std::string(kQuickCheckRecordName) + ".tmp");
        for (const auto& rel : test::playerRels()) tree.erase(rel);
        EXPECT_EQ(tree.size(), want.size());
        for (const auto& [rel, data] : want) {
            auto it = tree.find(rel);
            if (it == tree.end()) {
                ADD_FAILURE() << "missing " << rel;
                continue;
            }
            EXPECT_TRUE(it->second == data) << "wrong content: " << rel;
            tree.erase(it);
        }
        for (const auto& [rel, data] : tree) ADD_FAILURE() << "left behind: " << rel;
        EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players) << "a player file changed";
        EXPECT_FALSE(pathExists(path::join({root, kClientDownloadFolder})));
        // A run folder may stay only for a process that still runs.
        for (const auto& name : test::runFolders())
            EXPECT_TRUE(processRunning(static_cast<DWORD>(std::strtoul(name.c_str() + 4, nullptr, 10))))
                << "stale run folder left: " << name;
    }
};

std::map<std::string, std::string> asTree(const std::vector<ClientFile>& files) {
    std::map<std::string, std::string> out;
    for (const auto& f : files) out[path::fromSlash(f.rel)] = f.data;
    return out;
}

// One moment to terminate the launcher at: a point where it stops for good
// until it is terminated (`pause`: "<point>:<n>" of the test hooks, or "held
// <bytes> <name>" and "at once <k>" of a download, as tests/reliability/child.cpp
// reads them), so that the kill always lands there.
struct KillPoint {
    std::string name, pause;
};

// The end of the path of `rel`'s partial file, as "held" names it.
std::string partName(const std::string& rel) { return "\\" + path::fromSlash(rel) + kPartialSuffix; }

// Starts the child for `op` and terminates it at `point`; false when it ended first.
bool runAndKill(test::ChildRun& child, std::vector<std::string> args, const std::string& resultFile,
                const KillPoint& point) {
    args.push_back(point.pause);
    const std::string marker = resultFile + ".paused";
    (void)removePath(marker);
    if (!child.start(args, resultFile)) return false;
    return child.killWhen([&] { return fileExists(marker); });
}

TEST_F(Killed, InstallAndRepair) {
    const auto files = fullClient();
    const std::string manifest = test::serveClientWith(
        srv, files, [&](const ClientFile& f) { return test::throttled(f.data, kChunk, gap); });
    const std::string common = files[1].rel, locale = files[2].rel;
    const int64_t commonSize = static_cast<int64_t>(files[1].data.size());

    const KillPoint installPoints[] = {
        {"manifest fetched", "manifest fetched:1"},
        {"first download", "held 1 " + partName("Wow.exe")},
        {"archive half downloaded", format("held %lld ", static_cast<long long>(commonSize / 2)) + partName(common)},
        {"archive verified and moved", "installed Data\\common.MPQ:1"},
        {"three files downloading at once", "at once 3"},
        {"every file in place, download folder not yet removed", "files in place:1"},
        {"settings saved", "settings saved:1"},
        {"version record written", "recorded:1"},
    };
    for (const auto& point : installPoints) {
        SCOPED_TRACE(std::string("install, killed at: ") + point.name);
        (void)removeAll(root);
        (void)removeAll(childLauncher);
        test::writePlayerFiles(root);
        const test::Snapshot players = test::snapshot(root, test::playerRels());
        gap = kGapMs;
        test::ChildRun child;
        ASSERT_TRUE(runAndKill(child, childArgs("install", manifest), resultFile, point))
            << "the launcher ended first: " << child.outcome();
        gap = 0;
        test::setManifests(manifest);
        Error err = syncFullClient(root, "install");
        ASSERT_FALSE(err) << err.text();
        expectWhole(asTree(files), players);
    }

    // Repair: the archive damaged at its full length, the locale archive gone, Wow.exe cut short.
    const KillPoint repairPoints[] = {
        {"scan", "scanning:2"},
        {"damaged archive downloading", "held 1 " + partName(common)},
        {"damaged and missing archives downloading at once", "held 1 " + partName(common) + "|" + partName(locale)},
        {"archive restored", "installed Data\\common.MPQ:1"},
    };
    for (const auto& point : repairPoints) {
        SCOPED_TRACE(std::string("repair, killed at: ") + point.name);
        gap = 0;
        test::setManifests(manifest);
        ASSERT_FALSE(syncFullClient(root, "install"));
        test::writeAll(at(common), test::patternBytes(static_cast<size_t>(commonSize), 77));
        ASSERT_FALSE(removePath(at(locale)));
        test::writeAll(at("Wow.exe"), "MZ cut");
        const test::Snapshot players = test::snapshot(root, test::playerRels());
        gap = kGapMs;
        test::ChildRun child;
        ASSERT_TRUE(runAndKill(child, childArgs("repair", manifest), resultFile, point))
            << "the launcher ended first: " << child.outcome();
        // The wrong Wow.exe is replaced last: a good one means every archive is good.
        if (test::readAll(at("Wow.exe")) != "MZ cut") {
            EXPECT_TRUE(test::readAll(at(common)) == files[1].data) << "Wow.exe replaced before the archive";
            EXPECT_TRUE(fileExists(at(locale)) && test::readAll(at(locale)) == files[2].data)
                << "Wow.exe replaced before the locale archive";
        }
        gap = 0;
        Error err = syncFullClient(root, "repair");
        ASSERT_FALSE(err) << err.text();
        expectWhole(asTree(files), players);
    }
}

// Terminated in the first seconds of an install, while four files travel at
// once and the small Wow.exe listed first is already verified: Wow.exe is not in
// place, so the folder still offers the install; the next run resumes each
// partial file from its length, leaves installed files alone and fetches no
// byte a second time.
TEST_F(Killed, FourConnectionInstallResumesWithoutFetchingAFileTwice) {
    std::vector<ClientFile> files = fullClient();
    ASSERT_EQ(files.front().rel, "Wow.exe");
    files.push_back({"Data/enUS/speech-enUS.MPQ", test::patternBytes(4 << 20, 5)});
    files.push_back({"Data/expansion.MPQ", test::patternBytes(5 << 20, 6)});
    const std::string manifest = test::serveClientWith(
        srv, files, [&](const ClientFile& f) { return test::throttled(f.data, kChunk, gap); });
    std::vector<std::string> big;
    for (const auto& f : files)
        if (f.data.size() >= (2 << 20)) big.push_back(f.rel);
    const test::Snapshot players = [&] {
        test::writePlayerFiles(root);
        return test::snapshot(root, test::playerRels());
    }();
    const int64_t wowSize = static_cast<int64_t>(files.front().data.size());
    test::ChildRun child;
    ASSERT_TRUE(child.start(childArgs("install", manifest), resultFile));
    ASSERT_TRUE(child.killWhen([&] {
        int travelling = 0;
        for (const auto& rel : big) travelling += test::sizeOf(part(rel)) > 0;
        const bool wowDone = test::sizeOf(part("Wow.exe")) == wowSize || fileExists(at("Wow.exe"));
        return travelling == 4 && wowDone;
    })) << "four downloads were never under way at once after Wow.exe: " << child.outcome();
    EXPECT_FALSE(fileExists(at("Wow.exe"))) << "Wow.exe reached its place before the archives";

    // The next start finds no client there and offers to resume the install.
    {
        std::lock_guard lock(cfgLock);
        cfg.WowPath.clear();
        cfg.ClientInstallPath = root;
        cfg.ClientInstallPathChosen = true;
    }
    EXPECT_TRUE(clientInstallInterrupted());

    // Under Wine a write of the terminated process may still land just after the wait
    // returns: the partial files are measured once their lengths have settled.
    auto lengths = [&] {
        std::vector<int64_t> out;
        for (const auto& f : files) out.push_back(test::sizeOf(part(f.rel)));
        return out;
    };
    for (int i = 0; i < 50; ++i) {
        const auto before = lengths();
        Sleep(100);
        if (lengths() == before) break;
    }
    std::map<std::string, int64_t> partial;
    std::set<std::string> installedAtKill;
    int64_t present = 0, total = 0;
    for (const auto& f : files) {
        total += static_cast<int64_t>(f.data.size());
        if (fileExists(at(f.rel))) {
            installedAtKill.insert(f.rel);
            present += static_cast<int64_t>(f.data.size());
        } else if (int64_t n = test::sizeOf(part(f.rel)); n >= 0) {
            partial[f.rel] = n;
            present += n;
        }
    }
    EXPECT_GE(partial.size(), 4u);
    gap = 0;
    const size_t mark = srv.requests().size();
    test::setManifests(manifest);
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectWhole(asTree(files), players);
    const auto reqs = srv.requests();
    // Each file once more at most: not at all when it was in place or complete, from
    // its partial file's length when bytes were kept, from the start otherwise.
    for (const auto& f : files) {
        SCOPED_TRACE(f.rel);
        const std::string p = "/client/" + escapePath(test::servedRel(f.rel));
        std::vector<std::string> ranges;
        for (size_t i = mark; i < reqs.size(); ++i)
            if (reqs[i].path == p) ranges.push_back(reqs[i].header("Range"));
        const int64_t kept = partial.count(f.rel) ? partial[f.rel] : 0;
        if (installedAtKill.count(f.rel) || (kept > 0 && kept == static_cast<int64_t>(f.data.size()))) {
            EXPECT_TRUE(ranges.empty()) << "in place, then fetched again";
        } else if (kept > 0) {
            EXPECT_EQ(ranges, std::vector<std::string>{format("bytes=%lld-", static_cast<long long>(kept))});
        } else {
            EXPECT_EQ(ranges, std::vector<std::string>{""});
        }
    }
    std::shared_lock lock(state.RWMutex);
    EXPECT_EQ(state.downloadNet, total - present) << "a byte was counted twice or not at all";
}

// Terminated while a large file travels in ranges over several connections: the
// next run finds every range's partial file, asks each only for what it lacks and
// joins the file right. The server is a real nginx, and its access log is the
// witness of every byte sent.
TEST_F(Killed, RangesOfALargeFileResumeWithoutFetchingAByteTwice) {
    const std::string script = getEnv("VDL_NGINX_INSTANCE"), build = getEnv("VDL_BUILD");
    if (script.empty() || build.empty())
        VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_INSTANCE and VDL_BUILD name the nginx helper";
    const int64_t threshold = 4 << 20, minPiece = 256 << 10;
    test::DownloadSettings keep;
    std::vector<ClientFile> files = fullClient();
    files.push_back({"Data/common-2.MPQ", test::patternBytes(8 << 20, 7)});
    const std::string& big = files.back().rel;
    const std::string tag = format("%u", processId());
    const std::string www = build + "/ranges-www-" + tag, wwwWin = "Z:" + path::fromSlash(www);
    for (const auto& f : files) test::writeAll(path::join({wwwWin, "client", test::servedRel(f.rel)}), f.data);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeAll(dir); }
    } cleanup{wwwWin};
    // The killed run against a slow server; the next one against a fresh start of it
    // at full speed. Stopping the server drops the killed run's requests unlogged, so
    // the log after the restart names only what the next run fetched.
    test::NginxInstance nginx{script, build, "ranges-" + tag};
    auto serve = [&](const std::string& rate) {
        if (!nginx.start(www, rate)) return std::string();
        const std::string base = "http://127.0.0.1:" + nginx.port + "/client/";
        test::writeAll(path::join({wwwWin, "client", "client-manifest.json"}), test::manifestJson(files, base));
        return base + "client-manifest.json";
    };
    const std::string slow = serve("2m");
    if (slow.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "no nginx could be started";
    const test::Snapshot players = [&] {
        test::writePlayerFiles(root);
        return test::snapshot(root, test::playerRels());
    }();
    // The ranges' partial files beside the large file's own, with what they hold.
    auto pieces = [&] {
        int64_t n = 0, bytes = 0;
        for (const auto& e : readDir(path::dir(part(big))).value)
            if (pieceOffsetOf(e.name, path::base(part(big))) > 0) {
                ++n;
                bytes += test::sizeOf(path::join({path::dir(part(big)), e.name}));
            }
        return std::pair{n, bytes};
    };
    {
        test::EnvOverride split("VDL_TEST_SPLIT", format("%lld:%lld", static_cast<long long>(threshold),
                                                         static_cast<long long>(minPiece)));
        test::ChildRun child;
        ASSERT_TRUE(child.start(childArgs("install", slow), resultFile));
        ASSERT_TRUE(child.killWhen([&] {
            auto [n, bytes] = pieces();
            return n >= 2 && bytes > 0 && test::sizeOf(part(big)) > 0;
        })) << "the large file never travelled in ranges: " << child.outcome();
    }
    // Lengths settle first: a write of the terminated process may still land.
    for (int i = 0; i < 50; ++i) {
        const auto before = std::pair{pieces(), test::sizeOf(part(big))};
        Sleep(100);
        if (std::pair{pieces(), test::sizeOf(part(big))} == before) break;
    }
    int64_t present = 0, total = 0;
    // The bytes of each file kept at the kill, as [from, to) spans: its partial
    // file from 0, each range's partial file from its offset.
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> kept;
    for (const auto& f : files) {
        const int64_t size = static_cast<int64_t>(f.data.size());
        total += size;
        present += fileExists(at(f.rel)) ? size : partialBytesHeld(part(f.rel), size, threshold);
        if (fileExists(at(f.rel))) continue;
        auto& spans = kept["/client/" + test::servedRel(f.rel)];
        spans.emplace_back(0, std::max<int64_t>(test::sizeOf(part(f.rel)), 0));
        for (const auto& e : readDir(path::dir(part(f.rel))).value)
            if (int64_t offset = pieceOffsetOf(e.name, path::base(part(f.rel))); offset > 0)
                spans.emplace_back(offset, offset + test::sizeOf(path::join({path::dir(part(f.rel)), e.name})));
    }
    nginx.stop();
    const std::string manifest = serve("0");
    ASSERT_FALSE(manifest.empty());
    test::setManifests(manifest);
    clientSplitThreshold = threshold;
    clientMinPiece = minPiece;
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectWhole(asTree(files), players);
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.downloadNet, total - present) << "a byte was fetched twice, or one was counted that was not kept";
    }
    // nginx's own word on what the next run asked for: nothing of a file in place,
    // no range starting inside kept bytes, and no bounded range over kept bytes or
    // over another range asked for.
    const std::string log = nginx.log();
    size_t asked = 0;
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> askedThisRun;  // bounded: [first, last + 1)
    for (size_t from = 0, end; from < log.size(); from = end + 1) {
        end = std::min(log.find('\n', from), log.size());
        const std::string line = log.substr(from, end - from);
        if (!startsWith(line, "GET /client/") || line.find("client-manifest.json") != std::string::npos) continue;
        SCOPED_TRACE(line);
        ++asked;
        const size_t uriEnd = line.find(' ', 4), range = line.find(" range=");
        ASSERT_TRUE(uriEnd != std::string::npos && range != std::string::npos);
        const std::string uri = line.substr(4, uriEnd - 4);
        const std::string value = line.substr(range + 7, line.find(' ', range + 7) - range - 7);
        int64_t first = 0, last = -1;  // last -1: to the end of the file
        if (value != "-") {
            ASSERT_EQ(value.rfind("bytes=", 0), 0u);
            first = std::atoll(value.c_str() + 6);
            if (const size_t dash = value.find('-'); dash + 1 < value.size()) last = std::atoll(value.c_str() + dash + 1);
        }
        auto spans = kept.find(uri);
        ASSERT_NE(spans, kept.end()) << "a file in place was fetched again";
        for (const auto& [keptFrom, keptTo] : spans->second) {
            EXPECT_FALSE(first >= keptFrom && first < keptTo) << "asked from inside the kept bytes " << keptFrom << "-" << keptTo;
            if (last >= 0) {
                EXPECT_FALSE(first < keptTo && last >= keptFrom) << "asked again for bytes in " << keptFrom << "-" << keptTo;
            }
        }
        // This run's own requests: a connection with nothing else to do takes over the
        // tail of a range under way, whose connection then stops where the tail begins
        // (nginx logs what it pushed into the socket, the tail included). So a request
        // may begin inside an earlier one and end where it ends; that earlier one then
        // ends where this begins. Anything else asked twice is a fault.
        auto& mine = askedThisRun[uri];
        for (auto& [askedFrom, askedTo] : mine) {
            const bool tail = first > askedFrom && first < askedTo && last >= 0 && last + 1 <= askedTo;
            if (tail) {
                askedTo = first;
                continue;
            }
            EXPECT_FALSE(first >= askedFrom && first < askedTo) << "asked again from inside " << askedFrom << "-" << askedTo;
            if (last >= 0) {
                EXPECT_FALSE(first < askedTo && last >= askedFrom) << "asked again for bytes in " << askedFrom << "-" << askedTo;
            }
        }
        mine.emplace_back(first, last >= 0 ? last + 1 : first + 1);
    }
    EXPECT_GT(asked, 0u) << log;
}

TEST_F(Killed, Update) {
    // Version 1 on disk; version 2 replaces the big archive, adds a file and deletes one.
    const std::vector<ClientFile> v1 = {
        {"Wow.exe", "MZ stand-in client"},
        {"Data/big.MPQ", test::patternBytes(12 << 20, 5)},
        {"Data/keep.MPQ", test::patternBytes(300000, 6)},
        {"Data/old.MPQ", test::patternBytes(200000, 7)},
    };
    const std::vector<ClientFile> v2files = {
        {"Data/big.MPQ", test::patternBytes(12 << 20, 8)},
        {"Data/keep.MPQ", v1[2].data},
        {"Data/added \xC3\xA9t\xC3\xA9.MPQ", test::patternBytes(1 << 20, 9)},
    };
    const std::string manifest = test::serveUpdate(srv, "2.0", v2files, {"Data/old.MPQ"}, [&](const ClientFile& f) {
        return test::throttled(f.data, kChunk, gap);
    });
    std::map<std::string, std::string> want = asTree(v2files);
    want["Wow.exe"] = v1[0].data;
    const std::string big = "Data/big.MPQ", added = v2files[2].rel;

    // The update applies its changes in this order: big.MPQ replaced, the new file added, old.MPQ removed.
    const KillPoint points[] = {
        {"hashing the installed files", "hashing:2"},
        {"staging download", "held 1 \\staging\\" + path::fromSlash(big)},
        {"staging verified, backup about to start", "apply:1"},
        {"archive backed up, about to be replaced", "backed-up:1"},
        {"new file added", "apply:3"},
        {"old file removed", "applied:1"},
        {"version record written", "recorded:1"},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(std::string("update, killed at: ") + point.name);
        (void)removeAll(root);
        for (const auto& f : v1) test::writeAll(at(f.rel), f.data);
        test::writePlayerFiles(root);
        const test::Snapshot players = test::snapshot(root, test::playerRels());
        gap = kGapMs;
        test::ChildRun child;
        ASSERT_TRUE(runAndKill(child, childArgs("update", manifest), resultFile, point))
            << "the launcher ended first: " << child.outcome();
        // From the download to the last change, the run has a folder of its own.
        const std::string name = point.name;
        if (name != "hashing the installed files" && name != "version record written") {
            EXPECT_FALSE(inRun(child.pid, "").empty()) << "the killed run left no run folder";
        }
        gap = 0;
        test::setManifests(manifest);
        Error err = checkAndApplyUpdates(at("Wow.exe"), false);
        ASSERT_FALSE(err) << err.text();
        expectWhole(want, players, point.name != std::string("old file removed") &&
                                       point.name != std::string("version record written"));
        EXPECT_TRUE(inRun(child.pid, "").empty() || processRunning(child.pid))
            << "the killed run's folder was not cleaned up";
    }
}

// An update and a repair that build an archive from its chunks, terminated once
// the file to build is made, after the first fetched range and once the file is
// whole but not yet in place; and a repair that mends a damaged archive where it
// stands, terminated at the same points: started again,
// each completes as it would have, and nothing of the cut-off build is left.
TEST_F(Killed, ChunkedBuildsOfUpdateAndRepair) {
    const std::string older = test::pseudoRandomBytes(6 << 20, 1);
    const std::string newer = older.substr(0, 2 << 20) + test::pseudoRandomBytes(200000, 2) +
                              older.substr(2 << 20, 3 << 20) + test::pseudoRandomBytes(50000, 3) +
                              older.substr(5 << 20);
    const ChunkSizes sizes = chunkSizes(kChunkAverageBitsDefault);
    const ChunkIndex wanted{sizes.averageBits, newer.size(), chunkBytes(newer, sizes)};
    const std::string index = encodeChunkIndex(wanted);
    srv.on("/chunked/big.MPQ", test::serveBody(newer));
    srv.on("/chunked/big.chunks", test::serveBody(index));
    const std::string entry = "{\"path\": \"Data/big.MPQ\", \"url\": " + jsonQuote(srv.url("/chunked/big.MPQ")) +
                              ", \"sha256\": \"" + sha256Hex(newer.data(), newer.size()) + "\", \"size\": " +
                              std::to_string(newer.size()) + ", \"chunks\": {\"url\": " +
                              jsonQuote(srv.url("/chunked/big.chunks")) + ", \"size\": " + std::to_string(index.size()) +
                              ", \"sha256\": \"" + sha256Hex(index.data(), index.size()) + "\"}}";
    const std::string wow = "MZ stand-in client";
    srv.on("/chunked/Wow.exe", test::serveBody(wow));
    srv.on("/chunked/update.json", test::serveBody("{\"version\": \"2.0\", \"files\": [" + entry + "]}"));
    srv.on("/chunked/client.json",
           test::serveBody("{\"type\": \"vendral-full-client\", \"version\": \"2.0\", \"files\": [{\"path\": "
                           "\"Wow.exe\", \"url\": " + jsonQuote(srv.url("/chunked/Wow.exe")) + ", \"sha256\": \"" +
                           sha256Hex(wow.data(), wow.size()) + "\", \"size\": " + std::to_string(wow.size()) + "}, " +
                           entry + "]}"));
    const std::map<std::string, std::string> want = {{"Wow.exe", wow}, {"Data\\big.MPQ", newer}};
    // The newer archive damaged in two places far apart: two ranges to mend.
    std::string damaged = newer;
    damaged[1 << 20] ^= 1;
    damaged[5 << 20] ^= 1;
    struct Case {
        const char* op;
        const char* pause;
        bool mend = false;
    };
    // The new archive lacks two ranges: the fourth pause comes once it is whole.
    for (const Case& c : {Case{"update", "chunked:1"}, Case{"update", "chunked:2"}, Case{"update", "chunked:4"},
                          Case{"repair", "chunked:1"}, Case{"repair", "chunked:2"}, Case{"repair", "chunked:4"},
                          Case{"repair", "chunked:1", true}, Case{"repair", "chunked:2", true},
                          Case{"repair", "chunked:4", true}}) {
        SCOPED_TRACE(std::string(c.op) + (c.mend ? " (mending)" : "") + ", killed at " + c.pause);
        (void)removeAll(root);
        test::writeAll(at("Wow.exe"), wow);
        const std::string& installed = c.mend ? damaged : older;
        test::writeAll(at("Data/big.MPQ"), installed);
        const std::string identity = fileIdentity(at("Data/big.MPQ")).value;
        test::writePlayerFiles(root);
        const test::Snapshot players = test::snapshot(root, test::playerRels());
        const bool update = std::string(c.op) == "update";
        const std::string manifest = srv.url(update ? "/chunked/update.json" : "/chunked/client.json");
        // The ranges the installed archive lacks, "from-to" as a Range header names them.
        std::set<std::string> lacking;
        for (const auto& r : planChunks(wanted, chunkBytes(installed, sizes)).fetches)
            lacking.insert(std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1));
        ASSERT_FALSE(lacking.empty());
        test::ChildRun child;
        ASSERT_TRUE(runAndKill(child, childArgs(c.op, manifest), resultFile, KillPoint{c.pause, c.pause}))
            << "the launcher ended first: " << child.outcome();
        // Mending, the archive stays where it is, part mended; otherwise untouched.
        if (c.mend) {
            EXPECT_EQ(test::readAll(at("Data/big.MPQ")).size(), damaged.size()) << "the archive left its place";
        } else {
            EXPECT_TRUE(test::readAll(at("Data/big.MPQ")) == older) << "the installed archive was touched";
        }
        // A repair that mended the archive in place before it was ended has nothing left to fetch.
        const bool stillLacking = test::readAll(at("Data/big.MPQ")) != newer;
        const size_t mark = srv.requests().size();
        test::setManifests(manifest);
        Error err = update ? checkAndApplyUpdates(at("Wow.exe"), false) : syncFullClient(root, "repair");
        ASSERT_FALSE(err) << err.text();
        expectWhole(want, players, true);
        if (c.mend) {
            EXPECT_EQ(fileIdentity(at("Data/big.MPQ")).value, identity) << "not mended where it stands";
        }
        // Started again, it builds by chunks again: the archive is never asked for
        // whole, and every range asked for is one the installed archive lacks, never
        // one from the start of the file.
        size_t asked = 0;
        const auto reqs = srv.requests();
        for (size_t i = mark; i < reqs.size(); ++i) {
            const auto& r = reqs[i];
            if (r.path == "/chunked/big.MPQ") {
                const std::string range = r.header("Range");
                EXPECT_FALSE(range.empty());
                ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
                for (size_t at = 6; at <= range.size();) {
                    const size_t end = std::min(range.find(',', at), range.size());
                    const std::string one = range.substr(at, end - at);
                    ++asked;
                    EXPECT_EQ(lacking.count(one), 1u) << "asked for bytes " << one << ", not a lacking range";
                    at = end + 1;
                }
            }
        }
        if (stillLacking) {
            EXPECT_GT(asked, 0u) << "started again, it fetched no range";
        }
    }
}

}  // namespace
}  // namespace vdl

namespace vdl {
namespace {

// An update stopped at each point of its apply phase and ended there; then the
// launcher starts again with the update server gone. Whichever operation comes
// first (update check, repair, install) undoes the cut-off update from its
// journal before it needs the server: the client is exactly as before, down to
// the last-write times, and the player's files are untouched.
TEST_F(Killed, UpdateCutOffWhileApplyingIsUndoneWithTheServerGone) {
    const std::vector<ClientFile> v1 = {
        {"Wow.exe", "MZ stand-in client"},
        {"Data/big.MPQ", test::patternBytes(3 << 20, 5)},
        {"Data/keep.MPQ", test::patternBytes(300000, 6)},
        {"Data/old.MPQ", test::patternBytes(200000, 7)},
    };
    // Applied in this order: big.MPQ replaced, the new file added, old.MPQ removed.
    const std::vector<ClientFile> v2files = {
        {"Data/big.MPQ", test::patternBytes(3 << 20, 8)},
        {"Data/keep.MPQ", v1[2].data},
        {"Data/added \xC3\xA9t\xC3\xA9.MPQ", test::patternBytes(1 << 20, 9)},
    };
    std::vector<std::string> v1Rels;
    for (const auto& f : v1) v1Rels.push_back(path::fromSlash(f.rel));
    const std::string big = at("Data/big.MPQ");

    struct Case {
        const char* moment;
        const char* pause;  // where the launcher stops before it is ended
        bool torn;          // the replacement of big.MPQ cut half-way
        const char* next;   // the first operation of the next start
    } cases[] = {
        {"journal written, nothing changed yet", "apply:1", false, "update"},
        {"archive backed up, not yet replaced", "backed-up:1", false, "repair"},
        {"archive half rewritten", "backed-up:1", true, "install"},
        {"archive replaced", "apply:2", false, "update"},
        {"new file added", "apply:3", false, "repair"},
        {"old file backed up, not yet removed", "backed-up:2", false, "install"},
        {"every change made, journal not yet cleared", "applied:1", false, "update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("killed at: ") + c.moment + ", then " + c.next);
        (void)removeAll(root);
        (void)removeAll(updaterWorkBase());
        for (const auto& f : v1) test::writeAll(at(f.rel), f.data);
        test::writePlayerFiles(root);
        const test::Snapshot players = test::snapshot(root, test::playerRels());
        const test::Snapshot client = test::snapshot(root, v1Rels);

        test::HttpServer server;
        ASSERT_TRUE(server.start());
        const std::string manifest = test::serveUpdate(server, "2.0", v2files, {"Data/old.MPQ"},
                                                       [](const ClientFile& f) { return test::serveBody(f.data); });
        const std::string paused = resultFile + ".paused";
        (void)removePath(paused);
        test::ChildRun child;
        std::vector<std::string> args = childArgs("update", manifest);
        args.push_back(c.pause);
        ASSERT_TRUE(child.start(args, resultFile));
        ASSERT_TRUE(test::waitUntil([&] { return fileExists(paused) || !child.running(); }, 30000));
        ASSERT_TRUE(fileExists(paused)) << "the update ended first: " << child.outcome();
        if (c.torn) test::writeAll(big, v2files[0].data.substr(0, 1 << 20));
        child.kill();
        server.stop();
        ASSERT_FALSE(inRun(child.pid, "").empty()) << "the cut-off update left no run folder";

        test::setManifests(manifest);
        Error err = std::string(c.next) == "update" ? checkAndApplyUpdates(at("Wow.exe"), false)
                                                    : syncFullClient(root, c.next);
        ASSERT_TRUE(err) << "the server is gone, yet the operation succeeded";
        EXPECT_EQ(err.text().find("interrupted"), std::string::npos) << err.text();
        auto tree = test::treeOf(root);
        for (const auto& rel : test::playerRels()) tree.erase(rel);
        EXPECT_TRUE(tree == asTree(v1)) << "the client is not as it was before the update";
        EXPECT_TRUE(test::snapshot(root, v1Rels) == client) << "a client file differs in content or time";
        EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players) << "a player file changed";
        EXPECT_TRUE(test::runFolders().empty()) << "the undone update's run folder is left";
    }

    // Undoing fails while the game holds the replaced archive: the run folder with
    // the originals and the journal stays (also through the stale-folder cleanup of
    // the operations after it), the error names it, and the next start once the
    // game is closed undoes the update.
    SCOPED_TRACE("the undo blocked by a held file");
    (void)removeAll(root);
    (void)removeAll(updaterWorkBase());
    for (const auto& f : v1) test::writeAll(at(f.rel), f.data);
    test::writePlayerFiles(root);
    const test::Snapshot players = test::snapshot(root, test::playerRels());
    const test::Snapshot client = test::snapshot(root, v1Rels);
    test::HttpServer server;
    ASSERT_TRUE(server.start());
    const std::string manifest = test::serveUpdate(server, "2.0", v2files, {"Data/old.MPQ"},
                                                   [](const ClientFile& f) { return test::serveBody(f.data); });
    (void)removePath(resultFile + ".paused");
    test::ChildRun child;
    std::vector<std::string> args = childArgs("update", manifest);
    args.push_back("apply:3");
    ASSERT_TRUE(child.start(args, resultFile));
    ASSERT_TRUE(test::waitUntil([&] { return fileExists(resultFile + ".paused") || !child.running(); }, 30000));
    child.kill();
    server.stop();
    const std::string run = inRun(child.pid, "");
    ASSERT_FALSE(run.empty());

    test::ChildRun game;
    ASSERT_TRUE(game.start({"hold", big}));
    auto held = [&] {
        HANDLE h = CreateFileW(winPath(big).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
        CloseHandle(h);
        return false;
    };
    ASSERT_TRUE(test::waitUntil([&] { return held() || !game.running(); }, 20000));
    ASSERT_TRUE(game.running()) << "the holder could not open the file";
    test::setManifests(manifest);
    for (const char* op : {"update", "repair"}) {
        SCOPED_TRACE(op);
        Error err = std::string(op) == "update" ? checkAndApplyUpdates(at("Wow.exe"), false) : syncFullClient(root, op);
        EXPECT_NE(err.text().find("the original files are kept in " + run + ": could not restore Data\\big.MPQ: "),
                  std::string::npos)
            << err.text();
        EXPECT_TRUE(fileExists(path::join({run, std::string(kJournalName)})));
        EXPECT_TRUE(fileExists(path::join({run, "backup", "Data", "big.MPQ"})));
    }
    game.kill();
    Error err = checkAndApplyUpdates(at("Wow.exe"), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("interrupted"), std::string::npos) << err.text();
    auto tree = test::treeOf(root);
    for (const auto& rel : test::playerRels()) tree.erase(rel);
    EXPECT_TRUE(tree == asTree(v1));
    EXPECT_TRUE(test::snapshot(root, v1Rels) == client);
    EXPECT_TRUE(test::snapshot(root, test::playerRels()) == players);
    EXPECT_TRUE(test::runFolders().empty());
}

}  // namespace
}  // namespace vdl
