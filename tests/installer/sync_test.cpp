#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "config/config.h"
#include "installer/download.h"
#include "installer/manifest.h"
#include "installer/sync.h"
#include "delta/blocks.h"
#include "delta/chunks.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/win.h"
#include "frame/app.h"
#include "frame/state.h"
#include "tests/installer/installertest.h"

namespace vdl {
namespace {

using test::ClientFile;

std::string actionText() {
    std::shared_lock lock(state.RWMutex);
    return state.actionText;
}

bool clientBusy() {
    std::shared_lock lock(state.RWMutex);
    return state.clientBusy;
}

void setManifestURL(const std::string& url, const std::string& installPath = "") {
    std::lock_guard lock(cfgLock);
    cfg.ClientManifestURL = url;
    if (!installPath.empty()) cfg.ClientInstallPath = installPath;
}

// Every manifest file is in place with its exact content.
void expectClient(const std::string& root, const std::vector<ClientFile>& files) {
    for (const auto& f : files) {
        std::string p = path::join({root, f.rel});
        EXPECT_TRUE(fileExists(p)) << f.rel;
        EXPECT_TRUE(test::readAll(p) == f.data) << f.rel;
    }
    EXPECT_FALSE(pathExists(path::join({root, ".vdl-download"})));
}

// Old last-write times, so that any rewrite of a player file shows.
void backdate(const std::string& p) {
    HANDLE h = CreateFileW(winPath(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
    FILETIME old{0xD53E8000u, 0x01D5C03Fu};  // 2020-01-01
    SetFileTime(h, nullptr, nullptr, &old);
    CloseHandle(h);
}

const std::vector<std::string> kPlayerFiles = {
    "WTF/Config.wtf",
    "WTF/Account/PLAYER/SavedVariables/MyAddon.lua",
    "Interface/AddOns/MyAddon/MyAddon.toc",
    "Interface/AddOns/Foo/player-notes.txt",
    "Screenshots/WoWScrnShot_010126_120000.jpg",
    "Data/enUS/realmlist.wtf.bak",
};

// Install and repair against the in-process server and against the real nginx.
struct SyncServed : ::testing::TestWithParam<std::string> {
    test::InstallerEnv env;
    test::HttpServer srv;
    std::vector<ClientFile> files = test::generateClient(36, 4 << 20);
    std::string manifestURL;
    std::string wwwFolder;  // our folder below the nginx root
    bool inProcess = GetParam() == "in-process";

    void SetUp() override {
        if (inProcess) {
            ASSERT_TRUE(srv.start());
            manifestURL = test::serveClient(srv, files);
            return;
        }
        test::Nginx nginx = test::findNginx();
        if (!nginx.up) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx is not running (VDL_NGINX_PORT)";
        std::string sub = format("vdl-installer-%u", processId());
        wwwFolder = path::join({nginx.root, sub});
        (void)removeAll(wwwFolder);
        std::string base = "http://127.0.0.1:" + nginx.port + "/" + sub + "/client/";
        // The web server holds dot-leading files only in the web-alias copy.
        for (const auto& f : files) test::writeAll(path::join({wwwFolder, "client", test::servedRel(f.rel)}), f.data);
        test::writeAll(path::join({wwwFolder, "client", "client-manifest.json"}), test::manifestJson(files, base));
        manifestURL = base + "client-manifest.json";
    }
    void TearDown() override {
        if (!wwwFolder.empty()) (void)removeAll(wwwFolder);
    }
    // Paths requested from the in-process server since `from`, with their Range headers.
    std::vector<std::string> requested(size_t from) const {
        std::vector<std::string> out;
        auto reqs = srv.requests();
        for (size_t i = from; i < reqs.size(); ++i)
            out.push_back(reqs[i].path + (reqs[i].header("Range").empty() ? "" : " " + reqs[i].header("Range")));
        return out;
    }
};

TEST_P(SyncServed, InstallsIntoAnEmptyFolderThenRepairsOnlyWhatIsWrong) {
    const std::string root = env.tmp / "Games\\Vendral WOW Client";
    setManifestURL(manifestURL, root);
    int64_t total = 0;
    for (const auto& f : files) total += static_cast<int64_t>(f.data.size());

    Error err = installFullClient();
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    EXPECT_EQ(actionText(), "Full Vendral client installed - 3.3.5a-test.");
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_FALSE(state.clientBusy);
        EXPECT_EQ(state.clientOperation, "");
        EXPECT_EQ(state.downloadFile, "Client ready");
        EXPECT_EQ(state.downloadDone, total);
        EXPECT_EQ(state.downloadTotal, total);
        EXPECT_EQ(state.downloadCount, static_cast<int64_t>(files.size()));
        EXPECT_EQ(state.downloadFiles, static_cast<int64_t>(files.size()));
        EXPECT_EQ(state.downloadNet, total);
    }
    auto [saved, derr] = decodeConfig(test::readAll(configPath));
    ASSERT_FALSE(derr) << derr.text();
    EXPECT_EQ(saved.WowPath, path::join({root, "Wow.exe"}));
    EXPECT_EQ(saved.ClientInstallPath, root);
    auto [record, rerr] = parseJson(test::readAll(path::join({root, ".vdl-client-version.json"})));
    ASSERT_FALSE(rerr) << rerr.text();
    ASSERT_EQ(record.members.size(), 3u);
    EXPECT_EQ(record.members[0].first, "installedAt");
    EXPECT_EQ(record.members[1].first, "manifestUrl");
    EXPECT_EQ(record.members[1].second.text, manifestURL);
    EXPECT_EQ(record.members[2].first, "version");
    EXPECT_EQ(record.members[2].second.text, "3.3.5a-test");
    if (inProcess) {
        auto reqs = requested(0);
        ASSERT_EQ(reqs.size(), test::fetchedCount(files) + 1);
        EXPECT_EQ(reqs[0], "/client/client-manifest.json");
        for (const auto& r : reqs) EXPECT_EQ(r.find("bytes="), std::string::npos) << r;
        EXPECT_NE(std::find(reqs.begin(), reqs.end(), "/client/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua"),
                  reqs.end());
    }

    // The player's own files, some of them in folders the manifest uses too.
    for (const auto& p : kPlayerFiles) {
        test::writeAll(path::join({root, p}), "player data " + p);
        backdate(path::join({root, p}));
    }
    const test::Snapshot before = test::snapshot(root, kPlayerFiles);
    // One file corrupted with the same length, one truncated, one deleted.
    const std::string corrupt = path::join({root, files[10].rel}), truncated = path::join({root, "Data/common.MPQ"});
    std::string bad = files[10].data;
    bad[bad.size() / 2] ^= 0x55;
    test::writeAll(corrupt, bad);
    test::writeAll(truncated, files[1].data.substr(0, 1000));
    ASSERT_FALSE(removePath(path::join({root, "Interface/AddOns/Foo/.hidden/bar.lua"})));

    size_t mark = srv.requests().size();
    err = repairFullClient();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(actionText(), "Client repair complete - 3 manifest file(s) restored.");
    expectClient(root, files);
    EXPECT_TRUE(test::snapshot(root, kPlayerFiles) == before) << "player files are never touched";
    if (inProcess) {
        auto reqs = requested(mark);
        std::sort(reqs.begin() + 1, reqs.end());
        EXPECT_EQ(reqs, (std::vector<std::string>{"/client/client-manifest.json", "/client/Data/Parts/part-10.bin",
                                                  "/client/Data/common.MPQ",
                                                  "/client/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua"}));
    }

    mark = srv.requests().size();
    err = repairFullClient();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(actionText(), "Client verified - no repairs were needed.");
    {
        // The scan received nothing: the time left has no rate yet, not a rate of zero.
        std::shared_lock lock(state.RWMutex);
        EXPECT_TRUE(state.downloadRate.samples.empty());
    }
    EXPECT_TRUE(test::snapshot(root, kPlayerFiles) == before);
    if (inProcess) {
        EXPECT_EQ(requested(mark), std::vector<std::string>{"/client/client-manifest.json"});
    }
}

// The action line at each point a synchronisation passes, by point.
std::mutex seenLock;
std::map<std::string, std::set<std::string>> seenTexts;
void noteActionText(std::string_view point) {
    const std::string text = actionText();
    std::lock_guard lock(seenLock);
    seenTexts[startsWith(point, "installed ") ? "installed" : std::string(point)].insert(text);
}

// The action line says what is happening now: never the scan's text once files
// are downloaded, in an install as in a repair.
TEST_P(SyncServed, ActionLineFollowsThePhase) {
    const std::string root = env.tmp / "Vendral";
    setManifestURL(manifestURL, root);
    clientSyncTestHook = noteActionText;
    struct Restore {
        ~Restore() { clientSyncTestHook = nullptr; }
    } restore;
    const std::set<std::string> fetching[] = {{kInstallDownloadingText, kVerifyingDownloadsText},
                                              {kRepairDownloadingText, kVerifyingDownloadsText}};
    for (bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "install");
        seenTexts.clear();
        if (repair) test::writeAll(path::join({root, files[3].rel}), "damaged");
        Error err = repair ? repairFullClient() : installFullClient();
        ASSERT_FALSE(err) << err.text();
        std::set<std::string> scanning{repair ? "Repair scan: verifying Vendral client files..."
                                              : "Scanning existing Vendral client files..."};
        EXPECT_EQ(seenTexts["scanning"], scanning);
        ASSERT_FALSE(seenTexts["installed"].empty());
        for (const std::string& text : seenTexts["installed"]) EXPECT_TRUE(fetching[repair].count(text)) << text;
        EXPECT_EQ(seenTexts["files in place"].size(), 1u);
        EXPECT_TRUE(fetching[repair].count(*seenTexts["files in place"].begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncServed, ::testing::Values("in-process", "nginx"));

// DownloadConnections is how many requests the server sees at once: with one,
// never two; with the default four, more than one.
TEST(Sync, DownloadConnectionsSettingBoundsTheRequestsAtOnce) {
    for (int64_t connections : {int64_t(1), kDefaultDownloadConnections}) {
        SCOPED_TRACE(connections);
        test::InstallerEnv env;
        test::DownloadSettings keep;
        clientDownloadConnections = 0;  // the setting decides
        test::HttpServer srv;
        ASSERT_TRUE(srv.start());
        const std::vector<ClientFile> files = test::generateClient(24, 2 << 20);
        const std::string manifestURL = test::serveClient(srv, files);
        std::atomic<int> active{0}, most{0};
        {
            std::lock_guard lock(srv.mu);
            for (auto& [path, handler] : srv.handlers)
                handler = [inner = handler, &active, &most](test::HttpExchange& x) {
                    const int now = ++active;
                    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    x.pause(20);  // long enough for any other connection to come in meanwhile
                    inner(x);
                    --active;
                };
        }
        const std::string root = env.tmp / "Client";
        setManifestURL(manifestURL, root);
        {
            std::lock_guard lock(cfgLock);
            cfg.DownloadConnections = connections;
        }
        Error err = installFullClient();
        ASSERT_FALSE(err) << err.text();
        expectClient(root, files);
        if (connections == 1)
            EXPECT_EQ(most.load(), 1);
        else
            EXPECT_GT(most.load(), 1);
        EXPECT_LE(most.load(), connections);
    }
}

// A pause stops every transfer at once and keeps the partial files; the next
// run asks only for what is missing, each file from its kept length.
TEST(Sync, PauseKeepsPartialFilesAndResumeFetchesOnlyTheRest) {
    test::InstallerEnv env;
    test::DownloadSettings keep;
    clientDownloadConnections = 0;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    const std::vector<ClientFile> files = test::generateClient(12, 12 << 20);
    const std::string manifestURL = test::serveClient(srv, files);
    std::atomic<bool> slow{true};
    std::map<std::string, const ClientFile*> fileAt;  // request path -> file
    // The files again, slowly while `slow`, so that the pause finds them half-way.
    for (const ClientFile& f : files) {
        const std::string at = "/client/" + escapePath(test::servedRel(f.rel));
        fileAt[at] = &f;
        srv.on(at, [&slow, body = std::string_view(f.data)](test::HttpExchange& x) {
            const std::string range = x.request.header("Range");
            const size_t from = startsWith(range, "bytes=") ? std::strtoull(range.c_str() + 6, nullptr, 10) : 0;
            std::string_view rest = body.substr(std::min(from, body.size()));
            test::HeaderList head = {{"Content-Length", std::to_string(rest.size())}};
            if (from > 0)
                head.emplace_back("Content-Range", format("bytes %zu-%zu/%zu", from, body.size() - 1, body.size()));
            x.sendHead(from > 0 ? 206 : 200, head);
            while (!rest.empty()) {
                const size_t n = std::min<size_t>(rest.size(), slow ? 16 * 1024 : rest.size());
                if (!x.send(rest.substr(0, n)) || (slow && !x.pause(20))) return x.close();
                rest.remove_prefix(n);
            }
        });
    }
    const std::string root = env.tmp / "Client";
    setManifestURL(manifestURL, root);

    Error paused;
    std::thread run([&] { paused = installFullClient(); });
    for (int i = 0; i < 3000; ++i) {
        {
            std::shared_lock lock(state.RWMutex);
            if (state.clientBusy && state.downloadNet > (1 << 20)) break;
        }
        Sleep(10);
    }
    haltClientSync(ClientHalt::Pause);
    run.join();
    EXPECT_TRUE(errorIs(paused, errClientPaused)) << paused.text();
    EXPECT_FALSE(clientBusy());
    // Nothing more is asked for while paused.
    const size_t asked = srv.requests().size();
    Sleep(300);
    EXPECT_EQ(srv.requests().size(), asked);

    // What the pause left: files in place, and partial files of the others.
    std::map<std::string, int64_t> kept;  // request path -> bytes of its partial file
    std::set<std::string> installed;
    int halfWay = 0;
    for (const auto& [at, f] : fileAt) {
        const std::string target = path::join({root, f->rel});
        if (fileExists(target)) {
            EXPECT_TRUE(test::readAll(target) == f->data) << f->rel << ": only verified files are in place";
            installed.insert(at);
            continue;
        }
        auto [info, err] = statPath(path::join({root, ".vdl-download", f->rel + ".part"}));
        if (err) continue;
        kept[at] = info.size;
        halfWay += info.size > 0 && info.size < int64_t(f->data.size());
    }
    EXPECT_GT(halfWay, 0) << "the pause came in the middle of a file";
    EXPECT_FALSE(fileExists(path::join({root, "Wow.exe"})));

    slow = false;
    Error err = installFullClient();
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    const auto reqs = srv.requests();
    for (size_t i = asked; i < reqs.size(); ++i) {
        const std::string& at = reqs[i].path;
        if (!fileAt.count(at)) continue;
        SCOPED_TRACE(at);
        EXPECT_FALSE(installed.count(at)) << "a file in place is not fetched again";
        const auto k = kept.find(at);
        EXPECT_EQ(reqs[i].header("Range"), k != kept.end() && k->second > 0 ? format("bytes=%lld-", (long long)k->second) : "");
    }
}

// The manifest is checked whole before anything is downloaded.
TEST(Sync, RejectsBadManifestsBeforeAnyDownload) {
    test::InstallerEnv env;
    test::HttpServer srv, other;
    ASSERT_TRUE(srv.start());
    ASSERT_TRUE(other.start());
    const std::string good = R"({"path":"Wow.exe","url":")" + srv.url("/Wow.exe") + R"(","sha256":")" +
                             std::string(64, 'a') + R"(","size":10})";
    auto entry = [&](const std::string& p, const std::string& url, const std::string& sha, const std::string& size) {
        return R"({"path":)" + jsonQuote(p) + R"(,"url":)" + jsonQuote(url) + R"(,"sha256":")" + sha +
               R"(","size":)" + size + "}";
    };
    const std::string sha = std::string(32, 'A') + std::string(32, 'f');
    struct Case {
        std::string name, entries, err;
        int64_t need = 0;  // the free-space failure for this many bytes
    };
    const Case cases[] = {
        {"other port", good + "," + entry("Data/x", other.url("/Data/x"), sha, "5"),
         "client file host must match manifest host: " + other.url("/Data/x")},
        {"unparsable URL", good + "," + entry("Data/x", "http://[::1/x", sha, "5"),
         "client file host must match manifest host: http://[::1/x"},
        {"short digest", good + "," + entry("Data/x", srv.url("/x"), sha.substr(1), "5"), "invalid SHA-256 for Data/x"},
        {"non-hex digest", entry("Data/x", srv.url("/x"), sha.substr(1) + "g", "5"), "invalid SHA-256 for Data/x"},
        {"negative size", good + "," + entry("Data/x", srv.url("/x"), sha, "-1"), "invalid file size for Data/x"},
        {"traversal", good + "," + entry("../x", srv.url("/x"), sha, "1"), "client path traversal rejected"},
        {"all skipped", entry("Logs/Debug.LOG", "bogus", "x", "-5") + "," + entry("WTF/Thumbs.db", srv.url("/t"), sha, "9"),
         "client manifest contains no downloadable data"},
        {"all empty", entry("a.txt", srv.url("/a"), sha, "0"), "client manifest contains no downloadable data"},
        {"one file twice, other contents",
         good + "," + entry("Data/x.MPQ", srv.url("/x"), sha, "5") + "," + entry("data\\X.mpq", srv.url("/y"), sha, "6"),
         "client manifest lists data\\X.mpq twice with different contents"},
        {"more than the disk holds", good + "," + entry("Data/huge.MPQ", srv.url("/huge"), sha, "1125899906842624"),
         "", 1125899906842624 + 10},
        {"sizes adding up past the largest count",
         good + "," + entry("Data/huge.MPQ", srv.url("/huge"), sha, "9223372036854775807"), "", INT64_MAX},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mpath = format("/m%d.json", n++);
        srv.on(mpath, test::serveBody(R"({"type":"vendral-full-client","version":"1","files":[)" + c.entries + "]}"));
        setManifestURL(srv.url(mpath));
        const std::string root = env.tmp / format("root%d", n);
        size_t mark = srv.requests().size();
        Error err = syncFullClient(root, "install");
        if (c.need > 0) {
            auto [free, ferr] = freeDiskBytes(root);
            ASSERT_FALSE(ferr) << ferr.text();
            EXPECT_EQ(err.text(), "not enough free disk space in " + root + ": need about " +
                                      formatBytes(c.need) + " more, but only " +
                                      formatBytes(static_cast<int64_t>(free)) + " is available");
        } else {
            EXPECT_EQ(err.text(), c.err);
        }
        EXPECT_EQ(srv.requests().size(), mark + 1) << "only the manifest was requested";
        EXPECT_EQ(other.requests().size(), 0u);
        auto [entries, lerr] = readDir(root);
        EXPECT_FALSE(lerr) << "the client root is created";
        EXPECT_TRUE(entries.empty());
        EXPECT_FALSE(clientBusy());
    }

    setManifestURL("  ");
    EXPECT_EQ(syncFullClient(env.tmp / "x", "install").text(), "full-client manifest URL is not configured");
    setManifestURL(srv.url("/nothing-here"));
    EXPECT_EQ(syncFullClient(env.tmp / "x", "install").text(), "client manifest server returned 404 Not Found");
    test::writeAll(env.tmp / "file", "x");
    setManifestURL(srv.url("/m0.json"));
    Error err = syncFullClient(env.tmp / "file\\sub", "install");
    EXPECT_TRUE(startsWith(err.text(), "could not create client folder " + env.tmp / "file\\sub" + ": ")) << err.text();
    EXPECT_TRUE(err.cause());
}

// A file listed twice with the same content is fetched once and installs normally.
TEST(Sync, FileListedTwiceWithTheSameContentIsFetchedOnce) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    auto files = test::generateClient(4, 40000);
    test::serveClient(srv, files);
    auto listed = files;
    listed.push_back(files[1]);
    srv.on("/twice.json", test::serveBody(test::manifestJson(listed, srv.url("/client/"))));
    setManifestURL(srv.url("/twice.json"));
    const std::string root = env.tmp / "client";
    ASSERT_FALSE(syncFullClient(root, "install"));
    for (const auto& f : files) EXPECT_EQ(test::readAll(path::join({root, path::fromSlash(f.rel)})), f.data);
    EXPECT_EQ(srv.requests().size(), test::fetchedCount(files) + 1) << "the manifest and each file once";
}

TEST(Sync, ManifestWithoutWowInstallsFilesButLeavesTheSettings) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    auto files = test::generateClient(12, 200000, false);
    setManifestURL(test::serveClient(srv, files));
    const std::string root = env.tmp / "client";
    Error err = syncFullClient(root, "install");
    EXPECT_EQ(err.text(), "client download completed but Wow.exe is missing from the manifest");
    expectClient(root, files);
    EXPECT_FALSE(pathExists(configPath));
    EXPECT_EQ(cfgSnapshot().WowPath, "");
    EXPECT_FALSE(pathExists(path::join({root, ".vdl-client-version.json"})));
    EXPECT_FALSE(clientBusy());
}

TEST(Sync, BusyClaimIsRefusedWithoutTouchingProgress) {
    test::InstallerEnv env;
    setManifestURL("http://127.0.0.1:1/never.json");
    for (int which = 0; which < 2; ++which) {
        const auto start = Clock::now() - std::chrono::hours(1);
        {
            std::unique_lock lock(state.RWMutex);
            state.updateBusy = which == 0;
            state.clientBusy = which == 1;
            state.clientOperation = which == 1 ? "repair" : "";
            state.downloadFile = "Data\\common.MPQ";
            state.downloadDone = 5;
            state.downloadTotal = 9;
            state.downloadCount = 1;
            state.downloadFiles = 3;
            state.downloadNet = 4;
            state.downloadStart = start;
        }
        EXPECT_EQ(syncFullClient(env.tmp / "c", "install").text(), "another client operation is already running");
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.updateBusy, which == 0);
        EXPECT_EQ(state.clientBusy, which == 1);
        EXPECT_EQ(state.clientOperation, which == 1 ? "repair" : "");
        EXPECT_EQ(state.downloadFile, "Data\\common.MPQ");
        EXPECT_EQ(state.downloadDone, 5);
        EXPECT_EQ(state.downloadTotal, 9);
        EXPECT_EQ(state.downloadCount, 1);
        EXPECT_EQ(state.downloadFiles, 3);
        EXPECT_EQ(state.downloadNet, 4);
        EXPECT_TRUE(state.downloadStart == start);
    }
    EXPECT_FALSE(pathExists(env.tmp / "c"));
    std::unique_lock lock(state.RWMutex);
    state.updateBusy = state.clientBusy = false;
}

// A complete partial file with the wrong digest is dropped without a request;
// the next run downloads it afresh.
TEST(Sync, WrongCompletePartialIsDeletedAndFetchedAgain) {
    test::InstallerEnv env;
    // One download at a time, so that the files before the bad one are in place
    // when it fails (with several, the others stop and keep their partial files).
    test::DownloadSettings keep;
    clientDownloadConnections = 1;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    auto files = test::generateClient(8, 100000);
    setManifestURL(test::serveClient(srv, files));
    const std::string root = env.tmp / "client";
    const std::string part = path::join({root, ".vdl-download", "Data\\common.MPQ.part"});
    test::writeAll(part, std::string(files[1].data.size(), 'x'));

    Error err = syncFullClient(root, "repair");
    EXPECT_EQ(err.text(), "SHA-256 verification failed for Data\\common.MPQ");
    EXPECT_FALSE(pathExists(part));
    for (const auto& r : srv.requests()) EXPECT_NE(r.path, "/client/Data/common.MPQ");
    // Wow.exe, before it in the manifest, is verified but not in place: the client is not whole.
    EXPECT_FALSE(fileExists(path::join({root, "Wow.exe"})));
    EXPECT_TRUE(fileExists(path::join({root, ".vdl-download", "Wow.exe.part"})));
    EXPECT_TRUE(pathExists(path::join({root, ".vdl-download"}))) << "the download folder stays for the next run";
    EXPECT_EQ(cfgSnapshot().WowPath, "");

    size_t mark = srv.requests().size();
    err = syncFullClient(root, "repair");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    auto reqs = srv.requests();
    ASSERT_GT(reqs.size(), mark + 1);
    EXPECT_EQ(reqs[mark + 1].path, "/client/Data/common.MPQ");
    EXPECT_EQ(reqs[mark + 1].header("Range"), "");
    EXPECT_EQ(actionText(), format("Client repair complete - %d manifest file(s) restored.",
                                   static_cast<int>(files.size())));
}

// The archive's requests in an nginx log: "<status> <ranges>" each.
std::vector<std::string> archiveRanges(const std::string& log) {
    std::vector<std::string> out;
    std::regex line("GET /client/Data/patch-c\\.MPQ (\\d+) range=(\\S+) sent=\\d+\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::string((*it)[1]) + " " + std::string((*it)[2]));
    return out;
}

// Repair of a damaged archive that has a chunk index, against a real nginx: the
// access log shows the index and only the ranges of the damaged chunks, the
// panel counts just those bytes, and the archive is whole and the same file,
// mended where it stands; an index that is not
// the one named falls back to one whole download. With a block file, only the
// damaged blocks are asked for.
TEST(Sync, RepairFetchesOnlyTheDamagedChunksFromNginx) {
    const std::string script = getEnv("VDL_NGINX_INSTANCE"), build = getEnv("VDL_BUILD");
    if (script.empty() || build.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_INSTANCE and VDL_BUILD name the nginx helper";
    test::InstallerEnv env;
    const std::string tag = format("%u", processId());
    const std::string www = build + "/chunks-www-" + tag, wwwWin = "Z:" + path::fromSlash(www);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeAll(dir); }
    } cleanup{wwwWin};
    test::NginxInstance server{script, build, "chunks-" + tag};
    if (!server.start(www, "0")) VDL_SKIP_FOR_ENVIRONMENT() << "no nginx could be started";
    const std::string base = "http://127.0.0.1:" + server.port + "/client/";

    const std::string archive = test::pseudoRandomBytes(6 << 20, 3);
    std::vector<ClientFile> files = {{"Wow.exe", "MZ stand-in"}, {"Data/patch-c.MPQ", archive}, {"Data/small.txt", "small"}};
    for (const auto& f : files) test::writeAll(path::join({wwwWin, "client", path::fromSlash(f.rel)}), f.data);
    const ChunkSizes sizes = chunkSizes(kChunkAverageBitsDefault);
    const std::vector<Chunk> chunks = chunkBytes(archive, sizes);
    const std::string index = encodeChunkIndex({sizes.averageBits, archive.size(), chunks});
    test::writeAll(path::join({wwwWin, "client", "_vdlchunks", "patch-c.chunks"}), index);
    BlockSummer summer{kBlockBitsDefault};
    blockFeed(summer, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    const std::string blocks =
        encodeBlockFile({kBlockBitsDefault, archive.size(), sha256Hex(archive.data(), archive.size())}, blockFinish(summer));
    test::writeAll(path::join({wwwWin, "client", "_vdlchunks", "patch-c.blocks"}), blocks);
    auto publish = [&](const std::string& indexSha, bool withBlocks = false) {
        std::string manifest = test::manifestJson(files, base);
        const std::string sizeKey = "\"size\": " + std::to_string(archive.size()) + "}";
        const std::string blocksKey = ", \"blocks\": {\"url\": \"" + base + "_vdlchunks/patch-c.blocks\", \"size\": " +
                                      std::to_string(blocks.size()) + "}";
        manifest.replace(manifest.find(sizeKey), sizeKey.size(),
                         "\"size\": " + std::to_string(archive.size()) + ", \"chunks\": {\"url\": \"" + base +
                             "_vdlchunks/patch-c.chunks\", \"size\": " + std::to_string(index.size()) +
                             ", \"sha256\": \"" + indexSha + "\"" + (withBlocks ? blocksKey : "") + "}}");
        test::writeAll(path::join({wwwWin, "client", "client-manifest.json"}), manifest);
    };
    publish(sha256Hex(index.data(), index.size()));
    setManifestURL(base + "client-manifest.json");
    const std::string root = env.tmp / "client";
    ASSERT_FALSE(syncFullClient(root, "install"));
    const std::string installed = path::join({root, "Data\\patch-c.MPQ"});

    // A bad sector: 300 bytes in the third chunk; one byte in the second to last.
    auto damage = [&] {
        std::string bad = archive;
        for (size_t i = 0; i < 300; ++i) bad[chunks[2].offset + 1000 + i] ^= 0x5A;
        bad[chunks[chunks.size() - 2].offset + 7] ^= 1;
        test::writeAll(installed, bad);
    };
    damage();
    const std::string damagedFile = fileIdentity(installed).value;
    ASSERT_FALSE(damagedFile.empty());
    const size_t logMark = server.log().size();
    ASSERT_FALSE(syncFullClient(root, "repair"));
    EXPECT_EQ(actionText(), "Client repair complete - 1 manifest file(s) restored.");
    EXPECT_EQ(sha256File(installed).value, sha256Hex(archive.data(), archive.size()));
    // Its chunks all stand where they belong: mended where it stands, not made anew.
    EXPECT_EQ(fileIdentity(installed).value, damagedFile);
    EXPECT_FALSE(pathExists(path::join({root, ".vdl-download"})));
    const std::string log = server.log().substr(logMark);
    EXPECT_NE(log.find("GET /client/_vdlchunks/patch-c.chunks 200 range=- sent=" + std::to_string(index.size()) + "\n"),
              std::string::npos) << log;
    // Nothing else of the archive: the two damaged chunks, asked for in one request.
    const std::string both = format("%llu-%llu,%llu-%llu", static_cast<unsigned long long>(chunks[2].offset),
                                    static_cast<unsigned long long>(chunks[2].offset + chunks[2].length - 1),
                                    static_cast<unsigned long long>(chunks[chunks.size() - 2].offset),
                                    static_cast<unsigned long long>(chunks[chunks.size() - 2].offset +
                                                                    chunks[chunks.size() - 2].length - 1));
    EXPECT_EQ(archiveRanges(log), std::vector<std::string>{"206 bytes=" + both}) << log;
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.downloadNet, static_cast<int64_t>(index.size() + chunks[2].length + chunks[chunks.size() - 2].length));
        EXPECT_EQ(state.downloadDone, state.downloadTotal);
    }

    // With the block file: only the damaged blocks (the 300 bytes lie in one or
    // two, the flipped byte in one), and the sums under the two damaged chunks.
    publish(sha256Hex(index.data(), index.size()), true);
    damage();
    const size_t blocksMark = server.log().size();
    ASSERT_FALSE(syncFullClient(root, "repair"));
    EXPECT_EQ(sha256File(installed).value, sha256Hex(archive.data(), archive.size()));
    const std::string finer = server.log().substr(blocksMark);
    // What each range asked for, by file: every one answered 206.
    std::regex line("GET /client/(\\S+) (\\d+) range=bytes=(\\S+) sent=\\d+\n");
    std::map<std::string, std::vector<int64_t>> asked;
    for (auto it = std::sregex_iterator(finer.begin(), finer.end(), line); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[2], "206") << finer;
        const std::string list = (*it)[3];
        for (size_t at = 0; at < list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            unsigned long long a = 0, b = 0;
            ASSERT_EQ(std::sscanf(list.substr(at, comma - at).c_str(), "%llu-%llu", &a, &b), 2) << finer;
            asked[(*it)[1]].push_back(static_cast<int64_t>(b - a + 1));
            at = comma + 1;
        }
    }
    int64_t payload = 0;
    for (const auto& [path, lengths] : asked)
        for (int64_t n : lengths) payload += n;
    const std::vector<int64_t>& archiveAsked = asked["Data/patch-c.MPQ"];
    EXPECT_GE(archiveAsked.size(), 2u) << finer;
    EXPECT_LE(archiveAsked.size(), 3u) << finer;
    for (int64_t n : archiveAsked) EXPECT_LE(n, 4096) << finer;
    EXPECT_NE(finer.find("GET /client/_vdlchunks/patch-c.blocks 206 range=bytes=0-63 sent=64\n"), std::string::npos)
        << finer;
    int64_t sums = 0;
    for (int64_t n : asked["_vdlchunks/patch-c.blocks"]) sums += n;
    EXPECT_LE(sums, int64_t(kBlockFileHeaderSize + 2 * 65 * kBlockRecordSize + 8192)) << finer;
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.downloadNet, static_cast<int64_t>(index.size()) + payload);
    }

    // An index other than the one named: the archive comes whole, once.
    publish(sha256Hex("another", 7));
    damage();
    const size_t mark2 = server.log().size();
    ASSERT_FALSE(syncFullClient(root, "repair"));
    EXPECT_EQ(sha256File(installed).value, sha256Hex(archive.data(), archive.size()));
    const std::string fallback = server.log().substr(mark2);
    EXPECT_NE(fallback.find("GET /client/Data/patch-c.MPQ 200 range=- sent=" + std::to_string(archive.size()) + "\n"),
              std::string::npos) << fallback;
    EXPECT_EQ(fallback.find("206"), std::string::npos) << fallback;
}

// The interrupted run happens in a child process (this program started again)
// that the test terminates while it is in the middle of a file.
TEST(InstallerChild, Sync) {
    std::string root = getEnv("VDL_INSTALLER_CHILD_ROOT");
    if (root.empty()) GTEST_SKIP() << "only run as the child of Sync.InterruptedRunResumesWithRangesAndSkipsInstalledFiles";
    launcherDir = getEnv("VDL_INSTALLER_CHILD_LAUNCHER");
    clientDownloadConnections = 1;  // as the parent's run below
    configPath = path::join({launcherDir, "launcher.config.json"});
    setManifestURL(getEnv("VDL_INSTALLER_CHILD_MANIFEST"));
    Error err = syncFullClient(root, "install");
    ADD_FAILURE() << "the parent should have ended this run: " << err.text();
}

// One download at a time: the files after the archive are not started when it stalls.
// (Several at once: tests/installer/fetch_test.cpp and tests/reliability.)
TEST(Sync, InterruptedRunResumesWithRangesAndSkipsInstalledFiles) {
    test::InstallerEnv env;
    test::DownloadSettings keep;
    clientDownloadConnections = 1;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    auto files = test::generateClient(20, 3 << 20);
    const std::string& big = files[1].data;  // Data/common.MPQ, after Wow.exe
    const size_t half = big.size() / 2;
    std::string manifest = test::serveClient(srv, files);
    // The first answer for the archive stops half-way and then holds the connection.
    srv.on("/client/Data/common.MPQ", [&](test::HttpExchange& ex) {
        if (!ex.request.header("Range").empty()) return test::serveBody(big)(ex);
        ex.sendHead(200, {{"Content-Length", std::to_string(big.size())}});
        ex.send(std::string_view(big).substr(0, half));
        ex.pause(60000);
        ex.close();
    });
    const std::string root = env.tmp / "client";
    const std::string part = path::join({root, ".vdl-download", "Data\\common.MPQ.part"});

    test::EnvOverride childRoot("VDL_INSTALLER_CHILD_ROOT", root);
    test::EnvOverride childManifest("VDL_INSTALLER_CHILD_MANIFEST", manifest);
    test::EnvOverride childLauncher("VDL_INSTALLER_CHILD_LAUNCHER", env.tmp / "ChildLauncher");
    auto [exe, xerr] = executablePath();
    ASSERT_FALSE(xerr);
    std::wstring cmd = L"\"" + toWide(exe) + L"\" --gtest_filter=InstallerChild.Sync --gtest_brief=1";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HandleOwner process(pi.hProcess), thread(pi.hThread);
    bool reached = false;
    for (int i = 0; i < 600 && !reached; ++i) {
        auto [info, err] = statPath(part);
        reached = !err && info.size == static_cast<int64_t>(half);
        if (!reached) Sleep(50);
    }
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, 10000);
    ASSERT_TRUE(reached) << "the child never got half-way through the archive";
    // Wow.exe, verified before the archive started, waits for the rest in its partial file.
    EXPECT_FALSE(fileExists(path::join({root, "Wow.exe"})));
    EXPECT_TRUE(test::readAll(path::join({root, ".vdl-download", "Wow.exe.part"})) == files[0].data);

    size_t mark = srv.requests().size();
    setManifestURL(manifest);
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    auto reqs = srv.requests();
    std::vector<std::string> paths;
    for (size_t i = mark; i < reqs.size(); ++i) {
        paths.push_back(reqs[i].path);
        if (reqs[i].path == "/client/Data/common.MPQ") EXPECT_EQ(reqs[i].header("Range"), format("bytes=%zu-", half));
        else EXPECT_EQ(reqs[i].header("Range"), "") << reqs[i].path;
    }
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/client/Wow.exe"), 0) << "verified files are not fetched again";
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/client/Data/common.MPQ"), 1);
    EXPECT_EQ(paths.size(), test::fetchedCount(files));  // the manifest and every file but Wow.exe
    {
        std::shared_lock lock(state.RWMutex);
        int64_t total = 0;
        for (const auto& f : files) total += static_cast<int64_t>(f.data.size());
        EXPECT_EQ(state.downloadNet, total - static_cast<int64_t>(files[0].data.size() + half));
    }
    srv.stop();
}

}  // namespace
}  // namespace vdl

namespace vdl {
namespace {

// Play's update check does not read a file that the last verification saw and
// that is unchanged since by length, last-write time and file ID; Repair reads
// every byte. So a file changed in place with its length and time put back is
// found by Repair, not by Play.
TEST(QuickCheck, PlayTrustsTheRecordAndRepairReadsEverything) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    // Several files in Data: the update check reads their stamps from one listing of it.
    auto files = test::generateClient(8, 300000);
    const std::string manifest = test::serveClient(srv, files);
    setManifestURL(manifest);
    {
        // The update manifest lists the same files, less the executable an update may not replace.
        std::vector<ClientFile> updatable;
        for (const auto& f : files)
            if (f.rel != "Wow.exe") updatable.push_back(f);
        srv.on("/update.json", test::serveBody(test::manifestJson(updatable, srv.url("/client/"))));
        std::lock_guard lock(cfgLock);
        cfg.UpdateManifestURL = srv.url("/update.json");
    }
    const std::string root = env.tmp / "Clïent", wow = path::join({root, "Wow.exe"});
    ASSERT_FALSE(syncFullClient(root, "install"));
    EXPECT_TRUE(fileExists(path::join({root, ".vdl-quick-check"})));
    // Written long ago, so that no stamp is too close to a record's time to be trusted.
    for (const auto& f : files) backdate(path::join({root, f.rel}));
    const size_t rel = 1;  // an archive, not Wow.exe
    const std::string changed = path::join({root, files[rel].rel});

    auto check = [&] {
        const size_t mark = srv.requests().size();
        Error err = checkAndApplyUpdates(wow, false);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(actionText(), "Client is up to date - 3.3.5a-test.");
        EXPECT_EQ(srv.requests().size(), mark + 1) << "only the manifest was fetched";
    };
    check();  // the new times are not in the record: every file is hashed and recorded again

    std::string altered = files[rel].data;
    altered[altered.size() / 2] ^= 0x55;
    test::writeAll(changed, altered);  // in place: same file ID, same length
    backdate(changed);
    check();  // trusted: not read, so not found

    const size_t mark = srv.requests().size();
    ASSERT_FALSE(syncFullClient(root, "repair"));
    EXPECT_EQ(actionText(), "Client repair complete - 1 manifest file(s) restored.");
    EXPECT_EQ(srv.requests().size(), mark + 2) << "the manifest and the one altered file";
    expectClient(root, files);

    // A change that leaves a new time is found by Play as before.
    altered = test::readAll(changed);
    altered[0] ^= 0x55;
    test::writeAll(changed, altered);
    const size_t before = srv.requests().size();
    Error err = checkAndApplyUpdates(wow, false);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(actionText(), "Update complete - client version 3.3.5a-test.");
    EXPECT_EQ(srv.requests().size(), before + 2) << "the manifest and the one altered file";
    expectClient(root, files);
}

}  // namespace
}  // namespace vdl
