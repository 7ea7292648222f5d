/*
 * Checks the download panel's text and width helpers with plain calls, then paints frames into an
 * in-memory bitmap and compares single pixels with expected colours. A frame test draws the skin,
 * lays a PaintSnapshot over it with paintOver, frees the temporary brushes and reads pixels
 * through Canvas::at. These tests share the skin globals, the window scale and the GDI objects,
 * which PaintTest prepares once for the suite, so a test that changes one of them has to restore
 * it.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "ui/buttons.h"
#include "ui/gdi.h"
#include "ui/paint.h"
#include "ui/skin.h"

namespace vdl {
namespace {

TEST(DownloadPanel, FileLineKeepsSeventyBytes) {
    // Four leading bytes and 67 others make 71, one over the limit: the four are dropped and three
    // dots take their place, 3 + 67 = 70.
    std::string s70(70, 'a'), s71 = std::string(4, 'x') + std::string(67, 'b');
    EXPECT_EQ(fileLine(s70), s70);
    EXPECT_EQ(fileLine(s71), "..." + std::string(67, 'b'));
    EXPECT_EQ(fileLine(s71).size(), 70u);
    EXPECT_EQ(fileLine(""), "");
}

TEST(DownloadPanel, PercentAndBarWidth) {
    // A total of zero or less gives 0 instead of a division, and the fraction is held between 0
    // and 1, so 150 of 100 counts as full and -5 as empty. The fill is that fraction of 506
    // pixels, rounded down: a third is 168.67 and gives 168.
    struct Case {
        int64_t done, total;
        double percent;
        int32_t inner;
    } cases[] = {
        {0, 0, 0, 0},        {5, 0, 0, 0},          {5, -3, 0, 0},         {0, 100, 0, 0},
        {50, 100, 0.5, 253}, {150, 100, 1, 506},    {-5, 100, 0, 0},       {1, 3, 1.0 / 3, 168},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
        EXPECT_DOUBLE_EQ(progressPercent(c.done, c.total), c.percent);
        EXPECT_EQ(barInnerWidth(progressPercent(c.done, c.total)), c.inner);
    }
}

TEST(DownloadPanel, ProgressLineAndSpeed) {
    EXPECT_EQ(progressLine(0, "0 B", "0 B", "0 B", "", 0, 0), "0.0%  0 B / 0 B  |  0 B/s  |  Files 0 / 0");
    EXPECT_EQ(progressLine(1, "2.0 GB", "2.0 GB", "11.5 MB", "", 1204, 1204),
              "100.0%  2.0 GB / 2.0 GB  |  11.5 MB/s  |  Files 1204 / 1204");
    // The fraction becomes a percentage with one decimal: 0.12345 is 12.345 and prints as 12.3.
    // The empty time text leaves out its whole segment, separator included.
    EXPECT_EQ(progressLine(0.12345, "a", "b", "c", "", 3, 7), "12.3%  a / b  |  c/s  |  Files 3 / 7");
    EXPECT_EQ(progressLine(0.5, "1.00 GB", "2.00 GB", "1.00 MB", "17 min left", 3, 7),
              "50.0%  1.00 GB / 2.00 GB  |  1.00 MB/s  |  17 min left  |  Files 3 / 7");
    EXPECT_EQ(progressLine(0, "0 B", "2.00 GB", "0 B", "estimating time left", 0, 7),
              "0.0%  0 B / 2.00 GB  |  0 B/s  |  estimating time left  |  Files 0 / 7");
    EXPECT_EQ(progressLine(0.5, "1.00 GB", "2.00 GB", "1.00 MB", "4 h 05 min left", 3, 7, false),
              "50.0%  1.00 GB / 2.00 GB  |  1.00 MB/s  |  4 h 05 min left");
    auto start = Clock::now();
    EXPECT_EQ(downloadSpeed(1000, start, start), 0);
    EXPECT_DOUBLE_EQ(downloadSpeed(1000, start, start + std::chrono::milliseconds(2500)), 400);
}

TEST(DownloadPanel, HeadingAndCaption) {
    EXPECT_EQ(downloadHeading("repair"), "Repairing Vendral Client");
    EXPECT_EQ(downloadHeading("Repair"), "Downloading Vendral Client");
    EXPECT_EQ(downloadHeading("install"), "Downloading Vendral Client");
    // While busy, a lower-case install or repair gives PAUSE, even with paused set; upper-case
    // REPAIR is not recognised and gets the plain installing text. With no work running, paused
    // gives RESUME ahead of the install caption.
    struct Case {
        bool busy;
        const char* op;
        bool found;
        const char* caption;
        bool paused = false;
        const char* subline = "Vendral Server";
    } cases[] = {
        {false, "", true, "LAUNCH GAME CLIENT"},
        {false, "repair", false, "INSTALL GAME CLIENT"},
        // While an install or a repair runs, Play pauses it; once paused, it resumes.
        {true, "repair", true, "PAUSE", false, "25.0%"},
        {true, "REPAIR", false, "INSTALLING GAME CLIENT", false, "25.0%"},
        {true, "install", true, "PAUSE", false, "25.0%"},
        {false, "", false, "RESUME", true, "25.0%"},
        {true, "install", false, "PAUSE", true, "25.0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(playCaption(c.busy, c.op, c.found, c.paused), c.caption);
        EXPECT_EQ(playSubline(c.busy, c.paused, 0.25), c.subline);
    }
    EXPECT_EQ(versionLine(), "Native launcher v2.2.8  |  Client 3.3.5a required");
}

// A skin-sized 32-bit DIB section selected into a memory DC: the painter draws
// into it exactly as into its off-screen surface, and the test reads the bits.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bmp = nullptr;
    HGDIOBJ old = nullptr;
    uint32_t* bits = nullptr;
    Canvas() {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = skinW;
        // A negative height stores the top row first, so row y starts at y * skinW. With a
        // positive one at() would read the image upside down.
        bi.bmiHeader.biHeight = -skinH;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        dc = CreateCompatibleDC(nullptr);
        bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        old = SelectObject(dc, bmp);
    }
    ~Canvas() {
        // The bitmap has to leave the DC first: GDI does not delete a bitmap that is still
        // selected.
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    }
    COLORREF at(int x, int y) const {
        // GDI may hold drawing calls back in a batch; flushing makes them reach the memory before
        // it is read directly.
        GdiFlush();
        uint32_t p = bits[size_t(y) * skinW + x];
        // The DIB keeps red above green above blue, COLORREF the reverse: 0x2EA74E comes back as
        // RGB(46, 167, 78). x and y must lie inside the skin.
        return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
};

// At scale 1 the window is the skin's size: every place below is a skin coordinate.
struct PaintTest : testing::Test {
    static void SetUpTestSuite() {
        initSkin();
        setWindowScale(1.0);
        initGDI();
    }
    static void TearDownTestSuite() {
        cleanupGDI();
        setWindowScale(kWindowScale);
    }
};

constexpr COLORREF kBar = RGB(46, 167, 78), kTrack = RGB(12, 33, 22);

TEST_F(PaintTest, BarFillFollowsProgress) {
    struct Case {
        int64_t done, total;
        // At 500 of 1000 the fill is 253 pixels, from x 834 to 1086, and 1087 is track again. 2000
        // of 1000 is held at the full 506.
        int32_t inner;
    } cases[] = {{0, 1000, 0}, {500, 1000, 253}, {2000, 1000, 506}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
        Canvas canvas;
        drawSkin(canvas.dc);
        PaintSnapshot s;
        s.clientBusy = true;
        s.clientOperation = "install";
        s.downloadFile = "Data\\common.MPQ";
        s.downloadDone = c.done;
        s.downloadTotal = c.total;
        paintOver(canvas.dc, s, false, Clock::now());
        cleanupTempBrushes();
        EXPECT_TRUE(tempBrushes.empty());
        const int y = 474;  // middle of the bar
        EXPECT_EQ(canvas.at(832, y), RGB(83, 117, 77)) << "border";
        EXPECT_EQ(canvas.at(833, y), kTrack) << "inside the border";
        if (c.inner > 0) {
            EXPECT_EQ(canvas.at(834, y), kBar);
            EXPECT_EQ(canvas.at(834 + c.inner - 1, y), kBar);
        } else {
            EXPECT_EQ(canvas.at(834, y), kTrack);
        }
        if (c.inner < 506) EXPECT_EQ(canvas.at(834 + c.inner, y), kTrack);
        EXPECT_EQ(canvas.at(834 + c.inner, 468), kTrack) << "the bar keeps its 2-pixel inset";
    }
}

TEST_F(PaintTest, IdlePaintShowsStatusAndNoPanel) {
    Canvas canvas;
    drawSkin(canvas.dc);
    PaintSnapshot s;
    s.statusHeadline = "REALM ONLINE";
    s.statusDetail = "Auth and world are answering.";
    s.statusColor = RGB(46, 167, 78);
    s.actionText = "Ready to launch.";
    paintOver(canvas.dc, s, true, Clock::now());
    cleanupTempBrushes();
    EXPECT_EQ(canvas.at(338, 763), RGB(46, 167, 78)) << "status dot";
    EXPECT_EQ(canvas.at(325, 818), RGB(8, 20, 15)) << "status panel";
    EXPECT_EQ(canvas.at(963, 663), RGB(5, 17, 12)) << "action strip";
    EXPECT_EQ(canvas.at(1017, 888), RGB(6, 17, 12)) << "version footer";
    EXPECT_NE(canvas.at(900, 474), kTrack) << "no download panel while idle";
    // Some text was drawn in the headline's colour range inside its rectangle.
    int bright = 0;
    // A red above 150 stands out from the panel's 8 and the status colour's 46. Counting such
    // pixels keeps the test independent of exact glyph shapes.
    for (int y = 742; y < 772; ++y)
        for (int x = 357; x < 562; ++x) bright += GetRValue(canvas.at(x, y)) > 150;
    EXPECT_GT(bright, 20);
}

// Over the skin's buttons: a gold outline under the pointer, a darker face
// while pressed, and the dotted focus ring only once the keyboard was used.
TEST_F(PaintTest, ButtonMarks) {
    const Rect b = btnSettings;
    auto paintWith = [&](ButtonFeedback f) {
        auto canvas = std::make_unique<Canvas>();
        drawSkin(canvas->dc);
        PaintSnapshot s;
        s.buttons = f;
        paintOver(canvas->dc, s, true, Clock::now());
        cleanupTempBrushes();
        return canvas;
    };
    auto plain = paintWith({});
    // The values are the button under the pointer, the pressed one, the focused one and whether
    // the keyboard was used; -1 stands for none. Focus sits on another button here.
    auto hover = paintWith({kButtonSettings, -1, kButtonPlay, false});
    EXPECT_EQ(hover->at(b.X, b.Y + b.H / 2), RGB(229, 205, 127));
    EXPECT_EQ(plain->at(b.X - 1, b.Y + b.H / 2), hover->at(b.X - 1, b.Y + b.H / 2)) << "nothing outside the button";

    auto pressed = paintWith({kButtonSettings, kButtonSettings, kButtonPlay, false});
    COLORREF face = plain->at(b.X + 20, b.Y + b.H / 2), dark = pressed->at(b.X + 20, b.Y + b.H / 2);
    EXPECT_LT(GetGValue(dark), GetGValue(face));
    EXPECT_LE(GetRValue(dark), GetRValue(face));

    auto hidden = paintWith({-1, -1, kButtonSettings, false});
    auto shown = paintWith({-1, -1, kButtonSettings, true});
    int ring = 0, before = 0;
    // Along one row near the top edge, before counts pixels that differ from the unmarked frame
    // and ring those in the exact ring colour. Dots leave gaps, so a minimum count is enough.
    for (int x = b.X; x < b.X + b.W; ++x) {
        before += hidden->at(x, b.Y + 5) != plain->at(x, b.Y + 5);
        ring += shown->at(x, b.Y + 5) == RGB(255, 241, 196);
    }
    EXPECT_EQ(before, 0) << "no ring before the keyboard is used";
    EXPECT_GT(ring, 20) << "a dotted line along the top of the ring";
}

TEST_F(PaintTest, SkinlessPaintFillsBackground) {
    PixelBuffer saved;
    saved.swap(skinPixels);
    Canvas canvas;
    drawSkin(canvas.dc);
    // Restored before the checks, since later tests draw from the same global.
    skinPixels.swap(saved);
    EXPECT_EQ(canvas.at(0, 0), kColorBg);
    EXPECT_EQ(canvas.at(1535, 1023), kColorBg);
}

TEST_F(PaintTest, TextKeepsAmpersandAndRestoresFont) {
    Canvas canvas;
    Rect r{0, 0, 400, 40};
    fill(canvas.dc, r, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    HGDIOBJ before = GetCurrentObject(canvas.dc, OBJ_FONT);
    // GDI's DrawText takes an ampersand as a mark that underlines the next letter unless
    // DT_NOPREFIX is given. The flags passed here lack it, so drawText itself has to see to that.
    drawText(canvas.dc, "A&B", r, font14, RGB(255, 255, 255), DT_SINGLELINE);
    EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_FONT), before);
    // With the ampersand drawn as itself the text is wider than "AB".
    auto inked = [&] {
        int maxX = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 400; ++x)
                if (canvas.at(x, y) != RGB(0, 0, 0)) maxX = std::max(maxX, x);
        return maxX;
    };
    int withAmp = inked();
    fill(canvas.dc, r, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    drawText(canvas.dc, "AB", r, font14, RGB(255, 255, 255), DT_SINGLELINE);
    EXPECT_GT(withAmp, inked());

    // A text with a NUL inside draws nothing instead of failing.
    fill(canvas.dc, r, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    // The explicit length keeps the NUL and the B; from the literal alone the string would end
    // after the A.
    drawText(canvas.dc, std::string("A\0B", 3), r, font14, RGB(255, 255, 255), DT_SINGLELINE);
    EXPECT_EQ(inked(), 0);
    EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_FONT), before);
}

}  // namespace
}  // namespace vdl
