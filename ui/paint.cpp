#include "ui/paint.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "client/location.h"
#include "installer/download.h"
#include "platform/text.h"
#include "version.h"
#include "ui/gdi.h"
#include "ui/skin.h"

namespace vdl {
namespace {

constexpr UINT kLeftLine = DT_SINGLELINE | DT_VCENTER;              // 0x24
constexpr UINT kLeftBlock = DT_WORDBREAK;                           // 0x10
constexpr UINT kCentredBlock = DT_CENTER | DT_VCENTER | DT_WORDBREAK;  // 0x15
constexpr UINT kCentredLine = DT_CENTER | DT_VCENTER | DT_SINGLELINE;  // 0x25

constexpr int32_t kBarInnerMax = 506;

void drawStatusAndFooter(HDC dc, const PaintSnapshot& s) {
    fill(dc, {322, 741, 245, 79}, createTempBrush(RGB(8, 20, 15)));
    fill(dc, {331, 756, 15, 15}, createTempBrush(s.statusColor));
    drawText(dc, s.statusHeadline, {357, 742, 205, 30}, font14, RGB(235, 226, 194), kLeftLine);
    drawText(dc, s.statusDetail, {357, 772, 205, 45}, font11, RGB(174, 185, 175), kLeftBlock);
    fill(dc, {961, 629, 287, 36}, createTempBrush(RGB(5, 17, 12)));
    drawText(dc, s.actionText, {954, 628, 330, 34}, font11, RGB(159, 185, 164), kCentredBlock);
    fill(dc, {1016, 850, 325, 40}, createTempBrush(RGB(6, 17, 12)));
    drawText(dc, versionLine(), {1018, 852, 320, 34}, font10, RGB(108, 128, 111), kCentredLine);
}

void drawDownloadPanel(HDC dc, const PaintSnapshot& s, Clock::time_point now) {
    fill(dc, {821, 410, 535, 89}, createTempBrush(RGB(5, 17, 12)));
    drawText(dc, downloadHeading(s.clientOperation), {832, 414, 510, 25}, font14, RGB(229, 205, 127), kLeftLine);
    drawText(dc, fileLine(s.downloadFile), {832, 439, 510, 22}, font10, RGB(154, 170, 157), kLeftLine);
    fill(dc, {832, 467, 510, 14}, createTempBrush(RGB(12, 33, 22)));
    drawBorder(dc, {832, 467, 510, 14}, RGB(83, 117, 77), 4);
    double percent = progressPercent(s.downloadDone, s.downloadTotal);
    int32_t innerW = barInnerWidth(percent);
    if (innerW > 0) fill(dc, {834, 469, innerW, 10}, createTempBrush(RGB(46, 167, 78)));
    double speed = downloadSpeed(s.downloadNet, s.downloadStart, now);
    std::string line = progressLine(percent, formatBytes(s.downloadDone), formatBytes(s.downloadTotal),
                                    formatBytes(int64_t(speed)), s.downloadCount, s.downloadFiles);
    drawText(dc, line, {832, 482, 510, 18}, font10, RGB(140, 159, 144), kLeftLine);
}

// Composes in skin coordinates and copies the picture to the window with one
// HALFTONE stretch, whatever way the paint ends: the path when the kept frame
// surfaces cannot be made or the skin's size is not a multiple of 4.
struct Offscreen {
    HDC windowDC = nullptr;
    HDC memDC = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ oldBitmap = nullptr;

    explicit Offscreen(HDC hdc) : windowDC(hdc) {
        memDC = CreateCompatibleDC(hdc);
        // From the window's DC: a bitmap made from memDC would be monochrome.
        if (memDC) bitmap = CreateCompatibleBitmap(hdc, skinW, skinH);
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
        int oldMode = SetStretchBltMode(windowDC, HALFTONE);
        StretchBlt(windowDC, 0, 0, windowW, windowH, memDC, 0, 0, skinW, skinH, SRCCOPY);
        if (oldMode) SetStretchBltMode(windowDC, oldMode);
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
    Surface(HDC like, int32_t w, int32_t h) {
        dc = CreateCompatibleDC(like);
        if (dc) bitmap = CreateCompatibleBitmap(like, w, h);
        if (bitmap) oldBitmap = SelectObject(dc, bitmap);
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

// Where a paint draws over the skin; each holds everything drawn there.
constexpr Rect kOverlayAreas[] = {
    {322, 741, 245, 79},   // status panel, dot and texts
    {954, 628, 330, 37},   // action strip and text
    {1016, 850, 325, 40},  // version footer
    {821, 410, 535, 90},   // download panel
    {968, 535, 350, 60},   // play caption and the line under it
};
// Skin pixels around an area that its HALFTONE stretch reads: the pixels near an
// area's edge blend overlay and skin, and the stretch of an area must see the
// same neighbours as the stretch of the whole picture.
constexpr int32_t kBlendMargin = 4;
constexpr int32_t kEdgeMargin = 8;
constexpr int32_t kSourceMargin = 12;

int32_t floorTo4(int32_t v) { return v >= 0 ? v / 4 * 4 : -((-v + 3) / 4 * 4); }
int32_t ceilTo4(int32_t v) { return -floorTo4(-v); }

// An area grown by `margin` on every side, with edges on multiples of 4 skin
// pixels (3 window pixels), clamped to the skin.
Rect alignedArea(const Rect& r, int32_t margin) {
    int32_t l = std::max(0, floorTo4(r.X - margin)), t = std::max(0, floorTo4(r.Y - margin));
    int32_t rr = std::min(skinW, ceilTo4(r.X + r.W + margin)), b = std::min(skinH, ceilTo4(r.Y + r.H + margin));
    return {l, t, rr - l, b - t};
}

// A rectangle in skin coordinates with edges on multiples of 4, as a region in window coordinates.
HRGN windowRegion(const Rect& r) {
    return CreateRectRgn(r.X * 3 / 4, r.Y * 3 / 4, (r.X + r.W) * 3 / 4, (r.Y + r.H) * 3 / 4);
}

// The frame surfaces kept from paint to paint: a window-sized back buffer that
// holds the skin stretched once, a work surface in skin coordinates under the
// overlay areas, where they are composed over the skin, and the stretched skin
// under each area with its edge ring, to put the ring back after each stretch.
struct FrameCache {
    Surface back, work;
    Surface rings[std::size(kOverlayAreas)];
    int32_t forSkinW = 0, forSkinH = 0;
    const void* forPixels = nullptr;
};
FrameCache frameCache;

// Start-up's frame preparation on a second thread. Only the UI thread starts it,
// tells it the skin is decoded, and waits for it.
std::thread framePreparation;
std::mutex skinDecodedLock;
std::condition_variable skinDecodedChanged;
bool skinDecodedFlag = false;

bool frameCacheUsable() {
    return frameCache.back && frameCache.forSkinW == skinW && frameCache.forSkinH == skinH &&
           frameCache.forPixels == static_cast<const void*>(skinPixels.data());
}

// An area's part of the window that its stretch writes: the area with its blend margin and edge ring.
Rect ringArea(const Rect& a) { return alignedArea(a, kBlendMargin + kEdgeMargin); }

// Makes the kept surfaces for the current skin; false leaves none.
bool makeFrameCache(HDC like) {
    frameCache = FrameCache{};
    if (skinW <= 0 || skinH <= 0 || skinW % 4 != 0 || skinH % 4 != 0) return false;
    // The work surface covers only the overlay areas with what their stretch reads.
    int32_t l = skinW, t = skinH, r = 0, b = 0;
    for (const Rect& a : kOverlayAreas) {
        Rect s = alignedArea(a, kBlendMargin + kEdgeMargin + kSourceMargin);
        l = std::min(l, s.X);
        t = std::min(t, s.Y);
        r = std::max(r, s.X + s.W);
        b = std::max(b, s.Y + s.H);
    }
    if (r <= l || b <= t) return false;
    // The skin is stretched once, straight into the back buffer: outside the
    // overlay areas the frame is that picture on every paint.
    FrameCache c;
    c.back = Surface(like, windowW, windowH);
    c.work = Surface(like, r - l, b - t);
    if (!c.back || !c.work) return false;
    drawSkinScaled(c.back.dc, windowW, windowH);
    for (size_t i = 0; i < std::size(kOverlayAreas); ++i) {
        Rect ring = ringArea(kOverlayAreas[i]);
        c.rings[i] = Surface(like, ring.W * 3 / 4, ring.H * 3 / 4);
        if (!c.rings[i]) return false;
        BitBlt(c.rings[i].dc, 0, 0, ring.W * 3 / 4, ring.H * 3 / 4, c.back.dc, ring.X * 3 / 4, ring.Y * 3 / 4, SRCCOPY);
    }
    SetViewportOrgEx(c.work.dc, -l, -t, nullptr);  // drawn in skin coordinates
    SetStretchBltMode(c.back.dc, HALFTONE);
    c.forSkinW = skinW;
    c.forSkinH = skinH;
    c.forPixels = skinPixels.data();
    frameCache = std::move(c);
    return true;
}

// The frame at window size in the back buffer, which holds the scaled skin
// outside the overlay areas: each area is composed over the skin and stretched
// with the whole picture's stretch clipped to that area, so that only its
// pixels are computed and the filter samples as for the whole picture (up to
// where the clipped stretch starts its stepping). A failed region or copy call
// (out of GDI handles, say) would leave the kept frame half drawn or drawn
// unclipped: the surfaces are then dropped and false sends the caller to a
// full repaint; the next paint makes them again.
bool composeFrame(const PaintSnapshot& s, bool clientFound, Clock::time_point now) {
    HDC work = frameCache.work.dc, back = frameCache.back.dc;
    for (const Rect& a : kOverlayAreas)
        drawSkinPart(work, alignedArea(a, kBlendMargin + kEdgeMargin + kSourceMargin));
    paintOver(work, s, clientFound, now);
    for (size_t i = 0; i < std::size(kOverlayAreas); ++i) {
        const Rect& a = kOverlayAreas[i];
        const Rect ring = ringArea(a);
        HRGN inner = windowRegion(alignedArea(a, kBlendMargin));
        HRGN outer = windowRegion(ring);
        bool ok = inner && outer && SelectClipRgn(back, outer) != ERROR &&
                  StretchBlt(back, 0, 0, windowW, windowH, work, 0, 0, skinW, skinH, SRCCOPY);
        // The stretch's own first and last rows and columns see a cut-off source:
        // that ring is plain stretched skin, which the area's kept copy holds exactly.
        ok = ok && CombineRgn(outer, outer, inner, RGN_DIFF) != ERROR && SelectClipRgn(back, outer) != ERROR &&
             BitBlt(back, ring.X * 3 / 4, ring.Y * 3 / 4, ring.W * 3 / 4, ring.H * 3 / 4, frameCache.rings[i].dc, 0,
                    0, SRCCOPY);
        if (inner) DeleteObject(inner);
        if (outer) DeleteObject(outer);
        if (!ok) {
            frameCache = FrameCache{};
            return false;
        }
    }
    SelectClipRgn(back, nullptr);
    return true;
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

PaintSnapshot takeSnapshot() {
    std::shared_lock lock(state.RWMutex);
    PaintSnapshot s;
    s.statusHeadline = state.statusHeadline;
    s.statusDetail = state.statusDetail;
    s.statusColor = state.statusColor;
    s.actionText = state.actionText;
    s.clientBusy = state.clientBusy;
    s.clientOperation = state.clientOperation;
    s.downloadFile = state.downloadFile;
    s.downloadDone = state.downloadDone;
    s.downloadTotal = state.downloadTotal;
    s.downloadCount = state.downloadCount;
    s.downloadFiles = state.downloadFiles;
    s.downloadNet = state.downloadNet;
    s.downloadStart = state.downloadStart;
    return s;
}

std::string versionLine() {
    return std::string("Native launcher v") + kLauncherVersion + "  |  Client 3.3.5a required";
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
                         int64_t count, int64_t files) {
    return format("%.1f%%  %.*s / %.*s  |  %.*s/s  |  Files %lld / %lld", 100 * percent, int(done.size()),
                  done.data(), int(total.size()), total.data(), int(speed.size()), speed.data(),
                  static_cast<long long>(count), static_cast<long long>(files));
}

std::string downloadHeading(std::string_view operation) {
    return operation == "repair" ? "Repairing Vendral Client" : "Downloading Vendral Client";
}

std::string playCaption(bool clientBusy, std::string_view operation, bool clientFound) {
    if (clientBusy) return operation == "repair" ? "REPAIRING CLIENT" : "INSTALLING GAME CLIENT";
    return clientFound ? "LAUNCH GAME CLIENT" : "INSTALL GAME CLIENT";
}

void paintOver(HDC dc, const PaintSnapshot& s, bool clientFound, Clock::time_point now) {
    drawStatusAndFooter(dc, s);
    if (s.clientBusy) drawDownloadPanel(dc, s, now);
    // No panel behind these: they lie on the play button's face.
    drawText(dc, playCaption(s.clientBusy, s.clientOperation, clientFound), {968, 535, 350, 42}, font18CTA,
             RGB(255, 241, 196), kCentredLine);
    drawText(dc, "Vendral Server", {968, 575, 350, 20}, font10, RGB(220, 236, 215), kCentredLine);
}

namespace {

// Start-up's second thread: readies the display, then makes the kept surfaces.
void prepareFrame() {
    // Opened at once: the display's first use costs most of start-up under
    // Wine, and runs here while the UI thread decodes the skin. Bitmaps made
    // like this DC have the window's format.
    HDC screen = GetDC(nullptr);
    {
        std::unique_lock lock(skinDecodedLock);
        skinDecodedChanged.wait(lock, [] { return skinDecodedFlag; });
    }
    if (!screen) return;
    // Without a skin the first paint takes the plain path, with the brushes made by then.
    if (!skinPixels.empty()) {
        try {
            makeFrameCache(screen);
        } catch (...) {
            // Left to the first paint, which makes the surfaces itself.
        }
    }
    ReleaseDC(nullptr, screen);
}

}  // namespace

void startFramePreparation() {
    waitForFramePreparation();
    {
        std::lock_guard lock(skinDecodedLock);
        skinDecodedFlag = false;
    }
    // Without the thread, the first paint makes the surfaces itself.
    try {
        framePreparation = std::thread(prepareFrame);
    } catch (const std::system_error&) {
    }
}

void waitForFramePreparation() {
    if (!framePreparation.joinable()) return;
    skinDecoded();  // a start-up that ended early: nothing is made
    framePreparation.join();
}

void skinDecoded() {
    {
        std::lock_guard lock(skinDecodedLock);
        skinDecodedFlag = true;
    }
    skinDecodedChanged.notify_all();
}

bool paintFrame(HDC like, const PaintSnapshot& s, bool clientFound, Clock::time_point now) {
    waitForFramePreparation();
    if (!frameCacheUsable() && !makeFrameCache(like)) return false;
    return composeFrame(s, clientFound, now);
}

HDC paintFrameDC() { return frameCache.back.dc; }

void releasePaintCache() {
    waitForFramePreparation();
    frameCache = FrameCache{};
}

void paintMain(HWND hwnd) {
    PaintGuard paint(hwnd);
    if (!paint.hdc) return;
    TempBrushCleanup brushes;  // runs before EndPaint on every way out
    PaintSnapshot s = takeSnapshot();
    // Asked outside the lock: only whether Wow.exe can be found matters.
    bool clientFound = !getWowExecutable(false).err;
    Clock::time_point now = Clock::now();
    if (paintFrame(paint.hdc, s, clientFound, now)) {
        BitBlt(paint.hdc, 0, 0, windowW, windowH, frameCache.back.dc, 0, 0, SRCCOPY);
        return;
    }
    Offscreen off(paint.hdc);
    HDC dc = off.target();
    drawSkin(dc);
    paintOver(dc, s, clientFound, now);
}

}  // namespace vdl
