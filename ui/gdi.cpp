#include "ui/gdi.h"

#include "platform/win.h"
#include "ui/paint.h"

namespace vdl {

HFONT font10, font11, font12, font14, font18CTA;
HBRUSH brushBg, brushEdit;
std::vector<HBRUSH> tempBrushes;

void initGDI() {
    font10 = createFont(10, FW_NORMAL);
    font11 = createFont(11, FW_NORMAL);
    font12 = createFont(12, FW_SEMIBOLD);
    font14 = createFont(14, FW_NORMAL);
    font18CTA = createFontFace(18, FW_BOLD, "Georgia");
    brushBg = createBrush(kColorBg);
    brushEdit = createBrush(kColorEdit);
}

void cleanupGDI() {
    for (HGDIOBJ h : {static_cast<HGDIOBJ>(font10), static_cast<HGDIOBJ>(font11), static_cast<HGDIOBJ>(font12),
                      static_cast<HGDIOBJ>(font14), static_cast<HGDIOBJ>(font18CTA), static_cast<HGDIOBJ>(brushBg),
                      static_cast<HGDIOBJ>(brushEdit)}) {
        if (h) DeleteObject(h);
    }
    releasePaintCache();
}

HFONT createFontFace(int size, int weight, std::string_view face) {
    // A negative height selects by character height, not cell height.
    return CreateFontW(-size, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, utf16ptr(face));
}

HFONT createFont(int size, int weight) { return createFontFace(size, weight, "Segoe UI"); }

HBRUSH createBrush(COLORREF c) { return CreateSolidBrush(c); }

RECT winRect(const Rect& r) { return RECT{r.X, r.Y, r.X + r.W, r.Y + r.H}; }

void fill(HDC hdc, const Rect& r, HBRUSH brush) {
    RECT wr = winRect(r);
    FillRect(hdc, &wr, brush);
}

void drawText(HDC hdc, std::string_view text, const Rect& r, HFONT font, COLORREF c, UINT flags) {
    // A text holding a NUL has no UTF-16 form; DrawTextW would read through a null pointer.
    Utf16Ptr wide = utf16ptr(text);
    if (!wide.get()) return;
    SelectGuard sel(hdc, font);
    SetTextColor(hdc, c);
    SetBkMode(hdc, TRANSPARENT);
    RECT wr = winRect(r);
    DrawTextW(hdc, wide.get(), -1, &wr, flags | DT_NOPREFIX);
}

void drawBorder(HDC hdc, const Rect& r, COLORREF c, int radius) {
    GdiObject pen(CreatePen(PS_SOLID, 1, c));
    SelectGuard selPen(hdc, pen.h);
    SelectGuard selBrush(hdc, GetStockObject(NULL_BRUSH));
    if (radius <= 0)
        Rectangle(hdc, r.X, r.Y, r.X + r.W, r.Y + r.H);
    else
        RoundRect(hdc, r.X, r.Y, r.X + r.W, r.Y + r.H, radius, radius);
    // Guards restore the brush, then the pen, before the pen is deleted.
}

HBRUSH createTempBrush(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    tempBrushes.push_back(b);
    return b;
}

void cleanupTempBrushes() {
    for (HBRUSH b : tempBrushes) DeleteObject(b);
    tempBrushes.clear();
}

}  // namespace vdl
