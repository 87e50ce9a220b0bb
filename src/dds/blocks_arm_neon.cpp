// BC1-BC5 block rows with NEON. A block's palettes are computed in vector
// lanes with the same fixed-point products as the plain decoders in
// blocks.cpp (so both give the same bytes), its 16 indices are spread to one
// byte per pixel, and one table look-up per palette gives a plane: that
// channel of all 16 pixels. A second look-up per pixel row, with a constant
// pattern, interleaves the planes into the row's RGBA or RGB bytes.
#include "dds/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include <bit>

#include <array>
#include <cstring>

namespace kelvor::dds::blocks_kernels {
namespace {

// Words from memory are taken as little-endian, as the vector loads see them.
static_assert(std::endian::native == std::endian::little);

// Channel c of an output pixel comes from plane map[c], or is zero (NONE).
inline constexpr std::uint8_t NONE = 0xFF;

// For pixel row r: byte Out * x + c of the row is pixel 4r + x of plane
// map[c], byte 16 * map[c] + 4r + x of the look-up table of planes. Bytes
// past the row's 4 * Out take nothing.
template <unsigned Out, std::uint8_t M0, std::uint8_t M1, std::uint8_t M2, std::uint8_t M3>
struct RowPattern {
    alignas(16) std::uint8_t bytes[4][16];

    constexpr RowPattern() : bytes{} {
        const std::uint8_t map[4] = {M0, M1, M2, M3};
        for (unsigned r = 0; r < 4; ++r) {
            for (unsigned k = 0; k < 16; ++k) {
                const unsigned x = k / Out, c = k % Out;
                bytes[r][k] = (x < 4 && map[c] != NONE) ? std::uint8_t(16 * map[c] + 4 * r + x) : NONE;
            }
        }
    }
};

template <unsigned Out, std::uint8_t M0, std::uint8_t M1, std::uint8_t M2, std::uint8_t M3>
inline constexpr RowPattern<Out, M0, M1, M2, M3> ROW_PATTERN{};

template <unsigned N>
struct Planes;
template <>
struct Planes<1> {
    uint8x16_t v;
    uint8x16_t look_up(uint8x16_t index) const noexcept { return vqtbl1q_u8(v, index); }
};
template <>
struct Planes<2> {
    uint8x16x2_t v;
    uint8x16_t look_up(uint8x16_t index) const noexcept { return vqtbl2q_u8(v, index); }
};
template <>
struct Planes<3> {
    uint8x16x3_t v;
    uint8x16_t look_up(uint8x16_t index) const noexcept { return vqtbl3q_u8(v, index); }
};
template <>
struct Planes<4> {
    uint8x16x4_t v;
    uint8x16_t look_up(uint8x16_t index) const noexcept { return vqtbl4q_u8(v, index); }
};

// Writes the four pixel rows of a block from its planes, each row ORed with
// `fill` (the bytes of channels that no plane gives). With 3 channels a
// row is 12 bytes; `last` says no block of the run follows, so nothing
// beyond those 12 bytes may be written, while otherwise a 16-byte store's
// surplus lands on the next block's pixels, which are written after.
template <unsigned Out, std::uint8_t M0, std::uint8_t M1, std::uint8_t M2, std::uint8_t M3, unsigned N>
inline void store_rows(const Planes<N>& planes, std::uint8_t* out, std::size_t pitch, bool last,
                       uint8x16_t fill = vdupq_n_u8(0)) noexcept {
    const auto& pattern = ROW_PATTERN<Out, M0, M1, M2, M3>.bytes;
    for (unsigned r = 0; r < 4; ++r) {
        uint8x16_t row = planes.look_up(vld1q_u8(pattern[r]));
        if (Out == 4 && M3 == NONE) row = vorrq_u8(row, fill);
        std::uint8_t* dst = out + r * pitch;
        if (Out == 3 && last) {
            vst1_u8(dst, vget_low_u8(row));
            const std::uint32_t tail = vgetq_lane_u32(vreinterpretq_u32_u8(row), 2);
            std::memcpy(dst + 8, &tail, 4);
        } else {
            vst1q_u8(dst, row);
        }
    }
}

// The colour palette: each channel of entry k is (v0 * P[k] + v1 * Q[k] +
// A[k]) >> shift, v0 and v1 the endpoints' raw fields, with the products of
// color_palette brought to one shift per field width (8 for 5 bits, 11 for
// 6) by scaling numerator and denominator alike, which leaves every
// quotient unchanged. Red and blue share 16-bit lanes (the sums stay below
// 2^16), red in lanes 0-3 and blue in 4-7; green takes 32-bit lanes.
struct alignas(16) ColorWeights {
    std::uint16_t r0[8], r1[8], b0[8], b1[8];
    std::uint16_t rb_add[8];
    std::uint32_t g_add[4];
    std::uint16_t g0[4], g1[4];
    std::uint16_t alpha[4], pad[4];
};
static_assert(sizeof(ColorWeights) == 128);

constexpr ColorWeights COLOR_WEIGHTS[2] = {
    // c0 <= c1: three colours and transparent black
    {{2108, 0, 1053, 0, 0, 0, 0, 0},
     {0, 2108, 1053, 0, 0, 0, 0, 0},
     {0, 0, 0, 0, 2108, 0, 1053, 0},
     {0, 0, 0, 0, 0, 2108, 1053, 0},
     {92, 92, 125, 0, 92, 92, 125, 0},
     {1056, 1056, 1019, 0},
     {8288, 0, 4145, 0},
     {0, 8288, 4145, 0},
     {255, 255, 255, 0},
     {}},
    // c0 > c1, or an opaque-only colour half: four colours
    {{2108, 0, 1404, 702, 0, 0, 0, 0},
     {0, 2108, 702, 1404, 0, 0, 0, 0},
     {0, 0, 0, 0, 2108, 0, 1404, 702},
     {0, 0, 0, 0, 0, 2108, 702, 1404},
     {92, 92, 122, 122, 92, 92, 122, 122},
     {1056, 1056, 1039, 1039},
     {8288, 0, 5526, 2763},
     {0, 8288, 2763, 5526},
     {255, 255, 255, 255},
     {}},
};

// The palette of the colour half at byte At of `block` as one table:
// red of entries 0-3 in bytes 0-3, blue in 4-7, green in 8-11, alpha in
// 12-15 (the plane offsets COLOR_R... below).
inline constexpr std::uint8_t COLOR_R = 0, COLOR_B = 4, COLOR_G = 8, COLOR_A = 12;

template <unsigned At>
inline uint8x16_t color_table(uint8x16_t block, std::uint32_t endpoints, bool opaque_only) noexcept {
    const std::uint32_t c0 = endpoints & 0xFFFF, c1 = endpoints >> 16;
    const ColorWeights& w = COLOR_WEIGHTS[(c0 > c1 || opaque_only) ? 1 : 0];
    // Lanes r0, r1, g0, g1, b0, b1 from the two 16-bit endpoints.
    const uint16x8_t both = vreinterpretq_u16_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(block), At / 4));
    const int16x8_t shifts = {-11, -11, -5, -5, 0, 0, 0, 0};
    const uint16x8_t masks = {31, 31, 63, 63, 31, 31, 0, 0};
    const uint16x8_t f = vandq_u16(vshlq_u16(both, shifts), masks);
    const uint16x8x4_t rb_weights = vld1q_u16_x4(w.r0);
    const uint16x8x4_t rest = vld1q_u16_x4(w.rb_add);
    uint16x8_t rb = rest.val[0];
    rb = vmlaq_laneq_u16(rb, rb_weights.val[0], f, 0);
    rb = vmlaq_laneq_u16(rb, rb_weights.val[1], f, 1);
    rb = vmlaq_laneq_u16(rb, rb_weights.val[2], f, 4);
    rb = vmlaq_laneq_u16(rb, rb_weights.val[3], f, 5);
    uint32x4_t g = vreinterpretq_u32_u16(rest.val[1]);
    g = vmlal_laneq_u16(g, vget_low_u16(rest.val[2]), f, 2);
    g = vmlal_laneq_u16(g, vget_high_u16(rest.val[2]), f, 3);
    const uint8x8_t ga = vmovn_u16(vcombine_u16(vshrn_n_u32(g, 11), vget_low_u16(rest.val[3])));
    return vcombine_u8(vshrn_n_u16(rb, 8), ga);
}

inline std::uint32_t word_at(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian: AArch64 Linux
}

// The 2-bit colour indices of the 4 bytes at At, one byte per pixel.
template <std::uint8_t At>
inline uint8x16_t color_indices(uint8x16_t block) noexcept {
    const uint8x16_t spread = {At, At, At, At, At + 1, At + 1, At + 1, At + 1,
                               At + 2, At + 2, At + 2, At + 2, At + 3, At + 3, At + 3, At + 3};
    const int8x16_t shifts = {0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6};
    return vandq_u8(vshlq_u8(vqtbl1q_u8(block, spread), shifts), vdupq_n_u8(3));
}

// The eight values of the interpolated channel at byte At (bytes 0-7 of
// the table): (e0 * A + e1 * B + C) >> 16, as alpha_palette computes them
// (A = 65535 gives e0 itself for every byte e0), C the rounding term, which
// in the six-value palette also makes the last entry 255.
struct alignas(16) AlphaWeights {
    std::uint16_t a[8], b[8];
    std::uint32_t c[8];
};
constexpr AlphaWeights ALPHA_WEIGHTS[2] = {
    {{65535, 0, 52429, 39321, 26215, 13107, 0, 0},
     {0, 65535, 13107, 26215, 39321, 52429, 0, 0},
     {32768, 32768, 32768, 32768, 32768, 32768, 32768, 255 * 65536 + 32768}},
    {{65535, 0, 56173, 46812, 37450, 28086, 18724, 9363},
     {0, 65535, 9363, 18724, 28086, 37450, 46812, 56173},
     {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}},
};

template <unsigned At>
inline uint8x16_t alpha_table(uint8x16_t block, const std::uint8_t* b) noexcept {
    const AlphaWeights& w = ALPHA_WEIGHTS[b[At] > b[At + 1]];
    const uint16x8_t e = vmovl_u8(At == 0 ? vget_low_u8(block) : vget_high_u8(block));
    // a, b and c in one load.
    const uint16x8x4_t v = vld1q_u16_x4(w.a);
    uint32x4_t lo = vmull_laneq_u16(vget_low_u16(v.val[0]), e, 0);
    uint32x4_t hi = vmull_high_laneq_u16(v.val[0], e, 0);
    lo = vmlal_laneq_u16(lo, vget_low_u16(v.val[1]), e, 1);
    hi = vmlal_high_laneq_u16(hi, v.val[1], e, 1);
    // (x + c) >> 16, cut to 8 bits.
    const uint16x8_t sums = vaddhn_high_u32(vaddhn_u32(lo, vreinterpretq_u32_u16(v.val[2])), hi,
                                            vreinterpretq_u32_u16(v.val[3]));
    const uint8x8_t values = vmovn_u16(sums);
    return vcombine_u8(values, vdup_n_u8(0));
}

// The 3-bit indices of the 6 bytes at At + 2, one byte per pixel: pixel i's
// field starts at bit 3i, within the two bytes from (3i) / 8 on.
template <unsigned At>
inline uint8x16_t alpha_indices(uint8x16_t block) noexcept {
    constexpr std::uint8_t B = At + 2;
    const uint8x16_t lo_bytes = {B, B + 1, B, B + 1, B, B + 1, B + 1, B + 2,
                                 B + 1, B + 2, B + 1, B + 2, B + 2, B + 3, B + 2, B + 3};
    const uint8x16_t hi_bytes = vaddq_u8(lo_bytes, vdupq_n_u8(3));
    const int16x8_t shifts = {0, -3, -6, -1, -4, -7, -2, -5};
    const uint16x8_t lo = vshlq_u16(vreinterpretq_u16_u8(vqtbl1q_u8(block, lo_bytes)), shifts);
    const uint16x8_t hi = vshlq_u16(vreinterpretq_u16_u8(vqtbl1q_u8(block, hi_bytes)), shifts);
    return vandq_u8(vuzp1q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)), vdupq_n_u8(7));
}

// An 8-byte block in the low half of a vector, the high half zero.
inline uint8x16_t load_half(const std::uint8_t* b) noexcept { return vcombine_u8(vld1_u8(b), vdup_n_u8(0)); }

template <unsigned Out>
void bc1_row_neon(const std::uint8_t* b, std::uint64_t count, std::uint8_t* out, std::size_t pitch) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, b += 8, out += 4 * Out) {
        const uint8x16_t block = load_half(b);
        const uint8x16_t pal = color_table<0>(block, word_at(b), false);
        const uint8x16_t idx = color_indices<4>(block);
        const Planes<4> planes{{{vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_R))),
                                 vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_G))),
                                 vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_B))),
                                 vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_A)))}}};
        store_rows<Out, 0, 1, 2, 3>(planes, out, pitch, i + 1 == count);
    }
}

// The colour planes of the colour half at byte 8, and `alpha` as the fourth.
inline Planes<4> color_planes(uint8x16_t block, const std::uint8_t* b, uint8x16_t alpha) noexcept {
    const uint8x16_t pal = color_table<8>(block, word_at(b + 8), true);
    const uint8x16_t idx = color_indices<12>(block);
    return {{{vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_R))),
              vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_G))),
              vqtbl1q_u8(pal, vaddq_u8(idx, vdupq_n_u8(COLOR_B))), alpha}}};
}

template <unsigned Out>
void bc2_row_neon(const std::uint8_t* b, std::uint64_t count, std::uint8_t* out, std::size_t pitch) noexcept {
    // Pixel i's 4 bits: byte i / 2, low nibble first.
    const uint8x16_t pairs = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
    const int8x16_t shifts = {0, -4, 0, -4, 0, -4, 0, -4, 0, -4, 0, -4, 0, -4, 0, -4};
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const uint8x16_t block = vld1q_u8(b);
        const uint8x16_t nibbles = vandq_u8(vshlq_u8(vqtbl1q_u8(block, pairs), shifts), vdupq_n_u8(15));
        store_rows<Out, 0, 1, 2, 3>(color_planes(block, b, vmulq_u8(nibbles, vdupq_n_u8(17))), out, pitch,
                                    i + 1 == count);
    }
}

template <unsigned Out>
void bc3_row_neon(const std::uint8_t* b, std::uint64_t count, std::uint8_t* out, std::size_t pitch) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const uint8x16_t block = vld1q_u8(b);
        const uint8x16_t alpha = vqtbl1q_u8(alpha_table<0>(block, b), alpha_indices<0>(block));
        store_rows<Out, 0, 1, 2, 3>(color_planes(block, b, alpha), out, pitch, i + 1 == count);
    }
}

template <unsigned Out>
void bc4_row_neon(const std::uint8_t* b, std::uint64_t count, std::uint8_t* out, std::size_t pitch) noexcept {
    const uint8x16_t opaque = vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u));
    for (std::uint64_t i = 0; i < count; ++i, b += 8, out += 4 * Out) {
        const uint8x16_t block = load_half(b);
        const uint8x16_t v = vqtbl1q_u8(alpha_table<0>(block, b), alpha_indices<0>(block));
        store_rows<Out, 0, 0, 0, NONE>(Planes<1>{v}, out, pitch, i + 1 == count, opaque);
    }
}

template <unsigned Out>
void bc5_row_neon(const std::uint8_t* b, std::uint64_t count, std::uint8_t* out, std::size_t pitch) noexcept {
    const uint8x16_t opaque = vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u));
    for (std::uint64_t i = 0; i < count; ++i, b += 16, out += 4 * Out) {
        const uint8x16_t block = vld1q_u8(b);
        const uint8x16_t red = vqtbl1q_u8(alpha_table<0>(block, b), alpha_indices<0>(block));
        const uint8x16_t green = vqtbl1q_u8(alpha_table<8>(block, b), alpha_indices<8>(block));
        store_rows<Out, 0, 1, NONE, NONE>(Planes<2>{{{red, green}}}, out, pitch, i + 1 == count, opaque);
    }
}

}  // namespace

Kernels kernels_neon() noexcept {
    return {{{bc1_row_neon<3>, bc1_row_neon<4>},
             {bc2_row_neon<3>, bc2_row_neon<4>},
             {bc3_row_neon<3>, bc3_row_neon<4>},
             {bc4_row_neon<3>, bc4_row_neon<4>},
             {bc5_row_neon<3>, bc5_row_neon<4>}}};
}

}  // namespace kelvor::dds::blocks_kernels

#endif  // KELVOR_ARM
