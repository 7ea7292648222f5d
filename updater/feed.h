#pragma once
// The realm's feed: a small signed JSON file with a message for the players,
// a planned maintenance window and a few news links. It is fetched and checked
// as an update manifest is (signature beside it, expiry, freshness, once signed
// always signed); the rules of its content are pure, so the operator's tool
// refuses exactly what launchers refuse.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/timefmt.h"

namespace vdl {

// The value of "type": a signed update manifest never passes for a feed.
inline constexpr char kRealmFeedType[] = "vendral-realm-feed";
inline constexpr size_t kRealmFeedMaxBytes = 64 << 10;
// Caps in characters (Unicode code points).
inline constexpr size_t kFeedMessageMaxChars = 280;
inline constexpr size_t kFeedNewsMaxItems = 5;
inline constexpr size_t kFeedNewsTitleMaxChars = 80;
inline constexpr size_t kFeedMaintenanceTextMaxChars = 40;
inline constexpr size_t kFeedNewsDateMaxChars = 10;  // "2026-12-18"
// How often an open launcher fetches the feed again.
inline constexpr int kRealmFeedRefreshSeconds = 600;
// A kept feed without an expiry is shown for this long after it was fetched.
inline constexpr int64_t kKeptFeedUnexpiringSeconds = 7 * 24 * 3600;
// The file in the work folder that keeps the last feed that passed every check.
inline constexpr char kKeptFeedFileName[] = "realm-feed.json";

struct FeedNews {
    std::string title;
    std::string date;  // as the realm wrote it, shown as it is
    std::string url;   // http or https
};

struct FeedMaintenance {
    int64_t from = 0;  // seconds since 1970, UTC
    int64_t until = 0;
    std::string text;
};

struct RealmFeed {
    std::string message;  // empty: the skin's own words
    std::optional<FeedMaintenance> maintenance;
    std::vector<FeedNews> news;
    std::optional<int64_t> expiresAt;
};

// Decodes a feed's text and holds it to its rules: the type, the caps, only
// http and https links (without credentials), a maintenance window that ends
// after it begins. Any fault refuses the whole feed: a feed is shown whole or
// not at all. Texts have their line breaks and tabs turned into spaces and
// other control characters removed, and are shown as plain text.
Result<RealmFeed> decodeRealmFeed(std::string_view text);

// Counts the code points of valid UTF-8 (the decoder's texts always are).
size_t utf8Chars(std::string_view s);

// Where the realm status stands for a feed at `now`: inside the maintenance
// window, before it (and how far), or neither.
enum class MaintenancePhase { None, Ahead, Active };
MaintenancePhase maintenancePhase(const RealmFeed& feed, int64_t now, int64_t* secondsAhead = nullptr);
// The action line's notice of a window that begins within 24 hours.
inline constexpr int64_t kMaintenanceNoticeSeconds = 24 * 3600;

// Texts of a maintenance window in the player's local time. A time on another
// day than `now` names its day: "Sun 20 Dec".
// The status detail while the window is on: "Back at 10:00." or "Back on Sun 20 Dec at 10:00."
std::string maintenanceStatusDetail(const LocalTime& until, const LocalTime& now);
// The action line's notice, before the window ("Maintenance from 08:00 to 10:00: Core update",
// "Maintenance Sun 20 Dec, 08:00 to 10:00: Core update") or while it is on
// ("Maintenance until 10:00: Core update"); without a text, the sentence ends with a full stop.
std::string maintenanceNotice(bool active, const LocalTime& from, const LocalTime& until, const LocalTime& now,
                              const std::string& text);

}  // namespace vdl

namespace vdl {

// What the launcher shows from the feed at `url`, fetched now: the fresh feed
// when it passed every check (then kept in the work folder), else the kept one
// from the same address while it has not expired, else none. `error` tells why
// a fresh one could not be had (empty when it was).
struct FeedOutcome {
    std::optional<RealmFeed> feed;
    bool kept = false;  // the feed shown is the kept one
    Error error;
};
FeedOutcome refreshRealmFeed(const std::string& url);
// The kept feed's file.
std::string keptFeedPath();

}  // namespace vdl
