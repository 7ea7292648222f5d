/*
 * Decodes PNG bytes held in memory to RGBA, or reads just their size, using stb_image built here
 * with only its PNG reader and no file access.
 */
#include "ui/png.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace vdl {

void PixelBuffer::Release::operator()(uint8_t* p) const noexcept { stbi_image_free(p); }

Result<RGBAImage> decodePNG(std::string_view png) {
    // The decoder takes its length as an int, so a larger size would not survive the cast below.
    if (png.empty() || png.size() > 0x7FFFFFFF) return {{}, newError("no image data")};
    int w = 0, h = 0, channels = 0;
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &w, &h,
                                        &channels, 4);
    if (!px) return {{}, newError(std::string("cannot decode the image: ") + stbi_failure_reason())};
    RGBAImage img;
    img.width = w;
    img.height = h;
    // Ownership passes here without a copy; Release later frees it with stbi_image_free.
    img.rgba.bytes.reset(px);
    // Starting from size_t keeps the product out of int arithmetic; 2 by 3 pixels give 24.
    img.rgba.count = size_t(4) * w * h;
    return {std::move(img), {}};
}

bool pngSize(std::string_view png, int32_t& width, int32_t& height) {
    if (png.empty() || png.size() > 0x7FFFFFFF) return false;
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &w, &h, &channels))
        return false;
    width = w;
    height = h;
    return true;
}

}  // namespace vdl
