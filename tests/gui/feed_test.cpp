// The realm's feed end to end: the real launcher fetches a signed feed from
// nginx, shows its message, news and maintenance window, refuses a bad one and
// keeps the last good one while the host is down.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/timefmt.h"
#include "tests/gui/driver.h"
#include "tests/support/httpserver.h"
#include "tests/support/signing.h"

namespace vdl::gui {
namespace {

constexpr COLORREF kOffline = 0x003C4AB6, kMaintenance = 0x00D0924A;

struct SiteFolder {
    std::string path;
    ~SiteFolder() { (void)removeAll(path); }
};

// The test nginx's root and address for a folder of this test's own.
struct Site {
    std::string port, url;
    SiteFolder served;
};
bool nginxSite(Site& site) {
    site.port = getEnv("VDL_NGINX_PORT");
    std::string wwwRoot = getEnv("VDL_NGINX_ROOT");
    if (site.port.empty() || wwwRoot.empty() || !connects(std::atoi(site.port.c_str()))) return false;
    std::string www = startsWith(wwwRoot, "/") ? "Z:" + path::fromSlash(wwwRoot) : wwwRoot;
    std::string name = format("gui-feed-%u-%lld", processId(), static_cast<long long>(unixNanos()));
    site.served.path = path::join({www, name});
    site.url = "http://127.0.0.1:" + site.port + "/" + name;
    return true;
}

int64_t now() { return unixNanos() / 1000000000; }

// "HH:MM" of a moment in this computer's local time, worked out apart from the launcher's own code.
std::string localClock(int64_t unixSeconds) {
    const int64_t ticks = (unixSeconds + 11644473600LL) * 10000000LL;
    FILETIME utc{DWORD(uint64_t(ticks) & 0xFFFFFFFF), DWORD(uint64_t(ticks) >> 32)}, local{};
    FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&local, &st);
    return format("%02d:%02d", st.wHour, st.wMinute);
}

// A feed's text: maintenance from `from` to `until` (seconds since 1970), with the stamps it needs.
std::string feedText(const std::string& message, int64_t from, int64_t until, const std::string& news,
                     const std::string& feedURL) {
    std::string maintenance = format(R"("maintenance": {"from": "%s", "until": "%s", "text": "Core update"}, )",
                                     formatRFC3339UTC(from).c_str(), formatRFC3339UTC(until).c_str());
    return test::withExpiry("{\"type\": \"vendral-realm-feed\", \"issuedAt\": \"" + formatRFC3339UTC(now()) +
                            "\", \"manifestUrl\": \"" + feedURL + "\", \"message\": \"" + message + "\", " +
                            maintenance + "\"news\": [" + news + "]}");
}

const char kNews[] = R"({"title": "Patch 7 notes", "date": "2026-12-18", "url": "https://vendral.example/news/7"}, )"
                     R"({"title": "Winter event", "date": "2026-12-20", "url": "https://vendral.example/news/8"})";

// The panel above Play and the foot of the picture, where the message and the news go.
Capture messagePanel(const Launcher& l) { return skinRect(l, 821, 410, 535, 89); }
Capture newsArea(const Launcher& l) { return skinRect(l, 80, 500, 658, 190); }

std::string settings(const std::string& feedURL, const std::string& key) {
    std::string s = "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(closedPort()) +
                    ",\n  \"WorldPort\": " + std::to_string(closedPort()) + ",\n  \"RealmFeedUrl\": \"" + feedURL + "\"";
    if (!key.empty()) s += ",\n  \"ManifestPublicKeys\": [\"" + key + "\"]";
    return s + "\n}\n";
}

// The window of a launcher without a feed, once its realm shows offline: what a refused feed must leave.
struct Baseline {
    Capture panel, news;
};
Baseline baseline() {
    Launcher l;
    test::writeAll(l.configPath(), settings("", ""));
    EXPECT_TRUE(l.start());
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kOffline); }, 15s));
    SetCursorPos(0, 0);
    return {messagePanel(l), newsArea(l)};
}

// The lines of a log file that the test-hooks launcher appends to.
std::vector<std::string> logLines(const std::string& file) {
    std::vector<std::string> out;
    std::string text = test::readAll(file);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}
std::string nthLine(const std::string& file, size_t n) {
    std::vector<std::string> lines = logLines(file);
    return lines.size() > n ? lines[n] : "";
}
bool hasLines(const std::string& file, size_t n) { return logLines(file).size() >= n; }

TEST(GuiFeed, MessageNewsAndMaintenanceFromNginx) {
    Site site;
    if (!nginxSite(site)) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx does not answer";
    const Baseline before = baseline();
    const test::TestKey key = test::makeTestKey();
    const std::string url = site.url + "/realm-feed.json";
    const int64_t from = now() - 3600, until = now() + 2 * 3600;
    const std::string text = feedText("Double XP weekend from Friday 18:00.", from, until, kNews, url);
    test::writeAll(path::join({site.served.path, "realm-feed.json"}), text);
    test::writeAll(path::join({site.served.path, "realm-feed.json.sig"}), test::signB64(key, text) + "\n");

    Launcher l;
    test::writeAll(l.configPath(), settings(url, key.publicB64));
    const std::string feedLog = l.root / "feed.txt", actions = l.root / "actions.txt";
    ASSERT_TRUE(l.start(true, {{"VDL_TEST_FEED_LOG", feedLog}, {"VDL_TEST_ACTION_LOG", actions}}));
    ASSERT_TRUE(waitUntil([&] { return hasLines(feedLog, 1); }, 20s));
    EXPECT_EQ(nthLine(feedLog, 0), "fresh");
    // The realm does not answer, and the window is on: the status says so in its own colour.
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kMaintenance); }, 15s)) << std::hex << statusDot(l);
    // The action line names the window's end in local time.
    const std::string clock = localClock(until);
    EXPECT_TRUE(waitUntil([&] { return test::readAll(actions).find(clock + ": Core update\n") != std::string::npos; }))
        << test::readAll(actions) << " expected the end at " << clock;
    EXPECT_NE(test::readAll(actions).find("Maintenance until "), std::string::npos) << test::readAll(actions);
    // The message and the news are drawn where the skin's words and the picture's foot were.
    SetCursorPos(0, 0);
    l.repaint();
    EXPECT_NE(messagePanel(l).px, before.panel.px) << "the message replaces the skin's words";
    EXPECT_NE(newsArea(l).px, before.news.px) << "the news are drawn over the picture";
    if (std::string dir = getEnv("VDL_SCREENSHOT_DIR"); !dir.empty())
        saveBMP(capture(l.hwnd), path::join({dir, "main-feed.bmp"}));
}

// A window ahead is announced from 24 hours before it begins; the status stays the probe's.
TEST(GuiFeed, AWindowAheadIsAnnouncedOnTheActionLine) {
    Site site;
    if (!nginxSite(site)) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx does not answer";
    const std::string url = site.url + "/realm-feed.json";
    const int64_t from = now() + 3 * 3600, until = now() + 5 * 3600;
    test::writeAll(path::join({site.served.path, "realm-feed.json"}), feedText("", from, until, "", url));

    Launcher l;
    test::writeAll(l.configPath(), settings(url, ""));
    const std::string actions = l.root / "actions.txt";
    ASSERT_TRUE(l.start(true, {{"VDL_TEST_ACTION_LOG", actions}}));
    const std::string expected = ": Core update\n";
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = test::readAll(actions);
        return log.find(localClock(from)) != std::string::npos && log.find(expected) != std::string::npos;
    }, 20s)) << test::readAll(actions);
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kOffline); }, 15s)) << std::hex << statusDot(l);
}

// Each refused feed leaves the window as it was without one.
TEST(GuiFeed, RefusedFeedsLeaveTheWindowAsItWas) {
    Site site;
    if (!nginxSite(site)) VDL_SKIP_FOR_ENVIRONMENT() << "the test nginx does not answer";
    const Baseline before = baseline();
    const test::TestKey key = test::makeTestKey();
    struct Case {
        const char* name;
        std::string body, signedBody;  // the signature is over signedBody
        const char* why;               // a part of the refusal's text
    };
    const std::string url = site.url + "/realm-feed.json";
    const std::string good = feedText("Served.", now() - 3600, now() + 3600, kNews, url);
    std::string expired = good;
    expired.replace(expired.find("\"expiresAt\": \"") + 14, 20, formatRFC3339UTC(now() - 3 * 86400));
    std::string fileLink = feedText("Served.", now() - 3600, now() + 3600,
                                    R"({"title": "Notes", "date": "2026-12-18", "url": "file:///C:/Windows/notepad.exe"})", url);
    std::string huge = feedText(std::string(70000, 'x'), now() - 3600, now() + 3600, kNews, url);
    const Case cases[] = {
        {"changed after signing", good, feedText("Something else.", now() - 3600, now() + 3600, kNews, url), "signature"},
        {"expired", expired, expired, "expired"},
        {"a file: link", fileLink, fileLink, "file:///"},
        {"larger than 64 KiB", huge, huge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeAll(path::join({site.served.path, "realm-feed.json"}), c.body);
        test::writeAll(path::join({site.served.path, "realm-feed.json.sig"}), test::signB64(key, c.signedBody) + "\n");
        Launcher l;
        test::writeAll(l.configPath(), settings(url, key.publicB64));
        const std::string feedLog = l.root / "feed.txt";
        ASSERT_TRUE(l.start(true, {{"VDL_TEST_FEED_LOG", feedLog}}));
        ASSERT_TRUE(waitUntil([&] { return hasLines(feedLog, 1); }, 20s));
        const std::string outcome = nthLine(feedLog, 0);
        EXPECT_TRUE(startsWith(outcome, "none: ")) << outcome;
        EXPECT_NE(outcome.find(c.why), std::string::npos) << outcome;
        EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kOffline); }, 15s)) << std::hex << statusDot(l);
        SetCursorPos(0, 0);
        l.repaint();
        EXPECT_EQ(messagePanel(l).px, before.panel.px) << "the skin's words stay";
        EXPECT_EQ(newsArea(l).px, before.news.px) << "the picture stays";
    }
}

// The last good feed stays on screen while the realm's web host is down, and
// is shown by the next start too; a host that answers again replaces it.
TEST(GuiFeed, TheKeptFeedIsShownWhileTheHostIsDown) {
    test::HttpServer server;
    std::string served;
    std::mutex servedLock;
    server.on("/realm-feed.json", [&](test::HttpExchange& x) {
        std::lock_guard lock(servedLock);
        x.respond(200, served);
    });
    ASSERT_TRUE(server.start());
    const std::string url = server.url("/realm-feed.json");
    {
        std::lock_guard lock(servedLock);
        served = feedText("Kept while the host is down.", now() - 3600, now() + 3600, kNews, url);
    }
    const Baseline before = baseline();
    Launcher l;
    test::writeAll(l.configPath(), settings(url, ""));
    const std::string feedLog = l.root / "feed.txt";
    ASSERT_TRUE(l.start(true, {{"VDL_TEST_FEED_LOG", feedLog}, {"VDL_TEST_FEED_REFRESH_MS", "500"}}));
    ASSERT_TRUE(waitUntil([&] { return hasLines(feedLog, 1); }, 20s));
    EXPECT_EQ(nthLine(feedLog, 0), "fresh");
    server.stop();
    const size_t seen = logLines(feedLog).size();
    ASSERT_TRUE(waitUntil([&] { return hasLines(feedLog, seen + 1); }, 20s));
    EXPECT_TRUE(startsWith(nthLine(feedLog, seen), "kept: ")) << nthLine(feedLog, seen);
    SetCursorPos(0, 0);
    l.repaint();
    EXPECT_NE(messagePanel(l).px, before.panel.px) << "the kept message is still shown";
    EXPECT_TRUE(colorNear(statusDot(l), kMaintenance)) << std::hex << statusDot(l);
    l.terminate();

    // A new start while the host is still down shows the kept feed.
    (void)removePath(feedLog);
    ASSERT_TRUE(l.start(true, {{"VDL_TEST_FEED_LOG", feedLog}}));
    ASSERT_TRUE(waitUntil([&] { return hasLines(feedLog, 1); }, 20s));
    EXPECT_TRUE(startsWith(nthLine(feedLog, 0), "kept: ")) << nthLine(feedLog, 0);
    EXPECT_TRUE(waitUntil([&] { return colorNear(statusDot(l), kMaintenance); }, 15s)) << std::hex << statusDot(l);
}

}  // namespace
}  // namespace vdl::gui
