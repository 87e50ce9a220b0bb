// BC1-BC5 block rows with AVX2: every palette sits in a vector register and
// the 16 indices of a block are turned into pixels by two lane permutations,
// each giving two block rows. The palettes are computed exactly as the plain
// decoders in blocks.cpp compute them, so both give the same bytes.
#include "dds/kernels_x86.hpp"

#if KELVOR_X86

#include <immintrin.h>

#include <cstring>

#include "common/bytes.hpp"

namespace kelvor::dds::blocks_kernels {
namespace {

// Writes the four pixel rows of a block (rows 0 and 1 in one vector, 2 and
// 3 in the other). With 3 channels each row is packed to 12 bytes; `last`
// says no block of the run follows, so nothing beyond those 12 bytes may be
// written, while otherwise a 16-byte store's surplus lands on the next
// block's pixels, which are written after.
template <unsigned Out>
KELVOR_TARGET_AVX2 inline void store_rows(std::uint8_t* out, std::size_t pitch,
                                                        __m256i rows01, __m256i rows23,
                                                        bool last) noexcept {
    if constexpr (Out == 3) {
        const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        rows01 = _mm256_shuffle_epi8(rows01, pack);
        rows23 = _mm256_shuffle_epi8(rows23, pack);
        if (last) {
            alignas(32) std::uint8_t tmp[64];
            _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), rows01);
            _mm256_store_si256(reinterpret_cast<__m256i*>(tmp + 32), rows23);
            for (unsigned r = 0; r < 4; ++r) std::memcpy(out + r * pitch, tmp + 16 * r, 12);
            return;
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(rows01));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pitch), _mm256_extracti128_si256(rows01, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * pitch), _mm256_castsi256_si128(rows23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * pitch), _mm256_extracti128_si256(rows23, 1));
}

// The colour palette with vector arithmetic. Each channel of entry k is
// (v0 * P[k] + v1 * Q[k] + A[k]) >> shift, v0 and v1 the endpoints' raw
// fields: the same fixed-point products as color_palette, brought to one
// shift per field width (8 for 5 bits, 11 for 6) by scaling numerator and
// denominator alike, which leaves every quotient unchanged. Red and blue
// (5 bits) share one vector, red in lanes 0-3 and blue in lanes 4-7.
struct ColorWeights {
    std::uint32_t p5[8], q5[8], a5[8];
    std::uint32_t p6[4], q6[4], a6[4];
    std::uint32_t alpha[4];
};
alignas(32) constexpr ColorWeights COLOR_WEIGHTS[2] = {
    // c0 <= c1 (three colours and transparent black)
    {{2108, 0, 1053, 0, 2108, 0, 1053, 0},
     {0, 2108, 1053, 0, 0, 2108, 1053, 0},
     {92, 92, 125, 0, 92, 92, 125, 0},
     {8288, 0, 4145, 0},
     {0, 8288, 4145, 0},
     {1056, 1056, 1019, 0},
     {0xFF000000u, 0xFF000000u, 0xFF000000u, 0}},
    // c0 > c1, or an opaque-only colour half (four colours)
    {{2108, 0, 1404, 702, 2108, 0, 1404, 702},
     {0, 2108, 702, 1404, 0, 2108, 702, 1404},
     {92, 92, 122, 122, 92, 92, 122, 122},
     {8288, 0, 5526, 2763},
     {0, 8288, 2763, 5526},
     {1056, 1056, 1039, 1039},
     {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u}},
};

KELVOR_TARGET_AVX2 inline __m256i load8(const std::uint32_t* p) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
KELVOR_TARGET_AVX2 inline __m128i load4(const std::uint32_t* p) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// The four colours twice over, so that a 2-bit index in a lane's low 3 bits
// selects its colour whatever bit 2 holds. `keep` masks every entry.
KELVOR_TARGET_AVX2 inline __m256i color_vector(const std::uint8_t* c, bool opaque_only,
                                                             std::uint32_t keep) noexcept {
    const std::uint32_t c0 = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8;
    const std::uint32_t c1 = std::uint32_t(c[2]) | std::uint32_t(c[3]) << 8;
    const ColorWeights& w = COLOR_WEIGHTS[(c0 > c1 || opaque_only) ? 1 : 0];
    const __m256i both = _mm256_set1_epi32(int(c0 | c1 << 16));
    const __m256i five = _mm256_set1_epi32(31);
    const __m256i rb0 = _mm256_and_si256(_mm256_srlv_epi32(both, _mm256_setr_epi32(11, 11, 11, 11, 0, 0, 0, 0)), five);
    const __m256i rb1 = _mm256_and_si256(_mm256_srlv_epi32(both, _mm256_setr_epi32(27, 27, 27, 27, 16, 16, 16, 16)), five);
    const __m128i both4 = _mm256_castsi256_si128(both);
    const __m128i six = _mm_set1_epi32(63);
    const __m128i g0 = _mm_and_si128(_mm_srli_epi32(both4, 5), six);
    const __m128i g1 = _mm_and_si128(_mm_srli_epi32(both4, 21), six);
    const __m256i rb = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(rb0, load8(w.p5)), _mm256_mullo_epi32(rb1, load8(w.q5))),
                         load8(w.a5)),
        8);
    const __m128i g = _mm_srli_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(g0, load4(w.p6)), _mm_mullo_epi32(g1, load4(w.q6))), load4(w.a6)),
        11);
    __m128i pal = _mm_or_si128(_mm256_castsi256_si128(rb), _mm_slli_epi32(g, 8));
    pal = _mm_or_si128(pal, _mm_slli_epi32(_mm256_extracti128_si256(rb, 1), 16));
    pal = _mm_or_si128(pal, load4(w.alpha));
    pal = _mm_and_si128(pal, _mm_set1_epi32(int(keep)));
    return _mm256_broadcastsi128_si256(pal);
}

// The eight values of an interpolated channel, one per 32-bit lane:
// (e0 * A + e1 * B + C) >> 16 with the weights of the block's palette kind;
// C is the rounding term, and in the six-value palette it also makes the
// last entry 255 (A = B = 0 there, and in the entry before it).
alignas(32) constexpr std::uint32_t ALPHA_WEIGHTS[2][3][8] = {
    {{65536, 0, 52429, 39321, 26215, 13107, 0, 0},
     {0, 65536, 13107, 26215, 39321, 52429, 0, 0},
     {32768, 32768, 32768, 32768, 32768, 32768, 32768, 255 * 65536 + 32768}},
    {{65536, 0, 56173, 46812, 37450, 28086, 18724, 9363},
     {0, 65536, 9363, 18724, 28086, 37450, 46812, 56173},
     {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}},
};

KELVOR_TARGET_AVX2 inline __m256i alpha_vector(const std::uint8_t* b) noexcept {
    const int e0 = b[0], e1 = b[1];
    const auto& w = ALPHA_WEIGHTS[e0 > e1];
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[0]));
    const __m256i bw = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[1]));
    const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[2]));
    const __m256i v = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(e0), a),
                                                        _mm256_mullo_epi32(_mm256_set1_epi32(e1), bw)),
                                       c);
    return _mm256_srli_epi32(v, 16);
}

// 2-bit indices: lanes 0-7 get pixels 0-7 shifted down to bits 0-1, and
// lanes 8-15 in the second vector.
KELVOR_TARGET_AVX2 inline void color_indices(std::uint32_t idx, __m256i& lo,
                                                           __m256i& hi) noexcept {
    const __m256i v = _mm256_set1_epi32(int(idx));
    lo = _mm256_srlv_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14));
    hi = _mm256_srlv_epi32(v, _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30));
}

// 3-bit indices from bytes 2..7 of an interpolated block.
KELVOR_TARGET_AVX2 inline void alpha_index_lanes(const std::uint8_t* b, __m256i& lo, __m256i& hi) noexcept {
    const std::uint64_t bits = alpha_indices(b);
    const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    lo = _mm256_srlv_epi32(_mm256_set1_epi32(int(bits & 0xFFFFFF)), shifts);
    hi = _mm256_srlv_epi32(_mm256_set1_epi32(int(bits >> 24)), shifts);
}

template <unsigned Out>
KELVOR_TARGET_AVX2 void bc1_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, b += 8, out += 4 * Out) {
        const __m256i pal = color_vector(b, false, 0xFFFFFFFFu);
        __m256i lo, hi;
        color_indices(load_le32(b + 4), lo, hi);
        store_rows<Out>(out, pitch, _mm256_permutevar8x32_epi32(pal, lo), _mm256_permutevar8x32_epi32(pal, hi),
                        i + 1 == count);
    }
}

template <unsigned Out>
KELVOR_TARGET_AVX2 void bc2_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    const __m256i nibble = _mm256_set1_epi32(15);
    const __m256i mul = _mm256_set1_epi32(17 << 24);
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const __m256i pal = color_vector(b + 8, true, 0x00FFFFFFu);
        __m256i lo, hi;
        color_indices(load_le32(b + 12), lo, hi);
        const std::uint64_t a = load_le64(b);
        const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
        const __m256i alo = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(a & 0xFFFFFFFF)), shifts), nibble);
        const __m256i ahi = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(a >> 32)), shifts), nibble);
        store_rows<Out>(out, pitch,
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(pal, lo), _mm256_mullo_epi32(alo, mul)),
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(pal, hi), _mm256_mullo_epi32(ahi, mul)),
                   i + 1 == count);
    }
}

template <unsigned Out>
KELVOR_TARGET_AVX2 void bc3_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const __m256i pal = color_vector(b + 8, true, 0x00FFFFFFu);
        const __m256i alpha = _mm256_slli_epi32(alpha_vector(b), 24);
        __m256i lo, hi, alo, ahi;
        color_indices(load_le32(b + 12), lo, hi);
        alpha_index_lanes(b, alo, ahi);
        store_rows<Out>(out, pitch,
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(pal, lo), _mm256_permutevar8x32_epi32(alpha, alo)),
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(pal, hi), _mm256_permutevar8x32_epi32(alpha, ahi)),
                   i + 1 == count);
    }
}

template <unsigned Out>
KELVOR_TARGET_AVX2 void bc4_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    // Byte 0 of every lane into bytes 0-2, alpha 255 in byte 3.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1,
                                            0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    for (std::uint64_t i = 0; i < count; ++i, b += 8, out += 4 * Out) {
        const __m256i pal = _mm256_or_si256(_mm256_shuffle_epi8(alpha_vector(b), spread), opaque);
        __m256i lo, hi;
        alpha_index_lanes(b, lo, hi);
        store_rows<Out>(out, pitch, _mm256_permutevar8x32_epi32(pal, lo), _mm256_permutevar8x32_epi32(pal, hi),
                        i + 1 == count);
    }
}

template <unsigned Out>
KELVOR_TARGET_AVX2 void bc5_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const __m256i red = _mm256_or_si256(alpha_vector(b), opaque);
        const __m256i green = _mm256_slli_epi32(alpha_vector(b + 8), 8);
        __m256i rlo, rhi, glo, ghi;
        alpha_index_lanes(b, rlo, rhi);
        alpha_index_lanes(b + 8, glo, ghi);
        store_rows<Out>(out, pitch,
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(red, rlo), _mm256_permutevar8x32_epi32(green, glo)),
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(red, rhi), _mm256_permutevar8x32_epi32(green, ghi)),
                   i + 1 == count);
    }
}

}  // namespace

Kernels kernels_avx2() noexcept {
    return {{{bc1_row_avx2<3>, bc1_row_avx2<4>},
             {bc2_row_avx2<3>, bc2_row_avx2<4>},
             {bc3_row_avx2<3>, bc3_row_avx2<4>},
             {bc4_row_avx2<3>, bc4_row_avx2<4>},
             {bc5_row_avx2<3>, bc5_row_avx2<4>}}};
}

}  // namespace kelvor::dds::blocks_kernels

#endif  // KELVOR_X86
