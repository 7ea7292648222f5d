/*
 * Writes and reads one scaled window picture as a single block: a fixed head, the shape's
 * rectangles, the pixels and a SHA-256 over all of that. Numbers are little-endian. A reader gets
 * the head's length first, then decodes the head against the file size, and checks the sum last;
 * decodeFrameFile does these steps on a file in memory. The head decoder does not check the sum,
 * so its result is not proven until frameFileSumHolds agrees.
 */
#include "ui/framefile.h"

#include <cstring>

#include "base/bytes.h"
#include "crypto/sha256.h"

namespace vdl {
namespace {

constexpr size_t kDigestHex = 64;
// Magic, version, width, height, scale, depth, skin digest, rectangle count.
constexpr size_t kHeader = kFrameFileFixedHead;
static_assert(kHeader == 8 + 4 + 4 + 4 + 8 + 4 + kDigestHex + 4);
constexpr size_t kSum = 32;

Error frameError(const std::string& text) { return newError("kept frame: " + text); }

}  // namespace

// Expects `region` to hold whole groups of four and `pixels` to be width * height * 4 bytes;
// neither is checked here, but the decoder refuses a file whose lengths disagree.
std::string encodeFrameFile(const FrameFile& f) {
    std::string out;
    out.reserve(kHeader + f.region.size() * 4 + f.pixels.size() + kSum);
    out.append(kFrameFileMagic, sizeof kFrameFileMagic);
    putLE(out, kFrameFileVersion, 4);
    putLE(out, static_cast<uint32_t>(f.width), 4);
    putLE(out, static_cast<uint32_t>(f.height), 4);
    uint64_t scaleBits = 0;
    // Stores the bit pattern of the double, so the scale comes back exactly, with no rounding
    // through text.
    std::memcpy(&scaleBits, &f.scale, sizeof scaleBits);
    putLE(out, scaleBits, 8);
    putLE(out, f.bitsPerPixel, 4);
    std::string digest = f.skinDigest;
    // Forces the digest to 64 characters, padding with "0" or cutting, since the fields after it
    // sit at fixed offsets.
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

// The count is the last 4 bytes of the 100-byte fixed head, at offset 96; 3 rectangles give 100 +
// 48 = 148. The count is taken as read, so compare the result with the file size before reserving
// memory for it.
size_t frameFileHeadBytes(std::string_view fixedHead) {
    if (fixedHead.size() < kHeader || std::memcmp(fixedHead.data(), kFrameFileMagic, sizeof kFrameFileMagic) != 0)
        return 0;
    const uint64_t rects = getLE(fixedHead.data() + 8 + 24 + kDigestHex, 4);
    return kHeader + size_t(rects) * 16;
}

Result<FrameFile> decodeFrameFileHead(std::string_view head, uint64_t fileSize) {
    if (head.size() < kHeader || fileSize < kHeader + kSum) return {{}, frameError("the file is cut short")};
    if (std::memcmp(head.data(), kFrameFileMagic, sizeof kFrameFileMagic) != 0)
        return {{}, frameError("not a kept frame")};
    const char* p = head.data() + 8;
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
    // Bounds the count before it is multiplied, and the exact length tests below then come before
    // the reserve, so a damaged count cannot ask for a huge vector.
    if (rects > fileSize / 16) return {{}, frameError("the file is cut short")};
    if (head.size() != kHeader + rects * 16) return {{}, frameError("the head has the wrong length")};
    // A 100 by 50 frame with 1 rectangle must be exactly 100 + 16 + 20,000 + 32 = 20,148 bytes.
    if (fileSize != kHeader + rects * 16 + pixelBytes + kSum) return {{}, frameError("the file has the wrong length")};
    f.width = static_cast<int32_t>(w);
    f.height = static_cast<int32_t>(h);
    const char* r = head.data() + kHeader;
    f.region.reserve(rects * 4);
    for (uint64_t i = 0; i < rects * 4; ++i) f.region.push_back(static_cast<int32_t>(static_cast<uint32_t>(getLE(r + 4 * i, 4))));
    return {std::move(f), noError};
}

// Hashing the head and the pixels one after the other gives the same sum as one pass over both, so
// they may lie in separate buffers.
bool frameFileSumHolds(std::string_view head, std::string_view pixels, std::string_view sum) {
    if (sum.size() != kSum) return false;
    Sha256 s;
    sha256Init(s);
    sha256Update(s, head.data(), head.size());
    sha256Update(s, pixels.data(), pixels.size());
    uint8_t got[kSum];
    sha256Final(s, got);
    return std::memcmp(got, sum.data(), kSum) == 0;
}

Result<FrameFile> decodeFrameFile(std::string_view bytes) {
    // Also keeps the `bytes.size() - kSum` below from wrapping around.
    if (bytes.size() < kHeader + kSum) return {{}, frameError("the file is cut short")};
    const size_t headBytes = frameFileHeadBytes(bytes);
    if (headBytes == 0) return {{}, frameError("not a kept frame")};
    if (headBytes > bytes.size() - kSum) return {{}, frameError("the file is cut short")};
    auto [f, err] = decodeFrameFileHead(bytes.substr(0, headBytes), bytes.size());
    if (err) return {{}, err};
    const size_t pixelBytes = bytes.size() - kSum - headBytes;
    if (!frameFileSumHolds(bytes.substr(0, headBytes), bytes.substr(headBytes, pixelBytes), bytes.substr(bytes.size() - kSum)))
        return {{}, frameError("its digest does not hold")};
    f.pixels = bytes.substr(headBytes, pixelBytes);
    return {std::move(f), noError};
}

// Only the first 16 digits of the digest go into the name, so a reader should still compare the
// full `skinDigest` from the head.
std::string frameFileName(std::string_view skinDigest, int32_t width, int32_t height) {
    return "frame-" + std::string(skinDigest.substr(0, 16)) + "-" + std::to_string(width) + "x" +
           std::to_string(height) + ".bin";
}

std::string frameFilePattern(std::string_view skinDigest) {
    return "frame-" + std::string(skinDigest.substr(0, 16)) + "-*x*.bin";
}

}  // namespace vdl
