/*
 * Computes SHA-256 over memory and, on Windows, over files. A digest runs through sha256Init, then
 * sha256Update as often as needed, then sha256Final; the Sha256 struct carries the chaining state,
 * the total length and up to 63 bytes waiting for a full block. Full blocks go to a block function
 * that blockFunction picks by CPU, unless sha256ForcePath has set the process-wide override. The
 * file functions read chunks and feed them to sha256Update in file order, for large files with a
 * second thread doing the reading.
 */
#include "crypto/sha256.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VDL_SHA_X86 1
#endif

#include "crypto/sha256_rounds.h"

#ifdef _WIN32
#include "platform/fs.h"
#endif

namespace vdl {

#ifdef VDL_SHA_X86
namespace detail {
// These two are built with extra instruction sets enabled, so their addresses are handed out only
// after the matching CPU check below.
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, size_t blocks);  // sha256_shani.cpp
void sha256BlocksAvx2(uint32_t state[8], const uint8_t* data, size_t blocks);   // sha256_avx2.cpp
}
#endif

namespace {

constexpr const uint32_t (&kRound)[64] = detail::kSha256Round;

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Loads a big-endian word from an address of any alignment: bytes 01 02 03 04 give 0x01020304. The
// unconditional swap relies on a little-endian host.
inline uint32_t load32be(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// One round; the caller rotates the roles of a..h instead of moving values.
#define VDL_ROUND(a, b, c, d, e, f, g, h, k, w)                                  \
    do {                                                                         \
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +             \
                      ((e & f) ^ (~e & g)) + (k) + (w);                          \
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +                 \
                      ((a & b) ^ (a & c) ^ (b & c));                             \
        d += t1;                                                                 \
        h = t1 + t2;                                                             \
    } while (0)

// The next schedule word in the 16-word window, in place.
#define VDL_SCHED(w, i)                                                                       \
    (w[(i) & 15] += (rotr(w[((i) - 2) & 15], 17) ^ rotr(w[((i) - 2) & 15], 19) ^               \
                     (w[((i) - 2) & 15] >> 10)) +                                             \
                    w[((i) - 7) & 15] +                                                       \
                    (rotr(w[((i) - 15) & 15], 7) ^ rotr(w[((i) - 15) & 15], 18) ^              \
                     (w[((i) - 15) & 15] >> 3)))

// Eight rounds bring every variable back to its own letter, so the next group can start with the
// same names. W is a macro that yields the message word for a round, and VDL_ROUND expands it
// exactly once.
#define VDL_EIGHT(i, W)                                           \
    VDL_ROUND(a, b, c, d, e, f, g, h, kRound[(i) + 0], W((i) + 0)); \
    VDL_ROUND(h, a, b, c, d, e, f, g, kRound[(i) + 1], W((i) + 1)); \
    VDL_ROUND(g, h, a, b, c, d, e, f, kRound[(i) + 2], W((i) + 2)); \
    VDL_ROUND(f, g, h, a, b, c, d, e, kRound[(i) + 3], W((i) + 3)); \
    VDL_ROUND(e, f, g, h, a, b, c, d, kRound[(i) + 4], W((i) + 4)); \
    VDL_ROUND(d, e, f, g, h, a, b, c, kRound[(i) + 5], W((i) + 5)); \
    VDL_ROUND(c, d, e, f, g, h, a, b, kRound[(i) + 6], W((i) + 6)); \
    VDL_ROUND(b, c, d, e, f, g, h, a, kRound[(i) + 7], W((i) + 7))

// The portable block function, unrolled so that the working variables stay in registers.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks > 0; blocks--, data += 64) {
        uint32_t w[16];
        // The window starts as the sixteen message words; rounds 0 to 15 use them unchanged.
        for (int i = 0; i < 16; i++) w[i] = load32be(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define VDL_W0(i) w[i]
// Overwrites the oldest word in the window, so it must run once per round and in rising order. For
// round 16 it adds to w[0] from w[14], w[9] and w[1], which are words 14, 9 and 1; round 17 then
// needs the old w[1] and the new w[0] stays for round 18.
#define VDL_WN(i) VDL_SCHED(w, i)
        VDL_EIGHT(0, VDL_W0);
        VDL_EIGHT(8, VDL_W0);
        VDL_EIGHT(16, VDL_WN);
        VDL_EIGHT(24, VDL_WN);
        VDL_EIGHT(32, VDL_WN);
        VDL_EIGHT(40, VDL_WN);
        VDL_EIGHT(48, VDL_WN);
        VDL_EIGHT(56, VDL_WN);
#undef VDL_W0
#undef VDL_WN
        // Adding the working variables to the old state, rather than replacing it, is what chains
        // one block to the next.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef VDL_EIGHT
#undef VDL_SCHED
#undef VDL_ROUND

// All three features are needed, as the SHA path also uses SSSE3 and SSE4.1 instructions. A CPU
// without leaf 7 makes the second query fail and counts as having no extensions.
bool cpuHasShaExtensions() {
#ifdef VDL_SHA_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    bool sha = b & bit_SHA;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

bool cpuHasAvx2() {
#ifdef VDL_SHA_X86
    // Also checks that the system saves the YMM registers.
    __builtin_cpu_init();
    // BMI2 is required as well because the AVX2 file is compiled with it for its scalar rounds.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

using BlockFn = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

// The fastest block function this CPU runs, chosen once.
BlockFn bestBlockFunction() {
#ifdef VDL_SHA_X86
    // Tested first, so a CPU with both the SHA extensions and AVX2 takes the SHA extensions.
    if (cpuHasShaExtensions()) return detail::sha256BlocksShaNi;
    if (cpuHasAvx2()) return detail::sha256BlocksAvx2;
#endif
    return sha256BlocksPortable;
}

// Null means no override. Relaxed order is enough because the pointer publishes no other data. All
// block functions share the same state layout, so a change in the middle of a message still gives
// the right digest.
std::atomic<BlockFn> forced{nullptr};

BlockFn blockFunction() {
    // A local static: hashing may already happen in other files' static initialisers.
    static const BlockFn best = bestBlockFunction();
    BlockFn f = forced.load(std::memory_order_relaxed);
    return f ? f : best;
}

// The block function of `path`, or null where this CPU cannot run it.
BlockFn functionOf(Sha256Path path) {
    switch (path) {
        case Sha256Path::Best: return bestBlockFunction();
        case Sha256Path::Portable: return sha256BlocksPortable;
#ifdef VDL_SHA_X86
        case Sha256Path::ShaExtensions: return cpuHasShaExtensions() ? detail::sha256BlocksShaNi : nullptr;
        case Sha256Path::Avx2: return cpuHasAvx2() ? detail::sha256BlocksAvx2 : nullptr;
#else
        default: return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace

bool sha256UsesShaExtensions() {
#ifdef VDL_SHA_X86
    // Asks about the function in use, not the CPU: it is false while another path is forced.
    return blockFunction() == detail::sha256BlocksShaNi;
#else
    return false;
#endif
}

const char* sha256PathName() {
    BlockFn f = blockFunction();
#ifdef VDL_SHA_X86
    if (f == detail::sha256BlocksShaNi) return "SHA extensions";
    if (f == detail::sha256BlocksAvx2) return "AVX2";
#endif
    return "portable";
}

bool sha256PathSupported(Sha256Path path) { return functionOf(path) != nullptr; }

void sha256ForcePath(Sha256Path path) {
    if (path == Sha256Path::Best) {
        forced.store(nullptr, std::memory_order_relaxed);
    } else if (BlockFn f = functionOf(path)) {
        forced.store(f, std::memory_order_relaxed);
    }
}

void sha256ForcePortable(bool portable) { sha256ForcePath(portable ? Sha256Path::Portable : Sha256Path::Best); }

// The block buffer stays unset, since blockLen says how many of its bytes are valid.
void sha256Init(Sha256& s) {
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(s.state, initial, sizeof initial);
    s.length = 0;
    s.blockLen = 0;
}

// Tops up a partly filled block, hashes whole blocks straight from the input, then keeps the rest.
// With 10 bytes waiting and 150 arriving, 54 complete the block, one block of 64 is hashed in
// place and 32 are kept. On return blockLen is below 64, which sha256Final relies on.
void sha256Update(Sha256& s, const void* data, size_t size) {
    if (size == 0) return;  // data may be null then
    auto p = static_cast<const uint8_t*>(data);
    s.length += size;
    BlockFn blocksOf = blockFunction();
    if (s.blockLen > 0) {
        size_t take = std::min(size, sizeof s.block - s.blockLen);
        std::memcpy(s.block + s.blockLen, p, take);
        s.blockLen += take;
        p += take;
        size -= take;
        // Still short of a block: the bytes stay buffered, and going on would wrongly reset
        // blockLen.
        if (s.blockLen < sizeof s.block) return;
        blocksOf(s.state, s.block, 1);
        s.blockLen = 0;
    }
    // One call for the whole run avoids copying and lets the AVX2 path work on blocks in pairs.
    if (size_t whole = size / 64; whole > 0) {
        blocksOf(s.state, p, whole);
        p += whole * 64;
        size -= whole * 64;
    }
    if (size > 0) {
        std::memcpy(s.block, p, size);
        s.blockLen = size;
    }
}

// Appends 0x80, zeros and the bit length, then writes the state as big-endian bytes. Call
// sha256Init before using s for another message, because state and length are not reset here.
void sha256Final(Sha256& s, uint8_t digest[32]) {
    uint64_t bits = s.length * 8;
    BlockFn blocksOf = blockFunction();
    s.block[s.blockLen++] = 0x80;
    // The length needs bytes 56 to 63. With 55 bytes waiting the marker makes 56 and one block is
    // enough; with 56 it makes 57, so this block is filled with zeros and the length goes into
    // another.
    if (s.blockLen > 56) {
        std::memset(s.block + s.blockLen, 0, 64 - s.blockLen);
        blocksOf(s.state, s.block, 1);
        s.blockLen = 0;
    }
    std::memset(s.block + s.blockLen, 0, 56 - s.blockLen);
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; i++) s.block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    blocksOf(s.state, s.block, 1);
    for (int i = 0; i < 8; i++) {
        digest[4 * i + 0] = static_cast<uint8_t>(s.state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(s.state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(s.state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(s.state[i]);
    }
    s.blockLen = 0;
}

std::string hexDigest(const uint8_t digest[32]) {
    static const char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; i++) {
        // High nibble first: 0xa7 becomes "a7".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return out;
}

std::string sha256Hex(const void* data, size_t size) {
    Sha256 s;
    sha256Init(s);
    sha256Update(s, data, size);
    uint8_t digest[32];
    sha256Final(s, digest);
    return hexDigest(digest);
}

// Reading files goes through the Windows file layer; native builds of the
// operator tool read files themselves and feed the functions above.
#ifdef _WIN32

namespace {

// 2 MiB per read; the overlapped path holds three such buffers, 6 MiB.
constexpr size_t kFileChunk = 2 << 20;
// Below this size a second thread costs more than the overlap gains.
constexpr int64_t kThreadedFrom = 16 << 20;

// `size` is what the file holds now, or -1: small files get a small buffer, as a
// client check hashes thousands of them.
Error hashSequential(File& f, Sha256& s, int64_t size) {
    // Clamped to 64 KiB up to 2 MiB: a 10 KiB file gets 64 KiB, a 1 MiB file exactly 1 MiB. The
    // size affects the buffer alone; the loop reads until end of file, so a file that has grown is
    // still hashed in full.
    size_t bufSize = size < 0 ? kFileChunk : std::clamp<size_t>(static_cast<size_t>(size), 64 << 10, kFileChunk);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    for (;;) {
        auto [n, err] = f.read(buf.get(), bufSize);
        if (err) return err;
        if (n == 0) return {};
        sha256Update(s, buf.get(), n);
    }
}

// Reads on a second thread while this one hashes, so that reading costs no hashing time.
// Three chunks: one being read, one being hashed, one ready.
Error hashOverlapped(File& f, Sha256& s) {
    constexpr int kChunks = 3;
    struct Chunk {
        std::unique_ptr<uint8_t[]> data{new uint8_t[kFileChunk]};
        size_t size = 0;
    } chunks[kChunks];
    // The mutex guards both queues, ended and readErr. Chunk contents need no lock: an index taken
    // out of a queue belongs to the thread that took it until it is put into the other one.
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> empty{0, 1, 2}, full;
    bool ended = false;  // the reader has stopped: end of file or an error
    Error readErr;

    // Declared outside the try block so that it can be joined after the loop.
    std::thread reader;
    auto readAll = [&] {
        for (;;) {
            int i;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !empty.empty(); });
                i = empty.front();
                empty.pop_front();
            }
            // Read without the lock, or the hashing thread could not fetch or return chunks
            // meanwhile.
            auto [n, err] = f.read(chunks[i].data.get(), kFileChunk);
            std::lock_guard lock(m);
            // Nothing is queued for this last read, and its chunk is not handed back because the
            // reader is finished. The notify wakes a hashing thread that waits with no chunk
            // ready.
            if (err || n == 0) {
                readErr = err;
                ended = true;
                cv.notify_all();
                return;
            }
            chunks[i].size = n;
            full.push_back(i);
            cv.notify_all();
        }
    };
    try {
        reader = std::thread(readAll);
    } catch (const std::system_error&) {
        // Nothing has been read or hashed yet, so starting over sequentially loses no bytes.
        return hashSequential(f, s, -1);  // no thread to be had: read and hash in turn
    }
    for (;;) {
        int i;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !full.empty() || ended; });
            // Tested on full rather than ended, so chunks queued before the end are still hashed.
            // Taking them from the front keeps them in file order, which the digest depends on.
            if (full.empty()) break;
            i = full.front();
            full.pop_front();
        }
        sha256Update(s, chunks[i].data.get(), chunks[i].size);
        std::lock_guard lock(m);
        // Both threads wait on the one condition variable; this wakes a reader that has run out of
        // empty chunks.
        empty.push_back(i);
        cv.notify_all();
    }
    // The reader uses this function's locals by reference, so it must be finished before they go
    // away.
    reader.join();
    return readErr;
}

}  // namespace

// On a read error s may already contain part of the file, so the caller must drop it instead of
// finishing the digest.
Error sha256AddFile(Sha256& s, const std::string& p, bool readAhead) {
    auto [f, err] = openFile(p, OpenMode::Read, true);
    if (err) return err;
    auto [size, serr] = f.size();
    if (readAhead && !serr && size >= kThreadedFrom) return hashOverlapped(f, s);
    // A failed size query is not an error here: the file is read sequentially with the full-size
    // buffer.
    return hashSequential(f, s, serr ? -1 : size);
}

Result<std::string> sha256File(const std::string& p, bool readAhead) {
    Sha256 s;
    sha256Init(s);
    // Returns before sha256Final, so a partly read file yields an error and an empty string, not a
    // digest.
    if (Error err = sha256AddFile(s, p, readAhead)) return {{}, err};
    uint8_t digest[32];
    sha256Final(s, digest);
    return {hexDigest(digest), {}};
}

#endif  // _WIN32

}  // namespace vdl
