#pragma once
// PNG decoding to 8-bit RGBA (kept apart so the decoder compiles once).
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vdl {

struct RGBAImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom, not premultiplied
};

Result<RGBAImage> decodePNG(std::string_view png);

}  // namespace vdl
