#include "ui/paint.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "frame/app.h"
#include "installer/download.h"
#include "base/text.h"
#include "lang/lang.h"
#include "version.h"
#include "ui/buttons.h"
#include "ui/gdi.h"
#include "ui/keptframe.h"
#include "ui/skin.h"

namespace vdl {
namespace {

constexpr UINT kLeftLine = DT_SINGLELINE | DT_VCENTER;              // 0x24
constexpr UINT kLeftBlock = DT_WORDBREAK;                           // 0x10
constexpr UINT kCentredBlock = DT_CENTER | DT_VCENTER | DT_WORDBREAK;  // 0x15
constexpr UINT kCentredLine = DT_CENTER | DT_VCENTER | DT_SINGLELINE;  // 0x25

constexpr int32_t kBarInnerMax = 506;

// The panel above Play whose words the feed's message replaces, and the news box's heading.
constexpr Rect kMessageRect{836, 416, 505, 78};
constexpr Rect kMessagePanel{818, 409, 540, 90};
constexpr Rect kNewsHeadingRect{100, 0, 618, 34};  // Y follows the box

// Each changing text's place (skin coordinates), font, format and the values
// it must hold whole: the longest it shows.
struct TextSlot {
    Rect rect;
    MainFont font;
    UINT format;
    std::vector<std::string> longest;
    bool wrapsAtMinimum = false;  // a centred line that breaks in two when even kMinTextHeight is too large
};

bool fontAtMinimum(HFONT font) {
    LOGFONTW lf{};
    return GetObjectW(font, sizeof lf, &lf) && -lf.lfHeight <= kMinTextHeight;
}

// In the current language: the fonts are made again when it changes.
// The longest of some texts (the day and month names of a date at its longest).
std::string longestText(std::initializer_list<const char*> keys) {
    std::string out;
    for (const char* key : keys)
        if (std::string t = tr(key); toWide(t).size() > toWide(out).size()) out = t;
    return out;
}

std::vector<TextSlot> textSlots() {
    const std::string big = formatBytes(int64_t(1023.99 * 1024 * 1024 * 1024));
    const std::string day =
        tr("time.day", {longestText({"time.sun", "time.mon", "time.tue", "time.wed", "time.thu", "time.fri", "time.sat"}),
                        "30", longestText({"time.jan", "time.feb", "time.mar", "time.apr", "time.may", "time.jun",
                                           "time.jul", "time.aug", "time.sep", "time.oct", "time.nov", "time.dec"})});
    return {
        {{357, 742, 205, 30}, MainFont::Heading, kLeftLine,
         {tr("status.checking"), tr("status.online"), tr("status.starting"), tr("status.offline"),
          tr("status.maintenance")}},
        {{357, 772, 205, 45}, MainFont::Text, kLeftBlock,
         {tr("status.contacting", {"logon.vendral.net"}), tr("status.onlineDetail"), tr("status.startingDetail"),
          tr("status.offlineDetail"), tr("feed.backOn", {day, "23:59"})}},
        {{954, 628, 330, 34}, MainFont::Text, kCentredBlock,
         {tr("action.ready"), tr("action.noRealmlist"), tr("action.repairStopped"),
          tr("update.complete", {"3.3.5a-2024.12"}),
          tr("feed.onDayText", {day, "23:59", "23:59", "Core and database upgrade, ~2 hours"})}},
        // The feed's message at its longest (280 characters) in the smallest of the sizes it tries, and
        // the words in the skin's place in a language other than English.
        {kMessageRect, MainFont::Small, kCentredBlock,
         {tr("main.panel"), "Double XP weekend from Friday 18:00 until Monday 06:00 server time! The Lich King raid resets on "
          "Wednesday, and the new battleground queue opens with the patch. Read the patch notes before you log "
          "in, and report any problem you meet to the staff on Discord. Thank you for playing on Vendral."}},
        {kNewsHeadingRect, MainFont::Small, kLeftLine, {tr("main.newsHeading")}},
        // One line, or two where a language's line is too long for one at the smallest size (drawCentred).
        {{1018, 852, 320, 34}, MainFont::Small, kCentredLine, {versionLine()}, true},
        {{832, 414, 510, 25}, MainFont::Heading, kLeftLine, {downloadHeading("install"), downloadHeading("repair")}},
        {{832, 439, 510, 22}, MainFont::Small, kLeftLine,
         {fileLine("Data\\enUS\\Interface\\AddOns\\Blizzard_AchievementUI\\Blizzard_AchievementUI.xml")}},
        {{832, 482, 510, 18}, MainFont::Small, kLeftLine,
         {progressLine(1, big, big, big, "", 99999, 99999),
          progressLine(0.999, big, big, big, timeLeftText(1.0, 359940), 99999, 99999, false),
          progressLine(0, big, big, big, timeLeftText(std::nullopt, 1), 99999, 99999, false)}},
        {{968, 535, 350, 42}, MainFont::Caption, kCentredLine,
         {playCaption(false, "", true), playCaption(false, "", false), playCaption(true, "update", true),
          playCaption(true, "install", true), playCaption(false, "", true, true)}},
        {{968, 575, 350, 20}, MainFont::Small, kCentredLine, {tr("main.serverName"), playSubline(true, false, 1)}},
    };
}

bool textFits(HDC dc, HFONT font, std::string_view text, const Rect& r, UINT format) {
    std::wstring wide = toWide(text);
    SelectGuard sel(dc, font);
    RECT need{0, 0, r.W, r.H};
    DrawTextW(dc, wide.c_str(), int(wide.size()), &need, (format & ~DT_VCENTER) | DT_CALCRECT | DT_NOPREFIX);
    return need.right - need.left <= r.W && need.bottom - need.top <= r.H;
}

constexpr COLORREF kFocusColor = RGB(255, 241, 196);
constexpr COLORREF kHoverColor = RGB(229, 205, 127);

// The mark of one button: a darker face while pressed, a gold outline while the
// pointer is over it, a dotted ring while it has the keyboard's focus.
void drawButtonMarks(HDC dc, const ButtonFeedback& f) {
    const int32_t radius = std::max(2, scaleToWindow(10));
    if (Rect pr = controlRect(f.pressed); pr.W > 0) {
        Rect r = toWindow(pr);
        GdiObject shade(CreateSolidBrush(RGB(176, 176, 176)));
        SelectGuard sel(dc, shade.h);
        PatBlt(dc, r.X, r.Y, r.W, r.H, 0x00A000C9);  // destination AND pattern: darker
    }
    int outlined = f.pressed >= 0 ? f.pressed : f.hover;
    if (Rect orr = controlRect(outlined); orr.W > 0) {
        Rect r = toWindow(orr);
        drawBorder(dc, r, kHoverColor, radius);
        drawBorder(dc, {r.X + 1, r.Y + 1, r.W - 2, r.H - 2}, kHoverColor, radius);
    }
    if (Rect fr = controlRect(f.focus); f.focusShown && fr.W > 0) {
        Rect r = toWindow(fr);
        int32_t inset = std::max(3, scaleToWindow(5));
        GdiObject pen(CreatePen(PS_DOT, 1, kFocusColor));
        SelectGuard selPen(dc, pen.h);
        SelectGuard selBrush(dc, GetStockObject(NULL_BRUSH));
        int oldBk = SetBkMode(dc, TRANSPARENT);
        Rectangle(dc, r.X + inset, r.Y + inset, r.X + r.W - inset, r.Y + r.H - inset);
        SetBkMode(dc, oldBk);
    }
}

// A text centred in its box: on one line where it fits or the font can still be
// made smaller, else broken into lines centred as a block (DT_VCENTER centres
// single lines only).
void drawCentred(HDC dc, const std::string& text, const Rect& r, HFONT font, COLORREF color) {
    if (textFits(dc, font, text, r, kCentredLine) || !fontAtMinimum(font))
        return drawText(dc, text, r, font, color, kCentredLine);
    std::wstring wide = toWide(text);
    RECT need{0, 0, r.W, r.H};
    {
        SelectGuard sel(dc, font);
        DrawTextW(dc, wide.c_str(), int(wide.size()), &need, DT_CENTER | DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    }
    const int32_t h = std::min<int32_t>(r.H, need.bottom - need.top);
    drawText(dc, text, {r.X, r.Y + (r.H - h) / 2, r.W, h}, font, color, kCentredBlock);
}

void drawVersionLine(HDC dc) {
    drawCentred(dc, versionLine(), toWindow({1018, 852, 320, 34}), font10, RGB(108, 128, 111));
}

void drawStatusAndFooter(HDC dc, const PaintSnapshot& s) {
    const ShownStatus status = shownStatus(s.statusHeadline, s.statusDetail, s.statusColor, s.feed);
    fill(dc, toWindow({322, 741, 245, 79}), createTempBrush(RGB(8, 20, 15)));
    fill(dc, toWindow({331, 756, 15, 15}), createTempBrush(status.color));
    drawText(dc, status.headline, toWindow({357, 742, 205, 30}), font14, RGB(235, 226, 194), kLeftLine);
    drawText(dc, status.detail, toWindow({357, 772, 205, 45}), font11, RGB(174, 185, 175), kLeftBlock);
    fill(dc, toWindow({961, 629, 287, 36}), createTempBrush(RGB(5, 17, 12)));
    drawText(dc, s.actionText, toWindow({954, 628, 330, 34}), font11, RGB(159, 185, 164), kCentredBlock);
    fill(dc, toWindow({1016, 850, 325, 40}), createTempBrush(RGB(6, 17, 12)));
    drawVersionLine(dc);
}

// The feed's message in place of the skin's words above Play: the largest of
// the main fonts it fits in whole, down to the small one, which it always fits.
void drawFeedMessage(HDC dc, const std::string& message) {
    // The whole inside of the panel: the skin's words reach closer to its edge than the download panel does.
    fill(dc, toWindow(kMessagePanel), createTempBrush(RGB(5, 17, 12)));
    const Rect r = toWindow(kMessageRect);
    HFONT font = font10;
    for (HFONT f : {font14, font11})
        if (textFits(dc, f, message, r, kCentredBlock)) {
            font = f;
            break;
        }
    // DT_VCENTER centres single lines only: a block is placed by its measured height.
    std::wstring wide = toWide(message);
    RECT need{0, 0, r.W, r.H};
    {
        SelectGuard sel(dc, font);
        DrawTextW(dc, wide.c_str(), int(wide.size()), &need, DT_CENTER | DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    }
    const int32_t h = std::min<int32_t>(r.H, need.bottom - need.top);
    drawText(dc, message, {r.X, r.Y + (r.H - h) / 2, r.W, h}, font, RGB(235, 226, 194), kCentredBlock);
}

// The feed's news at the foot of the picture: a heading, then a row per link
// with its date; the caption line under them is covered.
void drawNews(HDC dc, const std::vector<FeedLink>& news) {
    const int links = std::min<int>(int(news.size()), kNewsLinkSlots);
    const Rect box = newsBoxRect(links);
    fill(dc, toWindow(box), createTempBrush(RGB(8, 20, 15)));
    drawBorder(dc, toWindow(box), RGB(83, 117, 77), std::max(1, scaleToWindow(6)));
    Rect heading = kNewsHeadingRect;
    heading.Y = box.Y + 8;
    drawText(dc, tr("main.newsHeading"), toWindow(heading), font10, RGB(229, 205, 127), kLeftLine);
    for (int i = 0; i < links; ++i) {
        const Rect row = newsLinkRect(i, links);
        const Rect dateRect{row.X + 8, row.Y, 110, row.H};
        const Rect titleRect{row.X + 122, row.Y, row.W - 130, row.H};
        drawText(dc, news[size_t(i)].date, toWindow(dateRect), font10, RGB(154, 170, 157), kLeftLine);
        drawText(dc, news[size_t(i)].title, toWindow(titleRect), font10, RGB(235, 226, 194),
                 kLeftLine | DT_END_ELLIPSIS);
    }
}

void drawDownloadPanel(HDC dc, const PaintSnapshot& s, Clock::time_point now) {
    fill(dc, toWindow({821, 410, 535, 89}), createTempBrush(RGB(5, 17, 12)));
    drawText(dc, downloadHeading(s.clientBusy ? s.clientOperation : s.clientPaused), toWindow({832, 414, 510, 25}), font14, RGB(229, 205, 127),
             kLeftLine);
    drawText(dc, fileLine(s.downloadFile), toWindow({832, 439, 510, 22}), font10, RGB(154, 170, 157), kLeftLine);
    fill(dc, toWindow({832, 467, 510, 14}), createTempBrush(RGB(12, 33, 22)));
    drawBorder(dc, toWindow({832, 467, 510, 14}), RGB(83, 117, 77), std::max(1, scaleToWindow(4)));
    double percent = progressPercent(s.downloadDone, s.downloadTotal);
    int32_t innerW = barInnerWidth(percent);
    if (innerW > 0) fill(dc, toWindow({834, 469, innerW, 10}), createTempBrush(RGB(46, 167, 78)));
    double speed = downloadSpeed(s.downloadNet, s.downloadStart, now);
    // Paused, nothing arrives: no time left is worked out.
    const std::string left =
        s.clientBusy ? timeLeftText(smoothedRate(s.downloadRate, now), s.downloadTotal - s.downloadDone) : "";
    const std::string done = formatBytes(s.downloadDone), total = formatBytes(s.downloadTotal),
                      rate = formatBytes(int64_t(speed));
    std::string line = progressLine(percent, done, total, rate, left, s.downloadCount, s.downloadFiles);
    // The time left goes before the file count: the count gives way where both do not fit.
    const Rect place = toWindow({832, 482, 510, 18});
    if (!left.empty() && !textFits(dc, font10, line, place, kLeftLine))
        line = progressLine(percent, done, total, rate, left, s.downloadCount, s.downloadFiles, false);
    drawText(dc, line, place, font10, RGB(140, 159, 144), kLeftLine);
}

// A window-sized memory surface for a paint that cannot use the kept frame;
// copied to the window when the paint ends.
struct Offscreen {
    HDC windowDC = nullptr;
    HDC memDC = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ oldBitmap = nullptr;

    explicit Offscreen(HDC hdc) : windowDC(hdc) {
        memDC = CreateCompatibleDC(hdc);
        // From the window's DC: a bitmap made from memDC would be monochrome.
        if (memDC) bitmap = CreateCompatibleBitmap(hdc, windowW, windowH);
        if (bitmap) oldBitmap = SelectObject(memDC, bitmap);
        if (!oldBitmap) {
            if (bitmap) DeleteObject(bitmap);
            if (memDC) DeleteDC(memDC);
            memDC = nullptr;
            bitmap = nullptr;
        }
    }
    HDC target() const { return oldBitmap ? memDC : windowDC; }
    ~Offscreen() {
        if (!oldBitmap) return;
        BitBlt(windowDC, 0, 0, windowW, windowH, memDC, 0, 0, SRCCOPY);
        SelectObject(memDC, oldBitmap);
        DeleteObject(bitmap);
        DeleteDC(memDC);
    }
    Offscreen(const Offscreen&) = delete;
    Offscreen& operator=(const Offscreen&) = delete;
};

// A memory DC with its own bitmap selected, released on destruction.
struct Surface {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ oldBitmap = nullptr;

    Surface() = default;
    Surface(HDC like, int32_t w, int32_t h) : Surface(like, CreateCompatibleBitmap(like, w, h)) {}
    // Takes `owned` (released with the surface, or at once on failure).
    Surface(HDC like, HBITMAP owned) : bitmap(owned) {
        if (bitmap) dc = CreateCompatibleDC(like);
        if (dc) oldBitmap = SelectObject(dc, bitmap);
        if (!oldBitmap) release();
    }
    explicit operator bool() const { return oldBitmap != nullptr; }
    void release() {
        if (oldBitmap) SelectObject(dc, oldBitmap);
        if (bitmap) DeleteObject(bitmap);
        if (dc) DeleteDC(dc);
        dc = nullptr;
        bitmap = nullptr;
        oldBitmap = nullptr;
    }
    ~Surface() { release(); }
    Surface(Surface&& o) noexcept { *this = std::move(o); }
    Surface& operator=(Surface&& o) noexcept {
        if (this != &o) {
            release();
            std::swap(dc, o.dc);
            std::swap(bitmap, o.bitmap);
            std::swap(oldBitmap, o.oldBitmap);
        }
        return *this;
    }
};

// Where a paint draws over the skin (skin coordinates): the panels and texts,
// and the buttons for their marks. Each paint first puts the kept skin back there.
std::vector<Rect> overlayAreas() {
    std::vector<Rect> areas = {
        {322, 741, 245, 79},   // status panel, dot and texts
        {954, 628, 330, 37},   // action strip and text
        {1016, 850, 325, 40},  // version footer
        {821, 410, 535, 90},   // download panel
        {968, 535, 350, 60},   // play caption and the line under it
        kMessagePanel,                // the feed's message
        newsBoxRect(kNewsLinkSlots),  // the feed's news at their most
    };
    for (const ButtonInfo& b : kButtons) areas.push_back(b.rect);
    return areas;
}

// The frame kept from paint to paint, for one scale: the window-sized frame
// drawn over the skin scaled to the window, and small copies of the scaled skin
// under each area a paint draws over, which each paint puts back first. One
// window-sized surface, not two: the frame is 3.4 MB at 96 DPI.
struct FrameCache {
    Surface back;
    std::vector<Rect> areas;   // window coordinates
    Surface patches;           // the skin under each area, packed in one surface
    std::vector<POINT> patchAt;  // where each area's copy lies in it
    double forScale = 0;
    int32_t forW = 0, forH = 0;
    uint64_t forSkin = 0;  // skinVersion
    bool toKeep = false;   // scaled by this start: kept for the next once the window is shaped
};
FrameCache frameCache;

// Start-up's frame preparation on a second thread. Only the UI thread starts it,
// tells it the skin is decoded, and waits for its frame work (the thread may
// go on with afterFramePreparation's work, which nothing waits for).
bool framePreparing = false;  // UI thread only
// Never destroyed: that thread may still be leaving them as the process ends.
std::mutex& skinDecodedLock = *new std::mutex;
std::condition_variable& skinDecodedChanged = *new std::condition_variable;
bool skinDecodedFlag = false;
bool keptSettledFlag = false;
bool framePreparedFlag = false;

bool frameCacheUsable() {
    return frameCache.back && frameCache.forScale == windowScale && frameCache.forW == windowW &&
           frameCache.forH == windowH && frameCache.forSkin == skinVersion;
}

// Rectangles of the given sizes placed in rows (shelves) of at most `width`,
// tallest first: where each lies, and the size of the whole.
struct Packing {
    std::vector<POINT> at;
    int32_t width = 0, height = 0;
};
Packing packShelves(const std::vector<Rect>& sizes, int32_t width) {
    std::vector<size_t> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a].H > sizes[b].H; });
    Packing p;
    p.at.resize(sizes.size());
    int32_t x = 0, y = 0, shelf = 0;
    for (size_t i : order) {
        if (x > 0 && x + sizes[i].W > width) {
            y += shelf;
            x = 0;
            shelf = 0;
        }
        p.at[i] = {x, y};
        x += sizes[i].W;
        p.width = std::max(p.width, x);
        shelf = std::max(shelf, sizes[i].H);
    }
    p.height = y + shelf;
    return p;
}
// The smallest of a few shelf widths: one surface for every copy, a little
// larger than the copies together, instead of a surface each (each costs a
// millisecond or more to make under Wine).
Packing packPatches(const std::vector<Rect>& areas) {
    int32_t widest = 1, total = 0;
    for (const Rect& a : areas) {
        widest = std::max(widest, a.W);
        total += a.W;
    }
    Packing best;
    for (int32_t w = widest;; w += std::max(1, widest / 4)) {
        Packing p = packShelves(areas, w);
        if (best.at.empty() || int64_t(p.width) * p.height < int64_t(best.width) * best.height) best = std::move(p);
        if (w >= total) break;
    }
    return best;
}

// Makes the kept surfaces for the current skin and scale; false leaves none.
// With `givePixelsBack`, the decoded skin's pixels are given back as soon as they
// are scaled, which keeps the peak of memory at start-up lower (only for a
// caller that alone uses them meanwhile). With `scaled` (taken), the skin comes
// already scaled, as the last start kept it.
bool makeFrameCache(HDC like, bool givePixelsBack = false, HBITMAP scaled = nullptr) {
    frameCache = FrameCache{};
    if (windowW <= 0 || windowH <= 0) {
        if (scaled) DeleteObject(scaled);
        return false;
    }
    FrameCache c;
    if (scaled) {
        c.back = Surface(like, scaled);
    } else {
        c.back = Surface(like, windowW, windowH);
        if (!c.back) return false;
        // The one scaling of the skin for this scale; every frame starts from it.
        drawSkinScaled(c.back.dc, windowW, windowH);
        if (givePixelsBack) PixelBuffer().swap(skinPixels);
        c.toKeep = true;
    }
    if (!c.back) return false;
    for (const Rect& a : overlayAreas()) {
        Rect w = toWindow(a);
        // One pixel more each way: rounding never leaves a mark of the last frame.
        c.areas.push_back({w.X - 1, w.Y - 1, w.W + 2, w.H + 2});
    }
    Packing packed = packPatches(c.areas);
    c.patches = Surface(like, packed.width, packed.height);
    if (!c.patches) return false;
    c.patchAt = std::move(packed.at);
    for (size_t i = 0; i < c.areas.size(); ++i) {
        const Rect& w = c.areas[i];
        BitBlt(c.patches.dc, c.patchAt[i].x, c.patchAt[i].y, w.W, w.H, c.back.dc, w.X, w.Y, SRCCOPY);
    }
    c.forScale = windowScale;
    c.forW = windowW;
    c.forH = windowH;
    c.forSkin = skinVersion;
    frameCache = std::move(c);
    return true;
}

// Puts the scaled skin back under every area a paint draws over.
void restoreSkinUnderOverlays() {
    for (size_t i = 0; i < frameCache.areas.size(); ++i) {
        const Rect& w = frameCache.areas[i];
        BitBlt(frameCache.back.dc, w.X, w.Y, w.W, w.H, frameCache.patches.dc, frameCache.patchAt[i].x,
               frameCache.patchAt[i].y, SRCCOPY);
    }
}

// The frame in the back buffer: the kept skin put back under every area drawn
// over, then the panels, texts and marks drawn at the window's resolution.
void composeFrame(const PaintSnapshot& s, bool clientFound, Clock::time_point now) {
    restoreSkinUnderOverlays();
    paintOver(frameCache.back.dc, s, clientFound, now);
}

struct PaintGuard {
    HWND hwnd;
    PAINTSTRUCT ps{};
    HDC hdc;
    explicit PaintGuard(HWND h) : hwnd(h), hdc(BeginPaint(h, &ps)) {}
    ~PaintGuard() {
        if (hdc) EndPaint(hwnd, &ps);
    }
    PaintGuard(const PaintGuard&) = delete;
    PaintGuard& operator=(const PaintGuard&) = delete;
};

struct TempBrushCleanup {
    ~TempBrushCleanup() { cleanupTempBrushes(); }
};

}  // namespace

ButtonFeedback buttonFeedback;

bool mainTextsFit(HDC dc, MainFont role, HFONT font) { return mainTextsNotFitting(dc, role, font).empty(); }

std::string mainTextsNotFitting(HDC dc, MainFont role, HFONT font) {
    std::string out;
    for (const TextSlot& slot : textSlots()) {
        if (slot.font != role) continue;
        for (const std::string& text : slot.longest)
            if (!textFits(dc, font, text, toWindow(slot.rect), slot.format) &&
                !(slot.wrapsAtMinimum && fontAtMinimum(font) && textFits(dc, font, text, toWindow(slot.rect), kCentredBlock)))
                out += "\"" + text + "\"\n";
    }
    return out;
}

PaintSnapshot takeSnapshot() {
    PaintSnapshot s;
    s.buttons = buttonFeedback;
    std::shared_lock lock(state.RWMutex);
    s.statusHeadline = state.statusHeadline;
    s.statusDetail = state.statusDetail;
    s.statusColor = state.statusColor;
    s.actionText = state.actionText;
    s.clientBusy = state.clientBusy;
    s.clientOperation = state.clientOperation;
    s.clientPaused = state.clientPaused;
    s.downloadFile = state.downloadFile;
    s.downloadDone = state.downloadDone;
    s.downloadTotal = state.downloadTotal;
    s.downloadCount = state.downloadCount;
    s.downloadFiles = state.downloadFiles;
    s.downloadNet = state.downloadNet;
    s.downloadStart = state.downloadStart;
    s.downloadRate = state.downloadRate;
    s.clientPresent = state.clientPresent;
    s.feed = state.feed;
    return s;
}

ShownStatus shownStatus(const std::string& headline, const std::string& detail, COLORREF color, const FeedView& feed) {
    // The probe has the last word: a realm that answers is online, window or not.
    if (feed.maintenanceDetail.empty() || headline == tr("status.online")) return {headline, detail, color};
    return {tr("status.maintenance"), feed.maintenanceDetail, kStatusMaintenanceColor};
}

std::string versionLine() {
    return tr("main.versionLine", {kLauncherVersion});
}

std::string fileLine(std::string_view file) {
    if (file.size() <= 70) return std::string(file);
    return "..." + std::string(file.substr(file.size() - 67));
}

double progressPercent(int64_t done, int64_t total) {
    if (total <= 0) return 0;
    double p = double(done) / double(total);
    if (p < 0) return 0;
    if (p > 1) return 1;
    return p;
}

int32_t barInnerWidth(double percent) { return int32_t(kBarInnerMax * percent); }

double downloadSpeed(int64_t net, Clock::time_point start, Clock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    double elapsed = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
    return elapsed > 0 ? double(net) / elapsed : 0;
}

std::string progressLine(double percent, std::string_view done, std::string_view total, std::string_view speed,
                         std::string_view timeLeft, int64_t count, int64_t files, bool withFiles) {
    // Parts of a list, each a text of its own: the percentage and sizes, the time left, the files.
    std::string line = tr("download.progress", {decimalText(format("%.1f", 100 * percent)), done, total, speed});
    if (!timeLeft.empty()) line += "  |  " + std::string(timeLeft);
    if (withFiles) line += "  |  " + tr("download.files", {std::to_string(count), std::to_string(files)});
    return line;
}

std::string downloadHeading(std::string_view operation) {
    return tr(operation == "repair" ? "download.headingRepair" : "download.headingInstall");
}

const char* playCaptionKey(bool clientBusy, std::string_view operation, bool clientFound, bool paused) {
    if (clientBusy) return operation == "install" || operation == "repair" ? "caption.pause" : "caption.installing";
    if (paused) return "caption.resume";
    return clientFound ? "caption.launch" : "caption.install";
}

std::string playCaption(bool clientBusy, std::string_view operation, bool clientFound, bool paused) {
    return tr(playCaptionKey(clientBusy, operation, clientFound, paused));
}

std::string playSubline(bool clientBusy, bool paused, double percent) {
    return clientBusy || paused ? tr("main.percent", {decimalText(format("%.1f", 100 * percent))}) : tr("main.serverName");
}

void paintOver(HDC dc, const PaintSnapshot& s, bool clientFound, Clock::time_point now) {
    drawStatusAndFooter(dc, s);
    const bool paused = !s.clientBusy && !s.clientPaused.empty();
    if (s.clientBusy || paused)
        drawDownloadPanel(dc, s, now);
    else if (!s.feed.message.empty())
        drawFeedMessage(dc, s.feed.message);
    else if (currentLanguage() != "en")  // the skin's own words are English
        drawFeedMessage(dc, tr("main.panel"));
    if (!s.feed.news.empty()) drawNews(dc, s.feed.news);
    // Marks first: the caption stays readable on a pressed Play.
    drawButtonMarks(dc, s.buttons);
    // No panel behind these: they lie on the play button's face.
    drawText(dc, playCaption(s.clientBusy, s.clientOperation, clientFound, paused), toWindow({968, 535, 350, 42}),
             font18CTA, RGB(255, 241, 196), kCentredLine);
    drawText(dc, playSubline(s.clientBusy, paused, progressPercent(s.downloadDone, s.downloadTotal)),
             toWindow({968, 575, 350, 20}), font10, RGB(220, 236, 215), kCentredLine);
}

namespace {

// Tells the UI thread what became of a kept frame's pixels (settleKeptFrame).
void keptFrameSettled() {
    {
        std::lock_guard lock(skinDecodedLock);
        keptSettledFlag = true;
    }
    skinDecodedChanged.notify_all();
}

// Start-up's second thread: readies the display, then makes the kept surfaces.
void prepareFrame() {
    // A later start reads the frame the last one kept while the UI thread waits
    // for the display; a first start finds none at once.
    preloadKeptFrame();
    startupStep("kept frame read early (second thread)");
    // The display's first use costs most of start-up under Wine, and runs here
    // while the UI thread decodes the skin. Bitmaps made like this DC have the
    // window's format.
    HDC screen = GetDC(nullptr);
    startupStep("display opened (second thread)");
    {
        std::unique_lock lock(skinDecodedLock);
        skinDecodedChanged.wait(lock, [] { return skinDecodedFlag; });
    }
    // A kept frame's pixels are read here while the UI thread makes the window.
    if (keptFramePending()) {
        (void)loadKeptFramePixels();
        startupStep("kept frame read (second thread)");
    }
    // The skin as the last start scaled it, on a display of the same depth; else
    // the decoded skin. Without either the first paint makes the surfaces itself.
    HBITMAP kept = screen ? takeKeptFrameBitmap(GetDeviceCaps(screen, BITSPIXEL)) : nullptr;
    dropKeptFramePixels();
    const bool fromSkin = screen && !kept && !skinPixels.empty();
    // From here the UI thread may decode the skin if it finds nothing kept: this
    // thread no longer looks at it unless it was decoded before.
    keptFrameSettled();
    if (kept || fromSkin) {
        try {
            // The UI thread uses only the skin's alpha until it waits for this thread.
            makeFrameCache(screen, true, kept);
            startupStep(kept ? "frame made from the kept one (second thread)" : "frame made (second thread)");
        } catch (...) {
            // Left to the first paint, which makes the surfaces itself.
        }
    }
    if (screen) ReleaseDC(nullptr, screen);
}

}  // namespace

std::atomic<void (*)()> afterFramePreparation{nullptr};

void startFramePreparation() {
    waitForFramePreparation();
    {
        std::lock_guard lock(skinDecodedLock);
        skinDecodedFlag = false;
        keptSettledFlag = false;
        framePreparedFlag = false;
    }
    // Without the thread, the first paint makes the surfaces itself.
    expectKeptFramePreload();
    try {
        std::thread([] {
            prepareFrame();
            void (*then)() = afterFramePreparation.exchange(nullptr);
            {
                std::lock_guard lock(skinDecodedLock);
                framePreparedFlag = true;
            }
            skinDecodedChanged.notify_all();
            if (then) then();
        }).detach();
        framePreparing = true;
    } catch (const std::system_error&) {
        abandonKeptFramePreload();
    }
}

void waitForFramePreparation() {
    if (!framePreparing) return;
    skinDecoded();  // a start-up that ended early: nothing is made
    std::unique_lock lock(skinDecodedLock);
    skinDecodedChanged.wait(lock, [] { return framePreparedFlag; });
    framePreparing = false;
}

void skinDecoded() {
    {
        std::lock_guard lock(skinDecodedLock);
        skinDecodedFlag = true;
    }
    skinDecodedChanged.notify_all();
}

void settleKeptFrame() {
    if (framePreparing) {
        std::unique_lock lock(skinDecodedLock);
        skinDecodedChanged.wait(lock, [] { return keptSettledFlag; });
    } else if (keptFramePending()) {
        (void)loadKeptFramePixels();  // no second thread: read here
    }
}

bool paintFrame(HDC like, const PaintSnapshot& s, bool clientFound, Clock::time_point now) {
    waitForFramePreparation();
    if (!frameCacheUsable()) {
        if (HBITMAP kept = takeKeptFrameBitmap(GetDeviceCaps(like, BITSPIXEL))) {
            if (!makeFrameCache(like, false, kept)) return false;
        } else {
            (void)ensureSkinDecoded();  // given back after an earlier frame was made
            if (!makeFrameCache(like)) return false;
        }
    }
    composeFrame(s, clientFound, now);
    return true;
}

HDC paintFrameDC() { return frameCache.back.dc; }

bool paintFrameKept() { return frameCacheUsable(); }

void keepFrameForNextStart() {
    if (!frameCacheUsable() || !frameCache.toKeep) return;
    frameCache.toKeep = false;
    // Kept only where reading the pixels back gives exactly what was drawn, and
    // with the shape, which needs the skin's alpha.
    const int depth = GetDeviceCaps(frameCache.back.dc, BITSPIXEL);
    if (depth != 32 || skinAlpha.empty()) return;
    std::vector<WinRect> region = skinRegionRects(skinAlpha.data(), skinW, skinH, windowScale);
    std::string pixels(size_t(windowW) * size_t(windowH) * 4, '\0');
    BITMAPINFO bi = topDownBitmapInfo(windowW, windowH);
    // The skin alone: every paint draws its frame again over it.
    restoreSkinUnderOverlays();
    // A bitmap is read while no DC holds it.
    SelectObject(frameCache.back.dc, frameCache.back.oldBitmap);
    const int rows = GetDIBits(frameCache.back.dc, frameCache.back.bitmap, 0, UINT(windowH), pixels.data(), &bi,
                               DIB_RGB_COLORS);
    SelectObject(frameCache.back.dc, frameCache.back.bitmap);
    if (rows != windowH) return;
    keepFrame(pixels, depth, region);
}

void releasePaintCache() {
    waitForFramePreparation();
    frameCache = FrameCache{};
}

void paintMain(HWND hwnd) {
    PaintGuard paint(hwnd);
    if (!paint.hdc) return;
    TempBrushCleanup brushes;  // runs before EndPaint on every way out
    PaintSnapshot s = takeSnapshot();
    // The client's presence comes from the shared state, kept current by the
    // main window: a paint never waits for a disk.
    Clock::time_point now = Clock::now();
    if (paintFrame(paint.hdc, s, s.clientPresent, now)) {
        const RECT& r = paint.ps.rcPaint;
        BitBlt(paint.hdc, r.left, r.top, r.right - r.left, r.bottom - r.top, frameCache.back.dc, r.left, r.top,
               SRCCOPY);
        return;
    }
    Offscreen off(paint.hdc);
    HDC dc = off.target();
    (void)ensureSkinDecoded();
    drawSkinScaled(dc, windowW, windowH);
    paintOver(dc, s, s.clientPresent, now);
}

}  // namespace vdl
