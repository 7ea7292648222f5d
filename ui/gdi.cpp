/*
 * Makes and releases the GDI fonts and brushes the windows draw with, and wraps the basic drawing
 * calls. initGDI fills the globals, remakeMainFonts replaces the four scaled fonts through the
 * kRoles table, and cleanupGDI deletes them all. Faces come from a cached search of the installed
 * fonts, and sizes from measuring the main window's longest texts. Brushes made during a paint
 * collect in tempBrushes until cleanupTempBrushes deletes them.
 */
#include "ui/gdi.h"

#include <cmath>
#include <map>
#include <mutex>

#include "base/text.h"
#include "platform/win.h"
#include "ui/paint.h"

namespace vdl {

HFONT font10, font11, font12, font14, font18CTA;
HBRUSH brushBg, brushEdit;
std::vector<HBRUSH> tempBrushes;

namespace {

int CALLBACK faceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;  // one is enough
}

bool faceInstalled(HDC dc, std::string_view face) {
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    std::wstring wide = toWide(face);
    // An empty name would match every installed font. LF_FACESIZE counts the terminating zero,
    // which the zeroed struct supplies, so 31 characters is the longest name accepted.
    if (wide.empty() || wide.size() >= LF_FACESIZE) return false;
    wide.copy(lf.lfFaceName, wide.size());
    bool found = false;
    EnumFontFamiliesExW(dc, &lf, faceFound, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

// The main window's fonts by role: their skin height, weight and face.
struct FontRole {
    HFONT* font;
    MainFont role;
    int height;
    int weight;
    bool serif;
};
// font12 is absent because it does not follow windowScale; initGDI makes it once.
const FontRole kRoles[] = {
    {&font10, MainFont::Small, 10, FW_NORMAL, false},
    {&font11, MainFont::Text, 11, FW_NORMAL, false},
    {&font14, MainFont::Heading, 14, FW_NORMAL, false},
    {&font18CTA, MainFont::Caption, 18, FW_BOLD, true},
};

HFONT roleFont(const FontRole& r, int height) {
    return r.serif ? createFontFace(height, r.weight, serifFace(), FF_ROMAN | VARIABLE_PITCH)
                   : createFont(height, r.weight);
}

}  // namespace

std::string firstInstalledFace(std::initializer_list<const char*> candidates) {
    static std::mutex lock;
    static std::map<std::string, std::string> chosen;
    std::string key;
    // The newline keeps lists apart that would otherwise join to the same text, such as {"ab",
    // "c"} and {"a", "bc"}.
    for (const char* c : candidates) key += std::string(c) + '\n';
    std::lock_guard guard(lock);
    if (auto it = chosen.find(key); it != chosen.end()) return it->second;
    std::string face = candidates.size() ? *candidates.begin() : "";
    if (HDC dc = CreateCompatibleDC(nullptr)) {
        for (const char* c : candidates) {
            if (faceInstalled(dc, c)) {
                face = c;
                break;
            }
        }
        DeleteDC(dc);
    }
    // A fallback is remembered too, so a face installed later goes unnoticed while the process
    // runs.
    chosen[key] = face;
    return face;
}

// Look-alikes by width first: Selawik and Gelasio are drawn to the metrics of
// Segoe UI and Georgia, Liberation to those of Arial and Times New Roman.
std::string sansFace() {
    return firstInstalledFace({"Segoe UI", "Selawik", "Liberation Sans", "Arial", "Tahoma", "DejaVu Sans"});
}
std::string serifFace() {
    return firstInstalledFace({"Georgia", "Gelasio", "Liberation Serif", "Times New Roman", "DejaVu Serif"});
}

int scaledTextHeight(int h, double scale) {
    // Rounds up: 10 at 1.25 is 12.5, so 13; at 0.75 it is 8, raised to 9. The small subtraction
    // stops floating-point noise just above a whole number from adding a pixel.
    return std::max(kMinTextHeight, int(std::ceil(h * scale - 1e-9)));
}

void remakeMainFonts() {
    HDC dc = CreateCompatibleDC(nullptr);
    for (const FontRole& r : kRoles) {
        int h = scaledTextHeight(r.height, windowScale);
        HFONT f = roleFont(r, h);
        // Shrinks one pixel at a time and stops at kMinTextHeight even if a text still does not
        // fit. Without a DC nothing can be measured, so the scaled height stands.
        while (dc && h > kMinTextHeight && !mainTextsFit(dc, r.role, f)) {
            DeleteObject(f);
            f = roleFont(r, --h);
        }
        // The old handle dies here, so callers must read the globals again rather than hold a copy
        // across this call.
        if (*r.font) DeleteObject(*r.font);
        *r.font = f;
    }
    if (dc) DeleteDC(dc);
}

void initGDI() {
    // remakeMainFonts deletes any non-null handle it replaces, so stale ones left by cleanupGDI
    // must be cleared first.
    font10 = font11 = font14 = font18CTA = nullptr;
    remakeMainFonts();
    font12 = createFont(12, FW_SEMIBOLD);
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

HFONT createFontFace(int size, int weight, std::string_view face, BYTE family) {
    // A negative height selects by character height, not cell height.
    return CreateFontW(-size, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, family, utf16ptr(face));
}

HFONT createFont(int size, int weight) { return createFontFace(size, weight, sansFace()); }

HBRUSH createBrush(COLORREF c) { return CreateSolidBrush(c); }

// Right and bottom are exclusive: {10, 20, 30, 40} becomes {10, 20, 40, 60}.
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
    // Text colour and background mode stay changed on the DC; only the font is put back.
    SetBkMode(hdc, TRANSPARENT);
    RECT wr = winRect(r);
    DrawTextW(hdc, wide.get(), -1, &wr, flags | DT_NOPREFIX);
}

// Outlines r and leaves its inside untouched. RoundRect takes the corner ellipse's full width and
// height, so a radius of 6 curves over about 3 pixels.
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

// The list owns the brush: callers must not delete it or use it after cleanupTempBrushes.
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
