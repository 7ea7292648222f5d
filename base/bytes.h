#pragma once
// Little-endian integers in binary files (chunk indexes, kept frames).
#include <cstdint>
#include <string>

namespace vdl {

// Appends the low `bytes` bytes of `v`, lowest first.
inline void putLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads `bytes` bytes at `p`, lowest first.
inline uint64_t getLE(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return v;
}

}  // namespace vdl
