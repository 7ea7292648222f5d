#pragma once
// Fonts, brushes and the drawing primitives the painter and the settings window use.
// Rectangles are skin coordinates (Rect); everything runs on the UI thread.
#include <windows.h>

#include <string_view>
#include <vector>

#include "ui/skin.h"

namespace vdl {

extern HFONT font10, font11, font12, font14, font18CTA;
extern HBRUSH brushBg, brushEdit;
// Brushes made during the current paint; empty between paints.
extern std::vector<HBRUSH> tempBrushes;

inline constexpr COLORREF kColorBg = 0x080A07;
inline constexpr COLORREF kColorEdit = 0x141A11;

void initGDI();
// Deletes every non-null font and brush of initGDI; the globals keep their stale values.
void cleanupGDI();

HFONT createFontFace(int size, int weight, std::string_view face);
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
