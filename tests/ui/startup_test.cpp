#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "cmd/launcher/instance.h"
#include "cmd/launcher/startup.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "tests/support/testutil.h"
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

// One launcher per folder: the folder however it is spelt gives one key, and
// another folder another.
TEST(Startup, OneLauncherKeyForEveryWayToTheFolder) {
    test::TempDir tmp("instance");
    const std::string folder = tmp / "Vendral Launcher \xC3\xA9t\xC3\xA9 long name";
    ASSERT_FALSE(makeDirs(folder));
    const std::string exe = path::join({folder, "VendralLauncher.exe"});
    test::writeAll(exe, "MZ");
    std::wstring shortName(MAX_PATH, L'\0');
    shortName.resize(GetShortPathNameW(winPath(folder).c_str(), shortName.data(), MAX_PATH));
    const std::string key = launcherKey(exe);
    struct Row {
        const char* way;
        std::string folder;  // empty: cannot be made here
    } rows[] = {
        {"letter case and a trailing separator", toLowerAscii(folder) + "\\"},
        {"a detour through its parent", path::join({folder, "..", path::base(folder)})},
        {"short 8.3 name", shortName.empty() || toUtf8(shortName) == folder ? "" : toUtf8(shortName)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        if (row.folder.empty()) {
            std::printf("[ key      ] %s: cannot be made here\n", row.way);
            continue;
        }
        EXPECT_EQ(launcherKey(row.folder + "\\VendralLauncher.exe"), key) << row.folder;
    }
    const std::string other = tmp / "Other Realm";
    ASSERT_FALSE(makeDirs(other));
    EXPECT_NE(launcherKey(path::join({other, "VendralLauncher.exe"})), key);
}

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
