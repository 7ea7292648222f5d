/*
 * Holds the shared display state and the setters that change it. Each setter takes the exclusive
 * lock in an inner block, changes its fields together, and asks for a repaint once that block has
 * released the lock, so a painter woken at once need not wait for the writer. A language change
 * goes the same way, but rewrites the stored texts by matching them against the old language's
 * patterns.
 */
#include "frame/state.h"

#include <mutex>
#include <utility>

#include "frame/app.h"
#include "lang/lang.h"

namespace vdl {

std::atomic<HWND> mainHWND{nullptr};
void (*startupStepHook)(const char* step) = nullptr;
std::string launcherDir;
std::string configPath;

visualState state;
namespace {
// The initial colour is set during process initialisation, before the entry point.
struct InitStatusColor {
    // `state` must stay defined above this object: within one source file globals are constructed
    // in order, so its own default colour of 0 is set first and then replaced.
    InitStatusColor() { state.statusColor = kStatusCheckingColor; }
} initStatusColor;
}  // namespace

void postRepaint() {
    // Posting does not wait for the window's thread; with no window yet, the change is simply
    // stored.
    if (HWND h = mainHWND.load()) PostMessageW(h, kRepaintMessage, 0, 0);
}

void setState(const std::string& action) {
    {
        std::unique_lock lock(state.RWMutex);
        state.actionText = action;
    }
    postRepaint();
}

void setStatus(const std::string& head, const std::string& detail, COLORREF c) {
    {
        std::unique_lock lock(state.RWMutex);
        state.statusHeadline = head;
        state.statusDetail = detail;
        state.statusColor = c;
    }
    postRepaint();
}

namespace {

// The texts a language change carries over, with at most the one value {1}.
constexpr const char* kCarriedTexts[] = {
    "status.checking", "status.online",         "status.starting",       "status.offline",
    "status.contacting", "status.onlineDetail", "status.startingDetail", "status.offlineDetail",
    "action.ready",    "settings.saved",
};

// `text` in the current language when it is one of kCarriedTexts in `from`.
std::string carried(const std::string& text, std::string_view from) {
    for (const char* key : kCarriedTexts) {
        const std::string pattern = trIn(from, key);
        const size_t hole = pattern.find("{1}");
        if (hole == std::string::npos) {
            if (text == pattern) return tr(key);
            continue;
        }
        const std::string_view head = std::string_view(pattern).substr(0, hole);
        const std::string_view tail = std::string_view(pattern).substr(hole + 3);
        // The length test comes first so that head and tail cannot overlap and the subtraction
        // cannot wrap. With "a{1}a", the text "a" is refused (1 < 2), while "aXYa" yields "XY".
        if (text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
            text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            return tr(key, {std::string_view(text).substr(head.size(), text.size() - head.size() - tail.size())});
    }
    // Text matching no pattern stays as it is.
    return text;
}

}  // namespace

// The new language must already be current, because `carried` reads the old patterns through
// `from` but produces its result with `tr`.
void retranslateState(std::string_view from) {
    {
        std::unique_lock lock(state.RWMutex);
        state.statusHeadline = carried(state.statusHeadline, from);
        state.statusDetail = carried(state.statusDetail, from);
        state.actionText = carried(state.actionText, from);
    }
    postRepaint();
}

void setFeedView(FeedView view) {
    {
        std::unique_lock lock(state.RWMutex);
        state.feed = std::move(view);
    }
    postRepaint();
}

void reportWorkOutcome(bool failed) {
    {
        std::unique_lock lock(state.RWMutex);
        state.workFailed = failed;
        // Counted for success too, so two equal outcomes in a row still differ.
        ++state.workOutcomes;
    }
    postRepaint();
}

void clearWorkFailure() {
    {
        std::unique_lock lock(state.RWMutex);
        // The count stays untouched, so closing the box is not taken for a new outcome.
        state.workFailed = false;
    }
    postRepaint();
}

}  // namespace vdl
