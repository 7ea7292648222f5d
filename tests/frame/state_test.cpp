#include <gtest/gtest.h>

#include <thread>

#include "frame/app.h"
#include "frame/state.h"
#include "tests/support/testutil.h"

namespace vdl {
namespace {

// The progress throttle and the download speed subtract two readings of Clock.
// With a wall clock, setting it back during an install put the last paint in the
// future: no repaint (and a negative speed) until the clock caught up again.
static_assert(Clock::is_steady, "progress times need a monotonic clock");

TEST(State, InitialValues) {
    std::shared_lock lock(state.RWMutex);
    EXPECT_EQ(state.statusColor, 0x00287DA2u);
    EXPECT_EQ(state.statusHeadline, "CHECKING REALM");
    EXPECT_EQ(state.statusDetail, "Contacting Vendral...");
}

TEST(State, SettersPostOneRepaintOnlyWithAMainWindow) {
    test::MessageCounter window;
    mainHWND = nullptr;
    setState("before the window");
    window.pump();
    EXPECT_EQ(window.count(0x8002), 0);
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.actionText, "before the window");
    }

    mainHWND = window.hwnd;
    setState("Settings saved.");
    window.pump();
    EXPECT_EQ(window.count(0x8002), 1);

    // From another thread, as background tasks do.
    std::thread([] { setStatus("REALM ONLINE", "up", 0x006CD543); }).join();
    std::thread([] { setStatus("REALM OFFLINE", "down", 0x003C4AB6); }).join();
    window.pump();
    EXPECT_EQ(window.count(0x8002), 3);
    {
        std::shared_lock lock(state.RWMutex);
        EXPECT_EQ(state.statusHeadline, "REALM OFFLINE");
        EXPECT_EQ(state.statusColor, 0x003C4AB6u);
    }
    mainHWND = nullptr;
}

}  // namespace
}  // namespace vdl
