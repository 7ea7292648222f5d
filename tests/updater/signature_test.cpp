// Signed manifests: every way a signature, its keys or its freshness can be
// wrong refuses the manifest before it is parsed; no key means no change at all.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "config/config.h"
#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/timefmt.h"
#include "tests/support/httpserver.h"
#include "tests/support/signing.h"
#include "tests/support/testutil.h"
#include "updater/manifest.h"
#include "updater/signature.h"

namespace vdl {
namespace {

using test::serveBody;
using test::serveStatus;

std::string manifestText(const std::string& version, const std::string& extra = "") {
    return "{\"version\": \"" + version + "\"" + extra + ", \"files\": []}\n";
}
std::string issued(int64_t offsetSeconds) {
    return ", \"issuedAt\": \"" + formatRFC3339UTC(unixNanos() / 1000000000 + offsetSeconds) + "\"";
}

struct SignatureFixture : ::testing::Test {
    test::TempDir tmp{"sig"};
    test::EnvOverride local{"LOCALAPPDATA", tmp / "local"};
    test::HttpServer server;
    test::TestKey keyA = test::makeTestKey(), keyB = test::makeTestKey();
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override { setKeys({}); }
    static void setKeys(std::vector<std::string> keys) {
        std::lock_guard lock(cfgLock);
        cfg = defaultConfig();
        cfg.ManifestPublicKeys = std::move(keys);
    }
    int requestsFor(const std::string& path) const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }
};

TEST_F(SignatureFixture, TamperingTable) {
    const std::string body = manifestText("7", issued(0));
    const std::string good = test::signB64(keyA, body);
    const std::string goodDer = base64Decode(good).value;
    auto flip = [&](size_t at) {
        std::string b = body;
        b[at] ^= 0x01;
        return b;
    };
    std::string older = manifestText("6", issued(-86400)), newer = manifestText("8", issued(0));

    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::string served;                     // the manifest's bytes
        test::HttpHandler sig;                  // the .sig answer; empty: none registered
        std::string want;                       // "" to succeed, else a part of the error
        std::optional<std::string> acceptFirst; // a signed manifest accepted at the same URL before
    } cases[] = {
        {"valid", {keyA.publicB64}, body, serveBody(good), ""},
        {"valid-with-white-space", {keyA.publicB64}, body, serveBody("\r\n " + good + "\r\n"), ""},
        {"byte-changed-at-start", {keyA.publicB64}, flip(0), serveBody(good), "manifest signature does not match the configured key"},
        {"byte-changed-in-middle", {keyA.publicB64}, flip(body.size() / 2), serveBody(good), "manifest signature does not match"},
        {"byte-changed-at-end", {keyA.publicB64}, flip(body.size() - 1), serveBody(good), "manifest signature does not match"},
        {"other-manifests-signature", {keyA.publicB64}, body, serveBody(test::signB64(keyA, manifestText("7"))), "manifest signature does not match"},
        {"truncated-signature", {keyA.publicB64}, body, serveBody(base64Encode(goodDer.substr(0, goodDer.size() - 3))), "manifest signature is malformed: not a DER ECDSA signature"},
        {"empty-signature", {keyA.publicB64}, body, serveBody(" \r\n"), "manifest signature is empty"},
        {"non-base64-signature", {keyA.publicB64}, body, serveBody("MEUCI*not-base64!"), "manifest signature is malformed: not base64"},
        {"oversized-signature", {keyA.publicB64}, body, serveBody(good + std::string(1200, ' ')), "manifest signature is larger than 1024 bytes"},
        {"key-of-another-curve", {test::kP384PublicB64}, body, serveBody(good), "manifest signature cannot be checked: no configured key is usable (key 1: elliptic-curve key on the curve P-384"},
        {"rsa-key", {test::kRsaPublicB64}, body, serveBody(good), "(key 1: not an elliptic-curve key (RSA))"},
        {"sig-404", {keyA.publicB64}, body, nullptr, "manifest signature is missing: " + server.url("/m/sig-404.json.sig") + " returned 404 Not Found"},
        {"sig-500", {keyA.publicB64}, body, serveStatus(500), "returned 500 Internal Server Error"},
        {"sig-redirect-loop", {keyA.publicB64}, body, test::redirectTo(server.url("/m/sig-redirect-loop.json.sig")), "manifest signature could not be fetched: "},
        {"replayed-older", {keyA.publicB64}, older, serveBody(test::signB64(keyA, older)), "signed manifest refused as a replay: it was issued at", newer},
        {"same-issue-again", {keyA.publicB64}, body, serveBody(good), "", body},
        {"replay-across-keys", {keyA.publicB64, keyB.publicB64}, older, serveBody(test::signB64(keyA, older)), "refused as a replay", newer},
        {"no-issue-after-one", {keyA.publicB64}, manifestText("5"), serveBody(test::signB64(keyA, manifestText("5"))), "refused as a replay: it carries no issuedAt", newer},
        {"expired", {keyA.publicB64}, manifestText("4", issued(-7200) + ", \"expiresAt\": \"" + formatRFC3339UTC(unixNanos() / 1000000000 - 3601) + "\""), nullptr, "signed manifest expired at"},
        {"expiry-within-skew", {keyA.publicB64}, manifestText("4", ", \"expiresAt\": \"" + formatRFC3339UTC(unixNanos() / 1000000000 - 60) + "\""), nullptr, ""},
        {"bad-issue-time", {keyA.publicB64}, manifestText("4", ", \"issuedAt\": \"yesterday\""), nullptr, "manifest issuedAt: not an RFC 3339 time"},
        {"two-keys-first-signs", {keyA.publicB64, keyB.publicB64}, body, serveBody(good), ""},
        {"two-keys-second-signs", {keyA.publicB64, keyB.publicB64}, body, serveBody(test::signB64(keyB, body)), ""},
        {"two-keys-neither-signs", {keyA.publicB64, keyB.publicB64}, body, serveBody(test::signB64(test::makeTestKey(), body)), "manifest signature does not match any of the 2 configured keys"},
        {"bad-key-beside-good", {test::kRsaPublicB64, keyB.publicB64}, body, serveBody(test::signB64(keyB, body)), ""},
        {"no-key-nothing-changes", {}, flip(body.size() / 2), serveBody("garbage"), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/m/") + c.name + ".json";
        setKeys(c.keys);
        if (c.acceptFirst) {
            server.on(path, serveBody(*c.acceptFirst));
            // Signed with the last key, so a replay may also come signed by another.
            server.on(path + ".sig", serveBody(test::signB64(c.keys.size() > 1 ? keyB : keyA, *c.acceptFirst)));
            ASSERT_FALSE(fetchManifest(server.url(path)).err);
        }
        server.on(path, serveBody(c.served));
        // Cases that are not about the signature itself carry a valid one.
        server.on(path + ".sig", c.sig ? c.sig : (c.want.find("signature") == std::string::npos
                                                      ? serveBody(test::signB64(keyA, c.served))
                                                      : serveStatus(404)));
        const int sigBefore = requestsFor(path + ".sig");
        auto [m, err] = fetchManifest(server.url(path));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << err.text();
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
        }
        // A signature is asked for exactly when a key is configured.
        EXPECT_EQ(requestsFor(path + ".sig") > sigBefore, !c.keys.empty());
    }
}

TEST(ManifestKeys, BuiltInThenSettingsWithoutBlanksOrRepeats) {
    EXPECT_EQ(mergeManifestKeys("a;b; ;a", {" b", "c", ""}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(mergeManifestKeys("", {" "}).empty());
}

TEST_F(SignatureFixture, SignatureURLAndQuery) {
    EXPECT_EQ(signatureURL("http://h/m.json?v=3&x=y#frag"), "http://h/m.json.sig?v=3&x=y");
    EXPECT_EQ(signatureURL(" https://h:8080/a/b/ "), "https://h:8080/a/b/.sig");
    EXPECT_EQ(signatureURL("http://h"), "http://h/.sig");
    EXPECT_EQ(signatureURL("http://h?x"), "http://h/.sig?x");

    // Served with a query: the signature is asked for at the same query.
    setKeys({keyA.publicB64});
    const std::string body = manifestText("q");
    server.on("/q.json", serveBody(body));
    server.on("/q.json.sig", serveBody(test::signB64(keyA, body)));
    ASSERT_FALSE(fetchManifest(server.url("/q.json?channel=beta")).err);
    bool sawQuery = false;
    for (const auto& r : server.requests()) sawQuery |= r.target == "/q.json.sig?channel=beta";
    EXPECT_TRUE(sawQuery);
}

TEST_F(SignatureFixture, NewestIssueIsRecordedWhole) {
    setKeys({keyA.publicB64});
    const std::string url = server.url("/r.json");
    const std::string first = manifestText("1", issued(-100)), second = manifestText("2", issued(0));
    for (const std::string& body : {first, second}) {
        server.on("/r.json", serveBody(body));
        server.on("/r.json.sig", serveBody(test::signB64(keyA, body)));
        ASSERT_FALSE(fetchManifest(url).err);
    }
    EXPECT_EQ(newestAcceptedIssue(url, {keyA.publicB64}), readManifestFreshness(second, "manifest").value.issuedAt);
    // Times recorded under a key no longer configured hold nothing back: a leaked
    // key that signed a far-future issue time stops mattering once it is dropped.
    EXPECT_FALSE(newestAcceptedIssue(url, {keyB.publicB64}));
    // Only the state file itself is left in the work folder, never a temporary one.
    auto [entries, err] = readDir(updaterWorkBase());
    ASSERT_FALSE(err);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, kFreshnessFileName);
    // A damaged file counts as empty rather than blocking every update.
    test::writeAll(freshnessStatePath(), "{\"" + url + "\": ");
    EXPECT_FALSE(newestAcceptedIssue(url, {keyA.publicB64}));
}

}  // namespace
}  // namespace vdl
