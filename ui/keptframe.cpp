#include "ui/keptframe.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "frame/crashlog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "skin_digest.h"
#include "ui/framefile.h"

namespace vdl {
namespace {

// A kept frame read whole: its pixels straight in a bitmap the window's frame
// then draws on, and the shape's rectangles.
struct Loaded {
    HBITMAP bitmap = nullptr;
    uint32_t depth = 0;
    int32_t w = 0, h = 0;
    double scale = 0;
    std::vector<WinRect> rects;
};

// The frame for the window now (takeKeptFrameBitmap, keptRegion).
Loaded kept;
// A kept frame whose head fits the window, its pixels not read yet.
struct Pending {
    File file;  // open, at the pixels
    std::string head;
    FrameFile frame;
};
Pending pending;

// The newest kept frame, read before the window's size is known.
std::mutex preloadLock;
std::condition_variable preloadChanged;
bool preloadRunning = false;
Loaded preloaded;

void release(Loaded& l) {
    if (l.bitmap) DeleteObject(l.bitmap);
    l = Loaded{};
}

// The build takes the embedded skin's digest from the file it embeds: hashing the
// skin here would bring all of it (0.3 MB) into memory on every start.
const std::string& skinDigest() {
    static const std::string digest = skinPNG().empty() ? std::string() : std::string(kSkinSha256);
    return digest;
}

std::string keptFramePath(int32_t w, int32_t h) {
    return path::join({updaterWorkBase(), frameFileName(skinDigest(), w, h)});
}

bool fitsWindow(int32_t w, int32_t h, double scale) { return w == windowW && h == windowH && scale == windowScale; }

// Opens a kept frame made from this skin and reads its head; false when there
// is none that is whole enough to start.
bool readHead(const std::string& file, Pending& out) {
    if (skinDigest().empty()) return false;
    auto [in, err] = openFile(file, OpenMode::Read);
    if (err) return false;
    auto [size, serr] = in.size();
    std::string head(kFrameFileFixedHead, '\0');
    if (serr || in.readExactly(head.data(), head.size())) return false;
    const size_t headBytes = frameFileHeadBytes(head);
    if (headBytes < head.size() || uint64_t(headBytes) > uint64_t(size)) return false;
    head.resize(headBytes);
    if (in.readExactly(head.data() + kFrameFileFixedHead, headBytes - kFrameFileFixedHead)) return false;
    auto [f, derr] = decodeFrameFileHead(head, uint64_t(size));
    if (derr || f.skinDigest != skinDigest()) return false;
    out = Pending{std::move(in), std::move(head), std::move(f)};
    return true;
}

// Reads the pixels after the head into a new bitmap and checks the file's digest.
bool readPixels(Pending& p, Loaded& out) {
    const FrameFile& f = p.frame;
    // The pixels go straight into the bitmap: no copy of them is made or kept.
    BITMAPINFO bi = topDownBitmapInfo(f.width, f.height);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) return false;
    const size_t pixelBytes = size_t(f.width) * size_t(f.height) * 4;
    char sum[32];
    if (p.file.readExactly(bits, pixelBytes) || p.file.readExactly(sum, sizeof sum) ||
        !frameFileSumHolds(p.head, {static_cast<const char*>(bits), pixelBytes}, {sum, sizeof sum})) {
        DeleteObject(bitmap);
        return false;
    }
    Loaded l;
    for (size_t i = 0; i + 3 < f.region.size(); i += 4)
        l.rects.push_back({f.region[i], f.region[i + 1], f.region[i + 2], f.region[i + 3]});
    l.bitmap = bitmap;
    l.depth = f.bitsPerPixel;
    l.w = f.width;
    l.h = f.height;
    l.scale = f.scale;
    out = std::move(l);
    return true;
}

// The kept frame of this skin written last, whatever its size: the one a start
// on the same screen wants.
std::string newestKeptFrame() {
    if (skinDigest().empty()) return "";
    const std::string dir = updaterWorkBase();
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW(winPath(path::join({dir, frameFilePattern(skinDigest())})).c_str(),
                                FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::wstring best;
    ULONGLONG bestTime = 0;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        ULONGLONG t = (ULONGLONG(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        if (best.empty() || t > bestTime) {
            best = found.cFileName;
            bestTime = t;
        }
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return best.empty() ? "" : path::join({dir, toUtf8(best)});
}

}  // namespace

void expectKeptFramePreload() {
    std::lock_guard lock(preloadLock);
    release(preloaded);
    preloadRunning = true;
}

void preloadKeptFrame() {
    Loaded l;
    if (std::string file = newestKeptFrame(); !file.empty()) {
        Pending p;
        if (readHead(file, p)) (void)readPixels(p, l);
    }
    {
        std::lock_guard lock(preloadLock);
        if (preloadRunning) {
            release(preloaded);
            preloaded = std::move(l);
            preloadRunning = false;
        } else {
            release(l);  // nobody waits for it any more
        }
    }
    preloadChanged.notify_all();
}

void abandonKeptFramePreload() {
    {
        std::lock_guard lock(preloadLock);
        release(preloaded);
        preloadRunning = false;
    }
    preloadChanged.notify_all();
}

bool loadKeptFrameHead() {
    release(kept);
    pending = Pending{};
    Loaded early;
    {
        std::unique_lock lock(preloadLock);
        preloadChanged.wait(lock, [] { return !preloadRunning; });
        early = std::exchange(preloaded, Loaded{});
    }
    if (early.bitmap && fitsWindow(early.w, early.h, early.scale)) {
        kept = std::move(early);
        return true;
    }
    release(early);
    Pending p;
    if (!readHead(keptFramePath(windowW, windowH), p) || !fitsWindow(p.frame.width, p.frame.height, p.frame.scale))
        return false;
    pending = std::move(p);
    return true;
}

bool keptFramePending() { return pending.file.isOpen(); }

bool loadKeptFramePixels() {
    Pending p = std::exchange(pending, Pending{});
    if (!p.file.isOpen()) return false;
    Loaded l;
    if (!readPixels(p, l)) return false;
    release(kept);
    kept = std::move(l);
    return true;
}

HBITMAP takeKeptFrameBitmap(int bitsPerPixel) {
    if (!kept.bitmap || kept.depth != static_cast<uint32_t>(bitsPerPixel) || !fitsWindow(kept.w, kept.h, kept.scale))
        return nullptr;
    return std::exchange(kept.bitmap, nullptr);
}

void dropKeptFramePixels() {
    if (kept.bitmap) DeleteObject(std::exchange(kept.bitmap, nullptr));
}

const std::vector<WinRect>* keptRegion() {
    if (kept.rects.empty() || !fitsWindow(kept.w, kept.h, kept.scale)) return nullptr;
    return &kept.rects;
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
