/*
 * Picks the scale and top-left corner the main window opens with, and keeps the window's centre in
 * a small JSON file between runs. choosePlacement takes that centre, finds a monitor from it or
 * from the pointer, sets the shared window scale and then fits the window into the work area.
 * saveWindowPosition writes the file loadWindowPosition reads; without a launcher key there is no
 * path, and both do nothing.
 */
#include "cmd/launcher/placement.h"

#include <algorithm>

#include "cmd/launcher/instance.h"
#include "frame/crashlog.h"
#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"
#include "base/text.h"
#include "ui/display.h"
#include "ui/skin.h"

namespace vdl {

int centredOrigin(int area, int window) {
    int v = (area - window) / 2;
    return v < 0 ? 0 : v;
}

POINT placeInside(const RECT& work, POINT centre, int w, int h) {
    auto axis = [](LONG lo, LONG hi, LONG c, int size) {
        LONG v = c - size / 2;
        // The far edge is applied first and the near edge last, so the near edge wins when the
        // window does not fit: area 0 to 1000, size 1200, centre 500 gives -100, then -200, then
        // 0.
        v = std::min<LONG>(v, hi - size);
        return std::max<LONG>(v, lo);
    };
    return POINT{axis(work.left, work.right, centre.x, w), axis(work.top, work.bottom, centre.y, h)};
}

Placement choosePlacement() {
    std::optional<POINT> kept = loadWindowPosition();
    HMONITOR monitor = kept ? MonitorFromPoint(*kept, MONITOR_DEFAULTTONULL) : nullptr;
    if (!monitor) {
        kept.reset();  // that monitor is gone: the window opens where the player is
        POINT cursor{0, 0};
        GetCursorPos(&cursor);
        monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    }
    RECT work = workArea(monitor);
    Placement p;
    p.scale = fittedScale(monitorDpi(monitor), work.right - work.left, work.bottom - work.top, skinW, skinH);
    // Must come before windowW and windowH are read below, as they follow the scale.
    setWindowScale(p.scale);
    POINT centre = kept ? *kept : POINT{work.left + (work.right - work.left) / 2, work.top + (work.bottom - work.top) / 2};
    POINT origin = placeInside(work, centre, windowW, windowH);
    if (!kept) {
        // Centred from the area's edge, never before it.
        origin.x = work.left + centredOrigin(work.right - work.left, windowW);
        origin.y = work.top + centredOrigin(work.bottom - work.top, windowH);
    }
    p.x = origin.x;
    p.y = origin.y;
    return p;
}

std::string windowPositionPath() {
    std::string key = currentLauncherKey();
    if (key.empty()) return "";
    return path::join({updaterWorkBase(), "window-" + key + ".json"});
}

std::optional<POINT> loadWindowPosition() {
    std::string file = windowPositionPath();
    if (file.empty()) return std::nullopt;
    auto [bytes, err] = readFile(file);
    if (err) return std::nullopt;
    auto [doc, perr] = parseJson(bytes);
    if (perr || doc.kind != JsonValue::Kind::Object) return std::nullopt;
    std::optional<int64_t> x, y;
    for (const auto& [k, v] : doc.members) {
        // A member skipped here counts as absent, and the range check keeps the casts to LONG
        // below from truncating.
        if (v.kind != JsonValue::Kind::Number || !v.isInteger || v.integer < INT32_MIN || v.integer > INT32_MAX) continue;
        if (k == "x") x = v.integer;
        if (k == "y") y = v.integer;
    }
    if (!x || !y) return std::nullopt;
    return POINT{LONG(*x), LONG(*y)};
}

void saveWindowPosition(HWND hwnd) {
    std::string file = windowPositionPath();
    if (file.empty()) return;
    RECT r{};
    // GetWindowRect on a minimised window reports an off-screen parking spot, so the restored
    // rectangle is used instead.
    if (IsIconic(hwnd)) {
        WINDOWPLACEMENT wp{};
        wp.length = sizeof wp;
        if (!GetWindowPlacement(hwnd, &wp)) return;
        // Workspace coordinates: counted from the work area's corner, not the monitor's.
        r = wp.rcNormalPosition;
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        HMONITOR monitor = MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST);
        if (monitor && GetMonitorInfoW(monitor, &mi))
            OffsetRect(&r, mi.rcWork.left - mi.rcMonitor.left, mi.rcWork.top - mi.rcMonitor.top);
    } else if (!GetWindowRect(hwnd, &r)) {
        return;
    }
    // With the centre kept rather than the corner, the window reopens around the same middle even
    // at another scale.
    long cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    (void)makeDirs(path::dir(file));
    (void)writeFile(file, format("{\n  \"x\": %ld,\n  \"y\": %ld\n}\n", cx, cy));
}

}  // namespace vdl
