// The taskbar button's view of long work.
#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>

#include "cmd/launcher/taskbar.h"
#include "frame/state.h"

namespace vdl {
namespace {

// Checks how the state of long work becomes a taskbar button view, first as a plain mapping, then
// through a real window. The table gives taskbarViewOf busy flags, counts, failure and pause, and
// compares the mode and a progress in thousandths: 3 of 8 gives 375. The second test writes the
// shared state under its lock, calls syncTaskbar, and reads back through taskbarShown which view
// was set.
TEST(Taskbar, ViewOfLongWork) {
    struct Case {
        const char* name;
        bool clientBusy, updateBusy;
        int64_t done, total;
        bool failed;
        TaskbarView want;
        // Last and defaulted, so rows that are not about pausing can leave it out.
        bool paused = false;
    } cases[] = {
        {"idle", false, false, 0, 0, false, {}},
        {"install, manifest not yet loaded", true, false, 0, 0, false, {TaskbarView::Indeterminate, 0}},
        {"install under way", true, false, 3, 8, false, {TaskbarView::Normal, 375}},
        {"install counted past its total", true, false, 9, 8, false, {TaskbarView::Normal, 1000}},
        {"a 17 GB install near its start", true, false, 17, 17'000'000'000, false, {TaskbarView::Normal, 0}},
        {"update check", false, true, 0, 0, false, {TaskbarView::Indeterminate, 0}},
        {"failure being reported", false, false, 3, 8, true, {TaskbarView::Error, 1000}},
        {"new work while a failure is still shown", true, false, 1, 2, true, {TaskbarView::Normal, 500}},
        {"paused install", false, false, 3, 8, false, {TaskbarView::Paused, 375}, true},
        {"paused before the manifest loaded", false, false, 0, 0, false, {}, true},
        {"resumed: busy again", true, false, 3, 8, false, {TaskbarView::Normal, 375}, true},
        {"an update while paused", false, true, 3, 8, false, {TaskbarView::Indeterminate, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows fix an order of precedence: running work hides an old failure and a pause, so
        // busy at 1 of 2 with failed set gives Normal 500, not Error.
        TaskbarView v = taskbarViewOf(c.clientBusy, c.updateBusy, c.done, c.total, c.failed, c.paused);
        EXPECT_EQ(v.mode, c.want.mode);
        EXPECT_EQ(v.done, c.want.done);
    }
}

// A whole install that fails, seen from a real window in the background: the
// system's taskbar list (Wine has one too) is told each view in turn.
TEST(Taskbar, FollowsWorkOnARealWindow) {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"taskbar test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(hwnd);
    onTaskbarButtonCreated(hwnd);
    auto set = [](bool busy, int64_t done, int64_t total) {
        // Held only until the lambda returns, so syncTaskbar runs without this lock.
        std::unique_lock lock(state.RWMutex);
        state.clientBusy = busy;
        state.downloadDone = done;
        state.downloadTotal = total;
    };
    auto shown = [] {
        TaskbarView v;
        EXPECT_TRUE(taskbarShown(v)) << "the taskbar list could not be created";
        return v;
    };
    set(true, 0, 0);
    syncTaskbar(hwnd);
    EXPECT_EQ(shown(), (TaskbarView{TaskbarView::Indeterminate, 0}));
    set(true, 40, 100);
    syncTaskbar(hwnd);
    EXPECT_EQ(shown(), (TaskbarView{TaskbarView::Normal, 400}));
    set(false, 40, 100);
    // Reported once the busy flag is down, because busy work would outrank the failure. The bar is
    // then full at 1000, though the counts say 40 of 100.
    reportWorkOutcome(true);
    syncTaskbar(hwnd);  // error state, and a flash unless the window is in the foreground
    EXPECT_EQ(shown(), (TaskbarView{TaskbarView::Error, 1000}));
    clearWorkFailure();
    syncTaskbar(hwnd);
    EXPECT_EQ(shown(), TaskbarView{});
    DestroyWindow(hwnd);
}

}  // namespace
}  // namespace vdl
