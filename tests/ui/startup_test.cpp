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
