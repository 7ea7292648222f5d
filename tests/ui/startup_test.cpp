#include <gtest/gtest.h>

#include <windows.h>

#include "cmd/launcher/startup.h"
#include "ui/gdi.h"

namespace vdl {
namespace {

TEST(Startup, WindowIsCentredAndNeverNegative) {
    struct Case {
        int screen, window, want;
    } cases[] = {
        {1600, 1152, 224}, {1000, 768, 116}, {1153, 1152, 0}, {1152, 1152, 0}, {1024, 1152, 0}, {800, 1152, 0},
        {1920, 1152, 384},
    };
    for (const Case& c : cases) EXPECT_EQ(centredOrigin(c.screen, c.window), c.want) << c.screen;
}

// A remembered place is kept as the window's centre and moved inside the work area.
TEST(Startup, KeptPlaceComesInsideTheWorkArea) {
    const RECT work{100, 0, 1700, 1000};
    struct Case {
        POINT centre;
        int w, h;
        POINT want;
    } cases[] = {
        {{900, 500}, 1152, 768, {324, 116}},    // where it was
        {{1650, 980}, 1152, 768, {548, 232}},   // off the right and bottom edges: pulled in
        {{120, 10}, 1152, 768, {100, 0}},       // off the left and top edges
        {{900, 500}, 1800, 1100, {100, 0}},     // larger than the area: its corner at the area's
    };
    for (const Case& c : cases) {
        POINT p = placeInside(work, c.centre, c.w, c.h);
        EXPECT_EQ(p.x, c.want.x) << c.centre.x;
        EXPECT_EQ(p.y, c.want.y) << c.centre.y;
    }
}

LRESULT CALLBACK plainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

TEST(Startup, RegistersClassWithIconCursorAndBrush) {
    initGDI();
    ASSERT_FALSE(registerWindowClass(L"VendralStartupTestClass", plainProc, brushBg));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"VendralStartupTestClass", &wc));
    EXPECT_EQ(wc.style, 0u);
    EXPECT_EQ(wc.hbrBackground, brushBg);
    EXPECT_TRUE(wc.hIcon) << "icon group 1 of the executable";
    EXPECT_TRUE(wc.hCursor);
    EXPECT_EQ(wc.lpfnWndProc, plainProc);
    // A second registration of the same name fails with the system's message.
    Error err = registerWindowClass(L"VendralStartupTestClass", plainProc, brushBg);
    EXPECT_TRUE(err);
    EXPECT_EQ(errorCode(err), uint32_t(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_FALSE(err.text().empty());
    UnregisterClassW(L"VendralStartupTestClass", GetModuleHandleW(nullptr));
    cleanupGDI();
}

}  // namespace
}  // namespace vdl
