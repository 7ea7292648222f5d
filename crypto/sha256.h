#pragma once
// SHA-256 with the x86 SHA extensions where the CPU has them, an AVX2 path where
// it has AVX2 and BMI2, and a portable path otherwise, chosen at run time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vdl {

struct Sha256 {
    uint32_t state[8];
    uint64_t length = 0;  // bytes fed so far
    uint8_t block[64];
    size_t blockLen = 0;
};

void sha256Init(Sha256& s);
void sha256Update(Sha256& s, const void* data, size_t size);
void sha256Final(Sha256& s, uint8_t digest[32]);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(const void* data, size_t size);
std::string hexDigest(const uint8_t digest[32]);

// The block functions: the fastest this CPU runs, or one by name.
enum class Sha256Path { Best, ShaExtensions, Avx2, Portable };
// Whether this CPU (and build) can run `path`; Best and Portable always.
bool sha256PathSupported(Sha256Path path);
// Tests and benchmarks: hash with `path` from now on (Best puts back the default).
// A path this CPU cannot run is ignored.
void sha256ForcePath(Sha256Path path);
void sha256ForcePortable(bool portable);  // Portable, or Best
// Whether the SHA extensions path is in use.
bool sha256UsesShaExtensions();
// The block function in use: "SHA extensions", "AVX2" or "portable".
const char* sha256PathName();

}  // namespace vdl

#include "base/error.h"

namespace vdl {
// SHA-256 of a whole file, streamed; 64 lower-case hexadecimal digits.
// `readAhead`: a large file is read on a thread of its own while this one hashes;
// callers that hash several files at once already keep the cores busy, and there
// the extra thread costs more than it gives (measured: 2.2 against 1.9 GB/s).
Result<std::string> sha256File(const std::string& p, bool readAhead = true);
// Feeds the whole content of a file into `s`, for a digest that continues past it.
Error sha256AddFile(Sha256& s, const std::string& p, bool readAhead = true);
}  // namespace vdl
