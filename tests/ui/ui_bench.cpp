// Benchmarks of the window shape and of one frame's paint, printed beside a
// peer measured in the same run. They report; they never fail.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ui/gdi.h"
#include "ui/paint.h"
#include "ui/skin.h"

using namespace vdl;
using Ms = std::chrono::duration<double, std::milli>;

// Peer: one CreateRectRgn and one CombineRgn per run of opaque pixels.
static HRGN regionByCombine() {
    // CombineRgn needs an existing region as its destination; an empty one adds nothing to the
    // union.
    HRGN master = CreateRectRgn(0, 0, 0, 0);
    // Skin to window coordinates at three quarters, halves rounded up: 1 gives 1, 2 gives 2, and 3
    // (2.25) also gives 2.
    auto s = [](int v) { return int(std::floor(v * 0.75 + 0.5)); };
    for (int y = 0; y < skinH; ++y) {
        const uint8_t* row = &skinAlpha[size_t(y) * skinW];
        for (int x = 0; x < skinW;) {
            if (row[x] < kOpaqueAlpha) {
                ++x;
                continue;
            }
            int i = x;
            while (x < skinW && row[x] >= kOpaqueAlpha) ++x;
            // Right and bottom edges are exclusive, and x already stands one past the run.
            int l = s(i), t = s(y), r = s(x), b = s(y + 1);
            // A narrow run can scale to nothing: pixel 2 alone spans s(2) = 2 to s(3) = 2, so it
            // is widened to end at 3.
            if (r <= l) r = l + 1;
            if (b <= t) b = t + 1;
            HRGN run = CreateRectRgn(l, t, r, b);
            CombineRgn(master, master, run, RGN_OR);
            // The union was copied into master, so the run is still ours to delete.
            DeleteObject(run);
        }
    }
    return master;
}

template <class F>
static double best(int n, F f) {
    // The fastest run is kept, since interruptions by other work only lengthen a run.
    double b = 1e30;
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        b = std::min(b, Ms(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
}

int main() {
    initSkin();
    initGDI();
    // Two windows that are never shown, so each method's region stays in place for the shape
    // comparison below.
    HWND a = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr, nullptr, nullptr);
    HWND b = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr, nullptr, nullptr);
    double ours = best(5, [&] { applySkinRegion(a); });
    double peer = best(5, [&] {
        HRGN r = regionByCombine();
        // After a successful SetWindowRgn the system owns the region; only on failure must it be
        // deleted here.
        if (!SetWindowRgn(b, r, TRUE)) DeleteObject(r);
    });
    // GetWindowRgn copies into a region that must already exist.
    HRGN ra = CreateRectRgn(0, 0, 0, 0), rb = CreateRectRgn(0, 0, 0, 0);
    GetWindowRgn(a, ra);
    GetWindowRgn(b, rb);
    std::printf("window region   ours (one ExtCreateRegion) %8.2f ms   peer (CombineRgn per run) %8.2f ms   "
                "ratio %.1fx   same shape: %s\n",
                ours, peer, peer / ours, EqualRgn(ra, rb) ? "yes" : "NO");

    // One frame with the download panel, into a skin-sized off-screen bitmap,
    // then the HALFTONE stretch to window size; peer: the skin copy alone.
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen), out = CreateCompatibleDC(screen);
    // Made from the screen DC, because a new memory DC holds a monochrome bitmap and would give
    // monochrome ones.
    HBITMAP bmp = CreateCompatibleBitmap(screen, skinW, skinH), win = CreateCompatibleBitmap(screen, windowW, windowH);
    HGDIOBJ o1 = SelectObject(mem, bmp), o2 = SelectObject(out, win);
    PaintSnapshot s;
    s.statusHeadline = "REALM ONLINE";
    s.statusDetail = "Authentication and world services are responding.";
    s.statusColor = 0x006CD543;
    s.actionText = "Downloading Data\\common.MPQ";
    s.clientBusy = true;
    s.clientOperation = "install";
    s.downloadFile = "Data\\enUS\\locale-enUS.MPQ";
    // 1 of 3 GiB after 30 seconds, about 34 MiB a second. The total needs the LL, as 3 GiB does
    // not fit a 32-bit int.
    s.downloadDone = 1 << 30;
    s.downloadTotal = 3LL << 30;
    s.downloadCount = 12;
    s.downloadFiles = 40;
    s.downloadNet = 1 << 30;
    s.downloadStart = Clock::now() - std::chrono::seconds(30);
    auto frame = [&](bool overlay) {
        drawSkin(mem);
        if (overlay) paintOver(mem, s, true, Clock::now());
        SetStretchBltMode(out, HALFTONE);
        StretchBlt(out, 0, 0, windowW, windowH, mem, 0, 0, skinW, skinH, SRCCOPY);
        cleanupTempBrushes();
        // GDI batches calls; flushing keeps the drawing inside the timed interval.
        GdiFlush();
    };
    double full = best(20, [&] { frame(true); });
    double bare = best(20, [&] { frame(false); });
    std::printf("paint one frame ours (skin + texts + panel) %8.2f ms   peer (skin copy and stretch only) %8.2f ms   "
                "ratio %.2fx\n",
                full, bare, full / bare);
    // The first bitmaps go back in before deletion, as a bitmap still selected into a DC cannot be
    // deleted.
    SelectObject(mem, o1);
    SelectObject(out, o2);
    DeleteObject(bmp);
    DeleteObject(win);
    DeleteDC(mem);
    DeleteDC(out);
    ReleaseDC(nullptr, screen);
    cleanupGDI();
    return 0;
}
