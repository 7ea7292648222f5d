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

#include "platform/error.h"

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
// The file's name in the work folder for a skin and a window size.
std::string frameFileName(std::string_view skinDigest, int32_t width, int32_t height);

}  // namespace vdl
