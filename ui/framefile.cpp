#include "ui/framefile.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/sha256.h"

namespace vdl {
namespace {

constexpr size_t kDigestHex = 64;
// Magic, version, width, height, scale, depth, skin digest, rectangle count.
constexpr size_t kHeader = 8 + 4 + 4 + 4 + 8 + 4 + kDigestHex + 4;
constexpr size_t kSum = 32;

Error frameError(const std::string& text) { return newError("kept frame: " + text); }

}  // namespace

std::string encodeFrameFile(const FrameFile& f) {
    std::string out;
    out.reserve(kHeader + f.region.size() * 4 + f.pixels.size() + kSum);
    out.append(kFrameFileMagic, sizeof kFrameFileMagic);
    putLE(out, kFrameFileVersion, 4);
    putLE(out, static_cast<uint32_t>(f.width), 4);
    putLE(out, static_cast<uint32_t>(f.height), 4);
    uint64_t scaleBits = 0;
    std::memcpy(&scaleBits, &f.scale, sizeof scaleBits);
    putLE(out, scaleBits, 8);
    putLE(out, f.bitsPerPixel, 4);
    std::string digest = f.skinDigest;
    digest.resize(kDigestHex, '0');
    out += digest;
    putLE(out, f.region.size() / 4, 4);
    for (size_t i = 0; i + 3 < f.region.size(); i += 4)
        for (size_t k = 0; k < 4; ++k) putLE(out, static_cast<uint32_t>(f.region[i + k]), 4);
    out.append(f.pixels.data(), f.pixels.size());
    Sha256 s;
    sha256Init(s);
    sha256Update(s, out.data(), out.size());
    uint8_t sum[kSum];
    sha256Final(s, sum);
    out.append(reinterpret_cast<const char*>(sum), kSum);
    return out;
}

Result<FrameFile> decodeFrameFile(std::string_view bytes) {
    if (bytes.size() < kHeader + kSum) return {{}, frameError("the file is cut short")};
    if (std::memcmp(bytes.data(), kFrameFileMagic, sizeof kFrameFileMagic) != 0)
        return {{}, frameError("not a kept frame")};
    const char* p = bytes.data() + 8;
    if (getLE(p, 4) != kFrameFileVersion) return {{}, frameError("another version")};
    FrameFile f;
    const uint64_t w = getLE(p + 4, 4), h = getLE(p + 8, 4);
    uint64_t scaleBits = getLE(p + 12, 8);
    std::memcpy(&f.scale, &scaleBits, sizeof scaleBits);
    f.bitsPerPixel = static_cast<uint32_t>(getLE(p + 20, 4));
    f.skinDigest.assign(p + 24, kDigestHex);
    const uint64_t rects = getLE(p + 24 + kDigestHex, 4);
    // A window of at most 16384 pixels each way (what Windows allows a window).
    if (w == 0 || h == 0 || w > 16384 || h > 16384) return {{}, frameError("an impossible size")};
    const uint64_t pixelBytes = w * h * 4;
    if (rects > (bytes.size() / 16)) return {{}, frameError("the file is cut short")};
    if (bytes.size() != kHeader + rects * 16 + pixelBytes + kSum) return {{}, frameError("the file has the wrong length")};
    Sha256 s;
    sha256Init(s);
    sha256Update(s, bytes.data(), bytes.size() - kSum);
    uint8_t sum[kSum];
    sha256Final(s, sum);
    if (std::memcmp(sum, bytes.data() + bytes.size() - kSum, kSum) != 0) return {{}, frameError("its digest does not hold")};
    f.width = static_cast<int32_t>(w);
    f.height = static_cast<int32_t>(h);
    const char* r = bytes.data() + kHeader;
    f.region.reserve(rects * 4);
    for (uint64_t i = 0; i < rects * 4; ++i) f.region.push_back(static_cast<int32_t>(static_cast<uint32_t>(getLE(r + 4 * i, 4))));
    f.pixels = bytes.substr(kHeader + rects * 16, pixelBytes);
    return {std::move(f), noError};
}

std::string frameFileName(std::string_view skinDigest, int32_t width, int32_t height) {
    return "frame-" + std::string(skinDigest.substr(0, 16)) + "-" + std::to_string(width) + "x" +
           std::to_string(height) + ".bin";
}

}  // namespace vdl
