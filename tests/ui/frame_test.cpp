// The kept-skin frame: every paint must show the picture of composing the whole
// picture at skin size and stretching it to window size with HALFTONE. Outside
// the areas drawn over, the pixels are the same; inside, the filter may place its
// samples up to one pixel apart (it places them from the edges of the part it
// stretches), so a pixel there lies within the range of the reference pixel and
// its eight neighbours, all but a few pixels on the edges of glyphs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/gdi.h"
#include "ui/paint.h"
#include "ui/skin.h"

using namespace vdl;

namespace {

// The pixels of a DC's selected bitmap, read back as 32-bit rows.
std::vector<uint32_t> pixels(HDC dc, int w, int h) {
    HBITMAP bmp = static_cast<HBITMAP>(GetCurrentObject(dc, OBJ_BITMAP));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    std::vector<uint32_t> out(size_t(w) * h);
    GdiFlush();
    GetDIBits(dc, bmp, 0, h, out.data(), &bi, DIB_RGB_COLORS);
    for (uint32_t& p : out) p &= 0xFFFFFF;
    return out;
}

// The whole picture composed at skin size and stretched once, as a paint did before.
std::vector<uint32_t> reference(HDC screen, const PaintSnapshot& s, bool found, Clock::time_point now) {
    HDC mem = CreateCompatibleDC(screen), out = CreateCompatibleDC(screen);
    HBITMAP big = CreateCompatibleBitmap(screen, skinW, skinH);
    HBITMAP small = CreateCompatibleBitmap(screen, windowW, windowH);
    HGDIOBJ o1 = SelectObject(mem, big), o2 = SelectObject(out, small);
    drawSkin(mem);
    paintOver(mem, s, found, now);
    cleanupTempBrushes();
    SetStretchBltMode(out, HALFTONE);
    StretchBlt(out, 0, 0, windowW, windowH, mem, 0, 0, skinW, skinH, SRCCOPY);
    std::vector<uint32_t> px = pixels(out, windowW, windowH);
    SelectObject(mem, o1);
    SelectObject(out, o2);
    DeleteObject(big);
    DeleteObject(small);
    DeleteDC(mem);
    DeleteDC(out);
    return px;
}

struct FrameTest : testing::Test {
    static void SetUpTestSuite() {
        initSkin();
        initGDI();
    }
    static void TearDownTestSuite() { cleanupGDI(); }
};

PaintSnapshot busy(const std::string& op, const std::string& file, int64_t done, int64_t total) {
    PaintSnapshot s;
    s.statusHeadline = "REALM ONLINE";
    s.statusDetail = "Authentication and world services are responding.";
    s.statusColor = RGB(46, 167, 78);
    s.actionText = "Downloading the Vendral client, a long action text that wraps onto a second line";
    s.clientBusy = true;
    s.clientOperation = op;
    s.downloadFile = file;
    s.downloadDone = done;
    s.downloadTotal = total;
    s.downloadCount = 3;
    s.downloadFiles = 309;
    s.downloadNet = done;
    return s;
}

}  // namespace

TEST_F(FrameTest, EveryFrameMatchesTheWholePictureStretched) {
    ASSERT_EQ(skinW % 4, 0);
    PaintSnapshot idle;
    idle.statusHeadline = "CHECKING REALM";
    idle.statusDetail = "Contacting Vendral...";
    idle.statusColor = 0x287DA2;
    idle.actionText = "Ready to launch.";
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* name;
        PaintSnapshot s;
        bool found;
    };
    // In this order: after the busy frames, the idle one must show the skin where the panel was.
    const Case cases[] = {
        {"idle, no client", idle, false},
        {"install", busy("install", "Data\\archive-0.MPQ", 1 << 30, 3LL << 30), true},
        {"repair, long file line, full bar",
         busy("repair", "Interface\\Icons\\" + std::string(90, 'x') + ".blp", 5LL << 30, 3LL << 30), true},
        {"idle again, client found", idle, true},
    };
    HDC screen = GetDC(nullptr);
    for (const Case& c : cases) {
        ASSERT_TRUE(paintFrame(screen, c.s, c.found, now)) << c.name;
        cleanupTempBrushes();
        std::vector<uint32_t> got = pixels(paintFrameDC(), windowW, windowH);
        std::vector<uint32_t> want = reference(screen, c.s, c.found, now);
        size_t same = 0, outOfRange = 0, first = 0;
        for (int y = 0; y < windowH; ++y) {
            for (int x = 0; x < windowW; ++x) {
                size_t i = size_t(y) * windowW + x;
                if (got[i] == want[i]) {
                    ++same;
                    continue;
                }
                for (int shift = 0; shift < 24; shift += 8) {
                    int lo = 255, hi = 0;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            int yy = std::clamp(y + dy, 0, windowH - 1), xx = std::clamp(x + dx, 0, windowW - 1);
                            int v = int(want[size_t(yy) * windowW + xx] >> shift) & 0xFF;
                            lo = std::min(lo, v);
                            hi = std::max(hi, v);
                        }
                    }
                    int v = int(got[i] >> shift) & 0xFF;
                    if (v < lo - 2 || v > hi + 2) {
                        if (outOfRange++ == 0) first = i;
                        break;
                    }
                }
            }
        }
        // Glyph edges may sample further apart: a few hundred pixels, well under 0.4% of the window.
        EXPECT_LT(outOfRange, got.size() / 300) << c.name << ": first at (" << first % windowW << ", "
                                                 << first / windowW << ")";
        // Everything but the overlay areas (about a tenth of the window) is the kept skin, unchanged.
        EXPECT_GT(same, got.size() * 95 / 100) << c.name;
    }
    ReleaseDC(nullptr, screen);
}

TEST_F(FrameTest, ReleasedSurfacesAreMadeAgain) {
    HDC screen = GetDC(nullptr);
    PaintSnapshot s = busy("install", "Wow.exe", 10, 100);
    ASSERT_TRUE(paintFrame(screen, s, true, Clock::now()));
    releasePaintCache();
    EXPECT_EQ(paintFrameDC(), nullptr);
    ASSERT_TRUE(paintFrame(screen, s, true, Clock::now()));
    cleanupTempBrushes();
    EXPECT_NE(paintFrameDC(), nullptr);
    ReleaseDC(nullptr, screen);
}

// Start-up makes the kept surfaces on a second thread while the skin is decoded:
// the first frame is then the one a paint makes from scratch.
TEST_F(FrameTest, SurfacesPreparedAtStartUpGiveTheSameFrame) {
    const PaintSnapshot s = busy("install", "Data\\archive-0.MPQ", 1 << 30, 3LL << 30);
    const Clock::time_point now = Clock::now();
    HDC screen = GetDC(nullptr);
    releasePaintCache();
    ASSERT_TRUE(paintFrame(screen, s, true, now));
    cleanupTempBrushes();
    const std::vector<uint32_t> fresh = pixels(paintFrameDC(), windowW, windowH);

    releasePaintCache();
    ASSERT_EQ(paintFrameDC(), nullptr);
    startFramePreparation();
    skinDecoded();
    waitForFramePreparation();
    EXPECT_NE(paintFrameDC(), nullptr) << "made by the second thread";
    ASSERT_TRUE(paintFrame(screen, s, true, now));
    cleanupTempBrushes();
    EXPECT_TRUE(pixels(paintFrameDC(), windowW, windowH) == fresh);

    // A start-up that ends before the skin is final does not wait forever.
    startFramePreparation();
    waitForFramePreparation();
    ReleaseDC(nullptr, screen);
}

TEST_F(FrameTest, FailedRegionCallsNeverLeaveADamagedKeptFrame) {
    HDC screen = GetDC(nullptr);
    PaintSnapshot idle;
    idle.statusHeadline = "REALM OFFLINE";
    idle.actionText = "Ready to launch.";
    const Clock::time_point now = Clock::now();
    releasePaintCache();
    ASSERT_TRUE(paintFrame(screen, idle, true, now));
    const std::vector<uint32_t> sound = pixels(paintFrameDC(), windowW, windowH);

    // Every GDI handle taken: the regions of the next paint cannot be made.
    std::vector<HRGN> hog;
    for (int i = 0; i < 200000; ++i) {
        HRGN r = CreateRectRgn(0, 0, 1, 1);
        if (!r) break;
        hog.push_back(r);
    }
    bool composed = paintFrame(screen, busy("install", "Wow.exe", 10, 100), true, now);
    for (HRGN r : hog) DeleteObject(r);
    cleanupTempBrushes();
    EXPECT_FALSE(composed) << "a paint whose region calls failed reports it";

    // The next paint shows exactly what a sound one shows.
    ASSERT_TRUE(paintFrame(screen, idle, true, now));
    EXPECT_TRUE(pixels(paintFrameDC(), windowW, windowH) == sound);
    ReleaseDC(nullptr, screen);
}
