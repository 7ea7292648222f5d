// Manifest fetch and the download/hash/copy helpers against the in-process HTTP server.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "tests/support/httpserver.h"
#include "tests/support/testutil.h"
#include "updater/files.h"
#include "updater/manifest.h"
#include "version.h"

namespace vdl {
namespace {

using test::serveBody;
using test::serveStatus;

// Exercises fetchManifest, downloadFile, hashFile and copyFile with real transfers and real files.
// Every test gets its own server and temporary folder. The network tests register a handler for a
// path, then request that path's URL, and some look through the recorded requests afterwards.
// fetchManifest and hashFile return a value with an error, while downloadFile and copyFile return
// just the error, so a false result from them means success.
struct FetchFixture : ::testing::Test {
    test::HttpServer server;
    test::TempDir tmp{"upfetch"};
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    void SetUp() override { ASSERT_TRUE(server.start()); }
};

TEST_F(FetchFixture, ManifestAnswers) {
    // The error quotes the first 120 characters: 68 up to and including the body tag, then 52 of
    // the 200 x's. They are counted before the quotes are escaped, and CR and LF each become one
    // space.
    const std::string html = "<!DOCTYPE html>\r\n<html><head><title>Oops \"500\"</title></head>\n<body>" +
                             std::string(200, 'x') + "</body></html>";
    std::string big = "{\"version\": \"1\", \"files\": [" ;
    while (big.size() <= kManifestMaxBytes) big += "{\"path\": \"Data/a.mpq\", \"size\": 1},";
    // The empty item follows the last comma, so the uncut text is well-formed JSON and only the
    // cut can break it.
    big += "{}]}";

    struct Case {
        const char* name;
        test::HttpHandler handler;
        std::string want;  // error text, or "" for success
    } cases[] = {
        {"bom", serveBody("\r\n\n  \xEF\xBB\xBF\n\n{\"version\": \"7\", \"files\": []}\r\n\r\n"), ""},
        {"html", serveBody(html), "manifest is not JSON (response begins: \"" +
                                      std::string("<!DOCTYPE html>  <html><head><title>Oops \\\"500\\\"</title>") +
                                      "</head> <body>" + std::string(52, 'x') + "\")"},
        {"blank", serveBody(" \r\n\t \n"), "manifest server returned an empty response"},
        {"array", serveBody("[{\"version\": \"1\"}]"), "manifest is not JSON (response begins: \"[{\\\"version\\\": \\\"1\\\"}]\")"},
        {"version-spaces", serveBody("{\"version\": \"  \"}"), "manifest is missing version"},
        {"no-version", serveBody("{\"files\": []}"), "manifest is missing version"},
        {"not-found", serveStatus(404), "manifest server returned 404 Not Found"},
        {"no-content", serveStatus(204), "manifest server returned 204 No Content"},
        {"teapot", serveStatus(418, "I'm a teapot", "{\"version\": \"1\"}"), "manifest server returned 418 I'm a teapot"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the path, so names must be unique and fit in a URL.
        server.on(std::string("/") + c.name, c.handler);
        // The status is judged before the body: the 418 answer carries a valid manifest and is
        // still refused.
        auto [m, err] = fetchManifest(server.url(std::string("/") + c.name));
        if (c.want.empty()) {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(m.Version, "7");
        } else {
            EXPECT_EQ(err.text(), c.want);
        }
    }

    // Over 2 MiB: cut at the limit, which breaks the JSON; the parser's error is kept as the cause.
    server.on("/big", serveBody(big));
    auto [m, err] = fetchManifest(server.url("/big"));
    ASSERT_TRUE(err);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.text().rfind("manifest JSON could not be parsed: ", 0), 0u) << err.text();
    ASSERT_TRUE(err.cause());
    EXPECT_EQ("manifest JSON could not be parsed: " + err.cause().text(), err.text());

    // A valid manifest of the same size minus the excess parses: the cut is the cause.
    std::string fits = big.substr(0, kManifestMaxBytes - 4);
    fits = fits.substr(0, fits.rfind("{\"path\"")) + "{}]}";
    server.on("/fits", serveBody(fits));
    EXPECT_FALSE(fetchManifest(server.url("/fits")).err);

    // Wrong member types fail the whole manifest with the parse message.
    server.on("/badtype", serveBody("{\"version\": \"1\", \"files\": [{\"size\": \"12\"}]}"));
    // The size is a string here where a number is needed.
    EXPECT_EQ(fetchManifest(server.url("/badtype")).err.text().rfind("manifest JSON could not be parsed: ", 0), 0u);

    // Every request carried only our User-Agent.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), kUserAgent);
        // A count of one shows that the HTTP library added no second User-Agent of its own.
        EXPECT_EQ(r.headerCount("User-Agent"), 1);
    }
    // Written out in full, so a change of version must be made here too.
    EXPECT_EQ(std::string(kUserAgent), "VendralLauncher/2.2.8");
}

TEST_F(FetchFixture, InvalidURLFailsBeforeAnyRequest) {
    EXPECT_EQ(fetchManifest("ftp://127.0.0.1/m.json").err.text(), "updater URLs must begin with http:// or https://");
    // The host is the running server, so the empty request list below shows that the link was
    // refused before any contact.
    EXPECT_EQ(fetchManifest("http://u:p@" + server.hostPort() + "/m.json").err.text(),
              "updater URLs may not contain embedded credentials");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchFixture, RedirectIsFollowed) {
    server.on("/old", test::redirectTo(server.url("/new"), 301));
    server.on("/new", serveBody("{\"version\": \"moved\"}"));
    auto [m, err] = fetchManifest(server.url("/old"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Version, "moved");
}

TEST_F(FetchFixture, StalledServerHitsTheOverallLimit) {
    // Headers never come; then headers come but the body stalls.
    server.on("/silent", [](test::HttpExchange& ex) { ex.pause(10000); });
    server.on("/slowbody", [](test::HttpExchange& ex) {
        // Promises 100 bytes and sends 12, so the limit must also cover reading the body, not just
        // waiting for headers.
        ex.sendHead(200, {{"Content-Length", "100"}});
        ex.send("{\"version\": ");
        ex.pause(10000);
    });
    for (const char* p : {"/silent", "/slowbody"}) {
        SCOPED_TRACE(p);
        auto start = std::chrono::steady_clock::now();
        auto [m, err] = fetchManifest(server.url(p), std::chrono::milliseconds(1200));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(err);
        // Well above the 1.2 second limit to allow for a slow machine, yet below the handler's ten
        // seconds.
        EXPECT_LT(took, std::chrono::seconds(8)) << "the limit did not end the exchange";
    }
    server.stop();
}

TEST_F(FetchFixture, DownloadFile) {
    std::string body = test::patternBytes(300000);
    server.on("/f", serveBody(body));
    server.on("/empty", serveBody(""));
    server.on("/missing", serveStatus(404));
    server.on("/short", [](test::HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", "10"}});
        ex.send("0123456789");
    });

    // Replaces a longer existing file exactly; folders are created.
    std::string dest = tmp / "a\\b\\f.mpq";
    test::writeAll(dest, std::string(400000, 'z'));
    ASSERT_FALSE(downloadFile(server.url("/f"), dest, static_cast<int64_t>(body.size())));
    // Compared inside EXPECT_TRUE so that a failure does not print 300,000 bytes.
    EXPECT_TRUE(test::readAll(dest) == body);

    // Size 0 or negative: not checked; an empty body gives an empty file.
    for (int64_t size : {0, -1}) {
        // The size is part of the name, so each round starts without a file: "e0", then "e-1".
        std::string e = tmp / ("e" + std::to_string(size));
        ASSERT_FALSE(downloadFile(server.url("/empty"), e, size));
        EXPECT_TRUE(fileExists(e));
        EXPECT_EQ(test::readAll(e), "");
    }

    // 404: the folder exists afterwards, the file does not.
    std::string nf = tmp / "nf\\deep\\x.mpq";
    // The status is reported, not a size mismatch, although the expected 5 bytes never came.
    EXPECT_EQ(downloadFile(server.url("/missing"), nf, 5).text(), "download returned 404 Not Found");
    EXPECT_TRUE(pathExists(path::dir(nf)));
    EXPECT_FALSE(pathExists(nf));
    // 404 onto an existing file leaves it untouched.
    test::writeAll(nf, "keep");
    EXPECT_TRUE(downloadFile(server.url("/missing"), nf, 5));
    EXPECT_EQ(test::readAll(nf), "keep");

    // One byte short of the expected size: the message has both numbers, the bytes stay.
    std::string sh = tmp / "short.bin";
    // The answer is complete by its own Content-Length of 10, so only the caller's expected size
    // of 11 can reveal the difference.
    EXPECT_EQ(downloadFile(server.url("/short"), sh, 11).text(), "download size mismatch: got 10 expected 11");
    EXPECT_EQ(test::readAll(sh), "0123456789");

    // A bad URL fails before the folder is made.
    EXPECT_EQ(downloadFile("gopher://x/y", tmp / "never\\x", 0).text(),
              "updater URLs must begin with http:// or https://");
    // The parent is checked, so not even the first folder of the path may have been made.
    EXPECT_FALSE(pathExists(tmp / "never"));

    for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent"), kUserAgent);
}

TEST_F(FetchFixture, DroppedBodyFails) {
    server.on("/drop", [](test::HttpExchange& ex) {
        ex.sendHead(200, {{"Content-Length", "1000"}});
        ex.send(std::string(100, 'a'));
        ex.abort();
    });
    std::string dest = tmp / "drop.bin";
    // An expected size of 0 turns the size check off, so the error has to come from the broken
    // transfer: 100 of 1000 promised bytes.
    EXPECT_TRUE(downloadFile(server.url("/drop"), dest, 0));
}

TEST_F(FetchFixture, HashFile) {
    std::string empty = tmp / "empty";
    std::string data = tmp / "data";
    test::writeAll(empty, "");
    test::writeAll(data, test::patternBytes(1 << 20));
    // The SHA-256 of no bytes at all, in the lower-case hex that hashFile returns.
    EXPECT_EQ(hashFile(empty).value, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto [h, err] = hashFile(data);
    ASSERT_FALSE(err);
    // Hashing the same bytes in one call from memory must match hashing them from the file.
    EXPECT_EQ(h, sha256Hex(test::patternBytes(1 << 20).data(), 1 << 20));
    EXPECT_EQ(hashFile(data).value, h);
    auto missing = hashFile(tmp / "nope");
    EXPECT_TRUE(missing.err);
    // Callers can tell a missing file from other read failures.
    EXPECT_TRUE(isNotExist(missing.err));
}

TEST_F(FetchFixture, CopyFile) {
    std::string src = tmp / "src.bin";
    std::string content = test::patternBytes(700000);
    test::writeAll(src, content);

    std::string dst = tmp / "x\\y\\z\\dst.bin";
    ASSERT_FALSE(copyFile(src, dst));
    EXPECT_TRUE(test::readAll(dst) == content);

    // Replacing a longer file leaves exactly the new bytes, as an ordinary writable file.
    test::writeAll(dst, std::string(900000, 'q'));
    ASSERT_FALSE(copyFile(src, dst));
    EXPECT_TRUE(test::readAll(dst) == content);
    EXPECT_EQ(statPath(dst).value.attributes & FILE_ATTRIBUTE_READONLY, 0u);

    EXPECT_TRUE(copyFile(tmp / "missing", tmp / "m2"));
    // A missing source must not leave an empty destination behind.
    EXPECT_FALSE(pathExists(tmp / "m2"));

    // Held open without write sharing (as the game holds its archives): fails, untouched.
    std::string held = tmp / "held.mpq";
    test::writeAll(held, "original");
    // FILE_SHARE_READ alone makes Windows refuse other opens for writing or deleting while this
    // handle lives.
    HANDLE h = CreateFileW(winPath(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(copyFile(src, held));
    // Closed before the test ends, since a file held without delete sharing cannot be removed.
    CloseHandle(h);
    EXPECT_EQ(test::readAll(held), "original");
}

}  // namespace
}  // namespace vdl
