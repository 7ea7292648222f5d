#pragma once
// The main window's procedure: dragging, the twelve skin buttons, repaint
// messages, and the probe and automatic update check at creation.
#include <windows.h>

namespace vdl {

inline constexpr wchar_t mainClassName[] = L"VendralLauncherNative";
inline constexpr double kAutoCheckDelaySeconds = 0.9;
// Skin rows above this form the drag band.
inline constexpr int kDragBandBottom = 220;

LRESULT CALLBACK mainWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The Play button's decision between installing, updating first and launching.
void playClicked();

}  // namespace vdl
