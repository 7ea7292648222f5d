/*
 * Reads the basic header fields and the file version of a Windows executable from its bytes in
 * memory. readPeInfo goes from the DOS header to the PE header, the optional header and the
 * section table, checking a range before reading from it, and damage there is an error. The
 * version is a bonus: versionRecord descends the resource tree, and when something in it does not
 * fit, fileVersion is left without a value. Resource addresses refer to the loaded image, so the
 * section table must be read first for fileOffset to turn them into file offsets.
 */
#include "platform/peinfo.h"

#include <vector>

namespace vdl {
namespace {

constexpr uint32_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Resource trees are three levels deep; anything bigger is not a real executable.
constexpr size_t kMaxDirectoryEntries = 4096;

// Little-endian reads from the file's bytes. u16 and u32 do not check their range: call ok for it
// first.
struct Reader {
    std::string_view b;
    // Compares by subtraction, since off + n could wrap; the first test keeps the subtraction from
    // going below zero.
    bool ok(size_t off, size_t n) const { return off <= b.size() && n <= b.size() - off; }
    uint16_t u16(size_t off) const {
        return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8);
    }
    uint32_t u32(size_t off) const { return u16(off) | static_cast<uint32_t>(u16(off + 2)) << 16; }
};

struct Section {
    // Address and size in the loaded image, then offset and size in the file.
    uint32_t va, vsize, raw, rawSize;
};

// The file offset of `rva`, with `n` bytes readable there, or nullopt.
std::optional<size_t> fileOffset(const Reader& r, const std::vector<Section>& sections, uint32_t rva, size_t n) {
    for (const Section& s : sections) {
        // Either size can be the larger: file data is padded, and a section may take more memory
        // than the file supplies.
        const uint64_t span = s.vsize > s.rawSize ? s.vsize : s.rawSize;
        if (rva < s.va || uint64_t(rva) - s.va >= span) continue;
        const uint64_t inside = uint64_t(rva) - s.va;
        // Bytes past rawSize exist only in memory, so they have no file offset.
        if (inside + n > s.rawSize) return std::nullopt;
        // With va 0x1000 and raw 0x400, the address 0x1010 lands at 0x410. The sum is made in 64
        // bits so that it cannot wrap.
        const uint64_t off = uint64_t(s.raw) + inside;
        if (!r.ok(static_cast<size_t>(off), n)) return std::nullopt;
        return static_cast<size_t>(off);
    }
    return std::nullopt;
}

// The entry of the resource directory at `dir` (an offset in the file) with
// this ID, or the first entry when `id` is empty. Returns its OffsetToData.
std::optional<uint32_t> directoryEntry(const Reader& r, size_t dir, std::optional<uint32_t> id) {
    if (!r.ok(dir, 16)) return std::nullopt;
    // The header counts named entries and ID entries separately; they stand in one array behind
    // it, 8 bytes each.
    const size_t count = size_t(r.u16(dir + 12)) + r.u16(dir + 14);
    if (count > kMaxDirectoryEntries) return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = dir + 16 + i * 8;
        if (!r.ok(e, 8)) return std::nullopt;
        const uint32_t name = r.u32(e);
        // A set high bit means the entry is named by a string, so it cannot match a numeric ID.
        if (!id || (!(name & 0x80000000u) && name == *id)) return r.u32(e + 4);
    }
    return std::nullopt;
}

std::optional<std::array<uint16_t, 4>> versionRecord(const Reader& r, const std::vector<Section>& sections,
                                                      uint32_t resourceRva) {
    auto root = fileOffset(r, sections, resourceRva, 16);
    if (!root) return std::nullopt;
    // Type, then name, then language: each a subdirectory, then the data entry.
    size_t at = *root;
    for (int level = 0; level < 3; ++level) {
        auto next = directoryEntry(r, at, level == 0 ? std::optional<uint32_t>(kResourceTypeVersion) : std::nullopt);
        // The high bit of the offset marks a subdirectory: the first two levels must have it and
        // the third must not. The fixed three steps also end a tree that points back to itself.
        if (!next || bool(*next & 0x80000000u) != (level < 2)) return std::nullopt;
        // Offsets inside the tree count from its root, not from the directory that holds them.
        const uint64_t off = uint64_t(*root) + (*next & 0x7FFFFFFFu);
        if (off > r.b.size()) return std::nullopt;
        at = static_cast<size_t>(off);
    }
    if (!r.ok(at, 16)) return std::nullopt;
    // Unlike the tree's offsets, this is an image address and needs the section table again.
    const uint32_t dataRva = r.u32(at), dataSize = r.u32(at + 4);
    // VS_VERSIONINFO: three WORDs, the key "VS_VERSION_INFO" in UTF-16 with its
    // terminator, padding to 32 bits, then VS_FIXEDFILEINFO (52 bytes).
    constexpr size_t kFixedAt = 40, kFixedSize = 52;
    // The three WORDs take 6 bytes and the key with its terminator 32, which makes 38, padded to
    // 40; with the fixed part at least 92 bytes are needed.
    if (dataSize < kFixedAt + kFixedSize) return std::nullopt;
    auto data = fileOffset(r, sections, dataRva, kFixedAt + kFixedSize);
    if (!data) return std::nullopt;
    constexpr std::string_view kKey = "VS_VERSION_INFO";
    // The last round, with `i` equal to the key's length, checks the terminator.
    for (size_t i = 0; i <= kKey.size(); ++i)
        if (r.u16(*data + 6 + i * 2) != (i < kKey.size() ? uint16_t(kKey[i]) : 0)) return std::nullopt;
    if (r.u16(*data + 2) < kFixedSize) return std::nullopt;
    const size_t fixed = *data + kFixedAt;
    if (r.u32(fixed) != kFixedFileInfoSignature) return std::nullopt;
    const uint32_t ms = r.u32(fixed + 8), ls = r.u32(fixed + 12);
    // Each half holds two numbers, the higher one first: an `ms` of 0x000A0002 gives 10 and 2.
    return std::array<uint16_t, 4>{uint16_t(ms >> 16), uint16_t(ms), uint16_t(ls >> 16), uint16_t(ls)};
}

}  // namespace

Result<PeInfo> readPeInfo(std::string_view bytes) {
    const Reader r{bytes};
    if (!r.ok(0, 64) || bytes[0] != 'M' || bytes[1] != 'Z') return {{}, newError("not a Windows executable")};
    const size_t pe = r.u32(0x3C);
    // The length 4 is given because the signature contains zero bytes, which would end a plain
    // literal early. The 24 bytes are the signature and the 20-byte file header.
    if (!r.ok(pe, 24) || bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
        return {{}, newError("not a Windows executable (no PE header)")};
    PeInfo info;
    info.machine = r.u16(pe + 4);
    info.characteristics = r.u16(pe + 22);
    const size_t sectionCount = r.u16(pe + 6);
    const size_t optionalSize = r.u16(pe + 20);
    const size_t opt = pe + 24;
    if (!r.ok(opt, optionalSize) || optionalSize < 2) return {{}, newError("executable cut short in its headers")};
    const uint16_t magic = r.u16(opt);
    if (magic != 0x20B && magic != 0x10B) return {{}, newError("executable with an unknown optional header")};
    info.is64 = magic == 0x20B;
    const size_t directories = opt + (info.is64 ? 112 : 96);
    // The subsystem is the WORD at 68, so the header must reach 70.
    if (optionalSize < 70) return {{}, newError("executable cut short in its headers")};
    info.subsystem = r.u16(opt + 68);
    std::vector<Section> sections;
    const size_t table = opt + optionalSize;
    if (!r.ok(table, sectionCount * 40)) return {{}, newError("executable cut short in its section table")};
    for (size_t i = 0; i < sectionCount; ++i) {
        const size_t s = table + i * 40;
        // The file stores each size before its address or offset, hence the crossed order here.
        sections.push_back({r.u32(s + 12), r.u32(s + 8), r.u32(s + 20), r.u32(s + 16)});
    }
    // The resource directory is entry 2 of the data directories.
    const size_t countAt = directories - 4;
    // The number of directories stands just before them. Both that number and the header's
    // declared size must cover entries 0 to 2, 8 bytes each, before entry 2 is read at 16.
    if (countAt + 4 <= opt + optionalSize && r.u32(countAt) > 2 && directories + 3 * 8 <= opt + optionalSize) {
        const uint32_t rva = r.u32(directories + 16);
        if (rva != 0) info.fileVersion = versionRecord(r, sections, rva);
    }
    return {info, {}};
}

std::string versionText(const std::array<uint16_t, 4>& v) {
    std::string s = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
    // A fourth number of zero is left out: 1, 2, 3, 0 gives "1.2.3".
    if (v[3] != 0) s += "." + std::to_string(v[3]);
    return s;
}

}  // namespace vdl
