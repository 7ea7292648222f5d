// The realm feed's rules: what is shown, what refuses the whole feed, and the
// maintenance texts in local time.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "updater/feed.h"

namespace vdl {
namespace {

// Tests the decoding of a realm feed and the wording and timing of its maintenance. This helper
// wraps members behind the right type, so a non-empty fragment starts with its own comma. Decoding
// yields a feed and an error: one test checks the decoded values, while a table pairs faulty and
// borderline feeds with a piece of the expected message. The last test skips decoding and hands
// ready-made times to the maintenance functions.
std::string feed(const std::string& members) { return "{\"type\": \"vendral-realm-feed\"" + members + "}"; }

TEST(RealmFeed, DecodesWhatIsShown) {
    auto [f, err] = decodeRealmFeed(feed(
        R"(, "expiresAt": "2026-12-31T00:00:00Z", "message": "  Double XP\r\nweekend\t& more  ",)"
        R"( "maintenance": {"from": "2026-12-20T08:00:00Z", "until": "2026-12-20T10:00:00+01:00", "text": "Core update"},)"
        R"( "news": [{"title": "Patch 7 notes", "date": "2026-12-18", "url": "https://vendral.example/news/7"}],)"
        R"( "future": {"kept": "for later launchers"})"));
    // The unknown member "future" must not count as a fault.
    ASSERT_FALSE(err) << err.text();
    // Each control character becomes a space of its own, so CR LF leaves two between "XP" and
    // "weekend" and the tab leaves one. Blanks at both ends are trimmed.
    EXPECT_EQ(f.message, "Double XP  weekend & more") << "line breaks and tabs become spaces; & is plain text";
    ASSERT_TRUE(f.maintenance);
    // The offsets count: 10:00 at +01:00 is 09:00 UTC, one hour after the start at 08:00 UTC.
    EXPECT_EQ(f.maintenance->until - f.maintenance->from, 3600);
    EXPECT_EQ(f.maintenance->text, "Core update");
    ASSERT_EQ(f.news.size(), 1u);
    EXPECT_EQ(f.news[0].url, "https://vendral.example/news/7");
    ASSERT_TRUE(f.expiresAt);
    // An empty feed is a feed: the skin's own words.
    auto [empty, eerr] = decodeRealmFeed(feed(""));
    ASSERT_FALSE(eerr) << eerr.text();
    EXPECT_TRUE(empty.message.empty());
    EXPECT_FALSE(empty.maintenance);
}

TEST(RealmFeed, RefusesTheWholeFeedForAnyFault) {
    const std::string longMessage(kFeedMessageMaxChars + 1, 'x');
    // 280 letters of two bytes each are 280 characters, not 560.
    std::string cyrillic;
    for (size_t i = 0; i < kFeedMessageMaxChars; ++i) cyrillic += "\xD0\x96";
    // Builds n equal news items. The defaults are valid, so a row changes just the count, link or
    // title it is about.
    auto news = [](int n, const std::string& url = "https://vendral.example/n", const std::string& title = "T") {
        std::string items;
        for (int i = 0; i < n; ++i)
            items += std::string(i ? ", " : "") + R"({"title": ")" + title + R"(", "date": "2026-12-18", "url": ")" + url + "\"}";
        return ", \"news\": [" + items + "]";
    };
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // empty: accepted
    } cases[] = {
        {"another type", R"({"type": "vendral-update"})", "\"type\" must be"},
        {"no type", R"({"message": "hi"})", "\"type\" must be"},
        {"not an object", "[]", "not a JSON object"},
        {"280 characters", feed(", \"message\": \"" + std::string(kFeedMessageMaxChars, 'x') + "\""), ""},
        {"281 characters", feed(", \"message\": \"" + longMessage + "\""), "281 characters; at most 280"},
        {"280 Cyrillic letters", feed(", \"message\": \"" + cyrillic + "\""), ""},
        {"five news", feed(news(5)), ""},
        {"six news", feed(news(6)), "6 items; at most 5"},
        {"an 81-character title", feed(news(1, "https://v.example/", std::string(81, 't'))), "81 characters"},
        {"a file: link", feed(news(1, "file:///C:/Windows/notepad.exe")), "not an http or https address"},
        {"a javascript: link", feed(news(1, "javascript:alert(1)")), "not an http or https address"},
        {"a relative link", feed(news(1, "/news/7")), "not an http or https address"},
        {"credentials in a link", feed(news(1, "https://user:pw@vendral.example/")), "carries credentials"},
        {"an http link", feed(news(1, "http://vendral.example/n")), ""},
        {"a news item without a title", feed(news(1, "https://v.example/", "")), "no title"},
        {"maintenance ending before it begins",
         feed(R"(, "maintenance": {"from": "2026-12-20T10:00:00Z", "until": "2026-12-20T08:00:00Z"})"), "ends before"},
        {"maintenance without its end", feed(R"(, "maintenance": {"from": "2026-12-20T10:00:00Z"})"), "needs"},
        {"maintenance at no RFC 3339 time",
         feed(R"(, "maintenance": {"from": "Sunday", "until": "2026-12-20T08:00:00Z"})"), "maintenance \"from\""},
        {"a maintenance text too long",
         feed(R"(, "maintenance": {"from": "2026-12-20T08:00:00Z", "until": "2026-12-20T10:00:00Z", "text": ")" +
              std::string(kFeedMaintenanceTextMaxChars + 1, 'm') + "\"}"),
         "at most"},
        {"a message of another type", feed(R"(, "message": 7)"), "realm feed: "},
        {"an expiry in no RFC 3339 form", feed(R"(, "expiresAt": "tomorrow")"), "expiresAt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [f, err] = decodeRealmFeed(c.text);
        // An empty expected error marks a feed at or inside the limits, which must decode without
        // one.
        if (!*c.error) {
            EXPECT_FALSE(err) << err.text();
            continue;
        }
        // An assertion rather than an expectation: a faulty feed that is accepted ends the test
        // here, before its missing error is searched.
        ASSERT_TRUE(err);
        // Only a piece of the message is compared, so the wording around it may change without
        // touching the table.
        EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    }
}

TEST(RealmFeed, MaintenanceTextsInLocalTime) {
    const LocalTime now{2026, 12, 18, 9, 30, 5};   // Friday
    const LocalTime later{2026, 12, 18, 23, 5, 5};
    const LocalTime sunday{2026, 12, 20, 8, 0, 0};
    const LocalTime sundayEnd{2026, 12, 20, 10, 0, 0};
    // The end falls on the same date as now, so the time alone is enough.
    EXPECT_EQ(maintenanceStatusDetail(later, now), "Back at 23:05.");
    // On another day the weekday and date come first.
    EXPECT_EQ(maintenanceStatusDetail(sundayEnd, now), "Back on Sun 20 Dec at 10:00.");
    // Start and end share a day, so the date is given once. A text follows a colon; without one
    // the notice ends in a full stop.
    EXPECT_EQ(maintenanceNotice(false, sunday, sundayEnd, now, "Core update"),
              "Maintenance Sun 20 Dec, 08:00 to 10:00: Core update");
    // The start is today and has no date, while the end two days later carries its own.
    EXPECT_EQ(maintenanceNotice(false, later, sundayEnd, now, ""), "Maintenance from 23:05 to Sun 20 Dec, 10:00.");
    // With the first argument true the notice gives only the end, not the start.
    EXPECT_EQ(maintenanceNotice(true, now, later, now, "Core update"), "Maintenance until 23:05: Core update");
    EXPECT_EQ(maintenanceNotice(true, now, sundayEnd, now, ""), "Maintenance until Sun 20 Dec, 10:00.");

    RealmFeed f;
    // Begins at 1000 and ends at 2000. The start belongs to the window and the end does not, so
    // 1999 is active and 2000 is over.
    f.maintenance = FeedMaintenance{1000, 2000, ""};
    int64_t ahead = 0;
    EXPECT_EQ(maintenancePhase(f, 400, &ahead), MaintenancePhase::Ahead);
    // The time left until the start: 1000 - 400.
    EXPECT_EQ(ahead, 600);
    EXPECT_EQ(maintenancePhase(f, 1000), MaintenancePhase::Active);
    EXPECT_EQ(maintenancePhase(f, 1999), MaintenancePhase::Active);
    EXPECT_EQ(maintenancePhase(f, 2000), MaintenancePhase::None) << "over at its end";
    // 1500 would lie inside the window above, but a feed without maintenance has no phase.
    EXPECT_EQ(maintenancePhase(RealmFeed{}, 1500), MaintenancePhase::None);
}

}  // namespace
}  // namespace vdl
