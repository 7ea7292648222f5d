#include "ui/paint.h"

#include <cstdio>
#include <mutex>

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

// Copies the offscreen picture to the window and releases it, whatever way the paint ends.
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

void paintMain(HWND hwnd) {
    PaintGuard paint(hwnd);
    if (!paint.hdc) return;
    TempBrushCleanup brushes;  // destroyed after the copy below and before EndPaint
    Offscreen off(paint.hdc);
    HDC dc = off.target();
    drawSkin(dc);
    PaintSnapshot s = takeSnapshot();
    // Asked outside the lock: only whether Wow.exe can be found matters.
    bool clientFound = !getWowExecutable(false).err;
    paintOver(dc, s, clientFound, Clock::now());
}

}  // namespace vdl
