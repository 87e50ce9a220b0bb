// The warp's NEON kernels: the scan for alpha below the premultiplication
// limit, and the row kernels, four output pixels a step.
//
// A step's coordinates are clamped, floored and split into floor and
// fraction in one f32 vector, then the fractions are widened to two f64
// vectors (two pixels each) for the weights. Each output pixel reads two
// source rows, the top one and the next, as pixel pairs (the left pixel and
// its right neighbour, as in the x86 kernels: at the last column the pair
// starts one pixel earlier and the weights move to its right pixel, which
// gives the same sums; at the last row the rows likewise), each pair in the
// low half of a vector of its own. One table lookup over the four pairs of a
// row sorts a channel of them into 32-bit lanes, which convert to f32
// exactly; the premultiplied samples are multiplied by a = float(A) / 255 in
// f32, as the scalar path does. Every lane performs exactly the IEEE
// operations of the scalar path, in the same order, with separate multiplies
// and adds, or operations shown below to give the same values. A step takes
// one channel after the other to its final value.
#include "warp/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include <cstring>
#include <type_traits>
#include <utility>

namespace kelvor::warp_kernels {
namespace {

// Sixteen pixels a load: the de-interleaving load puts their alpha bytes in
// one vector. Four loads a step, whose smallest byte is compared with the
// limit, then the last whole sixteens one by one. Kept out of line, so that
// its loops step one index.
__attribute__((noinline)) Scan scan(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit) {
    std::uint64_t n = 0;
    for (; n + 64 <= pixels; n += 64) {
        const uint8x16_t a = vld4q_u8(rgba + n * 4).val[3];
        const uint8x16_t b = vld4q_u8(rgba + n * 4 + 64).val[3];
        const uint8x16_t c = vld4q_u8(rgba + n * 4 + 128).val[3];
        const uint8x16_t d = vld4q_u8(rgba + n * 4 + 192).val[3];
        if (vminvq_u8(vminq_u8(vminq_u8(a, b), vminq_u8(c, d))) < limit) return {n + 64, true};
    }
    for (; n + 16 <= pixels; n += 16) {
        const uint8x16x4_t px = vld4q_u8(rgba + n * 4);
        if (vminvq_u8(px.val[3]) < limit) return {n + 16, true};
    }
    return {n, false};
}

// The row kernels clamp and floor in f32, which holds H - 1 and W - 1 and
// every floor below them exactly while both extents are at most 2^24; larger
// images take the scalar rows.
constexpr std::uint64_t F32_EXTENT_MAX = std::uint64_t{1} << 24;
// And they hold the offsets of the pixels they read in 32 bits.
constexpr std::uint64_t OFFSET_MAX = std::uint64_t{1} << 32;

// What a row's steps share, read from the plan once: the stores of a step
// could alias the plan, so its fields would be read again every step.
struct Frame {
    float32x4_t extents;  // H, W, and the bits of W * C
    float32x4_t height_max, width_max;
    uint32x4_t last_top, last_left;  // max(H - 2, 0), W - 2
    const std::uint8_t* image;
    const std::uint8_t* below;  // the image one row down (itself when H = 1)
};

template <int C>
inline Frame frame_of(const Plan& p) {
    const std::uint64_t row_bytes = p.width * C;
    float32x4_t extents = vdupq_n_f32(p.height_f);
    extents = vsetq_lane_f32(p.width_f, extents, 1);
    extents = vreinterpretq_f32_u32(vsetq_lane_u32(static_cast<std::uint32_t>(row_bytes),
                                                   vreinterpretq_u32_f32(extents), 2));
    return {extents,
            vdupq_n_f32(static_cast<float>(p.height_max)),
            vdupq_n_f32(static_cast<float>(p.width_max)),
            vdupq_n_u32(static_cast<std::uint32_t>(p.height >= 2 ? p.height - 2 : 0)),
            vdupq_n_u32(static_cast<std::uint32_t>(p.width - 2)),
            p.image,
            p.image + (p.height >= 2 ? row_bytes : 0)};
}

// The weights and the byte offsets of the top pairs of four output pixels
// (the bottom pairs are at the same offsets from Frame::below); [h] of a
// weight holds pixels 2h and 2h + 1.
struct Taps {
    float64x2_t wy0[2], wy1[2], wx0[2], wx1[2];
    alignas(16) std::uint32_t top[4];
};

template <int C>
inline Taps four_taps(const Frame& f, const float* uv) {
    const float32x4x2_t uv4 = vld2q_f32(uv);  // u0..u3, v0..v3
    const float32x4_t half = vdupq_n_f32(HALF_PIXEL_OFFSET);
    float32x4_t t = vsubq_f32(vdupq_n_f32(1.0f), uv4.val[1]);
    t = vmulq_laneq_f32(t, f.extents, 0);
    const float32x4_t y = vaddq_f32(t, half);
    float32x4_t x = vmulq_laneq_f32(uv4.val[0], f.extents, 1);
    x = vaddq_f32(x, half);

    // The clamps of the scalar path take the f64 value of y; min and max are
    // exact, and H - 1 and W - 1 are f32 values here, so clamping in f32
    // and widening gives the same. FMAX and FMIN return NaN when either
    // operand is NaN, as max(0, y) and min(limit, y) do; FMAX(0, -0) is +0,
    // as the scalar comparison gives.
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t yc = vminq_f32(f.height_max, vmaxq_f32(zero, y));
    const float32x4_t xc = vminq_f32(f.width_max, vmaxq_f32(zero, x));
    // FCVTZU truncates, which is the floor of these values (all >= 0), and
    // turns NaN into 0, as the scalar path does. Each pixel reads a pair of
    // rows (the top one and the next) and a pair of columns: at the last row
    // the pair starts one row earlier, at the last column one column earlier.
    const uint32x4_t top_row = vminq_u32(vcvtq_u32_f32(yc), f.last_top);
    const uint32x4_t left = vminq_u32(vcvtq_u32_f32(xc), f.last_left);
    // floor(c) - c is exact in f32 (Sterbenz for c >= 1, -c below), and its
    // f64 value is that of the scalar path's f64 subtraction. At the last
    // column, where c = W - 1, the pair's left pixel W - 2 gives -1 instead
    // of 0: the weights 0 and 1 of the pair, the scalar path's 1 and 0 for
    // its two reads of pixel W - 1. Its sum ((t00 + t01) + t10) + t11 then
    // has the scalar path's two terms that are not +0 (a weight of 0 times a
    // sample and a weight, all >= 0, is +0; x + (+0) is x) in the same order,
    // so the same value. The last row likewise: at c = H - 1 the pair of
    // rows H - 2 and H - 1 weighs 0 and 1, the scalar path's rows H - 1 and
    // H - 1 1 and 0, and t10, t11 here are its t00, t01. With one row (H =
    // 1, c = 0) both rows of the pair are row 0 and the weights 1 and 0, as
    // in the scalar path. A NaN c gives NaN, whatever the floor.
    const float32x4_t dy = vsubq_f32(vcvtq_f32_u32(top_row), yc);
    const float32x4_t dx = vsubq_f32(vcvtq_f32_u32(left), xc);

    Taps out;
    const float64x2_t one = vdupq_n_f64(1.0);
    const float64x2_t dyd[2] = {vcvt_f64_f32(vget_low_f32(dy)), vcvt_high_f64_f32(dy)};
    const float64x2_t dxd[2] = {vcvt_f64_f32(vget_low_f32(dx)), vcvt_high_f64_f32(dx)};
    for (int h = 0; h < 2; ++h) {
        out.wy0[h] = vaddq_f64(dyd[h], one);
        out.wy1[h] = vsubq_f64(one, out.wy0[h]);
        out.wx0[h] = vaddq_f64(dxd[h], one);
        out.wx1[h] = vsubq_f64(one, out.wx0[h]);
    }
    // Byte offsets y * W * C + left * C, below 2^32 (the row kernels take
    // images of at most 4 GiB).
    vst1q_u32(out.top, vmlaq_laneq_u32(vmulq_n_u32(left, C), top_row, vreinterpretq_u32_f32(f.extents), 2));
    return out;
}

// The pair (2 * C bytes) at byte `offset` in the low half of a vector, its
// high half zero.
template <int C>
inline uint8x16_t pair_at(const std::uint8_t* image, std::uint32_t offset) {
    if constexpr (C == 4) {
        return vcombine_u8(vld1_u8(image + offset), vdup_n_u8(0));
    } else {
        return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(load_pair<C>(image + offset)), vdup_n_u64(0)));
    }
}

// The four pairs of one source row.
template <int C>
inline uint8x16x4_t four_pairs(const std::uint8_t* image, const std::uint32_t* offsets) {
    uint8x16x4_t pairs;
    pairs.val[0] = pair_at<C>(image, offsets[0]);
    pairs.val[1] = pair_at<C>(image, offsets[1]);
    pairs.val[2] = pair_at<C>(image, offsets[2]);
    pairs.val[3] = pair_at<C>(image, offsets[3]);
    return pairs;
}

// Byte K of the left (Side 0) or right (Side 1) pixel of each of four pairs,
// one pair a vector, into the low byte of a 32-bit lane (indices out of range
// give zero bytes).
template <int C, int K, int Side>
inline uint8x16_t pick() {
    constexpr std::uint32_t base = 0xFFFFFF00u | static_cast<std::uint32_t>(K + Side * C);
    static constexpr std::uint32_t lanes[4] = {base, base + 16, base + 32, base + 48};
    return vreinterpretq_u8_u32(vld1q_u32(lanes));
}

template <int C, int K, int Side>
inline float32x4_t channel(const uint8x16x4_t& pairs) {
    return vcvtq_f32_u32(vreinterpretq_u32_u8(vqtbl4q_u8(pairs, pick<C, K, Side>())));
}

// (t00 + t01) + t10 + t11, each term (sample * y-weight) * x-weight, in f64,
// rounded to f32.
inline float32x4_t interpolate(const Taps& tp, float32x4_t tl, float32x4_t tr, float32x4_t bl, float32x4_t br) {
    const float64x2_t s00[2] = {vcvt_f64_f32(vget_low_f32(tl)), vcvt_high_f64_f32(tl)};
    const float64x2_t s01[2] = {vcvt_f64_f32(vget_low_f32(tr)), vcvt_high_f64_f32(tr)};
    const float64x2_t s10[2] = {vcvt_f64_f32(vget_low_f32(bl)), vcvt_high_f64_f32(bl)};
    const float64x2_t s11[2] = {vcvt_f64_f32(vget_low_f32(br)), vcvt_high_f64_f32(br)};
    float64x2_t sum[2];
    for (int h = 0; h < 2; ++h) {
        float64x2_t s = vmulq_f64(vmulq_f64(s00[h], tp.wy0[h]), tp.wx0[h]);
        s = vaddq_f64(s, vmulq_f64(vmulq_f64(s01[h], tp.wy0[h]), tp.wx1[h]));
        s = vaddq_f64(s, vmulq_f64(vmulq_f64(s10[h], tp.wy1[h]), tp.wx0[h]));
        s = vaddq_f64(s, vmulq_f64(vmulq_f64(s11[h], tp.wy1[h]), tp.wx1[h]));
        sum[h] = s;
    }
    return vcvt_high_f32_f64(vcvt_f32_f64(sum[0]), sum[1]);
}

// The byte order of four pixels' C channels out of C vectors of four
// 32-bit lanes (one vector a channel, one lane a pixel, the byte in the
// lane's low byte): byte j is pixel j / C, channel j % C.
template <int C>
struct StoreOrder {
    alignas(16) std::uint8_t index[16];
    constexpr StoreOrder() : index{} {
        for (int j = 0; j < 16; ++j) index[j] = j < 4 * C ? static_cast<std::uint8_t>(16 * (j % C) + 4 * (j / C)) : 255;
    }
};

// Rounds (to nearest, ties to even, as rint does) and stores four pixels' C
// channels. FCVTNU turns NaN and negative values into 0, and every value
// here is below 255.5 (see row_neon), so each lane holds the byte the scalar
// path stores, which one table lookup interleaves.
template <int C>
inline void store_pixels4(const float32x4_t* value, std::uint8_t* out) {
    static constexpr StoreOrder<C> order;
    uint8x16_t q[C];
    for (int k = 0; k < C; ++k) q[k] = vreinterpretq_u8_u32(vcvtnq_u32_f32(value[k]));
    if constexpr (C == 1) {
        // Stores of four bytes go through memcpy: `out` need not be aligned.
        const uint8x16_t px = vqtbl1q_u8(q[0], vld1q_u8(order.index));
        const std::uint32_t grey = vgetq_lane_u32(vreinterpretq_u32_u8(px), 0);
        std::memcpy(out, &grey, sizeof grey);
    } else if constexpr (C == 2) {
        uint8x16x2_t table;
        table.val[0] = q[0];
        table.val[1] = q[1];
        vst1_u8(out, vqtbl2_u8(table, vld1_u8(order.index)));
    } else if constexpr (C == 3) {
        uint8x16x3_t table;
        table.val[0] = q[0];
        table.val[1] = q[1];
        table.val[2] = q[2];
        const uint8x16_t px = vqtbl3q_u8(table, vld1q_u8(order.index));
        vst1_u8(out, vget_low_u8(px));
        const std::uint32_t tail = vgetq_lane_u32(vreinterpretq_u32_u8(px), 2);
        std::memcpy(out + 8, &tail, sizeof tail);
    } else {
        uint8x16x4_t table;
        table.val[0] = q[0];
        table.val[1] = q[1];
        table.val[2] = q[2];
        table.val[3] = q[3];
        vst1q_u8(out, vqtbl4q_u8(table, vld1q_u8(order.index)));
    }
}

// Makes the next lookups of a step wait for `done`: an empty asm statement
// that takes it and hands the pairs on as if it had changed them. Without
// it the compiler moves every lookup of the step to its start, and their
// results, with the weights, pairs and constants, need more than the 32
// vector registers: the spills and reloads add about a tenth to the step.
inline void after(float32x4_t done, uint8x16x4_t& top, uint8x16x4_t& bottom) {
    __asm__("" : "+w"(top.val[0]), "+w"(bottom.val[0]) : "w"(done));
}

template <int C, bool Premultiplied>
void row_neon(const Plan& p, std::uint64_t i) {
    static_assert(!Premultiplied || C == 4);
    if (p.height > F32_EXTENT_MAX || p.width > F32_EXTENT_MAX || p.height * p.width * C > OFFSET_MAX) {
        row_scalar(p, i, 0);
        return;
    }
    const Frame f = frame_of<C>(p);
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * C;
    const std::uint64_t steps = p.size / 4;
    for (std::uint64_t s = 0; s < steps; ++s) {
        const Taps tp = four_taps<C>(f, uv + s * 8);
        uint8x16x4_t top = four_pairs<C>(f.image, tp.top);
        uint8x16x4_t bottom = four_pairs<C>(f.below, tp.top);
        float32x4_t value[C];
        // Premultiplied, the alpha samples give the factors a = float(A) /
        // 255 of the colour samples, and stay as they are themselves; the
        // colour is then divided by a = alpha / 255 where alpha > 1e-6
        // (false for NaN), else 0. Where alpha is not above the limit, the
        // divisor becomes NaN (all bits set), and so does every quotient by
        // it, which the store turns into 0.
        //
        // No value reaches 255.5, so the store needs no clamp at 255. Each
        // rounding multiplies by at most 1 + 2^-24 (f32) or 1 + 2^-53 (f64).
        // An interpolated sample is sum(S * W) over samples S <= 255 and
        // weights W = wy * wx >= 0, whose sum (wy0 + wy1) * (wx0 + wx1) is
        // at most (1 + 2^-53)^2; with its roundings it stays below 255 * (1
        // + 2^-23). Premultiplied, the colour sum(C * (A / 255) * W) and the
        // alpha sum(A * W) come within a factor 1 + 2^-22 of their exact
        // values, and the exact colour is at most the exact alpha (C / 255
        // <= 1): the quotient by the rounded alpha / 255, rounded, is below
        // 255 * (1 + 2^-20).
        float32x4_t f00{}, f01{}, f10{}, f11{}, divisor{};
        if constexpr (Premultiplied) {
            const float32x4_t scale = vdupq_n_f32(ALPHA_SCALE);
            const float32x4_t a00 = channel<C, 3, 0>(top);
            const float32x4_t a01 = channel<C, 3, 1>(top);
            const float32x4_t a10 = channel<C, 3, 0>(bottom);
            const float32x4_t a11 = channel<C, 3, 1>(bottom);
            f00 = vdivq_f32(a00, scale);
            f01 = vdivq_f32(a01, scale);
            f10 = vdivq_f32(a10, scale);
            f11 = vdivq_f32(a11, scale);
            value[3] = interpolate(tp, a00, a01, a10, a11);
            // (Compared as it is: the compiler would otherwise compare the
            // two f64 halves before their rounding, which takes more
            // instructions.)
            __asm__("" : "+w"(value[3]));
            const uint32x4_t keep = vcgtq_f32(value[3], vdupq_n_f32(UNPREMULTIPLY_MIN_ALPHA));
            divisor = vreinterpretq_f32_u32(
                vornq_u32(vreinterpretq_u32_f32(vdivq_f32(value[3], scale)), keep));
            after(value[3], top, bottom);
        }
        // One channel, its number a constant, so that the whole step keeps
        // its lookups and weights in registers; each one's lookups wait for
        // the channel before it.
        const auto one = [&](auto k) {
            constexpr int K = decltype(k)::value;
            float32x4_t s00 = channel<C, K, 0>(top);
            float32x4_t s01 = channel<C, K, 1>(top);
            float32x4_t s10 = channel<C, K, 0>(bottom);
            float32x4_t s11 = channel<C, K, 1>(bottom);
            if constexpr (Premultiplied) {
                s00 = vmulq_f32(s00, f00);
                s01 = vmulq_f32(s01, f01);
                s10 = vmulq_f32(s10, f10);
                s11 = vmulq_f32(s11, f11);
            }
            float32x4_t v = interpolate(tp, s00, s01, s10, s11);
            if constexpr (Premultiplied) v = vdivq_f32(v, divisor);
            value[K] = v;
            after(value[K], top, bottom);
        };
        [&]<int... K>(std::integer_sequence<int, K...>) {
            (one(std::integral_constant<int, K>{}), ...);
        }(std::make_integer_sequence<int, Premultiplied ? 3 : C>{});
        store_pixels4<C>(value, dst + s * 4 * C);
    }
    row_scalar(p, i, steps * 4);
}

}  // namespace

// The last pixels go to the scalar scan.
bool alpha_below_neon(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit) {
    const Scan s = scan(rgba, pixels, limit);
    return s.found || alpha_below_scalar(rgba + s.scanned * 4, pixels - s.scanned, limit);
}

Rows rows_neon() noexcept {
    return {{row_neon<1, false>, row_neon<2, false>, row_neon<3, false>, row_neon<4, false>},
            row_neon<4, true>};
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_ARM
