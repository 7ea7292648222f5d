#pragma once
// What screen readers see of the main window: an IAccessible for its client
// area whose children are the twelve buttons, the realm status, the activity
// line and, while the download panel shows, the progress bar. Windows' UI
// Automation serves it to Narrator; NVDA reads it directly.
#include <windows.h>

#include <ole2.h>
#include <oleacc.h>

#include <string>

namespace vdl {

// Child ids after the buttons (which are 1 + their ButtonId).
inline constexpr LONG kChildStatus = 13;
inline constexpr LONG kChildActivity = 14;
inline constexpr LONG kChildProgress = 15;

// Asks the window to press a button, as a click would (posted: a reader's call
// returns before any box the button opens).
inline constexpr UINT kPressButtonMessage = WM_APP + 11;

// The window's object, made on first use (UI thread); the caller gets its own reference.
IAccessible* mainAccessible(HWND hwnd);
// The answer to WM_GETOBJECT: the object for OBJID_CLIENT, otherwise what Windows answers.
LRESULT answerGetObject(HWND hwnd, WPARAM wParam, LPARAM lParam);
// Drops the window's reference (and forgets its tooltips) when it is destroyed.
void releaseMainAccessible();
// Tells readers what changed since the last call: names, the progress value,
// the progress bar shown or hidden (called for every repaint message).
void announceStateChanges(HWND hwnd);
// Tells readers the keyboard moved to `button` (a ButtonId).
void announceFocus(HWND hwnd, int button);

// The tooltip window of the buttons, made when the mouse first moves over a
// button (0 until then, or where tooltips cannot be made).
HWND mainTooltips();
void ensureTooltips(HWND hwnd);
// Moves the tooltips' rectangles to the window's current scale.
void placeTooltips(HWND hwnd);
// The tooltips' texts in the player's language, after it changed.
void retranslateTooltips(HWND hwnd);

}  // namespace vdl
