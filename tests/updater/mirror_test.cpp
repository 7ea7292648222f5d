// Update files from mirrors: a signed manifest's files continue from the next
// server when one fails; an unsigned manifest's files never leave its host.
#include "tests/support/signing.h"
#include "tests/updater/updatetest.h"
#include "updater/files.h"
#include "updater/manifest.h"

namespace vdl {
namespace {

using test::HttpExchange;
using test::HttpHandler;

struct UpdateMirrors : test::UpdateFixture {
    test::TestKey key = test::makeTestKey();

    void SetUp() override {
        UpdateFixture::SetUp();
        updateMirrorStallTimeout = std::chrono::milliseconds(700);
    }
    void TearDown() override {
        updateMirrorStallTimeout = kUpdateMirrorStallTimeout;
        UpdateFixture::TearDown();
    }
    static int hits(const test::HttpServer& s, const std::string& prefix) {
        int n = 0;
        for (const auto& r : s.requests()) n += startsWith(r.path, prefix);
        return n;
    }
};

const std::vector<std::pair<std::string, std::string>> kFiles = {{"Data/a.mpq", "new a"}, {"Data/b.mpq", "new b"}};

// Answers every file with `how`.
HttpHandler failing(const std::string& how) {
    return [how](HttpExchange& ex) {
        if (how == "503") return ex.respond(503);
        if (how == "404") return ex.respond(404);
        if (how == "500") return ex.respond(500);
        if (how == "wrong-bytes") return ex.respond(200, "evil!");
        if (how == "short") return ex.respond(200, "new");
        if (how == "reset") return ex.abort();
        if (how == "stall") {
            ex.sendHead(200, {{"Content-Length", "5"}});
            ex.send("ne");
            ex.pause(5000);
            return ex.close();
        }
        ADD_FAILURE() << "unknown failure " << how;
    };
}

TEST_F(UpdateMirrors, FailoverTable) {
    struct Case {
        const char* name;
        bool signedManifest;
        std::string primary;  // how the manifest's own URLs answer
        std::string mirror;   // "other": another host; "same": the manifest's host; else the mirror URL as listed
        std::string mirrorFails;  // empty: the mirror serves the files
        std::string want;         // empty: the update succeeds
        int primaryHits, mirrorHits;
        bool spread = false;  // each file starts at a source of its own
    } cases[] = {
        // The failed server goes to the back: the second file starts at the mirror.
        {"signed-503", true, "503", "other", "", "", 1, 2},
        {"signed-404", true, "404", "other", "", "", 1, 2},
        {"signed-wrong-digest", true, "wrong-bytes", "other", "", "", 1, 2},
        {"signed-short-body", true, "short", "other", "", "", 1, 2},
        {"signed-connection-reset", true, "reset", "other", "", "", 1, 2},
        {"signed-stall", true, "stall", "other", "", "", 1, 2},
        {"signed-every-source-fails", true, "503", "other", "500", "Data\\a.mpq: download returned 500 Internal Server Error", 1, 1},
        {"unsigned-other-host-never-asked", false, "503", "other", "", "Data\\a.mpq: download returned 503 Service Unavailable", 1, 0},
        {"unsigned-same-host-mirror", false, "503", "same", "", "", 1, 2},
        // Spreading never takes an unsigned manifest's files to another host.
        {"unsigned-spread-other-host-never-asked", false, "503", "other", "", "Data\\a.mpq: download returned 503 Service Unavailable", 1, 0, true},
        {"invalid-mirror", true, "503", "ftp://127.0.0.1/m/", "", "invalid update mirror ftp://127.0.0.1/m/: updater URLs must begin with http:// or https://", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh servers for each case; the second one, on another port, is another host by the updater's rule.
        test::HttpServer server, other;
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(other.start());
        setManifestURL(server.url("/manifest.json"));
        test::writeAll(client("Data\\a.mpq"), "old a");
        test::writeAll(client("Data\\b.mpq"), "old b");

        test::HttpServer& mirrorServer = c.mirror == "same" ? server : other;
        const std::string mirrorPath = c.mirror == "same" ? "/same/" : "/m/";
        std::string mirrorBase = c.mirror == "same" || c.mirror == "other" ? mirrorServer.url(mirrorPath) : c.mirror;
        std::string files;
        for (const auto& [rel, content] : kFiles) {
            server.on("/files/" + rel, failing(c.primary));
            mirrorServer.on(mirrorPath + rel, c.mirrorFails.empty() ? test::serveBody(content) : failing(c.mirrorFails));
            files += std::string(files.empty() ? "" : ", ") + "{\"path\": " + jsonQuote(rel) + ", \"url\": " +
                     jsonQuote(server.url("/files/" + rel)) + ", \"sha256\": \"" + sha(content) + "\", \"size\": 5}";
        }
        const std::string json = test::withExpiry("{\"version\": \"2\", \"baseUrl\": " +
                                                  jsonQuote(server.url("/files/")) + ", \"mirrors\": [" +
                                                  jsonQuote(mirrorBase) + "], " + (c.spread ? "\"spread\": true, " : "") +
                                                  "\"files\": [" + files + "]}");
        server.on("/manifest.json", test::serveBody(json));
        server.on("/manifest.json.sig", test::serveBody(test::signB64(key, json)));
        if (c.signedManifest) {
            std::lock_guard lock(cfgLock);
            cfg.ManifestPublicKeys = {key.publicB64};
        }

        Error err = checkAndApplyUpdates(wow, false);
        if (c.want.empty()) {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "new a");
            EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "new b");
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), c.want);
            EXPECT_EQ(test::readAll(client("Data\\a.mpq")), "old a");
            EXPECT_EQ(test::readAll(client("Data\\b.mpq")), "old b");
        }
        EXPECT_EQ(hits(server, "/files/"), c.primaryHits);
        EXPECT_EQ(hits(mirrorServer, mirrorPath), c.mirrorHits);
        if (c.mirror == "same") EXPECT_EQ(hits(other, "/"), 0);
        EXPECT_TRUE(runFolders().empty());
    }
}

}  // namespace
}  // namespace vdl
