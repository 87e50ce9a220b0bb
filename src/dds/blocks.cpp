// Block-compressed surfaces: the 4x4 block grid and the BC1-BC5 block
// decoders (BC7 blocks come from bc7.cpp).
//
// All palette arithmetic is exact integer multiply, add and shift.
#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/simd.hpp"

#if KELVOR_X86_SIMD
#include <immintrin.h>
#define KELVOR_DDS_X86 1
#endif

#include "dds/bc7.hpp"
#include "dds/dds.hpp"
#include "dds/surface.hpp"

namespace kelvor::dds {

static_assert(std::endian::native == std::endian::little, "pixels are stored as little-endian words");

namespace {

inline void store32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                          std::uint32_t a) noexcept {
    return r | g << 8 | b << 16 | a << 24;
}

// The four colours of a colour half as R, G, B, A words. Colours 0 and 1
// are the endpoints scaled to 0..255 and rounded; colours 2 and 3 are the
// rounded thirds (or the rounded midpoint and transparent black), computed
// from the raw 5- and 6-bit fields.
inline void color_palette(const std::uint8_t* c, bool opaque_only, std::uint32_t pal[4]) noexcept {
    const std::uint32_t c0 = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8;
    const std::uint32_t c1 = std::uint32_t(c[2]) | std::uint32_t(c[3]) << 8;
    const std::uint32_t r0 = c0 >> 11, g0 = (c0 >> 5) & 63, b0 = c0 & 31;
    const std::uint32_t r1 = c1 >> 11, g1 = (c1 >> 5) & 63, b1 = c1 & 31;
    auto x5 = [](std::uint32_t v) { return (v * 527 + 23) >> 6; };
    auto x6 = [](std::uint32_t v) { return (v * 259 + 33) >> 6; };
    pal[0] = rgba(x5(r0), x6(g0), x5(b0), 255);
    pal[1] = rgba(x5(r1), x6(g1), x5(b1), 255);
    // Without a branch: m = 1 for the four-colour palette, 0 for three.
    // Four colours: colour 2 from 2*e0 + e1 scaled by 351/128 (as 702/256)
    // and 2763/2048, colour 3 from e0 + 2*e1 likewise. Three colours:
    // colour 2 from e0 + e1 scaled by 1053/256 and 4145/2048, colour 3 zero.
    const std::uint32_t m = (c0 > c1 || opaque_only) ? 1 : 0;
    const std::uint32_t mul5 = 1053 - 351 * m, add5 = 125 - 3 * m;
    const std::uint32_t mul6 = 4145 - 1382 * m, add6 = 1019 + 20 * m;
    pal[2] = rgba(((r0 + r1 + m * r0) * mul5 + add5) >> 8, ((g0 + g1 + m * g0) * mul6 + add6) >> 11,
                  ((b0 + b1 + m * b0) * mul5 + add5) >> 8, 255);
    auto t5 = [](std::uint32_t s) { return (s * 351 + 61) >> 7; };
    auto t6 = [](std::uint32_t s) { return (s * 2763 + 1039) >> 11; };
    pal[3] = rgba(t5(r0 + 2 * r1), t6(g0 + 2 * g1), t5(b0 + 2 * b1), 255) & (0u - m);
}

// The eight values of an interpolated channel: the endpoints, then the
// rounded sevenths (e0 > e1) or the rounded fifths followed by 0 and 255,
// with 16.16 fixed-point weights.
inline void alpha_palette(const std::uint8_t* b, std::uint32_t p[8]) noexcept {
    static constexpr std::uint32_t W7[6] = {56173, 46812, 37450, 28086, 18724, 9363};
    static constexpr std::uint32_t W5[4] = {52429, 39321, 26215, 13107};
    const std::uint32_t e0 = b[0], e1 = b[1];
    p[0] = e0;
    p[1] = e1;
    if (e0 > e1) {
        for (int k = 0; k < 6; ++k) p[2 + k] = (e0 * W7[k] + e1 * W7[5 - k] + 32768) >> 16;
    } else {
        for (int k = 0; k < 4; ++k) p[2 + k] = (e0 * W5[k] + e1 * W5[3 - k] + 32768) >> 16;
        p[6] = 0;
        p[7] = 255;
    }
}

// The 3-bit indices of an interpolated channel (bytes 2..7), pixel 0 lowest.
inline std::uint64_t alpha_indices(const std::uint8_t* b) noexcept { return load64(b) >> 16; }

// Writes the 16 four-byte pixels pixel(i), i = 4y + x, at dst + y * pitch + 4x.
template <class Pixel>
inline void write_block(std::uint8_t* dst, std::size_t pitch, Pixel pixel) noexcept {
    for (unsigned y = 0; y < 4; ++y, dst += pitch) {
        store32(dst + 0, pixel(4 * y + 0));
        store32(dst + 4, pixel(4 * y + 1));
        store32(dst + 8, pixel(4 * y + 2));
        store32(dst + 12, pixel(4 * y + 3));
    }
}

inline void bc1(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4];
    color_palette(b, false, pal);
    const std::uint32_t idx = load32(b + 4);
    write_block(dst, pitch, [&](unsigned i) { return pal[(idx >> (2 * i)) & 3]; });
}

inline void bc2(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4];
    color_palette(b + 8, true, pal);
    for (auto& c : pal) c &= 0x00FFFFFFu;
    const std::uint64_t alpha = load64(b);
    const std::uint32_t idx = load32(b + 12);
    write_block(dst, pitch, [&](unsigned i) {
        return pal[(idx >> (2 * i)) & 3] | std::uint32_t((alpha >> (4 * i)) & 15) * 17 << 24;
    });
}

inline void bc3(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4], ap[8];
    color_palette(b + 8, true, pal);
    for (auto& c : pal) c &= 0x00FFFFFFu;
    alpha_palette(b, ap);
    for (auto& a : ap) a <<= 24;
    const std::uint64_t aidx = alpha_indices(b);
    const std::uint32_t idx = load32(b + 12);
    write_block(dst, pitch,
                [&](unsigned i) { return pal[(idx >> (2 * i)) & 3] | ap[(aidx >> (3 * i)) & 7]; });
}

inline void bc4(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t p[8];
    alpha_palette(b, p);
    for (auto& v : p) v = v * 0x010101u | 0xFF000000u;
    const std::uint64_t idx = alpha_indices(b);
    write_block(dst, pitch, [&](unsigned i) { return p[(idx >> (3 * i)) & 7]; });
}

inline void bc5(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t r[8], g[8];
    alpha_palette(b, r);
    alpha_palette(b + 8, g);
    for (auto& v : r) v |= 0xFF000000u;
    for (auto& v : g) v <<= 8;
    const std::uint64_t ri = alpha_indices(b), gi = alpha_indices(b + 8);
    write_block(dst, pitch,
                [&](unsigned i) { return r[(ri >> (3 * i)) & 7] | g[(gi >> (3 * i)) & 7]; });
}

template <BlockFormat F>
struct Kernel;
template <>
struct Kernel<BlockFormat::BC1> {
    static constexpr std::size_t size = 8;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc1(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC2> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc2(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC3> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc3(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC4> {
    static constexpr std::size_t size = 8;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc4(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC5> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc5(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC7> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept {
        decode_bc7_block(b, d, p);
    }
};

// Copies the first `rows` x `cols` pixels of a staging tile (4-byte pixels,
// pitch 16) to the surface, keeping the first Out bytes of each.
template <unsigned Out>
inline void crop(const std::uint8_t* tile, unsigned rows, unsigned cols, std::uint8_t* dst,
                 std::size_t pitch) noexcept {
    for (unsigned r = 0; r < rows; ++r, tile += 16, dst += pitch) {
        if constexpr (Out == 4) {
            std::memcpy(dst, tile, 4 * cols);
        } else if constexpr (Out == 3) {
            // Four-byte stores overlap the next pixel, which is written after;
            // the last pixel of the row gets exactly three bytes.
            unsigned c = 0;
            for (; c + 1 < cols; ++c) std::memcpy(dst + 3 * c, tile + 4 * c, 4);
            std::memcpy(dst + 3 * c, tile + 4 * c, 3);
        } else {
            for (unsigned c = 0; c < cols; ++c) std::memcpy(dst + Out * c, tile + 4 * c, Out);
        }
    }
}

// A run of `count` whole blocks of one block row, written side by side into
// a surface of Out (3 or 4) channels with the given row pitch.
using RowFn = void (*)(const std::uint8_t* blocks, std::uint64_t count, std::uint8_t* out,
                       std::size_t pitch) noexcept;

template <BlockFormat F, unsigned Out>
void scalar_row(const std::uint8_t* blocks, std::uint64_t count, std::uint8_t* out,
                std::size_t pitch) noexcept {
    using K = Kernel<F>;
    if constexpr (Out == 4) {
        for (std::uint64_t i = 0; i < count; ++i) K::decode(blocks + i * K::size, out + 16 * i, pitch);
    } else {
        alignas(16) std::uint8_t tile[64];
        for (std::uint64_t i = 0; i < count; ++i) {
            K::decode(blocks + i * K::size, tile, 16);
            crop<Out>(tile, 4, 4, out + 4 * Out * i, pitch);
        }
    }
}

#ifdef KELVOR_DDS_X86
// The same blocks with AVX2: every palette sits in a vector register and the
// 16 indices of a block are turned into pixels by two lane permutations,
// each giving two block rows. The palettes are computed exactly as above.

// Writes the four pixel rows of a block (rows 0 and 1 in one vector, 2 and
// 3 in the other). With 3 channels each row is packed to 12 bytes; `last`
// says no block of the run follows, so nothing beyond those 12 bytes may be
// written, while otherwise a 16-byte store's surplus lands on the next
// block's pixels, which are written after.
template <unsigned Out>
__attribute__((target("avx2"))) inline void store_rows(std::uint8_t* out, std::size_t pitch,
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

__attribute__((target("avx2"))) inline __m256i load8(const std::uint32_t* p) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m128i load4(const std::uint32_t* p) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// The four colours twice over, so that a 2-bit index in a lane's low 3 bits
// selects its colour whatever bit 2 holds. `keep` masks every entry.
__attribute__((target("avx2"))) inline __m256i color_vector(const std::uint8_t* c, bool opaque_only,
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

__attribute__((target("avx2"))) inline __m256i alpha_vector(const std::uint8_t* b) noexcept {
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
__attribute__((target("avx2"))) inline void color_indices(std::uint32_t idx, __m256i& lo,
                                                           __m256i& hi) noexcept {
    const __m256i v = _mm256_set1_epi32(int(idx));
    lo = _mm256_srlv_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14));
    hi = _mm256_srlv_epi32(v, _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30));
}

// 3-bit indices from bytes 2..7 of an interpolated block.
__attribute__((target("avx2"))) inline void alpha_indices(const std::uint8_t* b, __m256i& lo,
                                                           __m256i& hi) noexcept {
    const std::uint64_t bits = alpha_indices(b);
    const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    lo = _mm256_srlv_epi32(_mm256_set1_epi32(int(bits & 0xFFFFFF)), shifts);
    hi = _mm256_srlv_epi32(_mm256_set1_epi32(int(bits >> 24)), shifts);
}

template <unsigned Out>
__attribute__((target("avx2"))) void bc1_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, b += 8, out += 4 * Out) {
        const __m256i pal = color_vector(b, false, 0xFFFFFFFFu);
        __m256i lo, hi;
        color_indices(load32(b + 4), lo, hi);
        store_rows<Out>(out, pitch, _mm256_permutevar8x32_epi32(pal, lo), _mm256_permutevar8x32_epi32(pal, hi),
                        i + 1 == count);
    }
}

template <unsigned Out>
__attribute__((target("avx2"))) void bc2_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    const __m256i nibble = _mm256_set1_epi32(15);
    const __m256i mul = _mm256_set1_epi32(17 << 24);
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const __m256i pal = color_vector(b + 8, true, 0x00FFFFFFu);
        __m256i lo, hi;
        color_indices(load32(b + 12), lo, hi);
        const std::uint64_t a = load64(b);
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
__attribute__((target("avx2"))) void bc3_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const __m256i pal = color_vector(b + 8, true, 0x00FFFFFFu);
        const __m256i alpha = _mm256_slli_epi32(alpha_vector(b), 24);
        __m256i lo, hi, alo, ahi;
        color_indices(load32(b + 12), lo, hi);
        alpha_indices(b, alo, ahi);
        store_rows<Out>(out, pitch,
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(pal, lo), _mm256_permutevar8x32_epi32(alpha, alo)),
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(pal, hi), _mm256_permutevar8x32_epi32(alpha, ahi)),
                   i + 1 == count);
    }
}

template <unsigned Out>
__attribute__((target("avx2"))) void bc4_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    // Byte 0 of every lane into bytes 0-2, alpha 255 in byte 3.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1,
                                            0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    for (std::uint64_t i = 0; i < count; ++i, b += 8, out += 4 * Out) {
        const __m256i pal = _mm256_or_si256(_mm256_shuffle_epi8(alpha_vector(b), spread), opaque);
        __m256i lo, hi;
        alpha_indices(b, lo, hi);
        store_rows<Out>(out, pitch, _mm256_permutevar8x32_epi32(pal, lo), _mm256_permutevar8x32_epi32(pal, hi),
                        i + 1 == count);
    }
}

template <unsigned Out>
__attribute__((target("avx2"))) void bc5_row_avx2(const std::uint8_t* b, std::uint64_t count,
                                                  std::uint8_t* out, std::size_t pitch) noexcept {
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const __m256i red = _mm256_or_si256(alpha_vector(b), opaque);
        const __m256i green = _mm256_slli_epi32(alpha_vector(b + 8), 8);
        __m256i rlo, rhi, glo, ghi;
        alpha_indices(b, rlo, rhi);
        alpha_indices(b + 8, glo, ghi);
        store_rows<Out>(out, pitch,
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(red, rlo), _mm256_permutevar8x32_epi32(green, glo)),
                   _mm256_or_si256(_mm256_permutevar8x32_epi32(red, rhi), _mm256_permutevar8x32_epi32(green, ghi)),
                   i + 1 == count);
    }
}

bool have_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

template <unsigned Out>
RowFn row_function(BlockFormat format, bool allow_simd) noexcept {
#ifdef KELVOR_DDS_X86
    if (allow_simd && have_avx2()) {
        switch (format) {
            case BlockFormat::BC1: return bc1_row_avx2<Out>;
            case BlockFormat::BC2: return bc2_row_avx2<Out>;
            case BlockFormat::BC3: return bc3_row_avx2<Out>;
            case BlockFormat::BC4: return bc4_row_avx2<Out>;
            case BlockFormat::BC5: return bc5_row_avx2<Out>;
            case BlockFormat::BC7: break;
        }
    }
#else
    (void)allow_simd;
#endif
    switch (format) {
        case BlockFormat::BC1: return scalar_row<BlockFormat::BC1, Out>;
        case BlockFormat::BC2: return scalar_row<BlockFormat::BC2, Out>;
        case BlockFormat::BC3: return scalar_row<BlockFormat::BC3, Out>;
        case BlockFormat::BC4: return scalar_row<BlockFormat::BC4, Out>;
        case BlockFormat::BC5: return scalar_row<BlockFormat::BC5, Out>;
        case BlockFormat::BC7: break;
    }
    return scalar_row<BlockFormat::BC7, Out>;
}

template <BlockFormat F, unsigned Out>
void decode_grid(const std::uint8_t* data, std::uint32_t height, std::uint32_t width,
                 std::uint8_t* surface, bool allow_simd) noexcept {
    using K = Kernel<F>;
    // Whole blocks of whole block rows go straight to the surface; the
    // others are decoded into the staging tile and cropped.
    constexpr unsigned Direct = (Out == 3 || Out == 4) ? Out : 4;
    const RowFn whole_rows = row_function<Direct>(F, allow_simd);
    const RowFn row = row_function<4>(F, allow_simd);
    const std::uint64_t per_row = (std::uint64_t(width) + 3) / 4;
    const std::uint64_t block_rows = (std::uint64_t(height) + 3) / 4;
    const std::size_t pitch = std::size_t(width) * Out;
    const std::uint64_t whole = width / 4;  // blocks that lie entirely inside a row
    alignas(16) std::uint8_t tile[64] = {};
    for (std::uint64_t by = 0; by < block_rows; ++by) {
        const unsigned rows = unsigned(std::min<std::uint64_t>(4, height - 4 * by));
        const std::uint8_t* blocks = data + by * per_row * K::size;
        std::uint8_t* out = surface + 4 * by * pitch;
        std::uint64_t bx = 0;
        if (Out == Direct && rows == 4 && whole > 0) {
            // Whole blocks write every byte of their four rows (each pixel
            // as a whole: a 4-byte store or part of a vector store), so only
            // the rest of the band is zeroed before its blocks land in it.
            const std::size_t direct = whole * 4 * Out;
            if (direct < pitch) {
                for (unsigned r = 0; r < 4; ++r) std::memset(out + r * pitch + direct, 0, pitch - direct);
            }
            whole_rows(blocks, whole, out, pitch);
            bx = whole;
        } else {
            std::memset(out, 0, rows * pitch);  // the band is zero before any block lands in it
        }
        for (; bx < per_row; ++bx) {
            const unsigned cols = unsigned(std::min<std::uint64_t>(4, width - 4 * bx));
            row(blocks + bx * K::size, 1, tile, 16);
            crop<Out>(tile, rows, cols, out + 4 * bx * Out, pitch);
        }
    }
}

template <BlockFormat F>
void decode_grid_to(const std::uint8_t* data, std::uint32_t height, std::uint32_t width,
                    std::uint8_t* surface, unsigned out, bool allow_simd) noexcept {
    switch (out) {
        case 1: decode_grid<F, 1>(data, height, width, surface, allow_simd); break;
        case 2: decode_grid<F, 2>(data, height, width, surface, allow_simd); break;
        case 3: decode_grid<F, 3>(data, height, width, surface, allow_simd); break;
        default: decode_grid<F, 4>(data, height, width, surface, allow_simd); break;
    }
}

}  // namespace

void decode_color_block(const std::uint8_t* color, std::uint8_t* dst, std::size_t pitch,
                        bool opaque_only) noexcept {
    std::uint32_t pal[4];
    color_palette(color, opaque_only, pal);
    const std::uint32_t idx = load32(color + 4);
    write_block(dst, pitch, [&](unsigned i) { return pal[(idx >> (2 * i)) & 3]; });
}

void decode_explicit_alpha_block(const std::uint8_t* alpha, std::uint8_t* dst,
                                 std::size_t pitch) noexcept {
    const std::uint64_t bits = load64(alpha);
    for (unsigned i = 0; i < 16; ++i) {
        dst[(i / 4) * pitch + 4 * (i % 4)] = std::uint8_t(((bits >> (4 * i)) & 15) * 17);
    }
}

void decode_interpolated_alpha_block(const std::uint8_t* block, std::uint8_t* dst,
                                     std::size_t pitch, std::size_t stride) noexcept {
    std::uint32_t p[8];
    alpha_palette(block, p);
    const std::uint64_t idx = alpha_indices(block);
    for (unsigned i = 0; i < 16; ++i) {
        dst[(i / 4) * pitch + stride * (i % 4)] = std::uint8_t(p[(idx >> (3 * i)) & 7]);
    }
}

void decode_bc1_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc1(b, d, p); }
void decode_bc2_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc2(b, d, p); }
void decode_bc3_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc3(b, d, p); }
void decode_bc4_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc4(b, d, p); }
void decode_bc5_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc5(b, d, p); }

Outcome<Surface> decode_blocks(BlockFormat format, Bytes data, std::uint32_t height,
                               std::uint32_t width, unsigned out) {
    return decode_blocks_with(format, data, height, width, out, true);
}

Outcome<Surface> decode_blocks_with(BlockFormat format, Bytes data, std::uint32_t height,
                                    std::uint32_t width, unsigned out, bool allow_simd) {
    if (out < 1 || out > 4) return Failure{"Unsupported DDS channel count"};
    const std::uint64_t block_size =
        (format == BlockFormat::BC1 || format == BlockFormat::BC4) ? 8 : 16;
    const std::uint64_t blocks = ((std::uint64_t(width) + 3) / 4) * ((std::uint64_t(height) + 3) / 4);
    if (data.size() < blocks * block_size) return Failure{"Truncated DDS"};
    const std::uint64_t bytes = std::uint64_t(height) * width * out;
    auto buf = new_banded_surface(bytes);
    if (!buf.ok()) return buf.failure();
    std::uint8_t* s = buf.value().data();
    const std::uint8_t* d = data.data();
    switch (format) {
        case BlockFormat::BC1: decode_grid_to<BlockFormat::BC1>(d, height, width, s, out, allow_simd); break;
        case BlockFormat::BC2: decode_grid_to<BlockFormat::BC2>(d, height, width, s, out, allow_simd); break;
        case BlockFormat::BC3: decode_grid_to<BlockFormat::BC3>(d, height, width, s, out, allow_simd); break;
        case BlockFormat::BC4: decode_grid_to<BlockFormat::BC4>(d, height, width, s, out, allow_simd); break;
        case BlockFormat::BC5: decode_grid_to<BlockFormat::BC5>(d, height, width, s, out, allow_simd); break;
        case BlockFormat::BC7: decode_grid_to<BlockFormat::BC7>(d, height, width, s, out, allow_simd); break;
    }
    return Surface{std::move(buf.value()), height, width, out};
}

}  // namespace kelvor::dds
