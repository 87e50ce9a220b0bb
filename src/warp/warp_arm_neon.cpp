// The warp's NEON kernels: the scan for alpha below the premultiplication
// limit, and the row kernels, four output pixels a step.
//
// A step's coordinates are computed in one f32 vector and widened to two
// f64 vectors (two pixels each) for the clamping, the floors and the
// weights. Each output pixel reads its two source rows as pixel pairs (the
// left pixel and its right neighbour, as in the x86 kernels: at the last
// column the pair starts one pixel earlier and the weights move to its right
// pixel, which gives the same sums). One table lookup sorts a channel of the
// four pixels' pairs into 32-bit lanes, which convert to f32 exactly; the
// premultiplied samples are multiplied by a = float(A) / 255 in f32, as the
// scalar path does. Every lane performs exactly the IEEE operations of the
// scalar path, in the same order, with separate multiplies and adds.
#include "warp/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include <cstring>

namespace kelvor::warp_kernels {
namespace {

// How many of the pixels the scan looked at (a multiple of 16), and whether
// one of them has an alpha below the limit.
struct Scan {
    std::uint64_t scanned;
    bool found;
};

// Sixteen pixels a step: the de-interleaving load puts their alpha bytes in
// one vector, whose smallest byte is compared with the limit. Kept out of
// line, so that its loop steps one index.
__attribute__((noinline)) Scan scan(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit) {
    std::uint64_t n = 0;
    for (; n + 16 <= pixels; n += 16) {
        const uint8x16x4_t px = vld4q_u8(rgba + n * 4);
        if (vminvq_u8(px.val[3]) < limit) return {n + 16, true};
    }
    return {n, false};
}

// The weights and pair offsets (in pixels) of four output pixels; [h] holds
// pixels 2h and 2h + 1.
struct Taps {
    float64x2_t wy0[2], wy1[2], wx0[2], wx1[2];
    std::uint64_t top[4], bottom[4];
};

inline void four_taps(const Plan& p, const float* uv, Taps& out) {
    const float32x4x2_t uv4 = vld2q_f32(uv);  // u0..u3, v0..v3
    const float32x4_t half = vdupq_n_f32(HALF_PIXEL_OFFSET);
    float32x4_t t = vsubq_f32(vdupq_n_f32(1.0f), uv4.val[1]);
    t = vmulq_f32(t, vdupq_n_f32(p.height_f));
    const float32x4_t y = vaddq_f32(t, half);
    float32x4_t x = vmulq_f32(vdupq_n_f32(p.width_f), uv4.val[0]);
    x = vaddq_f32(x, half);

    // FMAX and FMIN return NaN when either operand is NaN, as max(0, y) and
    // min(limit, y) do; FMAX(0, -0) is +0, as the scalar comparison gives.
    const float64x2_t zero = vdupq_n_f64(0.0);
    const float64x2_t one = vdupq_n_f64(1.0);
    const float64x2_t height_max = vdupq_n_f64(p.height_max);
    const float64x2_t width_max = vdupq_n_f64(p.width_max);
    const float64x2_t yd[2] = {vcvt_f64_f32(vget_low_f32(y)), vcvt_high_f64_f32(y)};
    const float64x2_t xd[2] = {vcvt_f64_f32(vget_low_f32(x)), vcvt_high_f64_f32(x)};
    float64x2_t yc[2], xc[2], fy0[2], fx0[2];
    for (int h = 0; h < 2; ++h) {
        yc[h] = vminq_f64(height_max, vmaxq_f64(zero, yd[h]));
        xc[h] = vminq_f64(width_max, vmaxq_f64(zero, xd[h]));
        fy0[h] = vrndmq_f64(yc[h]);
        fx0[h] = vrndmq_f64(xc[h]);
    }
    // FCVTZU turns NaN into 0; the other floors lie in [0, extent - 1],
    // below 2^31.
    const uint32x4_t y0 = vcombine_u32(vmovn_u64(vcvtq_u64_f64(fy0[0])), vmovn_u64(vcvtq_u64_f64(fy0[1])));
    const uint32x4_t x0 = vcombine_u32(vmovn_u64(vcvtq_u64_f64(fx0[0])), vmovn_u64(vcvtq_u64_f64(fx0[1])));
    const uint32x4_t y1 = vminq_u32(vaddq_u32(y0, vdupq_n_u32(1)),
                                    vdupq_n_u32(static_cast<std::uint32_t>(p.height - 1)));
    const uint32x4_t last = vceqq_u32(x0, vdupq_n_u32(static_cast<std::uint32_t>(p.width - 1)));
    const uint32x4_t left = vminq_u32(x0, vdupq_n_u32(static_cast<std::uint32_t>(p.width - 2)));
    const uint32x4_t width = vdupq_n_u32(static_cast<std::uint32_t>(p.width));
    vst1q_u64(out.top, vmlal_u32(vmovl_u32(vget_low_u32(left)), vget_low_u32(y0), vget_low_u32(width)));
    vst1q_u64(out.top + 2, vmlal_high_u32(vmovl_high_u32(left), y0, width));
    vst1q_u64(out.bottom, vmlal_u32(vmovl_u32(vget_low_u32(left)), vget_low_u32(y1), vget_low_u32(width)));
    vst1q_u64(out.bottom + 2, vmlal_high_u32(vmovl_high_u32(left), y1, width));

    const int32x4_t last_s = vreinterpretq_s32_u32(last);
    const uint64x2_t swap[2] = {vreinterpretq_u64_s64(vmovl_s32(vget_low_s32(last_s))),
                                vreinterpretq_u64_s64(vmovl_high_s32(last_s))};
    for (int h = 0; h < 2; ++h) {
        out.wy0[h] = vaddq_f64(vsubq_f64(fy0[h], yc[h]), one);
        out.wy1[h] = vsubq_f64(one, out.wy0[h]);
        const float64x2_t wx0 = vaddq_f64(vsubq_f64(fx0[h], xc[h]), one);
        const float64x2_t wx1 = vsubq_f64(one, wx0);
        out.wx0[h] = vbslq_f64(swap[h], zero, wx0);
        out.wx1[h] = vbslq_f64(swap[h], one, wx1);
    }
}

// Pairs a and b (2 * C bytes each) in the low bytes of the two halves.
template <int C>
inline uint8x16_t two_pairs(const std::uint8_t* image, std::uint64_t a, std::uint64_t b) {
    return vreinterpretq_u8_u64(
        vcombine_u64(vcreate_u64(load_pair<C>(image + a * C)), vcreate_u64(load_pair<C>(image + b * C))));
}

// Byte `k` of the left (side 0) or right (side 1) pixel of each of four
// pairs, held eight bytes apart in two vectors, into the low byte of a
// 32-bit lane (indices out of range give zero bytes).
template <int C>
inline uint8x16_t pick(int k, int side) {
    const std::uint32_t base = 0xFFFFFF00u | static_cast<std::uint32_t>(k + side * C);
    const std::uint32_t lanes[4] = {base, base + 8, base + 16, base + 24};
    return vreinterpretq_u8_u32(vld1q_u32(lanes));
}

inline float32x4_t channel(const uint8x16x2_t& pairs, uint8x16_t pick) {
    return vcvtq_f32_u32(vreinterpretq_u32_u8(vqtbl2q_u8(pairs, pick)));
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

// Rounds (to nearest, ties to even, as rint does) and stores four pixels' C
// channels: FCVTNU turns NaN and negative values into 0, and the saturating
// narrowings clamp at 255.
template <int C>
inline void store_pixels4(const float32x4_t* value, std::uint8_t* out) {
    uint16x4_t q[4];
    for (int k = 0; k < 4; ++k) q[k] = k < C ? vqmovn_u32(vcvtnq_u32_f32(value[k])) : vdup_n_u16(0);
    // c0 x4, c1 x4, c2 x4, c3 x4, then interleaved pixel by pixel.
    const uint8x16_t planar =
        vcombine_u8(vqmovn_u16(vcombine_u16(q[0], q[1])), vqmovn_u16(vcombine_u16(q[2], q[3])));
    if constexpr (C == 1) {
        // Stores of four bytes go through memcpy: `out` need not be aligned.
        const std::uint32_t grey = vgetq_lane_u32(vreinterpretq_u32_u8(planar), 0);
        std::memcpy(out, &grey, sizeof grey);
    } else if constexpr (C == 2) {
        static const std::uint8_t order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
        vst1_u8(out, vqtbl1_u8(planar, vld1_u8(order)));
    } else if constexpr (C == 3) {
        static const std::uint8_t order[16] = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, 255, 255, 255, 255};
        const uint8x16_t px = vqtbl1q_u8(planar, vld1q_u8(order));
        vst1_u8(out, vget_low_u8(px));
        const std::uint32_t tail = vgetq_lane_u32(vreinterpretq_u32_u8(px), 2);
        std::memcpy(out + 8, &tail, sizeof tail);
    } else {
        static const std::uint8_t order[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
        vst1q_u8(out, vqtbl1q_u8(planar, vld1q_u8(order)));
    }
}

template <int C, bool Premultiplied>
void row_neon(const Plan& p, std::uint64_t i) {
    static_assert(!Premultiplied || C == 4);
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * C;
    uint8x16_t picks[C][2];
    for (int k = 0; k < C; ++k) {
        picks[k][0] = pick<C>(k, 0);
        picks[k][1] = pick<C>(k, 1);
    }
    const std::uint64_t steps = p.size / 4;
    for (std::uint64_t s = 0; s < steps; ++s) {
        Taps tp;
        four_taps(p, uv + s * 8, tp);
        const uint8x16x2_t top{{two_pairs<C>(p.image, tp.top[0], tp.top[1]),
                                two_pairs<C>(p.image, tp.top[2], tp.top[3])}};
        const uint8x16x2_t bottom{{two_pairs<C>(p.image, tp.bottom[0], tp.bottom[1]),
                                   two_pairs<C>(p.image, tp.bottom[2], tp.bottom[3])}};
        float32x4_t value[4];
        // Premultiplied, the alpha samples give the factors a = float(A) /
        // 255 of the colour samples, and stay as they are themselves.
        float32x4_t a00{}, a01{}, a10{}, a11{};
        if constexpr (Premultiplied) {
            const float32x4_t scale = vdupq_n_f32(ALPHA_SCALE);
            a00 = vdivq_f32(channel(top, picks[3][0]), scale);
            a01 = vdivq_f32(channel(top, picks[3][1]), scale);
            a10 = vdivq_f32(channel(bottom, picks[3][0]), scale);
            a11 = vdivq_f32(channel(bottom, picks[3][1]), scale);
        }
        for (int k = 0; k < C; ++k) {
            float32x4_t s00 = channel(top, picks[k][0]);
            float32x4_t s01 = channel(top, picks[k][1]);
            float32x4_t s10 = channel(bottom, picks[k][0]);
            float32x4_t s11 = channel(bottom, picks[k][1]);
            if (Premultiplied && k < 3) {
                s00 = vmulq_f32(s00, a00);
                s01 = vmulq_f32(s01, a01);
                s10 = vmulq_f32(s10, a10);
                s11 = vmulq_f32(s11, a11);
            }
            value[k] = interpolate(tp, s00, s01, s10, s11);
        }
        if constexpr (Premultiplied) {
            // Colour where alpha > 1e-6 (false for NaN), divided by a =
            // alpha / 255; else 0. Alpha unchanged.
            const uint32x4_t keep = vcgtq_f32(value[3], vdupq_n_f32(UNPREMULTIPLY_MIN_ALPHA));
            const float32x4_t a = vdivq_f32(value[3], vdupq_n_f32(ALPHA_SCALE));
            for (int k = 0; k < 3; ++k) {
                value[k] = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(vdivq_f32(value[k], a)), keep));
            }
        }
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
