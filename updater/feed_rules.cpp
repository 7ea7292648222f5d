// The realm feed's content rules. Pure: the operator's tool builds this too.
#include "updater/feed.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "lang/lang.h"
#include "net/url.h"
#include "platform/timefmt.h"
#include "updater/freshness.h"

namespace vdl {
namespace {

Error feedError(const std::string& text) { return newError("realm feed: " + text); }

// Line breaks and tabs become spaces, other control characters go: the text
// is drawn as one plain paragraph.
std::string plainText(std::string_view s) {
    // Bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, pass
    // the 0x20 test. Each break gives its own space: "A\r\nB" becomes "A", two spaces, "B".
    // Trimming comes last, so a text made only of breaks ends up empty.
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == '\t')
            out += ' ';
        else if (c >= 0x20 && c != 0x7F)
            out += char(c);
    }
    return std::string(trimSpace(out));
}

// The cap is held against the cleaned text, so removed control characters and outer spaces do not
// count. It counts code points, not bytes: a title of 80 two-byte letters is 160 bytes long and
// still passes. `out` is already written when the cap refuses it, so callers must drop it on an
// error.
Error decodeCappedText(const JsonValue& v, std::string& out, std::string_view field, size_t maxChars) {
    std::string raw;
    if (Error e = decodeString(v, raw, field)) return feedError(e.text());
    out = plainText(raw);
    if (size_t n = utf8Chars(out); n > maxChars)
        return feedError(format("\"%.*s\" has %zu characters; at most %zu are shown", int(field.size()),
                                field.data(), n, maxChars));
    return {};
}

Error checkLink(const std::string& link) {
    auto [u, err] = parseUrl(link);
    if (err || (u.scheme != "http" && u.scheme != "https") || u.host.empty() || u.opaque)
        return feedError("news link " + quote(link) + " is not an http or https address");
    if (u.hasUserInfo) return feedError("news link " + quote(link) + " carries credentials");
    return {};
}

// A null counts as no news and leaves `out` alone. Items are gathered in a local list and moved to
// `out` only after the last one passed, so a fault never leaves half a list there. Too many items
// refuse the feed rather than being cut off.
Error decodeNews(const JsonValue& v, std::vector<FeedNews>& out) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Array) return feedError("\"news\" must be a list");
    if (v.items.size() > kFeedNewsMaxItems)
        return feedError(format("\"news\" has %zu items; at most %zu are shown", v.items.size(), kFeedNewsMaxItems));
    std::vector<FeedNews> list;
    for (const JsonValue& item : v.items) {
        if (item.kind != JsonValue::Kind::Object) return feedError("a news item must be an object");
        FeedNews n;
        std::string rawURL;
        for (const auto& [key, value] : item.members) {
            Error e;
            // matchField gives the position of the key in the list, so the case numbers must
            // follow the order of the names.
            switch (matchField(key, {"title", "date", "url"})) {
                case 0: e = decodeCappedText(value, n.title, "title", kFeedNewsTitleMaxChars); break;
                case 1: e = decodeCappedText(value, n.date, "date", kFeedNewsDateMaxChars); break;
                case 2:
                    if (Error de = decodeString(value, rawURL, key)) e = feedError(de.text());
                    break;
                default: break;
            }
            if (e) return e;
        }
        // Tested after cleaning, so a title of nothing but tabs is refused like a missing one. A
        // date may be absent; a missing url may not, since checkLink finds no http scheme in an
        // empty link.
        if (n.title.empty()) return feedError("a news item has no title");
        n.url = std::string(trimSpace(rawURL));
        if (Error e = checkLink(n.url)) return e;
        list.push_back(std::move(n));
    }
    out = std::move(list);
    return {};
}

// Accepts an RFC 3339 time with its offset, so 08:00:00+02:00 and 06:00:00Z name the same moment.
Error decodeTime(const JsonValue& v, int64_t& out, std::string_view field) {
    std::string text;
    if (Error e = decodeString(v, text, field)) return feedError(e.text());
    auto [t, err] = parseRFC3339(trimSpace(text));
    if (err) return feedError("maintenance \"" + std::string(field) + "\": " + err.text());
    out = t;
    return {};
}

Error decodeMaintenance(const JsonValue& v, std::optional<FeedMaintenance>& out) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::Object) return feedError("\"maintenance\" must be an object");
    FeedMaintenance m;
    // Presence is tracked apart from the values because 0 is itself a valid time, the start of
    // 1970.
    bool from = false, until = false;
    for (const auto& [key, value] : v.members) {
        Error e;
        switch (matchField(key, {"from", "until", "text"})) {
            case 0:
                e = decodeTime(value, m.from, "from");
                from = true;
                break;
            case 1:
                e = decodeTime(value, m.until, "until");
                until = true;
                break;
            case 2: e = decodeCappedText(value, m.text, "text", kFeedMaintenanceTextMaxChars); break;
            default: break;
        }
        if (e) return e;
    }
    if (!from || !until) return feedError("maintenance needs \"from\" and \"until\"");
    // Equal times are refused too: with both at 1000, maintenancePhase could never answer Active.
    if (m.until <= m.from) return feedError("maintenance ends before it begins");
    out = std::move(m);
    return {};
}

}  // namespace

// Counts every byte except continuation bytes, whose top two bits are 10. For a letter stored as
// C3 A9, C3 masks to C0 and counts, A9 masks to 80 and does not, which makes one character.
size_t utf8Chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Result<RealmFeed> decodeRealmFeed(std::string_view text) {
    auto [doc, perr] = parseJson(text);
    if (perr) return {{}, feedError("not JSON: " + perr.text())};
    if (doc.kind != JsonValue::Kind::Object) return {{}, feedError("not a JSON object")};
    // Reads the expiry out of the same text. It is only recorded here; comparing it with the clock
    // is left to the caller, so the result does not depend on when the feed is decoded.
    auto [fresh, ferr] = readManifestFreshness(text, "realm feed");
    if (ferr) return {{}, ferr};
    RealmFeed feed;
    feed.expiresAt = fresh.expiresAt;
    std::string type;
    for (const auto& [key, value] : doc.members) {
        Error e;
        switch (matchField(key, {"type", "message", "maintenance", "news"})) {
            case 0:
                if (Error te = decodeString(value, type, key)) e = feedError(te.text());
                break;
            case 1: e = decodeCappedText(value, feed.message, "message", kFeedMessageMaxChars); break;
            case 2: e = decodeMaintenance(value, feed.maintenance); break;
            case 3: e = decodeNews(value, feed.news); break;
            default: break;  // unknown keys are for later launchers
        }
        if (e) return {{}, e};
    }
    // Checked after the loop because members may come in any order. A feed without a type leaves
    // the string empty and is refused here; a fault in another field is reported before this one.
    if (type != kRealmFeedType) return {{}, feedError("\"type\" must be \"" + std::string(kRealmFeedType) + "\"")};
    return {std::move(feed), {}};
}

// The window includes its first second and excludes its last: from 1000 until 2000, the phase is
// Active at 1000 and at 1999, None at 2000, and Ahead with 60 seconds at 940. `secondsAhead` is
// written only for Ahead, so look at the phase before using it.
MaintenancePhase maintenancePhase(const RealmFeed& feed, int64_t now, int64_t* secondsAhead) {
    if (!feed.maintenance) return MaintenancePhase::None;
    const FeedMaintenance& m = *feed.maintenance;
    if (now >= m.from && now < m.until) return MaintenancePhase::Active;
    if (now < m.from) {
        if (secondsAhead) *secondsAhead = m.from - now;
        return MaintenancePhase::Ahead;
    }
    return MaintenancePhase::None;
}

namespace {

bool sameDay(const LocalTime& a, const LocalTime& b) { return a.year == b.year && a.month == b.month && a.day == b.day; }

std::string clock(const LocalTime& t) { return format("%02d:%02d", t.hour, t.minute); }

// "Wed 30 Sep" in the player's language.
std::string dayName(const LocalTime& t) {
    static const char* const days[] = {"time.sun", "time.mon", "time.tue", "time.wed", "time.thu", "time.fri", "time.sat"};
    static const char* const months[] = {"time.jan", "time.feb", "time.mar", "time.apr", "time.may", "time.jun",
                                         "time.jul", "time.aug", "time.sep", "time.oct", "time.nov", "time.dec"};
    // Weekdays count from 0 for Sunday, months from 1, hence the minus one: month 12 reads entry
    // 11. A value out of range gives an empty name instead of reading past the table.
    const std::string day = t.weekday >= 0 && t.weekday < 7 ? tr(days[t.weekday]) : "";
    const std::string month = t.month >= 1 && t.month <= 12 ? tr(months[t.month - 1]) : "";
    return tr("time.day", {day, std::to_string(t.day), month});
}

// The sentence of `key` ("feed.until"), or with the realm's text after it ("feed.untilText").
std::string withText(const char* key, std::initializer_list<std::string_view> values, const std::string& text) {
    if (text.empty()) return tr(key, values);
    // The realm's text becomes the last value of the sentence. The views own nothing; they point
    // into the caller's strings, which live until the call is over.
    std::vector<std::string_view> all(values);
    all.push_back(text);
    // A braced list has its length fixed when compiled, so each count is spelled out. Callers pass
    // one to three values, two to four with the text; a new sentence with more needs its own case.
    switch (all.size()) {
        case 2: return tr(std::string(key) + "Text", {all[0], all[1]});
        case 3: return tr(std::string(key) + "Text", {all[0], all[1], all[2]});
        default: return tr(std::string(key) + "Text", {all[0], all[1], all[2], all[3]});
    }
}

}  // namespace

std::string maintenanceStatusDetail(const LocalTime& until, const LocalTime& now) {
    if (sameDay(until, now)) return tr("feed.backAt", {clock(until)});
    return tr("feed.backOn", {dayName(until), clock(until)});
}

std::string maintenanceNotice(bool active, const LocalTime& from, const LocalTime& until, const LocalTime& now,
                              const std::string& text) {
    // The end names its day only when it differs from the day the reader has in mind: today while
    // the window is on, otherwise the day it starts. For a window from Saturday 22:00 to Sunday
    // 02:00, the notice before it names Sunday, but during it, after midnight, only 02:00 is
    // shown.
    const std::string end =
        sameDay(until, active ? now : from) ? clock(until) : tr("time.dayAndClock", {dayName(until), clock(until)});
    // Tested first, since a window that is on no longer mentions its start, whichever day that
    // was.
    if (active) return withText("feed.until", {end}, text);
    if (sameDay(from, now)) return withText("feed.fromTo", {clock(from), end}, text);
    return withText("feed.onDay", {dayName(from), clock(from), end}, text);
}

}  // namespace vdl
