/*
 * Answers DPI, work area and frame questions and asks for the dark title bar. Functions that older
 * Windows lacks are looked up at run time, once per process, and the result is kept in a static,
 * failure included. Each caller then falls back to an older way or does nothing.
 */
#include "ui/display.h"

#include "platform/syslib.h"

namespace vdl {
namespace {

using GetDpiForMonitorFn = HRESULT WINAPI(HMONITOR, int, UINT*, UINT*);
using AdjustWindowRectExForDpiFn = BOOL WINAPI(RECT*, DWORD, BOOL, DWORD, UINT);
using DwmSetWindowAttributeFn = HRESULT WINAPI(HWND, DWORD, const void*, DWORD);

// 96 is the DPI of 100% scaling, used when there is no screen context or no sensible value.
int systemDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

}  // namespace

int monitorDpi(HMONITOR monitor) {
    // Windows 8.1 and later know each monitor's own DPI; before, there is one.
    static const Result<FARPROC> bound = bindSystemProc(L"shcore.dll", "GetDpiForMonitor");
    if (!bound.err && monitor) {
        UINT x = 0, y = 0;
        auto fn = reinterpret_cast<GetDpiForMonitorFn*>(bound.value);
        if (SUCCEEDED(fn(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x > 0) return int(x);
    }
    return systemDpi();
}

RECT workArea(HMONITOR monitor) {
    if (!monitor) monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (monitor && GetMonitorInfoW(monitor, &mi)) return mi.rcWork;
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// Starts from an empty client area, so the result is the frame alone: edges of -8, -31, 8 and 8
// give 16 by 39. No menu is counted, and the fallback cannot take `dpi` into account.
SIZE frameSize(DWORD style, DWORD exStyle, int dpi) {
    static const Result<FARPROC> bound = bindSystemProc(L"user32.dll", "AdjustWindowRectExForDpi");
    RECT r{0, 0, 0, 0};
    if (!bound.err)
        reinterpret_cast<AdjustWindowRectExForDpiFn*>(bound.value)(&r, style, FALSE, exStyle, UINT(dpi));
    else
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

void useDarkTitleBar(HWND hwnd) {
    static const Result<FARPROC> bound = bindSystemProc(L"dwmapi.dll", "DwmSetWindowAttribute");
    if (bound.err) return;
    auto fn = reinterpret_cast<DwmSetWindowAttributeFn*>(bound.value);
    BOOL dark = TRUE;
    // 20 since Windows 10 20H1 (DWMWA_USE_IMMERSIVE_DARK_MODE), 19 on the builds before it.
    if (FAILED(fn(hwnd, 20, &dark, sizeof dark))) (void)fn(hwnd, 19, &dark, sizeof dark);
}

}  // namespace vdl
