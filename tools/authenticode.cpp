#include "tools/authenticode.h"

#include <cstdint>

#include "tools/common.h"

namespace vdl::tool {

namespace {

// Little-endian fields at checked offsets; 0 for any read past the end.
uint32_t read32(std::string_view b, size_t at) {
    if (at > b.size() || b.size() - at < 4) return 0;
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t read16(std::string_view b, size_t at) {
    if (at > b.size() || b.size() - at < 2) return 0;
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

constexpr uint32_t kSecurityEntry = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY

}  // namespace

bool hasAuthenticodeSignature(std::string_view exe) {
    if (read16(exe, 0) != 0x5A4D) return false;  // "MZ"
    size_t pe = read32(exe, 0x3C);
    if (read32(exe, pe) != 0x00004550) return false;  // "PE\0\0"
    size_t optional = pe + 24;
    // The data directories follow the count of them: at 108 in PE32+, 92 in PE32.
    uint16_t magic = read16(exe, optional);
    size_t countAt = magic == 0x20B ? optional + 108 : magic == 0x10B ? optional + 92 : 0;
    if (countAt == 0 || read32(exe, countAt) <= kSecurityEntry) return false;
    size_t entry = countAt + 4 + 8 * kSecurityEntry;
    // Unlike the other entries, this one holds a file offset, not an address.
    uint64_t offset = read32(exe, entry), size = read32(exe, entry + 4);
    return size > 0 && offset > 0 && offset + size <= exe.size();
}

void warnIfUnsigned(const std::string& name, std::string_view exe) {
    if (!hasAuthenticodeSignature(exe))
        say("warning: " + name +
            " has no Authenticode signature: Windows shows players \"Unknown publisher\" for it and SmartScreen may "
            "hold it back (see docs/signing.md)");
}

}  // namespace vdl::tool
