#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "installer/diskwriter.h"
#include "installer/download.h"
#include "platform/fs.h"
#include "net/http.h"
#include "platform/paths.h"
#include "platform/win.h"
#include "crypto/sha256.h"
#include "frame/app.h"
#include "frame/state.h"
#include "tests/support/httpserver.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

using test::HttpExchange;

struct Recorder {
    std::vector<int64_t> deltas;
    std::function<void(int64_t)> fn() {
        return [this](int64_t d) { deltas.push_back(d); };
    }
    int64_t sum() const {
        int64_t s = 0;
        for (auto d : deltas) s += d;
        return s;
    }
};

struct DownloadTest : ::testing::Test {
    test::TempDir tmp{"dl"};
    test::HttpServer srv;
    const std::string body = test::patternBytes(3 * 1024 * 1024 + 17);
    std::string part = tmp / "sub\\Data\\x.mpq.part";

    void SetUp() override {
        srv.on("/file", test::serveBody(body));
        srv.on("/whole", test::serveIgnoringRange(body));
        srv.on("/always206", [this](HttpExchange& ex) { ex.respond(206, body); });
        srv.on("/416", test::serveStatus(416));
        srv.on("/404", test::serveStatus(404));
        ASSERT_TRUE(srv.start());
    }
    std::vector<test::ServedRequest> requests() const { return srv.requests(); }
};

// Every starting point and status combination of one call.
TEST_F(DownloadTest, ResumesRestartsOrRefusesByStatus) {
    const int64_t size = static_cast<int64_t>(body.size());
    const int64_t k = 1000003;
    struct Case {
        const char* name;
        const char* path;
        int64_t existing;  // -1: no partial file
        int64_t expected;
        std::string range;       // Range header sent; "-" when no request is made
        std::string err;         // "" for success
        std::vector<int64_t> firstDeltas;  // leading progress deltas
        int64_t progress;        // sum of every delta
        bool fileIsBody;         // the partial file ends with exactly the body
    };
    const Case cases[] = {
        {"fresh 200", "/file", -1, size, "", "", {}, size, true},
        {"resume 206", "/file", k, size, "bytes=1000003-", "", {}, size - k, true},
        {"200 to a range restarts", "/whole", k, size, "bytes=1000003-", "", {-k}, size - k, true},
        {"complete partial makes no request", "/file", size, size, "-", "", {}, 0, true},
        {"longer partial is dropped", "/file", size + 5, size, "", "", {}, size, true},
        {"206 without range", "/always206", -1, size, "", "download returned 206 Partial Content", {}, 0, false},
        {"416 to a range", "/416", k, size, "bytes=1000003-", "download returned 416 Requested Range Not Satisfiable", {}, 0, false},
        {"404 to a range", "/404", k, size, "bytes=1000003-", "download returned 404 Not Found", {}, 0, false},
    };
    // Once as the update path calls it, once asking for the digest of the whole file,
    // which is computed from the kept prefix and the bytes as they arrive.
    for (bool withDigest : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (withDigest ? ", with digest" : ""));
        (void)removeAll(tmp / "sub");
        std::string before;
        if (c.existing >= 0) {
            // A correct prefix, except for the over-long case whose tail is junk.
            before = c.existing <= size ? body.substr(0, c.existing) : body + "JUNK!";
            test::writeAll(part, before);
        }
        size_t n0 = requests().size();
        Recorder rec;
        std::string digest = "untouched";
        Error err = downloadClientFile(srv.url(c.path), part, c.expected, rec.fn(), kClientStallTimeout,
                                       withDigest ? &digest : nullptr);
        EXPECT_EQ(err.text(), c.err);
        if (withDigest && !err) {
            EXPECT_EQ(digest, sha256Hex(body.data(), body.size()));
        }
        auto reqs = requests();
        if (c.range == "-") {
            EXPECT_EQ(reqs.size(), n0);
        } else {
            ASSERT_EQ(reqs.size(), n0 + 1);
            EXPECT_EQ(reqs.back().header("Range"), c.range);
            EXPECT_EQ(reqs.back().headerCount("Range"), c.range.empty() ? 0 : 1);
            EXPECT_EQ(reqs.back().header("User-Agent"), "VendralLauncher/2.2.8");
        }
        EXPECT_EQ(rec.sum(), c.progress);
        for (size_t i = 0; i < c.firstDeltas.size(); ++i) {
            ASSERT_LT(i, rec.deltas.size());
            EXPECT_EQ(rec.deltas[i], c.firstDeltas[i]);
        }
        for (size_t i = c.firstDeltas.size(); i < rec.deltas.size(); ++i) EXPECT_GT(rec.deltas[i], 0);
        if (c.fileIsBody) {
            EXPECT_TRUE(test::readAll(part) == body) << "the file holds exactly the body";
        } else if (c.existing >= 0) {
            EXPECT_TRUE(test::readAll(part) == before) << "the partial file is unchanged";
        } else {
            EXPECT_FALSE(pathExists(part));
        }
    }
}

TEST_F(DownloadTest, ShortBodyKeepsItsBytesAndReportsTheSizes) {
    srv.on("/short", [this](HttpExchange& ex) { ex.respond(200, std::string_view(body).substr(0, body.size() - 10)); });
    Recorder rec;
    Error err = downloadClientFile(srv.url("/short"), part, static_cast<int64_t>(body.size()), rec.fn());
    EXPECT_EQ(err.text(), "download size mismatch: got " + std::to_string(body.size() - 10) + " expected " +
                              std::to_string(body.size()));
    EXPECT_TRUE(test::readAll(part) == body.substr(0, body.size() - 10));
}

// A connection that ends in the middle of the body, then a call that resumes.
TEST_F(DownloadTest, DroppedConnectionKeepsBytesAndTheNextCallResumes) {
    const size_t cut = 1500000;
    srv.on("/drop", [this, cut](HttpExchange& ex) {
        std::string range = ex.request.header("Range");
        if (!range.empty()) return test::serveBody(body)(ex);
        ex.sendHead(200, {{"Content-Length", std::to_string(body.size())}});
        ex.send(std::string_view(body).substr(0, cut));
        ex.close();
    });
    Recorder rec;
    Error err = downloadClientFile(srv.url("/drop"), part, static_cast<int64_t>(body.size()), rec.fn());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("size mismatch"), std::string::npos) << err.text();
    std::string kept = test::readAll(part);
    EXPECT_EQ(kept.size(), cut);
    EXPECT_TRUE(kept == body.substr(0, kept.size()));
    EXPECT_EQ(rec.sum(), static_cast<int64_t>(kept.size()));

    std::string digest;
    Error again = downloadClientFile(srv.url("/drop"), part, static_cast<int64_t>(body.size()), rec.fn(),
                                     kClientStallTimeout, &digest);
    ASSERT_FALSE(again) << again.text();
    EXPECT_EQ(digest, sha256Hex(body.data(), body.size()));
    EXPECT_EQ(srv.requests().back().header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_TRUE(test::readAll(part) == body);
    EXPECT_EQ(rec.sum(), static_cast<int64_t>(body.size()));
}

// A file larger than one batch is written by the writer thread, a smaller one as
// each read arrives: either way the bytes received before the stall are kept.
TEST_F(DownloadTest, StalledTransferEndsAndKeepsItsBytes) {
    for (size_t size : {body.size(), size_t{64 * 1024}}) {
        SCOPED_TRACE(size);
        (void)removePath(part);
        srv.on("/stall", [this, size](HttpExchange& ex) {
            ex.sendHead(200, {{"Content-Length", std::to_string(size)}});
            ex.send(std::string_view(body).substr(0, 4096));
            ex.pause(20000);
            ex.close();
        });
        Recorder rec;
        Error err = downloadClientFile(srv.url("/stall"), part, static_cast<int64_t>(size), rec.fn(),
                                       std::chrono::milliseconds(1000));
        EXPECT_TRUE(errorIs(err, errHttpStalled)) << err.text();
        EXPECT_TRUE(test::readAll(part) == body.substr(0, 4096));
        EXPECT_EQ(rec.sum(), 4096);
    }
    srv.stop();
}

// Every body ends: an entry of size 0 is an empty file that needs no request
// (and an over-long partial file of it is dropped), and a server that trickles
// bytes, never silent long enough to stall, fails once its rate stays under
// 1 KiB/s for the stall limit (shortened here to 1 s).
TEST_F(DownloadTest, EveryBodyEnds) {
    srv.on("/endless", [](HttpExchange& ex) {
        ex.sendHead(200, {{"Connection", "close"}});
        const std::string chunk = test::patternBytes(256 * 1024);
        for (int i = 0; i < 4096 && ex.send(chunk); ++i) {
        }
        ex.close();
    });
    srv.on("/trickle", [](HttpExchange& ex) {  // 40 bytes, one every 300 ms: 12 s in all
        ex.sendHead(200, {{"Content-Length", "40"}});
        if (!ex.trickle(std::string(40, 't'), 1, 300)) ex.close();
    });
    struct Case {
        const char* name;
        const char* path;
        int64_t expected;
        std::string before;  // the partial file beforehand; "-": none
        bool requested;
        std::string err;     // how the error begins; "" for success
        std::string after;   // the partial file afterwards
    } cases[] = {
        {"size 0 with an endless body", "/endless", 0, "-", false, "", ""},
        {"size 0 with a partial file", "/endless", 0, "junk from a hostile server", false, "", ""},
        {"a trickle", "/trickle", 40, "-", true, "the download is too slow: " + srv.url("/trickle") +
                                                     " sent less than 1 KiB/s for 1s", "ttt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)removeAll(tmp / "sub");
        if (c.before != "-") test::writeAll(part, c.before);
        const size_t n0 = requests().size();
        Recorder rec;
        const auto start = std::chrono::steady_clock::now();
        Error err = downloadClientFile(srv.url(c.path), part, c.expected, rec.fn(), std::chrono::milliseconds(1000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(requests().size() > n0, c.requested);
        if (c.err.empty()) {
            EXPECT_FALSE(err) << err.text();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text().substr(0, c.err.size()), c.err);
            EXPECT_TRUE(errorIs(err, errHttpTooSlow)) << err.text();
        }
        // The trickle keeps what it got (a few bytes, at least one), to resume from.
        const std::string held = test::readAll(part);
        EXPECT_TRUE(fileExists(part));
        if (c.after.empty()) {
            EXPECT_EQ(held, "");
        } else {
            EXPECT_FALSE(held.empty()) << "the bytes received are kept";
            EXPECT_EQ(held, std::string(held.size(), c.after[0])) << held;
        }
    }
}

// A server that never stops sending must not fill the disk.
TEST_F(DownloadTest, EndlessBodyIsCutNearTheDeclaredSize) {
    srv.on("/endless", [](HttpExchange& ex) {
        ex.sendHead(200, {{"Connection", "close"}});
        const std::string chunk = test::patternBytes(256 * 1024);
        for (int i = 0; i < 4096 && ex.send(chunk); ++i) {
        }
        ex.close();
    });
    const int64_t expected = 300000;
    Recorder rec;
    Error err = downloadClientFile(srv.url("/endless"), part, expected, rec.fn());
    ASSERT_TRUE(err);
    auto [info, serr] = statPath(part);
    ASSERT_FALSE(serr);
    EXPECT_GT(info.size, expected);
    EXPECT_LE(info.size, expected + static_cast<int64_t>(kClientReadBuffer));
    EXPECT_EQ(err.text(), "download size mismatch: got " + std::to_string(info.size) + " expected 300000");
}

TEST_F(DownloadTest, RefusesBadURLsAndUncreatableFolders) {
    Recorder rec;
    EXPECT_EQ(downloadClientFile("ftp://127.0.0.1/x", part, 1, rec.fn()).text(),
              "updater URLs must begin with http:// or https://");
    EXPECT_FALSE(pathExists(tmp / "sub"));
    test::writeAll(tmp / "blocker", "a file where a folder should be");
    EXPECT_TRUE(downloadClientFile(srv.url("/file"), tmp / "blocker\\x.part", 1, rec.fn()));
    EXPECT_TRUE(rec.deltas.empty());
}

// Repaint requests on a real (hidden) window.
// The receiver hands over its last bytes and finishes while the writer is
// between looking at the ring and looking at the finish flag. Holding the
// writer's lock from before it starts, and waiting until the writer's hook says
// it is about to look at the flag, parks it exactly there.
TEST(DiskWriterTest, BytesHandedOverJustBeforeFinishAreWritten) {
    static HandleOwner atFlag;
    atFlag = HandleOwner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(atFlag);
    diskWriterTestHook = [] { SetEvent(atFlag.h); };
    struct Unhook {
        ~Unhook() { diskWriterTestHook = nullptr; }
    } unhook;
    test::TempDir tmp{"dw"};
    const std::string path = tmp / "\u00e9t\u00e9.part";
    const std::string body = test::patternBytes(5000);
    auto [out, err] = openFile(path, OpenMode::WriteTruncate);
    ASSERT_FALSE(err) << err.text();
    int64_t counted = 0;
    std::function<void(int64_t)> progress = [&](int64_t n) { counted += n; };
    Sha256 sha;
    sha256Init(sha);
    {
        DiskWriter writer(out, progress, &sha, body.size());
        {
            std::unique_lock parked(writer.m);
            writer.start();
            ASSERT_EQ(WaitForSingleObject(atFlag.h, 30000), WAIT_OBJECT_0) << "the writer never reached the flag";
            auto [at, free] = writer.room();
            ASSERT_EQ(free, body.size());
            std::copy(body.begin(), body.end(), at);
            writer.add(body.size());
            writer.receiverDone = true;
        }
        ASSERT_FALSE(writer.finish());
    }
    ASSERT_FALSE(out.close());
    uint8_t d[32];
    sha256Final(sha, d);
    EXPECT_EQ(counted, static_cast<int64_t>(body.size()));
    EXPECT_EQ(hexDigest(d), sha256Hex(body.data(), body.size()));
    auto [got, rerr] = readFile(path);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

TEST(ClientProgress, ThrottlesRepaintsAndKeepsNetGrowing) {
    test::MessageCounter window;
    mainHWND = window.hwnd;
    {
        std::unique_lock lock(state.RWMutex);
        state.lastProgressPaint = {};
        state.downloadNet = 0;
    }
    auto paints = [&] {
        window.pump();
        return window.count(kRepaintMessage);
    };
    auto lastPaintAgo = [](std::chrono::milliseconds ago) {
        std::unique_lock lock(state.RWMutex);
        state.lastProgressPaint = Clock::now() - ago;
    };

    setClientProgress("a", 0, 0, 0, 3, 0);  // zero last-paint time: due
    EXPECT_EQ(paints(), 1);
    lastPaintAgo(std::chrono::milliseconds(50));
    setClientProgress("a", 10, 100, 0, 3, 10);
    EXPECT_EQ(paints(), 1);
    lastPaintAgo(std::chrono::milliseconds(50));
    setClientProgress("a", 0, 0, 0, 3, 0);  // no total: only the interval counts
    EXPECT_EQ(paints(), 1);
    lastPaintAgo(std::chrono::milliseconds(100));
    setClientProgress("b", 20, 100, 1, 3, 10);
    EXPECT_EQ(paints(), 2);
    lastPaintAgo(std::chrono::milliseconds(1));
    setClientProgress("b", 100, 100, 3, 3, 80);  // completion is always painted
    EXPECT_EQ(paints(), 3);
    lastPaintAgo(std::chrono::milliseconds(1));
    setClientProgress("c", 40, 100, 2, 3, -60);  // a restarted file lowers done, never the net count
    EXPECT_EQ(paints(), 3);
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.downloadFile, "c");
        EXPECT_EQ(state.downloadDone, 40);
        EXPECT_EQ(state.downloadTotal, 100);
        EXPECT_EQ(state.downloadCount, 2);
        EXPECT_EQ(state.downloadFiles, 3);
        EXPECT_EQ(state.downloadNet, 100);
        EXPECT_LT(Clock::now() - state.lastProgressPaint, std::chrono::milliseconds(50));
        EXPECT_GE(Clock::now() - state.lastProgressPaint, std::chrono::milliseconds(1));
    }
    mainHWND = nullptr;
    {
        std::unique_lock lock(state.RWMutex);
        state.lastProgressPaint = {};
    }
    setClientProgress("d", 1, 2, 0, 1, 0);  // no window yet: nothing to post to
    EXPECT_EQ(paints(), 3);
}

}  // namespace
}  // namespace vdl
