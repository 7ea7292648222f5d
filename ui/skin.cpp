#include "ui/skin.h"

#include <algorithm>
#include <cmath>

#include "ui/gdi.h"
#include "ui/keptframe.h"
#include "ui/resources.h"

#include "ui/png.h"

namespace vdl {

int32_t skinW = 1536, skinH = 1024, windowW = 1152, windowH = 768;
double windowScale = kWindowScale;
PixelBuffer skinPixels;
std::vector<uint8_t> skinAlpha;
uint64_t skinVersion = 0;

namespace {
std::string_view lastDecodedPNG;  // what skinPixels came from
}  // namespace

std::string_view skinPNG() {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(kSkinResourceId), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!res) return {};
    HGLOBAL data = LoadResource(module, res);
    DWORD size = SizeofResource(module, res);
    if (!data || !size) return {};
    return {static_cast<const char*>(LockResource(data)), size};
}

void initSkin() { (void)initSkinFromPNG(skinPNG()); }

void initSkinSize() {
    std::string_view png = skinPNG();
    int32_t w = 0, h = 0;
    if (!pngSize(png, w, h) || w <= 0 || h <= 0) {
        initSkin();  // not a header read alone: the decoder says what is wrong
        return;
    }
    skinW = w;
    skinH = h;
    setWindowScale(windowScale);
    if (png.data() != lastDecodedPNG.data() || png.size() != lastDecodedPNG.size()) ++skinVersion;
    lastDecodedPNG = png;
}

bool initSkinFromPNG(std::string_view png) {
    if (png.empty()) return false;
    auto [img, err] = decodePNG(png);
    if (err) return false;
    int32_t w = img.width, h = img.height;
    // Converted in place: the decoded picture becomes the bitmap, without a second copy.
    PixelBuffer pixels = std::move(img.rgba);
    std::vector<uint8_t> alpha(size_t(w) * h);
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
        uint8_t* p = pixels.data() + 4 * i;
        uint32_t a = p[3];
        // 8-bit channels widened to 16 bits and premultiplied, then narrowed again.
        auto pre = [a](uint32_t c) { return uint8_t(((c * 257) * a / 255) >> 8); };
        uint8_t r = p[0], g = p[1], b = p[2];
        alpha[i] = uint8_t((a * 257) >> 8);
        p[0] = pre(b);
        p[1] = pre(g);
        p[2] = pre(r);
        p[3] = 0;
    }
    skinW = w;
    skinH = h;
    setWindowScale(windowScale);
    skinPixels = std::move(pixels);
    skinAlpha = std::move(alpha);
    if (png.data() != lastDecodedPNG.data() || png.size() != lastDecodedPNG.size()) ++skinVersion;
    lastDecodedPNG = png;
    return true;
}

bool ensureSkinDecoded() {
    if ((skinPixels.empty() || skinAlpha.empty()) && !lastDecodedPNG.empty()) (void)initSkinFromPNG(lastDecodedPNG);
    return !skinPixels.empty();
}

void releaseDecodedSkin() {
    PixelBuffer().swap(skinPixels);
    std::vector<uint8_t>().swap(skinAlpha);
}

BITMAPINFO topDownBitmapInfo(int32_t w, int32_t h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // rows run top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

void drawSkin(HDC hdc) {
    if (skinPixels.empty() || skinW <= 0 || skinH <= 0) {
        fill(hdc, Rect{0, 0, skinW, skinH}, brushBg);
        return;
    }
    BITMAPINFO bi = topDownBitmapInfo(skinW, skinH);
    StretchDIBits(hdc, 0, 0, skinW, skinH, 0, 0, skinW, skinH, skinPixels.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
}

void drawSkinScaled(HDC hdc, int32_t w, int32_t h) {
    if (skinPixels.empty() || skinW <= 0 || skinH <= 0) {
        fill(hdc, Rect{0, 0, w, h}, brushBg);
        return;
    }
    BITMAPINFO bi = topDownBitmapInfo(skinW, skinH);
    int oldMode = SetStretchBltMode(hdc, HALFTONE);
    StretchDIBits(hdc, 0, 0, w, h, 0, 0, skinW, skinH, skinPixels.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
    if (oldMode) SetStretchBltMode(hdc, oldMode);
}

void drawSkinPart(HDC hdc, const Rect& r) {
    if (skinPixels.empty() || skinW <= 0 || skinH <= 0) {
        fill(hdc, r, brushBg);
        return;
    }
    // Only the rows of the part are handed over, as a picture of their own: where a
    // source rectangle's rows are counted from differs between Windows versions
    // and Wine's drivers for a top-down DIB, but not when it covers every row.
    const int32_t top = std::clamp(r.Y, 0, skinH), bottom = std::clamp(r.Y + r.H, top, skinH);
    if (bottom <= top || r.W <= 0) return;
    BITMAPINFO bi = topDownBitmapInfo(skinW, skinH);
    bi.bmiHeader.biHeight = -(bottom - top);
    StretchDIBits(hdc, r.X, top, r.W, bottom - top, r.X, 0, r.W, bottom - top,
                  skinPixels.data() + size_t(top) * size_t(skinW) * 4, &bi, DIB_RGB_COLORS, SRCCOPY);
}

void setWindowScale(double s) {
    windowScale = s;
    windowW = std::max<int32_t>(1, int32_t(std::floor(skinW * s + 0.5)));
    windowH = std::max<int32_t>(1, int32_t(std::floor(skinH * s + 0.5)));
}

double fittedScale(int dpi, int32_t workW, int32_t workH, int32_t w, int32_t h) {
    double s = kWindowScale * (dpi > 0 ? dpi : 96) / 96.0;
    if (workW <= 0 || workH <= 0 || w <= 0 || h <= 0) return s;
    // floor(w * workW / w + 0.5) is workW: the lowered window fills the work area exactly.
    return std::min({s, double(workW) / w, double(workH) / h});
}

int32_t scaleToWindow(int32_t v, double scale) { return int32_t(std::floor(v * scale + 0.5)); }
int32_t scaleToWindow(int32_t v) { return scaleToWindow(v, windowScale); }

Rect toWindow(const Rect& r) {
    int32_t l = scaleToWindow(r.X), t = scaleToWindow(r.Y);
    return {l, t, scaleToWindow(r.X + r.W) - l, scaleToWindow(r.Y + r.H) - t};
}

std::vector<WinRect> skinRegionRects(const uint8_t* alpha, int32_t w, int32_t h, double scale) {
    std::vector<WinRect> out;
    if (!alpha || w <= 0 || h <= 0) return out;
    // Below scale 1 several skin rows fall on one window row; above it each skin
    // row covers its own band of window rows. Runs are collected per band.
    using Span = std::pair<int32_t, int32_t>;
    std::vector<Span> spans, prev;
    size_t prevStart = 0;  // index in out of the previous band's rectangles
    auto flushRow = [&](int32_t top, int32_t bottom) {
        std::sort(spans.begin(), spans.end());
        std::vector<Span> merged;
        for (const Span& s : spans) {
            if (!merged.empty() && s.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, s.second);
            else
                merged.push_back(s);
        }
        spans.clear();
        if (merged.empty()) {
            prev.clear();
            return;
        }
        // Same runs as the band just above: make those rectangles taller.
        if (!prev.empty() && merged == prev && out.size() - prevStart == prev.size() && out.back().Bottom == top) {
            for (size_t i = prevStart; i < out.size(); ++i) out[i].Bottom = bottom;
        } else {
            prevStart = out.size();
            for (const Span& s : merged) out.push_back(WinRect{s.first, top, s.second, bottom});
        }
        prev = std::move(merged);
    };
    int32_t rowTop = -1, rowBottom = -1;
    for (int32_t y = 0; y < h; ++y) {
        int32_t top = scaleToWindow(y, scale);
        if (top != rowTop) {
            if (rowTop >= 0) flushRow(rowTop, rowBottom);
            rowTop = top;
            rowBottom = std::max(scaleToWindow(y + 1, scale), top + 1);
        }
        const uint8_t* row = alpha + size_t(y) * w;
        for (int32_t x = 0; x < w;) {
            if (row[x] < kOpaqueAlpha) {
                ++x;
                continue;
            }
            int32_t i = x;
            while (x < w && row[x] >= kOpaqueAlpha) ++x;
            int32_t left = scaleToWindow(i, scale), right = scaleToWindow(x, scale);
            if (right <= left) right = left + 1;
            spans.emplace_back(left, right);
        }
    }
    if (rowTop >= 0) flushRow(rowTop, rowBottom);
    return out;
}

void applySkinRegion(HWND hwnd) {
    if (!hwnd) return;
    std::vector<WinRect> rects;
    if (const std::vector<WinRect>* kept = keptRegion()) {
        rects = *kept;  // kept with the frame of the last start at this size
    } else {
        if ((skinAlpha.empty() && !ensureSkinDecoded()) || skinAlpha.empty() || skinW <= 0 || skinH <= 0) return;
        rects = skinRegionRects(skinAlpha.data(), skinW, skinH, windowScale);
    }
    // One ExtCreateRegion call from all rectangles instead of one CombineRgn per run.
    std::vector<uint8_t> buf(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
    auto* data = reinterpret_cast<RGNDATA*>(buf.data());
    data->rdh.dwSize = sizeof(RGNDATAHEADER);
    data->rdh.iType = RDH_RECTANGLES;
    data->rdh.nCount = DWORD(rects.size());
    data->rdh.nRgnSize = DWORD(rects.size() * sizeof(RECT));
    RECT bounds{0, 0, 0, 0};
    auto* out = reinterpret_cast<RECT*>(data->Buffer);
    for (size_t i = 0; i < rects.size(); ++i) {
        out[i] = RECT{rects[i].Left, rects[i].Top, rects[i].Right, rects[i].Bottom};
        if (i == 0) bounds = out[i];
        bounds.left = std::min(bounds.left, out[i].left);
        bounds.top = std::min(bounds.top, out[i].top);
        bounds.right = std::max(bounds.right, out[i].right);
        bounds.bottom = std::max(bounds.bottom, out[i].bottom);
    }
    data->rdh.rcBound = bounds;
    HRGN master = ExtCreateRegion(nullptr, DWORD(buf.size()), data);
    if (!master) return;
    // On success Windows owns the region.
    if (!SetWindowRgn(hwnd, master, TRUE)) DeleteObject(master);
}

Point toSkinCoords(int32_t x, int32_t y) {
    if (windowW > 0 && windowH > 0)
        return {int32_t(double(skinW) * x / windowW), int32_t(double(skinH) * y / windowH)};
    return {x, y};
}

int32_t sx(LPARAM v) { return int16_t(uint16_t(uintptr_t(v) & 0xFFFF)); }
int32_t sy(LPARAM v) { return int16_t(uint16_t((uintptr_t(v) >> 16) & 0xFFFF)); }

}  // namespace vdl
