// Several downloads at once, large files in ranges, and files that continue from
// a mirror when their server fails, against the in-process server.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "installer/download.h"
#include "installer/fetch.h"
#include "installer/manifest.h"
#include "installer/pieces.h"
#include "installer/sync.h"
#include "frame/crashlog.h"
#include "updater/spread.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/win.h"
#include "frame/state.h"
#include "tests/installer/installertest.h"

namespace vdl {
namespace {

using test::ClientFile;

void setManifestURL(const std::string& url) {
    std::lock_guard lock(cfgLock);
    cfg.ClientManifestURL = url;
}


void expectClient(const std::string& root, const std::vector<ClientFile>& files) {
    for (const auto& f : files) EXPECT_TRUE(test::readAll(path::join({root, f.rel})) == f.data) << f.rel;
    EXPECT_FALSE(pathExists(path::join({root, kClientDownloadFolder})));
}

int64_t totalOf(const std::vector<ClientFile>& files) {
    int64_t total = 0;
    for (const auto& f : files) total += static_cast<int64_t>(f.data.size());
    return total;
}

// "path" or "path bytes=N-" for every request since `from`.
std::vector<std::string> requested(const test::HttpServer& srv, size_t from = 0) {
    std::vector<std::string> out;
    auto reqs = srv.requests();
    for (size_t i = from; i < reqs.size(); ++i)
        out.push_back(reqs[i].path + (reqs[i].header("Range").empty() ? "" : " " + reqs[i].header("Range")));
    return out;
}

// The served path of a client file below `prefix`.
std::string at(const std::string& prefix, const ClientFile& f) { return prefix + escapePath(test::servedRel(f.rel)); }

// Serves `body` (from the offset of a "bytes=N-" range): the bytes before `cut`,
// then `middle`, then the rest when `middle` says so; otherwise the connection ends there.
test::HttpHandler serveCut(std::string body, size_t cut, std::function<bool(test::HttpExchange&)> middle) {
    return [body = std::move(body), cut, middle = std::move(middle)](test::HttpExchange& ex) {
        size_t from = 0;
        if (std::string range = ex.request.header("Range"); startsWith(range, "bytes="))
            from = std::strtoull(range.c_str() + 6, nullptr, 10);
        test::HeaderList h{{"Content-Length", std::to_string(body.size() - from)}};
        if (from > 0) h.emplace_back("Content-Range", format("bytes %zu-%zu/%zu", from, body.size() - 1, body.size()));
        ex.sendHead(from > 0 ? 206 : 200, h);
        const size_t split = std::max(from, std::min(cut, body.size()));
        if (!ex.send(std::string_view(body).substr(from, split - from))) return ex.close();
        if (!middle(ex)) return ex.close();
        if (!ex.send(std::string_view(body).substr(split))) ex.close();
    };
}

// Polls `reached` every 10 ms for up to 30 s.
bool eventually(const std::function<bool()>& reached) {
    for (int i = 0; i < 3000; ++i) {
        if (reached()) return true;
        Sleep(10);
    }
    return false;
}

// Waits on a condition that other connections' handlers bring about; gives up after
// `ms` so that a launcher that never gets there fails its test instead of hanging.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    template <class Pred>
    bool waitFor(Pred pred, int ms = 30000) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    template <class F>
    void change(F f) {
        {
            std::lock_guard lock(m);
            f();
        }
        cv.notify_all();
    }
};

// Four files travel at once, and a connection that stalls half-way holds none of
// the others back; every byte is counted once, and the panel names the files in
// manifest order.
TEST(FetchTest, FourFilesAtOnceAndAStalledOneHoldsNoOtherBack) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    const auto files = test::generateClient(14, 6 << 20);
    const std::string stalled = files[1].rel;  // Data/common.MPQ
    Gate gate;
    int inFlight = 0, most = 0;
    size_t othersDone = 0;
    bool othersFinishedDuringStall = false;
    for (const auto& f : files) {
        const bool isStalled = f.rel == stalled;
        srv.on("/client/" + escapePath(test::servedRel(f.rel)),
               serveCut(f.data, f.data.size() / 2, [&, isStalled](test::HttpExchange&) {
                   gate.change([&] { most = std::max(most, ++inFlight); });
                   // Every answer waits half-way until four requests are open at once.
                   gate.waitFor([&] { return most >= 4; });
                   if (isStalled) {
                       const bool all = gate.waitFor([&] { return othersDone == test::fetchedCount(files) - 1; });
                       gate.change([&] { othersFinishedDuringStall = all; });
                   }
                   gate.change([&] {
                       --inFlight;
                       if (!isStalled) ++othersDone;
                   });
                   return true;
               }));
    }
    srv.on("/client/client-manifest.json", test::serveBody(test::manifestJson(files, srv.url("/client/"))));
    setManifestURL(srv.url("/client/client-manifest.json"));

    // What the panel shows, as often as it can be read.
    std::atomic<bool> watching{true};
    std::vector<std::string> shown;
    std::thread watcher([&] {
        while (watching) {
            std::string text;
            {
                std::shared_lock lock(state.RWMutex);
                text = state.downloadFile;
            }
            if (shown.empty() || shown.back() != text) shown.push_back(text);
            Sleep(1);
        }
    });
    const std::string root = env.tmp / "client";
    Error err = syncFullClient(root, "install");
    watching = false;
    watcher.join();
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    EXPECT_EQ(most, 4) << "four downloads at once, never more";
    EXPECT_TRUE(othersFinishedDuringStall) << "the other files came in while one connection stalled";
    auto reqs = requested(srv);
    EXPECT_EQ(reqs.size(), test::fetchedCount(files) + 1) << "each file once, without a range";
    for (const auto& f : files)
        EXPECT_EQ(std::count(reqs.begin(), reqs.end(), at("/client/", f)), f.data.empty() ? 0 : 1) << f.rel;
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.downloadNet, totalOf(files));
        EXPECT_EQ(state.downloadDone, totalOf(files));
        EXPECT_EQ(state.downloadCount, static_cast<int64_t>(files.size()));
    }
    // The files named during the downloads follow the manifest's order.
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < files.size(); ++i) index[path::fromSlash(files[i].rel)] = i;
    size_t last = 0;
    for (std::string text : shown) {
        if (startsWith(text, "Verifying: ")) text = text.substr(11);
        auto it = index.find(text);
        if (it == index.end()) continue;  // scan and phase texts
        EXPECT_GE(it->second, last) << text << " shown after " << files[last].rel;
        last = std::max(last, it->second);
    }
}

// Dropped connections end the run; the next run resumes every partial file with a
// range from its length, fetches no file from the start twice and counts no byte twice.
TEST(FetchTest, DroppedConnectionsEndTheRunAndTheNextResumesEveryFile) {
    test::InstallerEnv env;
    const auto files = test::generateClient(12, 8 << 20);
    const std::string cut = files[0].rel, reset = files[1].rel;  // Wow.exe, Data/common.MPQ: both among the first four
    std::atomic<bool> firstRun{true};
    Gate gate;
    int open = 0;
    const std::string root = env.tmp / "client";
    auto part = [&](const ClientFile& f) {
        return path::join({root, kClientDownloadFolder, path::fromSlash(f.rel) + kPartialSuffix});
    };
    auto halfOnDisk = [&](const ClientFile& f) {
        auto [info, serr] = statPath(part(f));
        return !serr && info.size >= static_cast<int64_t>(f.data.size() / 2);
    };
    // Declared after what its handlers use, so that it stops (and waits for them) first.
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    for (const auto& f : files) {
        const bool drops = f.rel == reset || f.rel == cut;
        const bool aborts = f.rel == reset;
        srv.on("/client/" + escapePath(test::servedRel(f.rel)),
               serveCut(f.data, f.data.size() / 2, [&, drops, aborts](test::HttpExchange& ex) {
                   if (!firstRun) return true;
                   // Several transfers are under way when the connections drop.
                   gate.change([&] { ++open; });
                   gate.waitFor([&] { return open >= 4; }, 5000);
                   if (!drops) return true;
                   // A reset discards what the client has not read yet, and either failure
                   // stops the other transfers before their next read: both come once
                   // both dropped files have their first halves on disk.
                   eventually([&] { return halfOnDisk(files[0]) && halfOnDisk(files[1]); });
                   if (aborts) ex.abort();
                   return false;
               }));
    }
    srv.on("/client/client-manifest.json", test::serveBody(test::manifestJson(files, srv.url("/client/"))));
    setManifestURL(srv.url("/client/client-manifest.json"));

    Error err = syncFullClient(root, "install");
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err.text(), path::fromSlash(reset) + ": ") || startsWith(err.text(), path::fromSlash(cut) + ": "))
        << err.text();
    // What the second run starts from: installed files and partial files.
    int64_t present = 0;
    std::map<std::string, int64_t> partial;
    std::vector<std::string> installed;
    for (const auto& f : files) {
        if (fileExists(path::join({root, f.rel}))) {
            installed.push_back(f.rel);
            present += static_cast<int64_t>(f.data.size());
        } else if (auto [info, serr] = statPath(part(f)); !serr) {
            partial[f.rel] = info.size;
            present += info.size;
        }
    }
    EXPECT_GT(partial[reset], 0);
    EXPECT_GT(partial[cut], 0);

    firstRun = false;
    const size_t mark = srv.requests().size();
    err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    // Each file once more at most: not at all when it was installed or complete, from
    // its partial file's length when bytes were kept, from the start otherwise.
    const auto second = requested(srv, mark);
    for (const auto& f : files) {
        SCOPED_TRACE(f.rel);
        const std::string p = at("/client/", f);
        std::vector<std::string> asked;
        for (const auto& r : second)
            if (r == p || startsWith(r, p + " ")) asked.push_back(r);
        const bool wasInstalled = std::find(installed.begin(), installed.end(), f.rel) != installed.end();
        const int64_t kept = partial.count(f.rel) ? partial[f.rel] : 0;
        // An empty file is made without a request.
        if (wasInstalled || f.data.empty() || (kept > 0 && kept == static_cast<int64_t>(f.data.size())))
            EXPECT_TRUE(asked.empty());
        else if (kept > 0)
            EXPECT_EQ(asked, std::vector<std::string>{p + format(" bytes=%lld-", static_cast<long long>(kept))});
        else
            EXPECT_EQ(asked, std::vector<std::string>{p});
    }
    std::shared_lock lock(state.RWMutex);
    EXPECT_EQ(state.downloadNet, totalOf(files) - present) << "a byte was counted twice or not at all";
}

// A manifest with a base URL and mirrors: each failure sends the file to the next
// source, resuming its partial file (a wrong digest starts again), and the failed
// source goes to the back of the list. One connection, so the order is fixed.
TEST(FetchTest, FilesContinueFromTheNextMirrorAndFailedSourcesGoToTheBack) {
    test::InstallerEnv env;
    test::DownloadSettings keep;
    clientDownloadConnections = 1;
    clientDownloadStallTimeout = std::chrono::milliseconds(1000);
    test::HttpServer primary, m1, m2;
    ASSERT_TRUE(primary.start());
    ASSERT_TRUE(m1.start());
    ASSERT_TRUE(m2.start());
    const auto files = test::generateClient(10, 1 << 20);
    // Wow.exe, Data/common.MPQ, realmlist.wtf, two dot-leading files, ..., part-07, part-08, part-09
    for (const auto& f : files) {
        primary.on(at("/client/", f), test::serveBody(f.data));
        m1.on(at("/m1/", f), test::serveBody(f.data));
        m2.on(at("/m2/", f), test::serveBody(f.data));
    }
    const ClientFile &common = files[1], &p7 = files[7], &p8 = files[8], &p9 = files[9];
    const size_t half7 = p7.data.size() / 2, half9 = p9.data.size() / 2;
    primary.on(at("/client/", common), test::serveStatus(503));
    m1.on(at("/m1/", p7), serveCut(p7.data, half7, [](test::HttpExchange& ex) {
              // A reset throws away what is still unsent: the half reaches the launcher first.
              ex.pause(300);
              ex.abort();
              return false;
          }));
    std::string wrong = p8.data;
    wrong[wrong.size() / 3] ^= 0x5A;
    m2.on(at("/m2/", p8), test::serveBody(wrong));
    primary.on(at("/client/", p9), serveCut(p9.data, half9, [](test::HttpExchange& ex) {
                   ex.pause(30000);
                   return false;
               }));
    std::string manifest = test::manifestJson(files, primary.url("/client/"));
    manifest.insert(1, "\n  \"baseUrl\": " + jsonQuote(primary.url("/client/")) + ",\n  \"mirrors\": [" +
                           jsonQuote(m1.url("/m1/")) + ", " + jsonQuote(m2.url("/m2")) + "],");
    primary.on("/client/client-manifest.json", test::serveBody(manifest));
    setManifestURL(primary.url("/client/client-manifest.json"));

    const std::string root = env.tmp / "client";
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    EXPECT_EQ(requested(primary), (std::vector<std::string>{"/client/client-manifest.json", at("/client/", files[0]),
                                                            at("/client/", common), at("/client/", p8),
                                                            at("/client/", p9)}));
    std::vector<std::string> fromM1;
    for (size_t i = 1; i <= 7; ++i)
        if (!files[i].data.empty()) fromM1.push_back(at("/m1/", files[i]));
    fromM1.push_back(at("/m1/", p9) + format(" bytes=%zu-", half9));
    EXPECT_EQ(requested(m1), fromM1);
    EXPECT_EQ(requested(m2), (std::vector<std::string>{at("/m2/", p7) + format(" bytes=%zu-", half7), at("/m2/", p8)}));
    EXPECT_EQ(fromM1[2], "/m1/_vdlweb/Interface/AddOns/Foo/_hidden/bar.lua") << "mirrors hold the web-alias copy too";
}

// When every source of a file has failed, the run ends with the last failure.
TEST(FetchTest, AFileThatFailsOnEverySourceEndsTheRun) {
    test::InstallerEnv env;
    test::HttpServer primary, mirror;
    ASSERT_TRUE(primary.start());
    ASSERT_TRUE(mirror.start());
    const auto files = test::generateClient(8, 200000);
    for (const auto& f : files) {
        primary.on(at("/client/", f), test::serveBody(f.data));
        mirror.on(at("/client/", f), test::serveBody(f.data));
    }
    primary.on(at("/client/", files[1]), test::serveStatus(500));
    mirror.on(at("/client/", files[1]), test::serveStatus(502));
    std::string manifest = test::manifestJson(files, primary.url("/client/"));
    manifest.insert(1, "\"baseUrl\": " + jsonQuote(primary.url("/client/")) + ", \"mirrors\": [" +
                           jsonQuote(mirror.url("/client/")) + "],");
    primary.on("/client/client-manifest.json", test::serveBody(manifest));
    setManifestURL(primary.url("/client/client-manifest.json"));
    Error err = syncFullClient(env.tmp / "client", "install");
    EXPECT_EQ(err.text(), "Data\\common.MPQ: download returned 502 Bad Gateway");
}

// Mirror lists are checked with the file URL rule before anything is downloaded;
// mirrors without a base URL have nothing to replace and change nothing.
TEST(FetchTest, MirrorListsAreCheckedFirstAndNeedABaseURL) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    const auto files = test::generateClient(8, 100000);
    for (const auto& f : files) srv.on(at("/client/", f), test::serveBody(f.data));
    const std::string base = jsonQuote(srv.url("/client/"));
    std::string many;
    for (int i = 0; i <= static_cast<int>(kMaxMirrors); ++i) many += format("%s\"http://m%d.example/\"", i ? "," : "", i);
    struct Case {
        std::string fields, err;
    };
    const Case cases[] = {
        {"\"baseUrl\": " + base + ", \"mirrors\": [\"http://m.example/\", \"ftp://m.example/\"]",
         "invalid client mirror ftp://m.example/: updater URLs must begin with http:// or https://"},
        {"\"baseUrl\": " + base + ", \"mirrors\": [\"http://me@m.example/\"]",
         "invalid client mirror http://me@m.example/: updater URLs may not contain embedded credentials"},
        {"\"baseUrl\": \"client/\", \"mirrors\": [\"http://m.example/\"]",
         "invalid client base URL client/: updater URLs must begin with http:// or https://"},
        {"\"baseUrl\": " + base + ", \"mirrors\": [" + many + "]", "client manifest lists more than 16 mirrors"},
        // Off: no base URL, or an empty list.
        {"\"mirrors\": [\"ftp://m.example/\"]", ""},
        {"\"baseUrl\": " + base + ", \"mirrors\": []", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        std::string manifest = test::manifestJson(files, srv.url("/client/"));
        manifest.insert(1, c.fields + ",");
        const std::string mpath = format("/m%d.json", n++);
        srv.on(mpath, test::serveBody(manifest));
        setManifestURL(srv.url(mpath));
        const size_t mark = srv.requests().size();
        Error err = syncFullClient(env.tmp / format("c%d", n), "install");
        EXPECT_EQ(err.text(), c.err);
        EXPECT_EQ(srv.requests().size(), mark + 1 + (c.err.empty() ? test::fetchedCount(files) : 0));
    }
}

using test::NginxInstance;

// Two real nginx servers: the first, which also serves the manifest, is stopped in
// the middle of the downloads; every file ends up whole, the cut ones resumed from the mirror.
TEST(FetchTest, MirrorTakesOverWhenTheFirstNginxStopsMidFile) {
    const std::string script = getEnv("VDL_NGINX_INSTANCE"), build = getEnv("VDL_BUILD");
    if (script.empty() || build.empty()) VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_INSTANCE and VDL_BUILD name the nginx helper";
    test::InstallerEnv env;
    const std::string tag = format("%u", processId());
    const std::string www = build + "/mirror-www-" + tag, wwwWin = "Z:" + path::fromSlash(www);
    const auto files = test::generateClient(12, 24 << 20);
    for (const auto& f : files) test::writeAll(path::join({wwwWin, "client", test::servedRel(f.rel)}), f.data);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeAll(dir); }
    } cleanup{wwwWin};
    NginxInstance first{script, build, "first-" + tag}, mirror{script, build, "mirror-" + tag};
    if (!first.start(www, "3m")) VDL_SKIP_FOR_ENVIRONMENT() << "no nginx could be started";
    ASSERT_TRUE(mirror.start(www, "0"));
    const std::string base = "http://127.0.0.1:" + first.port + "/client/";
    std::string manifest = test::manifestJson(files, base);
    manifest.insert(1, "\"baseUrl\": " + jsonQuote(base) + ", \"mirrors\": [" +
                           jsonQuote("http://127.0.0.1:" + mirror.port + "/client") + "],");
    test::writeAll(path::join({wwwWin, "client", "client-manifest.json"}), manifest);
    setManifestURL(base + "client-manifest.json");

    const std::string root = env.tmp / "client";
    const std::string part = path::join({root, kClientDownloadFolder, "Data\\common.MPQ.part"});
    Error err;
    std::thread job([&] { err = syncFullClient(root, "install"); });
    bool reached = false;
    for (int i = 0; i < 6000 && !reached; ++i) {
        auto [info, serr] = statPath(part);
        reached = !serr && info.size >= (2 << 20);
        if (!reached) Sleep(10);
    }
    const std::string firstPort = first.port;
    first.stop();
    job.join();
    ASSERT_TRUE(reached) << "the archive never got 2 MiB in: " << err.text() << " (ports " << firstPort << ", "
                         << mirror.port << ")";
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    const std::string served = mirror.log();
    EXPECT_NE(served.find("GET /client/Data/common.MPQ 206 range=bytes="), std::string::npos) << served;
}

// Three real nginx servers and a spread manifest: each file starts at a server
// of its own, chosen from its path and the installation's value, so every
// server serves some of the files, each file once, and the client is whole.
TEST(FetchTest, ASpreadInstallSharesTheFilesAmongThreeNginx) {
    const std::string script = getEnv("VDL_NGINX_INSTANCE"), build = getEnv("VDL_BUILD");
    if (script.empty() || build.empty())
        VDL_SKIP_FOR_ENVIRONMENT() << "VDL_NGINX_INSTANCE and VDL_BUILD name the nginx helper";
    test::InstallerEnv env;
    // The installation's value, fixed so that the choice is the same on every run.
    test::writeAll(path::join({updaterWorkBase(), kSpreadValueFileName}), "5eed0f0a11c0ffee\n");
    const std::string tag = format("%u", processId());
    const std::string www = build + "/spread-www-" + tag, wwwWin = "Z:" + path::fromSlash(www);
    const auto files = test::generateClient(24, 64 << 10);
    for (const auto& f : files) test::writeAll(path::join({wwwWin, "client", test::servedRel(f.rel)}), f.data);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeAll(dir); }
    } cleanup{wwwWin};
    NginxInstance servers[] = {{script, build, "spread-a-" + tag}, {script, build, "spread-b-" + tag},
                               {script, build, "spread-c-" + tag}};
    if (!servers[0].start(www, "0")) VDL_SKIP_FOR_ENVIRONMENT() << "no nginx could be started";
    ASSERT_TRUE(servers[1].start(www, "0"));
    ASSERT_TRUE(servers[2].start(www, "0"));
    auto base = [&](int s) { return "http://127.0.0.1:" + servers[s].port + "/client/"; };
    std::string manifest = test::manifestJson(files, base(0));
    manifest.insert(1, "\"baseUrl\": " + jsonQuote(base(0)) + ", \"mirrors\": [" + jsonQuote(base(1)) + ", " +
                           jsonQuote(base(2)) + "], \"spread\": true,");
    test::writeAll(path::join({wwwWin, "client", "client-manifest.json"}), manifest);
    setManifestURL(base(0) + "client-manifest.json");

    const std::string root = env.tmp / "client";
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    size_t fetched = 0;
    for (NginxInstance& server : servers) {
        size_t served = 0;
        const std::string log = server.log();
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = std::min(log.find('\n', at), log.size());
            std::string_view line = std::string_view(log).substr(at, end - at);
            if (startsWith(line, "GET /client/") && line.find("client-manifest.json") == std::string_view::npos) ++served;
        }
        EXPECT_GT(served, 0u) << "port " << server.port << " served no file:\n" << log;
        fetched += served;
    }
    // An empty file is made without a request.
    EXPECT_EQ(fetched, test::fetchedCount(files)) << "a file was fetched twice or not at all";
}

}  // namespace
}  // namespace vdl

namespace vdl {
namespace {

// Range settings for a test: small files split, small pieces; put back afterwards.
struct RangeSettings : test::DownloadSettings {
    RangeSettings(int64_t splitAt, int64_t minPiece) {
        clientSplitThreshold = splitAt;
        clientMinPiece = minPiece;
    }
};

// Serves `body` with "bytes=a-" and "bytes=a-b" ranges, in 16 KiB pieces 2 ms
// apart, adding every body byte sent to `sent`. `cutAfter` (given the first and
// last byte asked for) may end a body early: after that many bytes, the
// connection closes.
test::HttpHandler serveRanges(std::string body, std::atomic<int64_t>& sent,
                              std::function<int64_t(int64_t, int64_t)> cutAfter = nullptr, bool ignoreRanges = false) {
    return [body = std::move(body), &sent, cutAfter = std::move(cutAfter), ignoreRanges](test::HttpExchange& ex) {
        int64_t first = 0, last = static_cast<int64_t>(body.size()) - 1;
        std::string range = ex.request.header("Range");
        const bool ranged = !ignoreRanges && startsWith(range, "bytes=");
        if (ranged) {
            first = std::strtoll(range.c_str() + 6, nullptr, 10);
            if (size_t dash = range.find('-'); dash + 1 < range.size()) last = std::strtoll(range.c_str() + dash + 1, nullptr, 10);
        }
        test::HeaderList h{{"Content-Length", std::to_string(last - first + 1)}};
        if (ranged) h.emplace_back("Content-Range", format("bytes %lld-%lld/%zu", static_cast<long long>(first),
                                                           static_cast<long long>(last), body.size()));
        ex.sendHead(ranged ? 206 : 200, h);
        int64_t end = last + 1;
        if (cutAfter)
            if (int64_t n = cutAfter(first, last); n >= 0) end = std::min(end, first + n);
        for (int64_t at = first; at < end; at += 16384) {
            const int64_t n = std::min<int64_t>(16384, end - at);
            if (!ex.send(std::string_view(body).substr(static_cast<size_t>(at), static_cast<size_t>(n)))) return ex.close();
            sent += n;
            if (!ex.pause(2)) return ex.close();
        }
        if (end <= last) ex.close();
    };
}

std::vector<ClientFile> bigClient() {
    return {{"Wow.exe", "stand-in"}, {"Data/big.MPQ", test::patternBytes(3 << 20)}, {"Data/small.MPQ", "small"}};
}

int piecesOn(const test::HttpServer& srv, const std::string& path) {
    int n = 0;
    for (const auto& r : srv.requests()) {
        const std::string range = r.header("Range");
        n += r.path == path && range.find('-') + 1 < range.size();  // a range with its end
    }
    return n;
}

// Idle connections take halves of what is left of a large file: it arrives in
// ranges, whole and right, every byte served and counted once.
TEST(FetchTest, ALargeFileIsFetchedInRangesEachByteOnce) {
    test::InstallerEnv env;
    RangeSettings split(1 << 20, 128 << 10);
    std::atomic<int64_t> sent{0};  // before the server, which waits for its handlers when it goes
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    const auto files = bigClient();
    for (const auto& f : files) srv.on(at("/client/", f), serveRanges(f.data, sent));
    srv.on("/client/client-manifest.json", test::serveBody(test::manifestJson(files, srv.url("/client/"))));
    setManifestURL(srv.url("/client/client-manifest.json"));
    const std::string root = env.tmp / "client";
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    EXPECT_GE(piecesOn(srv, at("/client/", files[1])), 2) << "the idle connections took ranges of the large file";
    // A transfer whose range was shortened closes its connection: the server may
    // have sent a little past it, but no byte was received into a file twice.
    EXPECT_GE(sent.load(), totalOf(files));
    std::shared_lock lock(state.RWMutex);
    EXPECT_EQ(state.downloadDone, totalOf(files));
    EXPECT_EQ(state.downloadNet, totalOf(files)) << "no byte written twice";
}

// A spread manifest shares the bytes of a large file among its sources as well:
// the ranges that idle connections split off start at the source that has sent,
// and is due to send, the fewest bytes. Without that, the large file's own
// source would send nearly all of them.
TEST(FetchTest, ASpreadInstallSharesTheRangesOfALargeFileByBytes) {
    test::InstallerEnv env;
    RangeSettings split(1 << 20, 128 << 10);
    clientDownloadConnections = 4;
    test::writeAll(path::join({updaterWorkBase(), kSpreadValueFileName}), "5eed0f0a11c0ffee\n");
    std::atomic<int64_t> sent[3] = {0, 0, 0};
    test::HttpServer servers[3];
    for (auto& srv : servers) ASSERT_TRUE(srv.start());
    const std::vector<ClientFile> files = {{"Wow.exe", "stand-in"}, {"Data/big.MPQ", test::patternBytes(6 << 20)}};
    for (int s = 0; s < 3; ++s)
        for (const auto& f : files) servers[s].on(at("/client/", f), serveRanges(f.data, sent[s]));
    std::string manifest = test::manifestJson(files, servers[0].url("/client/"));
    manifest.insert(1, "\"baseUrl\": " + jsonQuote(servers[0].url("/client/")) + ", \"mirrors\": [" +
                           jsonQuote(servers[1].url("/client/")) + ", " + jsonQuote(servers[2].url("/client/")) +
                           "], \"spread\": true,");
    servers[0].on("/client/client-manifest.json", test::serveBody(manifest));
    setManifestURL(servers[0].url("/client/client-manifest.json"));
    const std::string root = env.tmp / "client";
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    const int64_t total = sent[0] + sent[1] + sent[2];
    ASSERT_GE(total, totalOf(files));
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        EXPECT_GT(piecesOn(servers[s], at("/client/", files[1])) + (sent[s] > 0), 0) << "every source sent a part";
        // Ranges go where the fewest bytes went, but which connection is idle first is the
        // machine's timing: one source may end a little past half. Without sharing by bytes,
        // one source sends the whole large file, over nine tenths of the bytes.
        EXPECT_LE(double(sent[s]), 2.0 / 3.0 * double(total)) << sent[0] << " / " << sent[1] << " / " << sent[2];
    }
}

// A run whose ranges are cut off ends with their partial files kept; the next run
// asks each range only for what it lacks, so no byte is served twice, and the
// joined file is right. A server that ignores ranges still yields the file.
TEST(FetchTest, RangesCutOffResumeWhereTheyStopped) {
    for (bool ignoreRangesAfterwards : {false, true}) {
        SCOPED_TRACE(ignoreRangesAfterwards ? "then a server that ignores ranges" : "then the same server");
        test::InstallerEnv env;
        RangeSettings split(1 << 20, 128 << 10);
        std::atomic<int64_t> sent{0}, sentAgain{0};  // before the servers, which wait for their handlers
        test::HttpServer first, second;
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        const auto files = bigClient();
        // The first run: every range with its own end (taken by an idle connection) stops half-way.
        for (const auto& f : files)
            first.on(at("/client/", f),
                     serveRanges(f.data, sent, [](int64_t a, int64_t b) { return a > 0 ? (b - a + 1) / 2 : -1; }));
        first.on("/client/client-manifest.json", test::serveBody(test::manifestJson(files, first.url("/client/"))));
        setManifestURL(first.url("/client/client-manifest.json"));
        const std::string root = env.tmp / "client";
        Error err = syncFullClient(root, "install");
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("Data\\big.MPQ: "), std::string::npos) << err.text();
        int pieces = 0;
        for (const auto& e : readDir(path::join({root, kClientDownloadFolder, "Data"})).value)
            pieces += pieceOffsetOf(e.name, "big.MPQ.part") > 0;
        EXPECT_GE(pieces, 1) << "the ranges' partial files are kept";

        // What the first run left: files in place and the bytes the partial files hold.
        int64_t held = 0;
        for (const auto& f : files) {
            const std::string target = path::join({root, path::fromSlash(f.rel)});
            held += fileExists(target) ? static_cast<int64_t>(f.data.size())
                                       : partialBytesHeld(path::join({root, kClientDownloadFolder, path::fromSlash(f.rel)}) +
                                                              kPartialSuffix,
                                                          static_cast<int64_t>(f.data.size()), clientSplitThreshold);
        }
        EXPECT_GT(held, 0);
        for (const auto& f : files) second.on(at("/client/", f), serveRanges(f.data, sentAgain, nullptr, ignoreRangesAfterwards));
        second.on("/client/client-manifest.json", test::serveBody(test::manifestJson(files, second.url("/client/"))));
        setManifestURL(second.url("/client/client-manifest.json"));
        err = syncFullClient(root, "install");
        ASSERT_FALSE(err) << err.text();
        expectClient(root, files);
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.downloadDone, totalOf(files));
        // (A server that ignores ranges sends the first range again from its start, as for any resumed file.)
        if (!ignoreRangesAfterwards) {
            EXPECT_EQ(state.downloadNet, totalOf(files) - held) << "only what the partial files lacked was written";
        }
    }
}

// Killed while joining: the first partial file already holds part of the next
// range, whose own partial file is still there. The next run cuts the first one
// back, joins again and installs the file without asking the server for it.
TEST(FetchTest, AJoinCutOffIsFinishedWithoutAskingForTheFile) {
    test::InstallerEnv env;
    RangeSettings split(1 << 20, 128 << 10);
    std::atomic<int64_t> sent{0};
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    const auto files = bigClient();
    const std::string& big = files[1].data;
    const size_t mid = big.size() / 2;
    const std::string root = env.tmp / "client";
    const std::string part = path::join({root, kClientDownloadFolder, "Data", "big.MPQ"}) + kPartialSuffix;
    test::writeAll(part, big.substr(0, mid + 4096));
    test::writeAll(pieceFileName(part, static_cast<int64_t>(mid)), big.substr(mid));
    for (const auto& f : files) srv.on(at("/client/", f), serveRanges(f.data, sent));
    srv.on("/client/client-manifest.json", test::serveBody(test::manifestJson(files, srv.url("/client/"))));
    setManifestURL(srv.url("/client/client-manifest.json"));
    Error err = syncFullClient(root, "install");
    ASSERT_FALSE(err) << err.text();
    expectClient(root, files);
    for (const auto& r : srv.requests()) EXPECT_NE(r.path, at("/client/", files[1])) << r.header("Range");
}

TEST(PiecePlan, Table) {
    using R = PiecePlan::Range;
    struct Case {
        const char* name;
        int64_t size, first;
        std::vector<PieceFile> pieces;
        std::vector<R> ranges;
        int64_t cut;
        std::vector<int64_t> discard;
    } cases[] = {
        {"nothing yet", 1000, 0, {}, {{0, 1000, 0}}, -1, {}},
        {"one range resumed", 1000, 400, {}, {{0, 1000, 400}}, -1, {}},
        {"longer than the file", 1000, 1200, {}, {{0, 1000, 0}}, 0, {}},
        {"ranges under way", 1000, 300, {{800, 0}, {600, 100}}, {{0, 600, 300}, {600, 800, 100}, {800, 1000, 0}}, -1, {}},
        {"a piece past its range", 1000, 300, {{600, 300}, {800, 50}}, {{0, 800, 300}, {800, 1000, 50}}, -1, {600}},
        {"joining cut off", 1000, 700, {{600, 200}, {800, 200}}, {{0, 600, 600}, {600, 800, 200}, {800, 1000, 200}}, 600, {}},
        {"joined but the last piece not yet removed", 1000, 1000, {{800, 200}}, {{0, 800, 800}, {800, 1000, 200}}, 800, {}},
        {"offsets outside the file", 1000, 10, {{0, 5}, {1000, 1}, {-3, 1}}, {{0, 1000, 10}}, -1, {-3, 0, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PiecePlan p = planPieces(c.size, c.first, c.pieces);
        ASSERT_EQ(p.ranges.size(), c.ranges.size());
        int64_t held = 0;
        for (size_t k = 0; k < c.ranges.size(); ++k) {
            EXPECT_EQ(p.ranges[k].start, c.ranges[k].start) << k;
            EXPECT_EQ(p.ranges[k].end, c.ranges[k].end) << k;
            EXPECT_EQ(p.ranges[k].held, c.ranges[k].held) << k;
            held += c.ranges[k].held;
        }
        EXPECT_EQ(p.held(), held);
        EXPECT_EQ(p.cutFirstTo, c.cut);
        std::vector<int64_t> discard = p.discard;
        std::sort(discard.begin(), discard.end());
        EXPECT_EQ(discard, c.discard);
    }
    EXPECT_EQ(pieceFileName("big.MPQ.part", 4096), "big.MPQ.part.4096");
    EXPECT_EQ(pieceOffsetOf("big.MPQ.part.4096", "big.MPQ.part"), 4096);
    EXPECT_EQ(pieceOffsetOf("BIG.mpq.PART.7", "big.MPQ.part"), 7);
    for (const char* other : {"big.MPQ.part", "big.MPQ.part.", "big.MPQ.part.0", "big.MPQ.part.012", "big.MPQ.part.1x",
                              "big.MPQ.part.-1", "bog.MPQ.part.5", "big.MPQ.part5"})
        EXPECT_EQ(pieceOffsetOf(other, "big.MPQ.part"), -1) << other;
}

}  // namespace
}  // namespace vdl
