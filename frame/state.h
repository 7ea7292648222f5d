#pragma once
// The one channel from background tasks to the screen: texts, colours, busy
// flags and download progress, guarded by one reader/writer lock. Writers
// post the repaint message after releasing the lock.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/rate.h"

namespace vdl {

inline constexpr UINT kRepaintMessage = WM_APP + 2;  // 0x8002
inline constexpr COLORREF kStatusCheckingColor = 0x00287DA2;

// Progress throttling and the download speed measure elapsed time: a monotonic
// clock, so a wall clock set back (by the player or by time sync) cannot hold
// the panel still until it catches up.
using Clock = std::chrono::steady_clock;

// What the realm's feed shows; all empty without a feed. The notices are
// worked out on the UI thread from the feed and the clock (local time).
struct FeedLink {
    std::string title, date, url;
};
struct FeedView {
    std::string message;                // in place of the skin's words above Play
    std::vector<FeedLink> news;         // links in the picture
    std::string maintenanceDetail;      // the status detail while a window is on, else empty
};
inline constexpr COLORREF kStatusMaintenanceColor = 0x00D0924A;  // RGB(74, 146, 208)

struct visualState {
    std::shared_mutex RWMutex;
    std::string statusHeadline = "CHECKING REALM";
    std::string statusDetail = "Contacting Vendral...";
    COLORREF statusColor = 0;  // set at process start to the checking colour
    std::string actionText = "Ready to launch.";
    bool updateBusy = false;
    bool clientBusy = false;
    std::string clientOperation;
    // The install or repair ("install", "repair") the player paused; empty otherwise.
    std::string clientPaused;
    std::string downloadFile;
    int64_t downloadDone = 0;
    int64_t downloadTotal = 0;
    int64_t downloadFiles = 0;
    int64_t downloadCount = 0;
    int64_t downloadNet = 0;
    Clock::time_point downloadStart{};
    Clock::time_point lastProgressPaint{};
    // downloadNet over the last seconds, for the time left.
    RateWindow downloadRate;
    // Outcomes of long work (install, repair, update) for the taskbar button:
    // `workFailed` while a failure box is open, `workOutcomes` counts the outcomes
    // reported to the player (a new one flashes the button of a launcher in the background).
    bool workFailed = false;
    uint32_t workOutcomes = 0;
    // Whether Wow.exe can be found without asking. Looked up away from the
    // painter (at start, after a job, a picker or Save, on activation), so that
    // a paint never waits for a sleeping disk.
    bool clientPresent = false;
    FeedView feed;
};

extern visualState state;

// Posts the repaint message to the main window when it exists.
void postRepaint();
void setState(const std::string& action);
void setStatus(const std::string& head, const std::string& detail, COLORREF c);
// After the player's language changed from `from`: the realm status and the
// action line, when they hold one of the launcher's fixed texts in that
// language, show it in the current one.
void retranslateState(std::string_view from);
// Replaces what the feed shows.
void setFeedView(FeedView view);
// Called by a job just before the box that tells the player how its work ended.
void reportWorkOutcome(bool failed);
// Called after a failure box is closed: the taskbar button leaves its error state.
void clearWorkFailure();

}  // namespace vdl
