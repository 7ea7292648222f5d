#include "cmd/launcher/feedview.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "lang/lang.h"
#include "client/launch.h"
#include "config/config.h"
#include "frame/fatal.h"
#include "frame/state.h"
#include "platform/fs.h"
#include "platform/timefmt.h"
#include "ui/buttons.h"
#include "updater/feed.h"

namespace vdl {
namespace {

constexpr UINT kFeedClockMs = 30000;  // maintenance starts and ends show within this

// The feed the last fetch left to show, or none; written by the fetch thread.
std::mutex shownLock;
std::optional<RealmFeed> shown;
std::atomic<bool> fetching{false};
// The action line's last maintenance notice; UI thread only.
std::string lastNotice;

UINT feedRefreshMs() {
#ifdef VDL_TEST_HOOKS
    // Test builds only: the tests wait seconds, not ten minutes.
    if (std::string v = getEnv("VDL_TEST_FEED_REFRESH_MS"); !v.empty()) return static_cast<UINT>(std::atoi(v.c_str()));
#endif
    return kRealmFeedRefreshSeconds * 1000u;
}

std::string feedAddress() { return std::string(trimSpace(cfgSnapshot().RealmFeedURL)); }

// Test builds only: each fetch's outcome, a line each, appended to the file
// named by VDL_TEST_FEED_LOG ("fresh", "kept: <why>", "none: <why>").
void logFeedOutcome(const FeedOutcome& o) {
#ifdef VDL_TEST_HOOKS
    static const std::string file = getEnv("VDL_TEST_FEED_LOG");
    if (file.empty()) return;
    std::string line = !o.error ? "fresh" : (o.kept ? "kept: " : "none: ") + o.error.text();
    (void)appendFile(file, line + "\n");
#else
    (void)o;
#endif
}

void fetchAsync(HWND hwnd) {
    std::string url = feedAddress();
    if (url.empty() || fetching.exchange(true)) return;
    try {
        std::thread([hwnd, url = std::move(url)] {
            runTask("realm feed", [&] {
                FeedOutcome outcome = refreshRealmFeed(url);
                {
                    std::lock_guard lock(shownLock);
                    shown = outcome.feed;
                }
                logFeedOutcome(outcome);
            });
            fetching = false;
            PostMessageW(hwnd, kFeedArrivedMessage, 0, 0);
        }).detach();
    } catch (const std::system_error&) {
        fetching = false;  // the next timer tries again
    }
}

// The view of a feed at `now`, and the action line's notice (empty for none).
FeedView viewOf(const std::optional<RealmFeed>& feed, int64_t now, std::string& notice) {
    FeedView v;
    notice.clear();
    if (!feed) return v;
    v.message = feed->message;
    for (const FeedNews& n : feed->news) v.news.push_back({n.title, n.date, n.url});
    int64_t ahead = 0;
    const MaintenancePhase phase = maintenancePhase(*feed, now, &ahead);
    if (phase == MaintenancePhase::None) return v;
    const FeedMaintenance& m = *feed->maintenance;
    const LocalTime from = localTimeAt(m.from), until = localTimeAt(m.until), today = localTimeAt(now);
    if (phase == MaintenancePhase::Active) {
        v.maintenanceDetail = maintenanceStatusDetail(until, today);
        notice = maintenanceNotice(true, from, until, today, m.text);
    } else if (ahead <= kMaintenanceNoticeSeconds) {
        notice = maintenanceNotice(false, from, until, today, m.text);
    }
    return v;
}

// Shows the feed as it stands now: the panels, the status and the notice. The
// notice takes the action line only while it holds the idle text or an
// earlier notice, never an action's own outcome.
void showFeed() {
    std::optional<RealmFeed> feed;
    {
        std::lock_guard lock(shownLock);
        feed = shown;
    }
    std::string notice;
    FeedView view = viewOf(feed, unixNanos() / 1000000000, notice);
    newsLinkCount = static_cast<int>(std::min(view.news.size(), size_t(kNewsLinkSlots)));
    bool changed, idle;
    std::string action;
    {
        std::shared_lock lock(state.RWMutex);
        const FeedView& old = state.feed;
        changed = old.message != view.message || old.maintenanceDetail != view.maintenanceDetail ||
                  old.news.size() != view.news.size();
        for (size_t i = 0; !changed && i < view.news.size(); ++i)
            changed = old.news[i].title != view.news[i].title || old.news[i].date != view.news[i].date ||
                      old.news[i].url != view.news[i].url;
        idle = !state.clientBusy && !state.updateBusy;
        action = state.actionText;
    }
    if (changed) setFeedView(std::move(view));
    const std::string ready = tr("action.ready");
    const bool ours = action == ready || (!lastNotice.empty() && action == lastNotice);
    if (idle && ours && action != (notice.empty() ? ready : notice)) setState(notice.empty() ? ready : notice);
    lastNotice = notice;
}

}  // namespace

void startRealmFeed(HWND hwnd) {
    if (feedAddress().empty()) return;
    fetchAsync(hwnd);
    SetTimer(hwnd, kFeedRefreshTimer, feedRefreshMs(), nullptr);
    SetTimer(hwnd, kFeedClockTimer, kFeedClockMs, nullptr);
}

void onFeedArrived(HWND hwnd) { showFeed(); }

void onFeedTimer(HWND hwnd, UINT_PTR timer) {
    if (timer == kFeedRefreshTimer)
        fetchAsync(hwnd);
    else
        showFeed();
}

void openNewsLink(int i) {
    std::string url;
    {
        std::shared_lock lock(state.RWMutex);
        if (i < 0 || size_t(i) >= state.feed.news.size()) return;
        url = state.feed.news[size_t(i)].url;
    }
    openURL(url);
}

}  // namespace vdl
