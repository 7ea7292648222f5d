#pragma once
// What the windows need to know of the screens: each monitor's DPI and work
// area, the size of a window frame at a DPI, and the dark title bar.
#include <windows.h>

namespace vdl {

// The DPI of a monitor (the system's where Windows has no per-monitor DPI).
int monitorDpi(HMONITOR monitor);
// The work area of a monitor (of the primary one when `monitor` is null).
RECT workArea(HMONITOR monitor);
// The size a frame of `style` adds around a client area at `dpi`.
SIZE frameSize(DWORD style, DWORD exStyle, int dpi);
// Asks for the dark title bar where Windows offers one; nothing happens elsewhere.
void useDarkTitleBar(HWND hwnd);

}  // namespace vdl
