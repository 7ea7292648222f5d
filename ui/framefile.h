#pragma once
// The skin as scaled for the window, kept from one start for the next: the
// window's size and scale, the display's depth, the skin it was made from, the
// rectangles of the window's shape and the pixels, checked whole by a SHA-256
// of their own. A start that finds one fitting skips decoding and scaling the
// skin. Free of Windows headers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

struct FrameFile {
    int32_t width = 0, height = 0;
    double scale = 0;
    uint32_t bitsPerPixel = 0;
    std::string skinDigest;       // SHA-256 of the skin's PNG, in hex
    std::vector<int32_t> region;  // left, top, right, bottom of each rectangle
    std::string_view pixels;      // width * height 32-bit pixels, rows top-down
};

inline constexpr char kFrameFileMagic[8] = {'V', 'D', 'L', 'F', 'R', 'A', 'M', 'E'};
inline constexpr uint32_t kFrameFileVersion = 1;

std::string encodeFrameFile(const FrameFile& f);
// Reads a kept frame; its pixels point into `bytes`. Refuses anything but a
// whole file of this version whose digest holds.
Result<FrameFile> decodeFrameFile(std::string_view bytes);
// The same in pieces, so that a reader can put the pixels straight where they
// are used: the head is what comes before the pixels. `frameFileHeadBytes` reads
// its length from the first kFrameFileFixedHead bytes (0 when they cannot start
// a kept frame); `decodeFrameFileHead` reads the whole head of a file of
// `fileSize` bytes (a FrameFile without pixels); `frameFileSumHolds` checks the
// digest, the file's last 32 bytes, over the head and the pixels.
inline constexpr size_t kFrameFileFixedHead = 8 + 4 + 4 + 4 + 8 + 4 + 64 + 4;
size_t frameFileHeadBytes(std::string_view fixedHead);
Result<FrameFile> decodeFrameFileHead(std::string_view head, uint64_t fileSize);
bool frameFileSumHolds(std::string_view head, std::string_view pixels, std::string_view sum);

// The file's name in the work folder for a skin and a window size.
std::string frameFileName(std::string_view skinDigest, int32_t width, int32_t height);
// The wildcard pattern matching that name for every size.
std::string frameFilePattern(std::string_view skinDigest);

}  // namespace vdl
