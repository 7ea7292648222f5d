#pragma once
// Software models of the three SHA-256 instructions, after the processor manual's pseudo-code,
// so that the SHA extensions source is checked on CPUs that lack them.
#include <immintrin.h>
#include <cstdint>
#include <cstring>

namespace vdl::model {
inline uint32_t r(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline void get(__m128i v, uint32_t w[4]) { memcpy(w, &v, 16); }
inline __m128i put(const uint32_t w[4]) { __m128i v; memcpy(&v, w, 16); return v; }
inline __m128i rnds2(__m128i cdgh, __m128i abef, __m128i k) {
    uint32_t x[4], y[4], wk[4];
    get(cdgh, x); get(abef, y); get(k, wk);
    uint32_t A = y[3], B = y[2], C = x[3], D = x[2], E = y[1], F = y[0], G = x[1], H = x[0];
    for (int i = 0; i < 2; i++) {
        uint32_t ch = (E & F) ^ (~E & G), maj = (A & B) ^ (A & C) ^ (B & C);
        uint32_t t = ch + (r(E, 6) ^ r(E, 11) ^ r(E, 25)) + wk[i] + H;
        uint32_t nA = t + maj + (r(A, 2) ^ r(A, 13) ^ r(A, 22)), nE = t + D;
        H = G; G = F; F = E; E = nE; D = C; C = B; B = A; A = nA;
    }
    uint32_t o[4] = {F, E, B, A};
    return put(o);
}
inline uint32_t sigma0(uint32_t x) { return r(x, 7) ^ r(x, 18) ^ (x >> 3); }
inline uint32_t sigma1(uint32_t x) { return r(x, 17) ^ r(x, 19) ^ (x >> 10); }
inline __m128i msg1(__m128i a, __m128i b) {
    uint32_t x[4], y[4]; get(a, x); get(b, y);
    uint32_t o[4] = {x[0] + sigma0(x[1]), x[1] + sigma0(x[2]), x[2] + sigma0(x[3]), x[3] + sigma0(y[0])};
    return put(o);
}
inline __m128i msg2(__m128i a, __m128i b) {
    uint32_t x[4], y[4]; get(a, x); get(b, y);
    uint32_t w16 = x[0] + sigma1(y[2]), w17 = x[1] + sigma1(y[3]);
    uint32_t o[4] = {w16, w17, x[2] + sigma1(w16), x[3] + sigma1(w17)};
    return put(o);
}
}  // namespace vdl::model

#define _mm_sha256rnds2_epu32 vdl::model::rnds2
#define _mm_sha256msg1_epu32 vdl::model::msg1
#define _mm_sha256msg2_epu32 vdl::model::msg2
