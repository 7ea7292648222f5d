#pragma once
// Fonts, brushes and the drawing primitives the painter and the settings window use.
// Rectangles are in the target's own pixels; everything runs on the UI thread.
#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ui/skin.h"

namespace vdl {

// The main window's fonts, made for windowScale: their heights are the skin's
// (10, 11, 14, 18) scaled, never under kMinTextHeight, each lowered while a
// text it draws does not fit its place at its longest value. font12 is the
// settings window's font at 96 DPI.
extern HFONT font10, font11, font12, font14, font18CTA;
extern HBRUSH brushBg, brushEdit;
inline constexpr int kMinTextHeight = 9;
// Brushes made during the current paint; empty between paints.
extern std::vector<HBRUSH> tempBrushes;

inline constexpr COLORREF kColorBg = 0x080A07;
inline constexpr COLORREF kColorEdit = 0x141A11;

void initGDI();
// Deletes every non-null font and brush of initGDI; the globals keep their stale values.
void cleanupGDI();
// Makes the main window's fonts again for the current windowScale.
void remakeMainFonts();
// The character height of a skin text of height `h` on screen at `scale`.
int scaledTextHeight(int h, double scale);

// The faces asked for: Segoe UI and Georgia where they exist, otherwise the
// first installed face of a list of look-alikes (a Linux desktop under Wine
// has neither), so the caption stays a serif and the rest a sans.
std::string sansFace();
std::string serifFace();
// The first face of `candidates` that is installed (asked once per list), or the first candidate.
std::string firstInstalledFace(std::initializer_list<const char*> candidates);

// `family` is the pitch and family hint that picks a look-alike when the face is missing.
HFONT createFontFace(int size, int weight, std::string_view face, BYTE family = FF_SWISS | VARIABLE_PITCH);
HFONT createFont(int size, int weight);
HBRUSH createBrush(COLORREF c);

RECT winRect(const Rect& r);
void fill(HDC hdc, const Rect& r, HBRUSH brush);
void drawText(HDC hdc, std::string_view text, const Rect& r, HFONT font, COLORREF c, UINT flags);
void drawBorder(HDC hdc, const Rect& r, COLORREF c, int radius);
HBRUSH createTempBrush(COLORREF c);
void cleanupTempBrushes();

// Selects a GDI object into a DC and puts the previous one back on scope exit.
struct SelectGuard {
    HDC dc;
    HGDIOBJ old;
    SelectGuard(HDC d, HGDIOBJ obj) : dc(d), old(SelectObject(d, obj)) {}
    ~SelectGuard() {
        if (old) SelectObject(dc, old);
    }
    SelectGuard(const SelectGuard&) = delete;
    SelectGuard& operator=(const SelectGuard&) = delete;
};

// Deletes a GDI object (pen, brush, bitmap, region) on scope exit.
struct GdiObject {
    HGDIOBJ h = nullptr;
    GdiObject() = default;
    explicit GdiObject(HGDIOBJ obj) : h(obj) {}
    ~GdiObject() { reset(); }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    GdiObject(GdiObject&& o) noexcept : h(o.h) { o.h = nullptr; }
    void reset() {
        if (h) DeleteObject(h);
        h = nullptr;
    }
    HGDIOBJ release() {
        HGDIOBJ r = h;
        h = nullptr;
        return r;
    }
};

}  // namespace vdl
