// SHA-256 block function on the x86 SHA extensions (SHA-NI, SSSE3, SSE4.1).
// Built with -msha -mssse3 -msse4.1; only called after a CPU check.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/sha256_rounds.h"

namespace vdl::detail {

namespace {

constexpr const uint32_t (&kRound)[64] = kSha256Round;

}  // namespace

// Four rounds (group g) on message words wg; computes the schedule ahead while the
// rounds run: wn += alignr(wg, wp) then msg2 gives the next group's words, and
// msg1 starts the group after that.
#define VDL_SHA_GROUP(g, wg, wp, wn)                                                    \
    do {                                                                                \
        __m128i m = _mm_add_epi32(wg, _mm_load_si128((const __m128i*)&kRound[4 * (g)])); \
        s1 = _mm_sha256rnds2_epu32(s1, s0, m);                                          \
        if ((g) >= 3 && (g) <= 14) {                                                    \
            wn = _mm_add_epi32(wn, _mm_alignr_epi8(wg, wp, 4));                         \
            wn = _mm_sha256msg2_epu32(wn, wg);                                          \
        }                                                                               \
        m = _mm_shuffle_epi32(m, 0x0E);                                                 \
        s0 = _mm_sha256rnds2_epu32(s0, s1, m);                                          \
        if ((g) >= 1 && (g) <= 12) wp = _mm_sha256msg1_epu32(wp, wg);                   \
    } while (0)

void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, size_t blocks) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The instructions keep the state as ABEF and CDGH.
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    t = _mm_shuffle_epi32(t, 0xB1);
    s1 = _mm_shuffle_epi32(s1, 0x1B);
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);

    for (; blocks > 0; blocks--, data += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), swap);

        VDL_SHA_GROUP(0, w0, w3, w1);
        VDL_SHA_GROUP(1, w1, w0, w2);
        VDL_SHA_GROUP(2, w2, w1, w3);
        VDL_SHA_GROUP(3, w3, w2, w0);
        VDL_SHA_GROUP(4, w0, w3, w1);
        VDL_SHA_GROUP(5, w1, w0, w2);
        VDL_SHA_GROUP(6, w2, w1, w3);
        VDL_SHA_GROUP(7, w3, w2, w0);
        VDL_SHA_GROUP(8, w0, w3, w1);
        VDL_SHA_GROUP(9, w1, w0, w2);
        VDL_SHA_GROUP(10, w2, w1, w3);
        VDL_SHA_GROUP(11, w3, w2, w0);
        VDL_SHA_GROUP(12, w0, w3, w1);
        VDL_SHA_GROUP(13, w1, w0, w2);
        VDL_SHA_GROUP(14, w2, w1, w3);
        VDL_SHA_GROUP(15, w3, w2, w0);

        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }

    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    s0 = _mm_blend_epi16(t, s1, 0xF0);
    s1 = _mm_alignr_epi8(s1, t, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), s1);
}

#undef VDL_SHA_GROUP

}  // namespace vdl::detail
