// The kept frame: the skin scaled once per scale, everything else drawn over it
// at the window's own resolution. Outside the places drawn over, every pixel is
// the skin's own HALFTONE scaling; the texts keep their sizes and fit.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "lang/lang.h"
#include "ui/buttons.h"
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

// The skin alone at window size: what a paint showed outside its texts before,
// the whole picture composed at skin size and stretched with HALFTONE.
std::vector<uint32_t> scaledSkin(HDC screen) {
    HDC mem = CreateCompatibleDC(screen), out = CreateCompatibleDC(screen);
    HBITMAP big = CreateCompatibleBitmap(screen, skinW, skinH);
    HBITMAP small = CreateCompatibleBitmap(screen, windowW, windowH);
    HGDIOBJ o1 = SelectObject(mem, big), o2 = SelectObject(out, small);
    drawSkin(mem);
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

// Window pixels that a paint may draw on: the panels, texts and buttons, with a pixel around.
std::vector<uint8_t> drawnOver() {
    std::vector<uint8_t> mask(size_t(windowW) * windowH);
    std::vector<Rect> areas = {{322, 741, 245, 79}, {954, 628, 330, 37}, {1016, 850, 325, 40},
                               {821, 410, 535, 90}, {968, 535, 350, 60}};
    for (const ButtonInfo& b : kButtons) areas.push_back(b.rect);
    for (const Rect& a : areas) {
        Rect w = toWindow(a);
        for (int y = std::max(0, w.Y - 1); y < std::min(windowH, w.Y + w.H + 1); ++y)
            for (int x = std::max(0, w.X - 1); x < std::min(windowW, w.X + w.W + 1); ++x) mask[size_t(y) * windowW + x] = 1;
    }
    return mask;
}

struct FrameTest : testing::Test {
    static void SetUpTestSuite() {
        initSkin();
        initGDI();
    }
    static void TearDownTestSuite() {
        setWindowScale(kWindowScale);
        cleanupGDI();
    }
    void TearDown() override {
        setWindowScale(kWindowScale);
        remakeMainFonts();
    }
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

PaintSnapshot idle() {
    PaintSnapshot s;
    s.statusHeadline = "CHECKING REALM";
    s.statusDetail = "Contacting Vendral...";
    s.statusColor = 0x287DA2;
    s.actionText = "Ready to launch.";
    return s;
}

}  // namespace

// At 96 DPI (0.75) the skin's pixels are today's; at 144 DPI (1.125) and at a
// scale lowered to fit a small screen they are the skin scaled once.
TEST_F(FrameTest, OutsideWhatIsDrawnTheFrameIsTheScaledSkin) {
    const Clock::time_point now = Clock::now();
    HDC screen = GetDC(nullptr);
    for (double scale : {kWindowScale, 1.125, 0.703125}) {
        SCOPED_TRACE(scale);
        setWindowScale(scale);
        remakeMainFonts();
        const std::vector<uint32_t> skin = scaledSkin(screen);
        const std::vector<uint8_t> mask = drawnOver();
        ButtonFeedback marks{kButtonRepair, kButtonPlay, kButtonSettings, true};
        PaintSnapshot withMarks = busy("install", "Data\\archive-0.MPQ", 1 << 30, 3LL << 30);
        withMarks.buttons = marks;
        struct Case {
            const char* name;
            PaintSnapshot s;
        };
        // In this order: after the busy frames, the idle one must show the skin where the panel was.
        const Case cases[] = {
            {"idle", idle()},
            {"install with marks", withMarks},
            {"repair, long file line", busy("repair", "Interface\\Icons\\" + std::string(90, 'x') + ".blp", 5LL << 30,
                                            3LL << 30)},
            {"idle again", idle()},
        };
        for (const Case& c : cases) {
            ASSERT_TRUE(paintFrame(screen, c.s, true, now)) << c.name;
            cleanupTempBrushes();
            std::vector<uint32_t> got = pixels(paintFrameDC(), windowW, windowH);
            size_t outsideDiffers = 0, insideDiffers = 0, first = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] == skin[i]) continue;
                if (!mask[i] && outsideDiffers++ == 0) first = i;
                insideDiffers += mask[i];
            }
            EXPECT_EQ(outsideDiffers, 0u) << c.name << ": first at (" << first % windowW << ", " << first / windowW
                                          << ")";
            EXPECT_GT(insideDiffers, 1000u) << c.name << ": the panels and texts are drawn";
        }
        // The idle frame after the busy ones is the first idle frame again: nothing stays behind.
        ASSERT_TRUE(paintFrame(screen, idle(), true, now));
        std::vector<uint32_t> again = pixels(paintFrameDC(), windowW, windowH);
        ASSERT_TRUE(paintFrame(screen, idle(), true, now));
        EXPECT_TRUE(pixels(paintFrameDC(), windowW, windowH) == again);
        cleanupTempBrushes();
    }
    ReleaseDC(nullptr, screen);
}

// Every changing text holds its longest value in its place, at every scale,
// with fonts never under 9 pixels and, at 96 DPI, at least as large as the
// skin's heights drawn at 0.75.
// In every language and the pseudo-language: a translation too long for the
// skin's size gets a smaller one, never under the minimum, and fits in it.
TEST_F(FrameTest, TextsFitAtTheirLongestValues) {
    HDC dc = CreateCompatibleDC(nullptr);
    struct Role {
        HFONT* font;
        MainFont role;
        int skinHeight;
    } roles[] = {{&font10, MainFont::Small, 10},
                 {&font11, MainFont::Text, 11},
                 {&font14, MainFont::Heading, 14},
                 {&font18CTA, MainFont::Caption, 18}};
    for (const std::string& language : textLanguages()) {
        SCOPED_TRACE(language);
        setLanguage(language);
        for (double scale : {kWindowScale, 0.703125, 0.9765625, 1.125, 1.5, 2.25}) {
            SCOPED_TRACE(scale);
            setWindowScale(scale);
            remakeMainFonts();
            for (const Role& r : roles) {
                LOGFONTW lf{};
                ASSERT_TRUE(GetObjectW(*r.font, sizeof lf, &lf));
                EXPECT_GE(-lf.lfHeight, kMinTextHeight);
                if (scale == kWindowScale && language == "en") EXPECT_GE(-lf.lfHeight, r.skinHeight * 0.75);
                EXPECT_EQ(mainTextsNotFitting(dc, r.role, *r.font), "") << "font height " << -lf.lfHeight;
            }
        }
    }
    setLanguage("en");
    setWindowScale(kWindowScale);
    remakeMainFonts();
    DeleteDC(dc);
}

// The faces: Segoe UI and Georgia where installed; elsewhere (Wine on Linux) an
// installed sans for the texts and an installed serif for the play caption.
TEST_F(FrameTest, CaptionIsASerifAndTheRestASans) {
    HDC dc = CreateCompatibleDC(nullptr);
    auto faceOf = [&](HFONT f, TEXTMETRICW& tm) {
        HGDIOBJ old = SelectObject(dc, f);
        wchar_t face[LF_FACESIZE] = {};
        GetTextFaceW(dc, LF_FACESIZE, face);
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        return std::wstring(face);
    };
    TEXTMETRICW tm{};
    std::wstring caption = faceOf(font18CTA, tm);
    EXPECT_EQ(caption, toWide(serifFace()));
    EXPECT_EQ(tm.tmPitchAndFamily & 0xF0, FF_ROMAN) << "the caption is drawn in a serif";
    std::wstring text = faceOf(font11, tm);
    EXPECT_EQ(text, toWide(sansFace()));
    EXPECT_EQ(tm.tmPitchAndFamily & 0xF0, FF_SWISS) << "the texts are drawn in a sans";
    DeleteDC(dc);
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

    // A new scale makes them again at the new size.
    setWindowScale(1.125);
    remakeMainFonts();
    ASSERT_TRUE(paintFrame(screen, s, true, Clock::now()));
    cleanupTempBrushes();
    BITMAP bm{};
    GetObjectW(GetCurrentObject(paintFrameDC(), OBJ_BITMAP), sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 1728);
    EXPECT_EQ(bm.bmHeight, 1152);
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
