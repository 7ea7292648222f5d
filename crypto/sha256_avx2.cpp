// SHA-256 block function for CPUs with AVX2 and BMI2 but without the SHA extensions.
// The message schedules of two blocks are computed together in 256-bit vectors (one
// block per 128-bit lane); the rounds then run on scalar registers with RORX.
// Built with -mavx2 -mbmi2; only called after a CPU check.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/sha256_rounds.h"

namespace vdl::detail {

namespace {

constexpr const uint32_t (&kRound)[64] = kSha256Round;

inline __m256i rotr(__m256i x, int n) { return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n)); }
inline __m256i sigma0(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(rotr(x, 7), rotr(x, 18)), _mm256_srli_epi32(x, 3));
}

// sigma1 of x and y given (x, x, y, y): a 64-bit shift of a doubled word is a rotation.
// The results land in words 0 and 2.
inline __m256i sigma1Pair(__m256i xxyy) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(xxyy, 17), _mm256_srli_epi64(xxyy, 19)),
                            _mm256_srli_epi32(xxyy, 10));
}

inline __m256i loadTwo(const uint8_t* first, const uint8_t* second, __m256i swap) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    return _mm256_shuffle_epi8(v, swap);
}

inline void storeTwo(uint32_t* first, uint32_t* second, __m256i v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(first), _mm256_castsi256_si128(v));
    _mm_store_si128(reinterpret_cast<__m128i*>(second), _mm256_extracti128_si256(v, 1));
}

// The schedule of two blocks, computed four words at a time so that the steps can be
// spread between the rounds of the blocks before them.
struct Schedule {
    const uint8_t* first;
    const uint8_t* second;
    uint32_t* wk0;  // W[t] + K[t] of the first block
    uint32_t* wk1;  // and of the second
    __m256i x[4];   // the last sixteen words of both blocks
};

// Step j (0 to 15) fills W + K for rounds 4j to 4j+3.
__attribute__((always_inline)) inline void scheduleStep(Schedule& s, int j) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                          6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i next;
    if (j < 4) {
        next = loadTwo(s.first + 16 * j, s.second + 16 * j, swap);
    } else {
        __m256i w15 = _mm256_alignr_epi8(s.x[1], s.x[0], 4);  // W[t-15..t-12]
        __m256i w7 = _mm256_alignr_epi8(s.x[3], s.x[2], 4);   // W[t-7..t-4]
        __m256i part = _mm256_add_epi32(_mm256_add_epi32(s.x[0], w7), sigma0(w15));
        // W[t] and W[t+1] need W[t-2] and W[t-1]; W[t+2] and W[t+3] need those two.
        __m256i s1lo = _mm256_shuffle_epi32(sigma1Pair(_mm256_shuffle_epi32(s.x[3], 0xFA)), 0x08);
        __m256i lo = _mm256_add_epi32(part, s1lo);  // words 0 and 1 valid
        __m256i s1hi = _mm256_shuffle_epi32(sigma1Pair(_mm256_shuffle_epi32(lo, 0x50)), 0x80);
        __m256i hi = _mm256_add_epi32(part, s1hi);  // words 2 and 3 valid
        next = _mm256_blend_epi32(lo, hi, 0xCC);
    }
    s.x[0] = s.x[1];
    s.x[1] = s.x[2];
    s.x[2] = s.x[3];
    s.x[3] = next;
    __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * j])));
    storeTwo(&s.wk0[4 * j], &s.wk1[4 * j], _mm256_add_epi32(next, k));
}

inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round. Maj(a,b,c) = b ^ ((a^b) & (b^c)), and b^c is the previous round's a^b,
// so each round computes one XOR for it (ab, handed on in bc). h + W + K comes first
// because it does not wait for e.
#define VDL_ROUND(a, b, c, d, e, f, g, h, wk, ab, bc)                              \
    do {                                                                           \
        h += (wk) + (g ^ (e & (f ^ g))) + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25));   \
        ab = a ^ b;                                                                \
        d += h;                                                                    \
        h += (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + (b ^ (ab & bc));              \
    } while (0)

// The 64 rounds of one block; with `ahead`, the schedule of the next two blocks is
// computed between them, where its vector work fills gaps in the scalar rounds.
template <bool kAhead>
__attribute__((always_inline)) inline void rounds(uint32_t state[8], const uint32_t wk[64], Schedule* ahead) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t x = 0, y = b ^ c;
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
        VDL_ROUND(a, b, c, d, e, f, g, h, wk[i + 0], x, y);
        VDL_ROUND(h, a, b, c, d, e, f, g, wk[i + 1], y, x);
        VDL_ROUND(g, h, a, b, c, d, e, f, wk[i + 2], x, y);
        VDL_ROUND(f, g, h, a, b, c, d, e, wk[i + 3], y, x);
        VDL_ROUND(e, f, g, h, a, b, c, d, wk[i + 4], x, y);
        VDL_ROUND(d, e, f, g, h, a, b, c, wk[i + 5], y, x);
        VDL_ROUND(c, d, e, f, g, h, a, b, wk[i + 6], x, y);
        VDL_ROUND(b, c, d, e, f, g, h, a, wk[i + 7], y, x);
        if constexpr (kAhead) {
            scheduleStep(*ahead, i / 4);
            scheduleStep(*ahead, i / 4 + 1);
        }
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#undef VDL_ROUND

}  // namespace

void sha256BlocksAvx2(uint32_t state[8], const uint8_t* data, size_t blocks) {
    alignas(16) uint32_t wk[4][64];  // 16: Windows x64 GCC does not realign the stack to 32
    Schedule s{data, blocks >= 2 ? data + 64 : data, wk[0], wk[1], {}};
    for (int j = 0; j < 16; j++) scheduleStep(s, j);
    for (int cur = 0; blocks >= 2; blocks -= 2, data += 128, cur ^= 2) {
        // The next pair's schedule; a lone last block is scheduled twice over.
        const uint8_t* next = data + 128;
        Schedule ahead{next, blocks >= 4 ? next + 64 : next, wk[cur ^ 2], wk[(cur ^ 2) + 1], {}};
        if (blocks >= 3) {
            rounds<true>(state, wk[cur], &ahead);
        } else {
            rounds<false>(state, wk[cur], nullptr);
        }
        rounds<false>(state, wk[cur + 1], nullptr);
        if (blocks == 3) {
            rounds<false>(state, wk[cur ^ 2], nullptr);
            return;
        }
    }
    if (blocks == 1) rounds<false>(state, wk[0], nullptr);
}

}  // namespace vdl::detail
