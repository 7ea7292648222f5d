/*
 * Checks the skin's geometry and data: hit testing, the mapping between window and skin
 * coordinates, the fitted scale, the decoded pixels, the window shape and the stored frame format.
 * The shape is compared with a second, simpler calculation: naiveMask paints the opaque runs,
 * rectsMask paints the rectangles from skinRegionRects, and the two masks must be equal. The scale
 * and the decoded skin are process-wide, so tests that change the scale set it back to
 * kWindowScale, and tests that need pixels call initSkin first.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/framefile.h"
#include "ui/png.h"
#include "crypto/sha256.h"
#include "skin_digest.h"
#include "ui/skin.h"

namespace vdl {
namespace {

TEST(Rect, ContainsLeftTopButNotRightBottom) {
    // The ranges are half-open: x runs from 10 to 14 and y from 20 to 26, so rectangles that touch
    // share no pixel.
    Rect r{10, 20, 5, 7};
    EXPECT_TRUE(r.contains(10, 20));
    EXPECT_TRUE(r.contains(14, 26));
    EXPECT_FALSE(r.contains(15, 20));
    EXPECT_FALSE(r.contains(10, 27));
    EXPECT_FALSE(r.contains(9, 20));
    EXPECT_FALSE(r.contains(10, 19));
}

TEST(Coordinates, WindowToSkin) {
    // Window coordinates are divided by the scale, 0.75 here, and cut to whole numbers: 1151 /
    // 0.75 is 1534.67 and gives 1534. The test sets no scale and counts on the default being in
    // force.
    struct Case {
        int32_t x, y;
        Point want;
    } cases[] = {
        {0, 0, {0, 0}},
        {1151, 767, {1534, 1022}},
        {-1, -1, {-1, -1}},  // truncation toward zero
        {3, 3, {4, 4}},
        {1, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(toSkinCoords(c.x, c.y), c.want);
    }
    // A negative point lies in no button.
    Point p = toSkinCoords(-1, -1);
    for (const Rect& b : {btnMin, btnClose, btnRefresh, btnPlay, btnRegister, btnWebsite, btnDiscord, btnCache,
                          btnFolder, btnSettings, btnUpdate, btnRepair})
        EXPECT_FALSE(b.contains(p.x, p.y));
}

// 0.75 at 96 DPI, following the DPI, lowered until the window fits the work area.
TEST(Scale, FollowsTheDpiAndFitsTheWorkArea) {
    // The wanted scale is 0.75 * dpi / 96, capped by workW / 1536 and workH / 1024. At 144 DPI
    // that is 1.125, but a 1600 by 1000 area allows 1.04 and 0.977, so the height decides. A DPI
    // of 0 counts as 96, and a work area of 0 sets no cap.
    struct Case {
        int dpi, workW, workH;
        double want;
    } cases[] = {
        {96, 1600, 1000, 0.75},        {96, 1152, 768, 0.75},          {144, 2560, 1600, 1.125},
        {144, 1600, 1000, 1000.0 / 1024}, {96, 1280, 720, 720.0 / 1024}, {120, 1366, 728, 728.0 / 1024},
        {192, 3840, 2100, 1.5},        {0, 1600, 1000, 0.75},          {96, 0, 0, 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, " << c.workW << "x" << c.workH);
        double s = fittedScale(c.dpi, c.workW, c.workH, 1536, 1024);
        EXPECT_DOUBLE_EQ(s, c.want);
        setWindowScale(s);
        if (c.workW > 0) {
            EXPECT_LE(windowW, c.workW);
            EXPECT_LE(windowH, c.workH);
        }
    }
    setWindowScale(kWindowScale);
    EXPECT_EQ(windowW, 1152);
    EXPECT_EQ(windowH, 768);
}

// A click anywhere on a button's face, as the window shows it, lands on that
// button at every scale, and never on another.
TEST(Scale, ClicksLandOnTheirButtonAtEveryScale) {
    // Both loops go over this one array by reference, so comparing addresses tells whether other
    // is the button that was clicked.
    const Rect buttons[] = {btnMin, btnClose, btnRefresh, btnPlay, btnRegister, btnWebsite,
                            btnDiscord, btnCache, btnFolder, btnSettings, btnUpdate, btnRepair};
    for (double scale : {0.703125, 0.75, 0.9765625, 1.125, 1.5}) {
        setWindowScale(scale);
        for (const Rect& b : buttons) {
            Rect w = toWindow(b);
            // The points are the centre and one pixel inside two opposite corners. Mapping to the
            // window and back rounds twice, which can shift an outermost pixel, so the edge itself
            // is not tested.
            for (Point p : {Point{w.X + 1, w.Y + 1}, Point{w.X + w.W / 2, w.Y + w.H / 2}, Point{w.X + w.W - 2, w.Y + w.H - 2}}) {
                Point k = toSkinCoords(p.x, p.y);
                for (const Rect& other : buttons)
                    EXPECT_EQ(other.contains(k.x, k.y), &other == &b)
                        << scale << ": window " << p.x << "," << p.y << " is skin " << k.x << "," << k.y;
            }
        }
    }
    setWindowScale(kWindowScale);
}

TEST(Coordinates, SignedWordsOfLParam) {
    // Each coordinate is a signed 16-bit word, x low and y high: 0xFFFF is -1. Read as unsigned,
    // points left of or above the origin would turn into large positive ones.
    struct Case {
        LPARAM v;
        int32_t x, y;
    } cases[] = {
        {MAKELPARAM(10, 20), 10, 20},
        {MAKELPARAM(0xFFFF, 0xFFFE), -1, -2},
        {LPARAM(0x7FFF8000), -32768, 32767},
        {LPARAM(0xABCD00000005LL), 5, 0},  // bits above the low 32 are not part of the point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.v);
        EXPECT_EQ(sx(c.v), c.x);
        EXPECT_EQ(sy(c.v), c.y);
    }
}

// The shape as the runs define it: each run scaled, widened to at least one
// pixel each way, painted into a window-sized mask.
std::vector<uint8_t> naiveMask(const std::vector<uint8_t>& alpha, int32_t w, int32_t h, int32_t ww, int32_t wh,
                               double scale = 0.75) {
    std::vector<uint8_t> mask(size_t(ww) * wh);
    // Halves round up: at 0.75, 2 becomes 1.5 and then 2, while 3 becomes 2.25 and also 2.
    auto s = [scale](int32_t v) { return int32_t(std::floor(v * scale + 0.5)); };
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w;) {
            if (alpha[size_t(y) * w + x] < 24) {
                ++x;
                continue;
            }
            int32_t i = x;
            while (x < w && alpha[size_t(y) * w + x] >= 24) ++x;
            // x already stands one past the run, so r is an exclusive edge. For a single pixel at
            // 2, l and r both come out as 2 at scale 0.75, and without the widening below it would
            // vanish.
            int32_t l = s(i), t = s(y), r = s(x), b = s(y + 1);
            if (r <= l) r = l + 1;
            if (b <= t) b = t + 1;
            // Scaled down, neighbouring skin rows can land on the same window row, so cells are
            // set to 1 and not counted up.
            for (int32_t yy = t; yy < b && yy < wh; ++yy)
                for (int32_t xx = l; xx < r && xx < ww; ++xx) mask[size_t(yy) * ww + xx] = 1;
        }
    }
    return mask;
}

std::vector<uint8_t> rectsMask(const std::vector<WinRect>& rects, int32_t ww, int32_t wh) {
    std::vector<uint8_t> mask(size_t(ww) * wh);
    for (const WinRect& r : rects)
        for (int32_t y = r.Top; y < r.Bottom && y < wh; ++y)
            for (int32_t x = r.Left; x < r.Right && x < ww; ++x) mask[size_t(y) * ww + x] += 1;
    return mask;
}

TEST(Region, RunsScaleToWindowRectangles) {
    {
        SCOPED_TRACE("one opaque pixel at (2,2)");
        std::vector<uint8_t> a(8 * 8, 0);
        a[2 + 2 * 8] = 255;
        EXPECT_EQ(skinRegionRects(a.data(), 8, 8), (std::vector<WinRect>{{2, 2, 3, 3}}));
    }
    {
        SCOPED_TRACE("a full row spans the window width; empty rows add nothing");
        std::vector<uint8_t> a(1536 * 4, 0);
        // Row 1 covers 0.75 to 1.5, which rounds to a top of 1 and a bottom of 2, and 1536 columns
        // become 1152.
        for (int x = 0; x < 1536; ++x) a[1536 * 1 + x] = 24;
        for (int x = 0; x < 1536; ++x) a[1536 * 3 + x] = 23;  // below the threshold
        EXPECT_EQ(skinRegionRects(a.data(), 1536, 4), (std::vector<WinRect>{{0, 1, 1152, 2}}));
    }
    {
        SCOPED_TRACE("a fully transparent skin has no shape");
        std::vector<uint8_t> a(16 * 16, 23);
        EXPECT_TRUE(skinRegionRects(a.data(), 16, 16).empty());
    }
    {
        SCOPED_TRACE("1 by 1");
        uint8_t a = 200;
        EXPECT_EQ(skinRegionRects(&a, 1, 1), (std::vector<WinRect>{{0, 0, 1, 1}}));
    }
}

TEST(Skin, EmbeddedSkinDecodesPremultiplied) {
    std::string_view png = skinPNG();
    ASSERT_FALSE(png.empty());
    // The digest the build took names the kept frames: it must be the embedded skin's.
    EXPECT_EQ(sha256Hex(png.data(), png.size()), kSkinSha256);
    initSkin();
    ASSERT_EQ(skinW, 1536);
    ASSERT_EQ(skinH, 1024);
    EXPECT_EQ(windowW, 1152);
    EXPECT_EQ(windowH, 768);
    ASSERT_EQ(skinPixels.size(), size_t(4) * 1536 * 1024);
    ASSERT_EQ(skinAlpha.size(), size_t(1536) * 1024);

    auto [img, err] = decodePNG(png);
    ASSERT_FALSE(err) << err.text();
    int checked = 0;
    // 997 shares no factor with the row length of 1536, so the samples move across the columns
    // instead of repeating a few.
    for (size_t i = 0; i < skinAlpha.size(); i += 997) {
        const uint8_t* p = &img.rgba[4 * i];
        uint32_t a = p[3];
        // Colour is widened to 16 bits, multiplied by alpha and cut back to 8: 200 at alpha 128
        // gives 51400 * 128 / 255 = 25800, and the high byte is 100.
        auto pre = [a](uint32_t c) { return uint8_t(((c * 257) * a / 255) >> 8); };
        ASSERT_EQ(skinAlpha[i], a);
        // Stored order is blue, green, red, as in a GDI bitmap, and the fourth byte stays 0; alpha
        // is kept apart in skinAlpha.
        ASSERT_EQ(skinPixels[4 * i], pre(p[2]));
        ASSERT_EQ(skinPixels[4 * i + 1], pre(p[1]));
        ASSERT_EQ(skinPixels[4 * i + 2], pre(p[0]));
        ASSERT_EQ(skinPixels[4 * i + 3], 0);
        if (a > 0 && a < 255) ++checked;
    }
    EXPECT_GT(checked, 0) << "no half-transparent pixel was sampled";

    // The artwork's contract: transparent outside the frame, opaque on every button.
    EXPECT_EQ(skinAlpha[8 + 8 * 1536], 0);
    EXPECT_EQ(skinAlpha[1530 + 1020 * 1536], 0);
    // 24 is the lowest alpha that belongs to the window shape; a button centre below it would be a
    // hole that takes no clicks.
    for (const Rect& b : {btnMin, btnClose, btnRefresh, btnPlay, btnRegister, btnWebsite, btnDiscord, btnCache,
                          btnFolder, btnSettings, btnUpdate, btnRepair})
        EXPECT_GE(skinAlpha[size_t(b.X + b.W / 2) + size_t(b.Y + b.H / 2) * 1536], 24);
}

TEST(Skin, UndecodableImageChangesNothing) {
    int32_t w = skinW, h = skinH;
    EXPECT_FALSE(initSkinFromPNG("not a png"));
    EXPECT_EQ(skinW, w);
    EXPECT_EQ(skinH, h);
}

// The region from the real skin equals the shape its runs describe, and the
// window region Windows builds from it is that shape too.
TEST(Region, RealSkinShapeMatchesItsRuns) {
    initSkin();
    ASSERT_FALSE(skinAlpha.empty());
    // Also at 144 DPI and at a scale lowered to fit a 720-line screen.
    for (double scale : {1.125, 0.703125}) {
        SCOPED_TRACE(scale);
        // The masks take their size from windowW and windowH, so the scale must be set before they
        // are built.
        setWindowScale(scale);
        std::vector<WinRect> rects = skinRegionRects(skinAlpha.data(), skinW, skinH, scale);
        ASSERT_EQ(rectsMask(rects, windowW, windowH), naiveMask(skinAlpha, skinW, skinH, windowW, windowH, scale));
    }
    setWindowScale(kWindowScale);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<WinRect> rects = skinRegionRects(skinAlpha.data(), skinW, skinH);
    auto t1 = std::chrono::steady_clock::now();
    std::vector<uint8_t> want = naiveMask(skinAlpha, skinW, skinH, windowW, windowH);
    std::vector<uint8_t> got = rectsMask(rects, windowW, windowH);
    ASSERT_EQ(got, want);  // also proves the rectangles never overlap (no cell counted twice)

    // Bands: sorted by top, then left.
    for (size_t i = 1; i < rects.size(); ++i)
        ASSERT_TRUE(rects[i - 1].Top < rects[i].Top ||
                    (rects[i - 1].Top == rects[i].Top && rects[i - 1].Right <= rects[i].Left));

    // STATIC is a class Windows already provides, so none has to be registered, and without
    // WS_VISIBLE the window stays hidden.
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr, nullptr,
                                nullptr);
    ASSERT_TRUE(hwnd);
    auto t2 = std::chrono::steady_clock::now();
    applySkinRegion(hwnd);
    auto t3 = std::chrono::steady_clock::now();
    // GetWindowRgn copies into a region that must exist beforehand. The copy belongs to this test,
    // hence the DeleteObject below.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(hwnd, rgn), ERROR);
    for (int32_t y = 0; y < windowH; y += 3)
        for (int32_t x = 0; x < windowW; x += 3)
            ASSERT_EQ(bool(PtInRegion(rgn, x, y)), bool(want[size_t(y) * windowW + x])) << x << "," << y;
    DeleteObject(rgn);
    DestroyWindow(hwnd);
    std::printf("region: %zu rectangles, computed in %.2f ms, applied in %.2f ms\n", rects.size(),
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t3 - t2).count());
}

// A kept frame reads back as written, and anything but a whole, sealed file of
// this version is refused.
TEST(FrameFile, RoundTripsAndRefusesDamage) {
    const std::string pixels(3 * 2 * 4, '\x7F');
    FrameFile f;
    f.width = 3;
    f.height = 2;
    f.scale = 0.75;
    f.bitsPerPixel = 32;
    f.skinDigest = std::string(64, 'a');
    // Two rectangles as left, top, right, bottom: the whole first row, then the middle pixel of
    // the second.
    f.region = {0, 0, 3, 1, 1, 1, 2, 2};
    f.pixels = pixels;
    const std::string good = encodeFrameFile(f);
    auto [back, err] = decodeFrameFile(good);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.scale, 0.75);
    EXPECT_EQ(back.bitsPerPixel, 32u);
    EXPECT_EQ(back.skinDigest, f.skinDigest);
    EXPECT_EQ(back.region, f.region);
    EXPECT_EQ(back.pixels, pixels);

    auto flipped = [&](size_t at) {
        std::string b = good;
        b[at] ^= 1;
        return b;
    };
    FrameFile huge = f;
    huge.width = 20000;
    // The messages also fix the order of the checks: a wrong length, magic or version is reported
    // as such although the digest no longer holds either. The oversized frame is sealed by
    // encodeFrameFile itself, so it is refused for its size and not for its digest.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "kept frame: the file is cut short"},
        {"cut short", good.substr(0, good.size() - 1), "kept frame: the file has the wrong length"},
        {"one byte more", good + "x", "kept frame: the file has the wrong length"},
        {"another magic", flipped(0), "kept frame: not a kept frame"},
        {"another version", flipped(8), "kept frame: another version"},
        {"a pixel changed", flipped(good.size() - 40), "kept frame: its digest does not hold"},
        {"the digest changed", flipped(good.size() - 1), "kept frame: its digest does not hold"},
        {"an impossible size", encodeFrameFile(huge), "kept frame: an impossible size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [r, e] = decodeFrameFile(c.bytes);
        EXPECT_EQ(e.text(), c.error);
    }
}

}  // namespace
}  // namespace vdl
