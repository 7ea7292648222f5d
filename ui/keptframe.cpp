#include "ui/keptframe.h"

#include <string>

#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "ui/framefile.h"

namespace vdl {
namespace {

std::string keptBytes;  // the file as read; `kept.pixels` points into it
FrameFile kept;
std::vector<WinRect> keptRects;
int32_t keptRectsW = 0, keptRectsH = 0;
double keptRectsScale = 0;

const std::string& skinDigest() {
    static const std::string digest = [] {
        std::string_view png = skinPNG();
        return png.empty() ? std::string() : sha256Hex(png.data(), png.size());
    }();
    return digest;
}

std::string keptFramePath(int32_t w, int32_t h) {
    return path::join({updaterWorkBase(), frameFileName(skinDigest(), w, h)});
}

bool fitsWindow(int32_t w, int32_t h, double scale) { return w == windowW && h == windowH && scale == windowScale; }

}  // namespace

bool loadKeptFrame() {
    dropKeptFramePixels();
    keptRects.clear();
    if (skinDigest().empty()) return false;
    auto [bytes, err] = readFile(keptFramePath(windowW, windowH));
    if (err) return false;
    keptBytes = std::move(bytes);
    auto [f, derr] = decodeFrameFile(keptBytes);
    if (derr || !fitsWindow(f.width, f.height, f.scale) || f.skinDigest != skinDigest()) {
        dropKeptFramePixels();
        return false;
    }
    for (size_t i = 0; i + 3 < f.region.size(); i += 4)
        keptRects.push_back({f.region[i], f.region[i + 1], f.region[i + 2], f.region[i + 3]});
    keptRectsW = f.width;
    keptRectsH = f.height;
    keptRectsScale = f.scale;
    kept = std::move(f);
    return true;
}

std::string_view keptFramePixels(int bitsPerPixel) {
    if (kept.pixels.empty() || kept.bitsPerPixel != static_cast<uint32_t>(bitsPerPixel) ||
        !fitsWindow(kept.width, kept.height, kept.scale))
        return {};
    return kept.pixels;
}

void dropKeptFramePixels() {
    kept = FrameFile{};
    std::string().swap(keptBytes);
}

const std::vector<WinRect>* keptRegion() {
    if (keptRects.empty() || !fitsWindow(keptRectsW, keptRectsH, keptRectsScale)) return nullptr;
    return &keptRects;
}

void keepFrame(std::string_view pixels, int bitsPerPixel, const std::vector<WinRect>& region) {
    if (skinDigest().empty() || pixels.size() != size_t(windowW) * size_t(windowH) * 4) return;
    FrameFile f;
    f.width = windowW;
    f.height = windowH;
    f.scale = windowScale;
    f.bitsPerPixel = static_cast<uint32_t>(bitsPerPixel);
    f.skinDigest = skinDigest();
    for (const WinRect& r : region) f.region.insert(f.region.end(), {r.Left, r.Top, r.Right, r.Bottom});
    f.pixels = pixels;
    const std::string file = keptFramePath(windowW, windowH);
    // A cache: a failure to write it only means the next start scales the skin
    // again, and a file cut short fails its digest, so it is not flushed to the disk.
    (void)makeDirs(path::dir(file));
    (void)writeFile(file, encodeFrameFile(f));
}

}  // namespace vdl
