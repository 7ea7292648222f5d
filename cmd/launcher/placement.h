#pragma once
// Where the main window opens and at which scale: centred in the work area of
// the monitor under the pointer, or where the player last left it when that
// place is on a monitor that is present; the scale follows that monitor's DPI
// and shrinks until the window fits its work area. The last place is kept in
// the per-user work folder, one file per launcher folder.
#include <windows.h>

#include <optional>
#include <string>

#include "ui/display.h"

namespace vdl {

struct Placement {
    int x = 0, y = 0;
    double scale = 0.75;
};

// Window position for a centred window: (area - window) / 2, negatives clamped to 0.
int centredOrigin(int area, int window);
// Chooses the scale and the place; sets windowScale (and so windowW, windowH).
Placement choosePlacement();
// The window's origin in a work area: centred on `centre`, moved inside the
// area on each axis (its left or top edge when the window is larger).
POINT placeInside(const RECT& work, POINT centre, int w, int h);

// The file that keeps the place: "<work folder>\window-<launcher key>.json".
std::string windowPositionPath();
// The remembered centre of the window, if any.
std::optional<POINT> loadWindowPosition();
// Keeps the centre of `hwnd`'s normal (not minimised) rectangle; failures are ignored.
void saveWindowPosition(HWND hwnd);

}  // namespace vdl
