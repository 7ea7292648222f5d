// The launcher on the screen this run has (tests/gui/screens runs these on
// several sizes and DPIs, each in a Wine prefix of its own): the main window at
// 0.75 x DPI / 96 of the skin, lowered to fit the screen; the skin's pixels as
// the skin scaled once; clicks landing on their buttons; Settings inside the
// screen with Save within reach.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "tests/gui/driver.h"
#include "ui/buttons.h"
#include "ui/skin.h"

namespace vdl::gui {
namespace {

struct ScreenInfo {
    int w, h, dpi;
};

ScreenInfo thisScreen() {
    HDC dc = GetDC(nullptr);
    ScreenInfo s{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), GetDeviceCaps(dc, LOGPIXELSX)};
    ReleaseDC(nullptr, dc);
    return s;
}

// The window's shape as a mask of its pixels.
std::vector<uint8_t> regionMask(HWND hwnd, int w, int h) {
    std::vector<uint8_t> mask(size_t(w) * h);
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    if (GetWindowRgn(hwnd, rgn) != ERROR) {
        DWORD size = GetRegionData(rgn, 0, nullptr);
        std::vector<uint8_t> buf(size);
        auto* data = reinterpret_cast<RGNDATA*>(buf.data());
        if (size && GetRegionData(rgn, size, data)) {
            const RECT* r = reinterpret_cast<const RECT*>(data->Buffer);
            for (DWORD i = 0; i < data->rdh.nCount; ++i)
                for (int y = std::max<LONG>(0, r[i].top); y < std::min<LONG>(h, r[i].bottom); ++y)
                    for (int x = std::max<LONG>(0, r[i].left); x < std::min<LONG>(w, r[i].right); ++x)
                        mask[size_t(y) * w + x] = 1;
        }
    }
    DeleteObject(rgn);
    return mask;
}

// Where the launcher draws over the skin: panels, texts and the buttons' marks.
std::vector<uint8_t> drawnOver(int w, int h) {
    std::vector<uint8_t> mask(size_t(w) * h);
    std::vector<Rect> areas = {{322, 741, 245, 79}, {954, 628, 330, 37}, {1016, 850, 325, 40},
                               {821, 410, 535, 90}, {968, 535, 350, 60}};
    for (const ButtonInfo& b : kButtons) areas.push_back(b.rect);
    for (const Rect& a : areas) {
        Rect r = toWindow(a);
        for (int y = std::max(0, r.Y - 1); y < std::min(h, r.Y + r.H + 1); ++y)
            for (int x = std::max(0, r.X - 1); x < std::min(w, r.X + r.W + 1); ++x) mask[size_t(y) * w + x] = 1;
    }
    return mask;
}

// The skin scaled to w by h as the launcher scales it once, read back as 0x00RRGGBB.
std::vector<uint32_t> scaledSkin(int w, int h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    HDC mem = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    drawSkinScaled(mem, w, h);
    GdiFlush();
    std::vector<uint32_t> px(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + size_t(w) * h);
    for (uint32_t& p : px) p &= 0xFFFFFF;
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    return px;
}

void saveShot(const Capture& c, const std::string& name) {
    std::string dir = getEnv("VDL_SCREENSHOT_DIR");
    if (!dir.empty()) saveBMP(c, path::join({dir, name}));
}

std::string config() {
    return "{\n  \"RealmAddress\": \"127.0.0.1\",\n  \"AuthPort\": " + std::to_string(closedPort()) +
           ",\n  \"WorldPort\": " + std::to_string(closedPort()) + ",\n  \"RegistrationUrl\": \"   \"\n}\n";
}

// A real click of the mouse at a point of the screen.
void mouseClick(POINT at) {
    SetCursorPos(at.x, at.y);
    Sleep(100);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof in[0]);
    Sleep(300);
}

// The window's outer size on each screen the tests run on, worked out by hand
// from the skin's 1536x1024: 0.75 of it at 96 DPI, scaled with the DPI, and
// shrunk to fit a screen without a taskbar (the work area is the whole screen).
struct ExpectedWindow {
    int screenW, screenH, dpi, w, h;
};
constexpr ExpectedWindow kExpectedWindows[] = {
    {1600, 1000, 96, 1152, 768},   // 0.75
    {2560, 1600, 144, 1728, 1152}, // 1.125
    {1600, 1000, 144, 1500, 1000}, // 1000/1024 of the skin: the screen's height bounds it
    {1280, 720, 96, 1080, 720},    // 720/1024
};

TEST(GuiDpi, MainWindowFitsTheScreenAtItsScale) {
    const ScreenInfo screen = thisScreen();
    SCOPED_TRACE(testing::Message() << screen.w << "x" << screen.h << " at " << screen.dpi << " DPI");
    // The screen run named the DPI it set in Wine's registry: Wine must report it.
    if (std::string want = getEnv("VDL_EXPECT_DPI"); !want.empty()) {
        ASSERT_EQ(screen.dpi, std::atoi(want.c_str()));
    }
    const ExpectedWindow* expected = nullptr;
    for (const ExpectedWindow& e : kExpectedWindows)
        if (e.screenW == screen.w && e.screenH == screen.h && e.dpi == screen.dpi) expected = &e;
    ASSERT_TRUE(expected) << "a screen this test has no worked-out size for";
    Launcher l;
    test::writeAll(l.configPath(), config());
    ASSERT_TRUE(l.start());
    const RECT r = l.windowRect();
    const int w = r.right - r.left, h = r.bottom - r.top;
    EXPECT_EQ(w, expected->w);
    EXPECT_EQ(h, expected->h);
    EXPECT_GE(r.left, 0);
    EXPECT_GE(r.top, 0);
    EXPECT_LE(r.right, screen.w);
    EXPECT_LE(r.bottom, screen.h);

    // Away from what is drawn over it, the window shows the skin scaled once: at
    // 96 DPI the very pixels a 0.75 stretch of the skin always gave.
    initSkin();
    setWindowScale(double(w) / 1536);
    const std::vector<uint32_t> skin = scaledSkin(w, h);
    const std::vector<uint8_t> shape = regionMask(l.hwnd, w, h), drawn = drawnOver(w, h);
    SetCursorPos(0, 0);  // no hover mark
    l.repaint();
    const Capture shot = capture(l.hwnd);
    size_t compared = 0, differ = 0, first = 0;
    for (size_t i = 0; i < skin.size(); ++i) {
        if (!shape[i] || drawn[i]) continue;
        ++compared;
        if (shot.px[i] != skin[i] && differ++ == 0) first = i;
    }
    EXPECT_GT(compared, skin.size() / 2);
    EXPECT_EQ(differ, 0u) << "first at " << first % w << "," << first / w;
    const std::string name = std::to_string(screen.w) + "x" + std::to_string(screen.h) + "-" +
                             std::to_string(screen.dpi) + "dpi.bmp";
    saveShot(shot, "main-" + name);

    // Clicks land on their buttons: Register (no link set) shows its notice.
    l.click(876, 700);
    Box b = l.waitBox();
    ASSERT_TRUE(b.hwnd);
    EXPECT_EQ(b.text, "This link has not been configured yet.");
    l.answer(b, IDOK);

    // Settings lies inside the screen, and Save is within reach of the mouse.
    l.click(1277, 758);
    HWND s = l.findWindow(L"VendralSettingsNative");
    ASSERT_TRUE(s);
    RECT sr{};
    GetWindowRect(s, &sr);
    EXPECT_GE(sr.left, 0);
    EXPECT_GE(sr.top, 0);
    EXPECT_LE(sr.right, screen.w);
    EXPECT_LE(sr.bottom, screen.h);
    HWND save = GetDlgItem(s, 2013);
    RECT saveRect{};
    GetWindowRect(save, &saveRect);
    POINT centre{(saveRect.left + saveRect.right) / 2, (saveRect.top + saveRect.bottom) / 2};
    EXPECT_EQ(WindowFromPoint(centre), save);
    Sleep(500);  // every control painted
    saveShot(capture(s), "settings-" + name);
    SetForegroundWindow(s);
    mouseClick(centre);
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(s); }, 10s)) << "Save saved and closed";
    EXPECT_NE(test::readAll(l.configPath()).find("\"ClientInstallPathChosen\": true"), std::string::npos);
}

}  // namespace
}  // namespace vdl::gui
