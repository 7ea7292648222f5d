// Signed manifests: every way a signature, its keys or its freshness can be
// wrong refuses the manifest before it is parsed; no key means no change at all.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "config/config.h"
#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "crypto/sha256.h"
#include "crypto/sigformat.h"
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

// With the expiry a signed manifest needs (an "expiresAt" in `extra` comes later and wins).
std::string manifestText(const std::string& version, const std::string& extra = "") {
    return test::withExpiry("{\"version\": \"" + version + "\"" + extra + ", \"files\": []}\n");
}
std::string expiresAt(int64_t offsetSeconds) {
    return ", \"expiresAt\": \"" + formatRFC3339UTC(unixNanos() / 1000000000 + offsetSeconds) + "\"";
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
    const std::string noExpiry = "{\"version\": \"4\"" + issued(0) + ", \"files\": []}";
    const std::string nullExpiry = "{\"version\": \"4\", \"expiresAt\": null" + issued(0) + "}";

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
        // A first install has no record to hold a manifest against: its expiry decides.
        {"unexpired-on-first-install", {keyA.publicB64}, manifestText("4", issued(-86400) + expiresAt(3600)), nullptr, ""},
        {"expired-on-first-install", {keyA.publicB64}, manifestText("4", issued(-7200) + expiresAt(-3601)), nullptr, "signed manifest expired at"},
        {"expiry-within-skew", {keyA.publicB64}, manifestText("4", expiresAt(-60)), nullptr, ""},
        {"no-expiry", {keyA.publicB64}, noExpiry, serveBody(test::signB64(keyA, noExpiry)), "manifest signature: the manifest has no expiry time"},
        {"expiry-null", {keyA.publicB64}, nullExpiry, serveBody(test::signB64(keyA, nullExpiry)), "manifest signature: the manifest has no expiry time"},
        {"bad-issue-time", {keyA.publicB64}, manifestText("4", ", \"issuedAt\": \"yesterday\""), nullptr, "manifest issuedAt: not an RFC 3339 time"},
        {"two-keys-first-signs", {keyA.publicB64, keyB.publicB64}, body, serveBody(good), ""},
        {"two-keys-second-signs", {keyA.publicB64, keyB.publicB64}, body, serveBody(test::signB64(keyB, body)), ""},
        {"two-keys-neither-signs", {keyA.publicB64, keyB.publicB64}, body, serveBody(test::signB64(test::makeTestKey(), body)), "manifest signature does not match any of the 2 configured keys"},
        {"bad-key-beside-good", {test::kRsaPublicB64, keyB.publicB64}, body, serveBody(test::signB64(keyB, body)), ""},
        {"no-key-nothing-changes", {}, flip(body.find("\"7\"") + 1), serveBody("garbage"), ""},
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

// A manifest dated ahead of the clock (a signing host's wrong clock) is refused
// and never recorded, and a record already holding such a date counts as none:
// the genuine manifest issued today passes after either.
TEST_F(SignatureFixture, AnIssueTimeAheadOfTheClockNeverLocksOut) {
    setKeys({keyA.publicB64});
    const std::string today = manifestText("8", issued(0));
    const std::string key = sha256Hex(base64Decode(keyA.publicB64).value.data(), base64Decode(keyA.publicB64).value.size());
    const int64_t ahead = unixNanos() / 1000000000 + 2 * 86400;
    struct Case {
        const char* name;
        std::string servedFirst;  // served and fetched first; "" for none
        bool aheadInRecord;       // the record already holds the date ahead
    } cases[] = {
        {"served-ahead-then-today", manifestText("9", issued(2 * 86400) + expiresAt(3 * 86400)), false},
        {"recorded-ahead-then-today", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/f/") + c.name + ".json";
        if (c.aheadInRecord)
            test::writeAll(freshnessStatePath(), "{\"" + manifestAddressKey(server.url(path)) + "\": {\"" + key + "\": \"" +
                                                     formatRFC3339UTC(ahead) + "\"}}\r\n");
        if (!c.servedFirst.empty()) {
            server.on(path, serveBody(c.servedFirst));
            server.on(path + ".sig", serveBody(test::signB64(keyA, c.servedFirst)));
            auto [m, err] = fetchManifest(server.url(path));
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find("signed manifest was issued at " + formatRFC3339UTC(ahead) +
                                      ", later than this computer's clock allows (it reads "),
                      std::string::npos)
                << err.text();
        }
        server.on(path, serveBody(today));
        server.on(path + ".sig", serveBody(test::signB64(keyA, today)));
        auto [m, err] = fetchManifest(server.url(path));
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(newestAcceptedIssue(server.url(path), {keyA.publicB64}), readManifestFreshness(today, "manifest").value.issuedAt);
    }
}

// Once an address served a verified manifest, it is refused unsigned; its
// record is found however its URL is spelt; a manifest signed for another
// address is refused; records of earlier launchers are moved to the new key.
TEST_F(SignatureFixture, AddressesTable) {
    const std::string hostPort = server.url("").substr(std::string("http://").size());  // 127.0.0.1:<port>
    auto respelt = [&](const std::string& path) { return "HTTP://" + hostPort + path + "?"; };
    const std::string newer = manifestText("8", issued(0)), older = manifestText("7", issued(-86400));
    struct Case {
        const char* name;
        bool signedFirst;            // a signed manifest was accepted at the address before
        std::string oldRecord;       // or an earlier launcher recorded one under its literal URL
        std::vector<std::string> keys;
        std::string served;          // served (signed with key A) at the address
        bool respell;                // fetched through a respelt URL
        std::string want;            // "" to succeed, else a part of the error
    } cases[] = {
        {"unsigned-after-signed", true, "", {}, newer, false,
         "manifest signature: this address was signed before; refusing an unsigned manifest"},
        {"unsigned-after-signed-respelt", true, "", {}, newer, true, "this address was signed before"},
        {"never-signed-stays-as-before", false, "", {}, "{\"version\": \"1\"}", false, ""},
        {"respelt-keeps-its-record", true, "", {keyA.publicB64}, older, true, "refused as a replay"},
        {"respelt-newer-passes", true, "", {keyA.publicB64}, manifestText("9", issued(60)), true, ""},
        {"signed-for-this-address", false, "", {keyA.publicB64}, manifestText("5", issued(0) + ", \"manifestUrl\": \"" + respelt("/a/signed-for-this-address.json") + "\""), false, ""},
        {"test-channel-at-live-address", false, "", {keyA.publicB64}, manifestText("5", issued(0) + ", \"manifestUrl\": \"" + server.url("/a/test.json") + "\""), false,
         "manifest signature: the manifest was signed for " + hostPort + "/a/test.json, not for " + hostPort + "/a/test-channel-at-live-address.json"},
        {"manifest-url-of-another-type", false, "", {keyA.publicB64}, manifestText("5", ", \"manifestUrl\": 7"), false, "manifest manifestUrl: "},
        {"old-record-is-read-and-moved", false, "old", {keyA.publicB64}, older, true, "refused as a replay"},
        {"old-record-counts-as-signed", false, "old", {}, newer, false, "this address was signed before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/a/") + c.name + ".json";
        if (c.signedFirst) {
            setKeys({keyA.publicB64});
            server.on(path, serveBody(newer));
            server.on(path + ".sig", serveBody(test::signB64(keyA, newer)));
            ASSERT_FALSE(fetchManifest(server.url(path)).err);
        }
        if (!c.oldRecord.empty()) {
            const std::string key = sha256Hex(base64Decode(keyA.publicB64).value.data(), base64Decode(keyA.publicB64).value.size());
            test::writeAll(freshnessStatePath(), "{\"" + server.url(path) + "\": {\"" + key + "\": \"" +
                                                     formatRFC3339UTC(unixNanos() / 1000000000) + "\"}}\r\n");
        }
        setKeys(c.keys);
        server.on(path, serveBody(c.served));
        server.on(path + ".sig", serveBody(test::signB64(keyA, c.served)));
        const int before = requestsFor(path);
        auto [m, err] = fetchManifest(c.respell ? respelt(path) : server.url(path));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << err.text();
            // This test program has no key built in; only one row names its own address.
            EXPECT_FALSE(m.SignedByBuiltInKey);
            EXPECT_EQ(m.SignedForThisAddress, std::string(c.name) == "signed-for-this-address");
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
        }
        // Refused unsigned before anything is asked of the server.
        if (c.want.find("signed before") != std::string::npos) {
            EXPECT_EQ(requestsFor(path), before);
        }
        if (!c.oldRecord.empty() && !c.keys.empty()) {
            // Moved: later reads find it under the address, with no literal URL left.
            EXPECT_TRUE(newestAcceptedIssue(server.url(path), {keyA.publicB64}));
            EXPECT_EQ(test::readAll(freshnessStatePath()).find("http://"), std::string::npos);
        }
    }
}

TEST(ManifestAddress, OneKeyForEverySpelling) {
    const std::string key = "www.example.org/wow/m.json";
    for (const char* url : {"http://www.example.org/wow/m.json", "https://www.example.org/wow/m.json",
                            "HTTP://WWW.Example.ORG/wow/m.json", "http://www.example.org:80/wow/m.json",
                            "https://www.example.org:443/wow/m.json", "http://www.example.org/wow/m.json?",
                            " http://www.example.org/wow/m.json#top ", "http://www.example.org:0080/wow/m.json"})
        EXPECT_EQ(manifestAddressKey(url), key) << url;
    struct Other {
        const char* url;
        const char* key;
    } others[] = {
        {"http://www.example.org:8080/wow/m.json", "www.example.org:8080/wow/m.json"},
        {"https://www.example.org:80/wow/m.json", "www.example.org:80/wow/m.json"},
        {"http://www.example.org/wow/M.json", "www.example.org/wow/M.json"},  // paths keep their case
        {"http://www.example.org/wow/m.json?channel=test", "www.example.org/wow/m.json?channel=test"},
        {"http://www.example.org", "www.example.org/"},
        {"http://[::1]:8080/m.json", "[::1]:8080/m.json"},
        {"http://[::1]:80/m.json", "[::1]/m.json"},
        // Without its port this host would read as another host and port.
        {"http://a:b:80/m.json", "a:b:80/m.json"},
        {"http://a:80:80/m.json", "a:80:80/m.json"},
        {"not a url", "not a url"},
    };
    for (const auto& o : others) EXPECT_EQ(manifestAddressKey(o.url), o.key) << o.url;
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

// "requireUpdate" is kept per address from the last manifest that verified; an
// unsigned manifest can neither set it nor carry it.
TEST_F(SignatureFixture, RequiredUpdateFollowsTheLastVerifiedManifest) {
    const std::string url = server.url("/req.json"), spelledOtherwise = "HTTP://" + url.substr(7) + "?";
    struct Step {
        const char* name;
        bool signedWithKey;
        std::string extra;
        bool wantRequired;
    } steps[] = {
        {"signed, requires", true, ", \"requireUpdate\": true", true},
        {"signed, silent", true, "", false},
        {"signed, requires again", true, ", \"requireUpdate\": true", true},
        {"signed, says false", true, ", \"requireUpdate\": false", false},
    };
    int64_t at = -100;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        setKeys(s.signedWithKey ? std::vector<std::string>{keyA.publicB64} : std::vector<std::string>{});
        const std::string body = manifestText("1", issued(at++) + s.extra);
        server.on("/req.json", serveBody(body));
        server.on("/req.json.sig", serveBody(test::signB64(keyA, body)));
        auto [m, err] = fetchManifest(url);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(m.RequireUpdate, s.wantRequired);
        EXPECT_EQ(updateRequiredAt(url), s.wantRequired);
        EXPECT_EQ(updateRequiredAt(spelledOtherwise), s.wantRequired);
    }
    // Without any key, a manifest that asks for it is only read, never obeyed or kept.
    setKeys({});
    test::TempDir other{"sig-unsigned"};
    test::EnvOverride otherLocal{"LOCALAPPDATA", other / "local"};
    const std::string body = "{\"version\": \"1\", \"requireUpdate\": true, \"files\": []}";
    server.on("/plain.json", serveBody(body));
    auto [m, err] = fetchManifest(server.url("/plain.json"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(m.RequireUpdate);
    EXPECT_FALSE(updateRequiredAt(server.url("/plain.json")));
    EXPECT_FALSE(pathExists(path::join({updaterWorkBase(), kRequiredUpdatesFileName})));
}

}  // namespace
}  // namespace vdl
