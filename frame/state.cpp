#include "frame/state.h"

#include <mutex>
#include <utility>

#include "frame/app.h"

namespace vdl {

std::atomic<HWND> mainHWND{nullptr};
void (*startupStepHook)(const char* step) = nullptr;
std::string launcherDir;
std::string configPath;

visualState state;
namespace {
// The initial colour is set during process initialisation, before the entry point.
struct InitStatusColor {
    InitStatusColor() { state.statusColor = kStatusCheckingColor; }
} initStatusColor;
}  // namespace

void postRepaint() {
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
        ++state.workOutcomes;
    }
    postRepaint();
}

void clearWorkFailure() {
    {
        std::unique_lock lock(state.RWMutex);
        state.workFailed = false;
    }
    postRepaint();
}

}  // namespace vdl
