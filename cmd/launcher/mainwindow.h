#pragma once
// The main window's procedure: dragging, the twelve skin buttons by mouse and
// keyboard, repaint messages, the scale, and the probe and automatic update
// check at creation.
#include <windows.h>

namespace vdl {

inline constexpr wchar_t mainClassName[] = L"VendralLauncherNative";
inline constexpr double kAutoCheckDelaySeconds = 0.9;
// Skin rows above this form the drag band.
inline constexpr int kDragBandBottom = 220;

LRESULT CALLBACK mainWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The Play button's decision between installing, updating first and launching.
// Does nothing while a launch it started is still on its way.
void playClicked();
// What a click on a button (a ButtonId) does.
void pressButton(HWND hwnd, int button);
// The button the keyboard is on, and moving it there.
int mainFocus();
void setMainFocus(HWND hwnd, int button);
// Scales the window: fonts, shape and the kept frame follow.
void setWindowScaleOf(HWND hwnd, double scale);

}  // namespace vdl
