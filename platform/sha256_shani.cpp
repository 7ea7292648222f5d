// SHA-256 block function on the x86 SHA extensions (SHA-NI, SSSE3, SSE4.1).
// Built with -msha -mssse3 -msse4.1; only called after a CPU check.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vdl::detail {

namespace {

// Each group loads four of these with an aligned load, so the table must keep its 16-byte
// alignment.
alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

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

// Folds `blocks` whole 64-byte blocks from `data` into the eight running hash words in `state`;
// padding and starting values are the caller's part. Neither pointer needs alignment, as the loads
// and stores are the unaligned kind. With zero blocks the words are only rearranged and put back
// unchanged.
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, size_t blocks) {
    // Reverses the bytes within each 32-bit word, because the message is big-endian: bytes 01 02
    // 03 04 become 0x01020304.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The instructions keep the state as ABEF and CDGH.
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // Lanes from low to high: a b c d becomes b a d c, and e f g h becomes h g f e. The alignr
    // then gives s0 = f e b a, and the blend s1 = h g d c. s0 comes first because the blend
    // overwrites s1.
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

        // Group g runs rounds 4g to 4g+3, and the four registers rotate roles, so only sixteen
        // schedule words are held at once. Groups 0 to 2 leave the loaded words ahead unfinished;
        // group 3 completes words 16 to 19 in w0 for group 4, and group 14 completes words 60 to
        // 63 in w3 for group 15.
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

        // The state from before the block is added back, and the sum is where the next block
        // starts.
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }

    // Undoes the entry shuffle, giving a b c d and e f g h again. The blend still needs s1, so s1
    // is replaced after it.
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    s0 = _mm_blend_epi16(t, s1, 0xF0);
    s1 = _mm_alignr_epi8(s1, t, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), s1);
}

#undef VDL_SHA_GROUP

}  // namespace vdl::detail
