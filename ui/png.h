#pragma once
// PNG decoding to 8-bit RGBA (kept apart so the decoder compiles once).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vdl {

// Bytes in the buffer the decoder made, kept there: a picture is never copied.
struct PixelBuffer {
    struct Release {
        void operator()(uint8_t* p) const noexcept;
    };
    std::unique_ptr<uint8_t[], Release> bytes;
    size_t count = 0;

    uint8_t* data() noexcept { return bytes.get(); }
    const uint8_t* data() const noexcept { return bytes.get(); }
    size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    uint8_t& operator[](size_t i) noexcept { return bytes[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return bytes[i]; }
    void swap(PixelBuffer& o) noexcept {
        bytes.swap(o.bytes);
        std::swap(count, o.count);
    }
};

struct RGBAImage {
    int32_t width = 0, height = 0;
    PixelBuffer rgba;  // 4 bytes per pixel, rows top to bottom, not premultiplied
};

Result<RGBAImage> decodePNG(std::string_view png);
// The picture's width and height from its header alone, without decoding it;
// false when `png` is no picture the decoder reads.
bool pngSize(std::string_view png, int32_t& width, int32_t& height);

}  // namespace vdl
