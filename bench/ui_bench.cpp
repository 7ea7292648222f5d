// bench_ui: the window shape and one frame of the main window, each beside a
// peer measured in the same run. Prints, medians of several repetitions:
//   region <ours ms> <peer ms> <same shape: yes|NO>
//   frame <ours ms> <peer ms>
// region: applySkinRegion against one CreateRectRgn and CombineRgn per run of opaque pixels.
// bench_ui --phases prints the start-up work of the window phase by phase.
// frame: one complete WM_PAINT of a real window through paintMain, download panel shown,
// against what every frame cost before the scaled skin was kept: the skin copied
// into a skin-sized surface and stretched with HALFTONE to window size.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "frame/state.h"
#include "ui/gdi.h"
#include "ui/paint.h"
#include "ui/skin.h"

using namespace vdl;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

HRGN regionByCombine() {
    HRGN master = CreateRectRgn(0, 0, 0, 0);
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
            int l = s(i), t = s(y), r = s(x), b = s(y + 1);
            if (r <= l) r = l + 1;
            if (b <= t) b = t + 1;
            HRGN run = CreateRectRgn(l, t, r, b);
            CombineRgn(master, master, run, RGN_OR);
            DeleteObject(run);
        }
    }
    return master;
}

template <class F>
double medianMs(int n, F f) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

LRESULT CALLBACK paintProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_PAINT) {
        paintMain(hwnd);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void downloadInProgress() {
    std::unique_lock lock(state.RWMutex);
    state.statusHeadline = "REALM ONLINE";
    state.statusDetail = "Authentication and world services are responding.";
    state.statusColor = 0x006CD543;
    state.actionText = "Downloading Data\\common.MPQ";
    state.clientBusy = true;
    state.clientOperation = "install";
    state.downloadFile = "Data\\enUS\\locale-enUS.MPQ";
    state.downloadDone = 1 << 30;
    state.downloadTotal = 3LL << 30;
    state.downloadCount = 12;
    state.downloadFiles = 40;
    state.downloadNet = 1 << 30;
    state.downloadStart = Clock::now() - std::chrono::seconds(30);
}

}  // namespace

// The start-up work of the window, one phase at a time, in ms.
void startupPhases() {
    auto t0 = std::chrono::steady_clock::now();
    auto lap = [&] {
        auto t = std::chrono::steady_clock::now();
        double ms = Ms(t - t0).count();
        t0 = t;
        return ms;
    };
    initSkin();
    double skin = lap();
    initGDI();
    double gdi = lap();
    HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr, nullptr, nullptr);
    double window = lap();
    applySkinRegion(w);
    double region = lap();
    HDC screen = GetDC(nullptr);
    lap();
    paintFrame(screen, takeSnapshot(), false, Clock::now());
    GdiFlush();
    double first = lap();
    paintFrame(screen, takeSnapshot(), false, Clock::now());
    GdiFlush();
    double second = lap();
    std::printf("phases skin %.1f gdi %.1f window %.1f region %.1f first-frame %.1f next-frame %.1f\n", skin, gdi,
                window, region, first, second);
    ReleaseDC(nullptr, screen);
}

int main(int argc, char**) {
    if (argc > 1) {
        startupPhases();
        return 0;
    }
    initSkin();
    initGDI();
    HWND a = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr, nullptr, nullptr);
    HWND b = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr, nullptr, nullptr);
    double ours = medianMs(9, [&] { applySkinRegion(a); });
    double peer = medianMs(9, [&] {
        HRGN r = regionByCombine();
        if (!SetWindowRgn(b, r, TRUE)) DeleteObject(r);
    });
    HRGN ra = CreateRectRgn(0, 0, 0, 0), rb = CreateRectRgn(0, 0, 0, 0);
    GetWindowRgn(a, ra);
    GetWindowRgn(b, rb);
    std::printf("region %.2f %.2f %s\n", ours, peer, EqualRgn(ra, rb) ? "yes" : "NO");
    DeleteObject(ra);
    DeleteObject(rb);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = paintProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VdlBenchPaint";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, L"VdlBenchPaint", L"bench", WS_POPUP, 0, 0, windowW, windowH, nullptr, nullptr,
                             nullptr, nullptr);
    ShowWindow(w, SW_SHOWNOACTIVATE);
    downloadInProgress();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    double frame = medianMs(31, [&] {
        InvalidateRect(w, nullptr, FALSE);
        UpdateWindow(w);  // sends WM_PAINT and returns after it
        GdiFlush();
    });

    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen), out = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, skinW, skinH), win = CreateCompatibleBitmap(screen, windowW, windowH);
    HGDIOBJ o1 = SelectObject(mem, bmp), o2 = SelectObject(out, win);
    double stretch = medianMs(31, [&] {
        drawSkin(mem);
        SetStretchBltMode(out, HALFTONE);
        StretchBlt(out, 0, 0, windowW, windowH, mem, 0, 0, skinW, skinH, SRCCOPY);
        GdiFlush();
    });
    std::printf("frame %.2f %.2f\n", frame, stretch);
    SelectObject(mem, o1);
    SelectObject(out, o2);
    DeleteObject(bmp);
    DeleteObject(win);
    DeleteDC(mem);
    DeleteDC(out);
    ReleaseDC(nullptr, screen);
    DestroyWindow(w);
    cleanupGDI();
    return 0;
}
