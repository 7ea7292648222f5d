#pragma once
// The skin picture, the two coordinate spaces, the button rectangles and the
// window's shape. The window is the skin drawn at windowScale of its size: 0.75
// at 96 DPI, following the monitor's DPI and lowered to fit its work area.
#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/png.h"

namespace vdl {

// A rectangle in skin coordinates.
struct Rect {
    int32_t X = 0, Y = 0, W = 0, H = 0;
    // Left and top edges inside, right and bottom edges outside.
    bool contains(int32_t x, int32_t y) const { return X <= x && x < X + W && Y <= y && y < Y + H; }
};

// Left, top, right, bottom in window coordinates.
struct WinRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const WinRect&) const = default;
};

inline constexpr Rect btnMin{1320, 102, 58, 58};
inline constexpr Rect btnClose{1380, 96, 66, 66};
inline constexpr Rect btnRefresh{574, 750, 132, 54};
inline constexpr Rect btnPlay{814, 503, 540, 121};
inline constexpr Rect btnRegister{780, 674, 192, 52};
inline constexpr Rect btnWebsite{980, 674, 193, 52};
inline constexpr Rect btnDiscord{1181, 674, 193, 52};
inline constexpr Rect btnCache{780, 732, 192, 52};
inline constexpr Rect btnFolder{980, 732, 193, 52};
inline constexpr Rect btnSettings{1181, 732, 193, 52};
inline constexpr Rect btnUpdate{780, 790, 315, 52};
inline constexpr Rect btnRepair{1102, 790, 272, 52};

// Pixels at or above this alpha belong to the window.
inline constexpr uint8_t kOpaqueAlpha = 24;
// The window's scale at 96 DPI.
inline constexpr double kWindowScale = 0.75;

extern int32_t skinW, skinH, windowW, windowH;
// Window pixels per skin pixel; windowW and windowH follow it.
extern double windowScale;
// Sets windowScale, and windowW and windowH to the skin's size at that scale
// (rounded, at least 1).
void setWindowScale(double s);
// The scale on a monitor: 0.75 x dpi / 96, lowered until a skinW by skinH
// picture fits a work area of workW by workH.
double fittedScale(int dpi, int32_t workW, int32_t workH, int32_t skinW, int32_t skinH);
// Top-down 32-bit BI_RGB pixels (blue, green, red, 0), premultiplied by alpha.
// The decoder's own buffer, converted in place.
extern PixelBuffer skinPixels;
// One alpha byte per pixel, index x + y * skinW.
extern std::vector<uint8_t> skinAlpha;

// The PNG embedded in the executable's resources (empty when missing).
std::string_view skinPNG();
// Decodes the embedded skin; a failure leaves everything as it was.
void initSkin();
// Decodes an 8-bit RGBA PNG into the skin globals; false (and nothing changed) on failure.
bool initSkinFromPNG(std::string_view png);
// The launcher's skin by its size alone, read from the PNG's header; the pixels
// are decoded when first needed (ensureSkinDecoded).
void initSkinSize();
// Counts the pictures decoded from another PNG than the one before, so that what
// was made from the skin knows when it is out of date (decoding the same PNG again
// keeps the count).
extern uint64_t skinVersion;
// The decoded copy is needed only to make the window's kept frame and its shape:
// once both are made it is given back (about 8 MB), and decoded again from the
// same PNG when a new scale needs them. True when the pixels are there.
bool ensureSkinDecoded();
void releaseDecodedSkin();
// 32-bit BI_RGB pixels, `w` by `h`, rows top-down.
BITMAPINFO topDownBitmapInfo(int32_t w, int32_t h);
void drawSkin(HDC hdc);
// Draws the whole skin stretched with HALFTONE to `w` by `h` at the origin of `hdc`:
// the same pixels as drawSkin into a skin-sized bitmap stretched so, without that bitmap.
void drawSkinScaled(HDC hdc, int32_t w, int32_t h);
// Draws the part `r` of the skin 1:1 at its own place (skin coordinates) into `hdc`.
void drawSkinPart(HDC hdc, const Rect& r);
void applySkinRegion(HWND hwnd);

// s(v) = floor(v * scale + 0.5).
int32_t scaleToWindow(int32_t v, double scale);
int32_t scaleToWindow(int32_t v);  // at windowScale
// A skin rectangle in window pixels at windowScale: its edges scaled.
Rect toWindow(const Rect& r);
// The window's outline: one rectangle per run of opaque skin pixels, scaled to
// window coordinates (each run at least one window pixel each way), merged into
// non-overlapping bands (rows top to bottom, left to right within a row, equal
// neighbouring rows joined). Its union is the union of the scaled runs.
std::vector<WinRect> skinRegionRects(const uint8_t* alpha, int32_t w, int32_t h, double scale = kWindowScale);

struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
Point toSkinCoords(int32_t x, int32_t y);
int32_t sx(LPARAM v);
int32_t sy(LPARAM v);

}  // namespace vdl
