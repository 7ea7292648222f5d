// Fetching the realm feed and keeping the last good one.
#include "updater/feed.h"

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/timefmt.h"
#include "updater/failure.h"
#include "updater/freshness.h"
#include "updater/manifest.h"

namespace vdl {
namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(30);

int64_t nowSeconds() { return unixNanos() / 1000000000; }

bool expired(const RealmFeed& feed, int64_t now) {
    return feed.expiresAt && now > *feed.expiresAt + kManifestClockSkewSeconds;
}

// The kept feed: where it came from, when, and its exact text.
void keepFeed(const std::string& url, const std::string& text) {
    std::string kept = "{\n    \"url\": " + jsonQuote(manifestAddressKey(url)) +
                       ",\n    \"fetchedAt\": " + std::to_string(nowSeconds()) + ",\n    \"text\": " + jsonQuote(text) +
                       "\n}\n";
    (void)makeDirs(updaterWorkBase());
    // Only a cost when it fails: the next failed fetch has nothing to show.
    (void)writeFileDurable(keptFeedPath(), kept);
}

std::optional<RealmFeed> keptFeed(const std::string& url) {
    auto [bytes, rerr] = readFile(keptFeedPath());
    if (rerr) return std::nullopt;
    auto [doc, perr] = parseJson(normalizeJSONBytes(bytes));
    if (perr || doc.kind != JsonValue::Kind::Object) return std::nullopt;
    std::string from, text;
    int64_t fetchedAt = 0;
    for (const auto& [key, value] : doc.members) {
        switch (matchField(key, {"url", "fetchedAt", "text"})) {
            case 0: (void)decodeString(value, from, key); break;
            case 1: (void)decodeInt64(value, fetchedAt, key); break;
            case 2: (void)decodeString(value, text, key); break;
            default: break;
        }
    }
    if (from != manifestAddressKey(url)) return std::nullopt;
    // Kept only after every check passed; the rules are held again, and its time.
    auto [feed, ferr] = decodeRealmFeed(text);
    if (ferr) return std::nullopt;
    const int64_t now = nowSeconds();
    if (expired(feed, now)) return std::nullopt;
    if (!feed.expiresAt && now > fetchedAt + kKeptFeedUnexpiringSeconds) return std::nullopt;
    return feed;
}

}  // namespace

std::string keptFeedPath() { return path::join({updaterWorkBase(), kKeptFeedFileName}); }

FeedOutcome refreshRealmFeed(const std::string& url) {
    FeedOutcome out;
    auto fetched = [&]() -> Result<RealmFeed> {
        // The same road as the update manifest: signature, expiry, freshness and
        // the address it was signed for, once signed always signed.
        auto [text, terr] = fetchManifestText(url, kFeedTimeout, kRealmFeedMaxBytes, "realm feed");
        if (terr) return {{}, terr};
        auto [feed, ferr] = decodeRealmFeed(text);
        if (ferr) return {{}, markedAs(ferr, errRefusedByRules)};
        // An unsigned feed is held to its own expiry too, when it names one.
        if (expired(feed, nowSeconds()))
            return {{}, markedAs(newError("realm feed has expired"), errRefusedByRules)};
        keepFeed(url, text);
        return {std::move(feed), {}};
    };
    auto [feed, err] = fetched();
    if (!err) {
        out.feed = std::move(feed);
        return out;
    }
    out.error = err;
    out.feed = keptFeed(url);
    out.kept = out.feed.has_value();
    return out;
}

}  // namespace vdl
