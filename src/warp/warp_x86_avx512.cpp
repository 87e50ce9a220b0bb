// The warp's AVX-512 row kernel (F, VL, BW and DQ), for any channel count.
//
// Eight output pixels per step, channel by channel: each lane of a vector is
// one output pixel, and performs exactly the IEEE operations of the scalar
// path in warp.cpp, in the same order, so both give the same bytes.
#include "warp/kernels_x86.hpp"

#if KELVOR_X86

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kelvor::warp_kernels {
namespace {

// GCC 12's AVX-512 intrinsic headers trip -Wmaybe-uninitialized on their own
// placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Rows of any channel count with AVX-512, eight output pixels per step,
// channel by channel: each lane of a vector is one output pixel. Sources are
// fetched as pairs: one load per row takes the pixels at x0 and x0 + 1, which
// are adjacent in memory. Where x0 is the last column (x1 == x0, the weights are
// wx0 = 1 and wx1 = 0) the pair starts one pixel earlier and the weights are
// swapped to (0, 1). Each row's two terms then trade places, t + 0 becoming
// 0 + t, and the sum is the same: its terms are never negative, so adding
// the exact +0 first or second changes nothing. Needs W >= 2.
//
// Per output pixel, channel k: each row's pair is split into the two pixels'
// samples with a byte shuffle, converted to doubles, and the terms are added
// as (t00 + t01) + t10 + t11, as in the scalar path.
struct PairSamples {
    __m512d left, right;  // the sample of the pixel at x0 and at x1, per lane
};

// Channel k of both pixels of every pair, zero-extended to 64 bits.
KELVOR_TARGET_AVX512 inline PairSamples pair_channel(__m512i pairs, const __m512i& pick_left,
                                             const __m512i& pick_right) {
    return {_mm512_cvtepi64_pd(_mm512_shuffle_epi8(pairs, pick_left)),
            _mm512_cvtepi64_pd(_mm512_shuffle_epi8(pairs, pick_right))};
}

// The same for premultiplied sources: colour channels as float(byte) * a
// with a = float(A) / 255 (f32 operations, as the scalar path computes
// them), alpha as it is. `spread` holds the pair's dwords in the order left
// pixels 0-7, right pixels 0-7.
struct PremultipliedPairs {
    __m512i spread;  // 16 dwords: left pixels, then right pixels
    __m512 alpha;    // their alpha factors a
};

KELVOR_TARGET_AVX512 inline PremultipliedPairs premultiplied_pairs(__m512i pairs) {
    const __m512i order = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512i spread = _mm512_permutexvar_epi32(order, pairs);
    const __m512 alpha = _mm512_cvtepi32_ps(_mm512_srli_epi32(spread, 24));
    return {spread, _mm512_div_ps(alpha, _mm512_set1_ps(ALPHA_SCALE))};
}

KELVOR_TARGET_AVX512 inline PairSamples premultiplied_channel(const PremultipliedPairs& pp, int k) {
    // Byte k of every dword, alone in its dword (shuffle controls index the
    // 16 bytes of their own 128-bit lane; 0x80 clears).
    const int c = static_cast<int>(0x80808000u) | k;
    const __m512i bytes = _mm512_shuffle_epi8(pp.spread, _mm512_set4_epi32(c + 12, c + 8, c + 4, c));
    __m512 value = _mm512_cvtepi32_ps(bytes);
    if (k != 3) value = _mm512_mul_ps(value, pp.alpha);
    return {_mm512_cvtps_pd(_mm512_castps512_ps256(value)),
            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(value), 1)))};
}

// Where eight output pixels sample the source: the offsets of the pixel
// pairs in the rows y0 and y1, and the four weights (wx0 and wx1
// already swapped for pairs that start one pixel early).
struct alignas(64) Taps {
    __m512d wy0, wy1, wx0, wx1;
    std::uint64_t top[8], bottom[8];  // offsets of the pairs, in pixels
};

// A row is done in chunks, first every chunk pixel's taps, then the pixels
// themselves: two short dependency chains instead of one long one, so the
// processor overlaps more steps. The chunk lengths (in steps of eight
// pixels) are what measured fastest for each kernel.
template <bool Premultiplied>
constexpr std::uint64_t chunk_steps = Premultiplied ? 32 : 4;

struct TapContext {
    __m256 one_f, half_f, height_f, width_f;
    __m512d zero_d, one_d, height_max, width_max;
    __m256i zero_i, height_last, width_last, pair_last, one_i;
    __m512i width_q, even;
};

KELVOR_TARGET_AVX512 inline TapContext tap_context(const Plan& p) {
    return {_mm256_set1_ps(1.0f),
            _mm256_set1_ps(HALF_PIXEL_OFFSET),
            _mm256_set1_ps(p.height_f),
            _mm256_set1_ps(p.width_f),
            _mm512_setzero_pd(),
            _mm512_set1_pd(1.0),
            _mm512_set1_pd(p.height_max),
            _mm512_set1_pd(p.width_max),
            _mm256_setzero_si256(),
            _mm256_set1_epi32(static_cast<int>(p.height - 1)),
            _mm256_set1_epi32(static_cast<int>(p.width - 1)),
            _mm256_set1_epi32(static_cast<int>(p.width - 2)),
            _mm256_set1_epi32(1),
            _mm512_set1_epi64(static_cast<long long>(p.width)),
            _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15)};
}

KELVOR_TARGET_AVX512 inline void eight_taps(const TapContext& c, const float* uv, Taps& out) {
    const __m512 split = _mm512_permutexvar_ps(c.even, _mm512_loadu_ps(uv));
    const __m256 u = _mm512_castps512_ps256(split);
    const __m256 v = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(split), 1));

    __m256 t = _mm256_sub_ps(c.one_f, v);
    t = _mm256_mul_ps(t, c.height_f);
    const __m256 y = _mm256_add_ps(t, c.half_f);
    __m256 x = _mm256_mul_ps(c.width_f, u);
    x = _mm256_add_ps(x, c.half_f);

    const __m512d yc = _mm512_min_pd(c.height_max, _mm512_max_pd(c.zero_d, _mm512_cvtps_pd(y)));
    const __m512d xc = _mm512_min_pd(c.width_max, _mm512_max_pd(c.zero_d, _mm512_cvtps_pd(x)));
    const __m512d fy0 = _mm512_roundscale_pd(yc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fx0 = _mm512_roundscale_pd(xc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    // NaN converts to INT_MIN, which the max with 0 turns into index 0.
    const __m256i y0 = _mm256_max_epi32(_mm512_cvttpd_epi32(fy0), c.zero_i);
    const __m256i x0 = _mm256_max_epi32(_mm512_cvttpd_epi32(fx0), c.zero_i);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, c.one_i), c.height_last);
    const __mmask8 last = _mm256_cmpeq_epi32_mask(x0, c.width_last);
    const __m512i left = _mm512_cvtepu32_epi64(_mm256_min_epi32(x0, c.pair_last));

    out.wy0 = _mm512_add_pd(_mm512_sub_pd(fy0, yc), c.one_d);
    out.wy1 = _mm512_sub_pd(c.one_d, out.wy0);
    const __m512d wx0 = _mm512_add_pd(_mm512_sub_pd(fx0, xc), c.one_d);
    const __m512d wx1 = _mm512_sub_pd(c.one_d, wx0);
    out.wx0 = _mm512_mask_mov_pd(wx0, last, c.zero_d);
    out.wx1 = _mm512_mask_mov_pd(wx1, last, c.one_d);
    _mm512_store_si512(out.top,
                       _mm512_add_epi64(_mm512_mul_epu32(_mm512_cvtepu32_epi64(y0), c.width_q), left));
    _mm512_store_si512(out.bottom,
                       _mm512_add_epi64(_mm512_mul_epu32(_mm512_cvtepu32_epi64(y1), c.width_q), left));
}

// The eight pixel pairs (2 * C bytes each, in the low bytes of a 64-bit
// lane) at the given pixel offsets.
template <int C>
KELVOR_TARGET_AVX512 inline __m512i load_pairs(const std::uint8_t* image, const std::uint64_t* at) {
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t a = load_pair<C>(image + at[2 * k] * C);
        const std::uint64_t b = load_pair<C>(image + at[2 * k + 1] * C);
        q[k] = _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                static_cast<long long>(b), 1);
    }
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set_m128i(q[1], q[0])),
                              _mm256_set_m128i(q[3], q[2]), 1);
}

// Two channels of eight pixels rounded, clamped (NaN becomes 0) and
// narrowed: the first channel's bytes, then the second's.
KELVOR_TARGET_AVX512 inline __m128i to_bytes(__m256 first, __m256 second) {
    const __m512 both = _mm512_insertf32x8(_mm512_castps256_ps512(first), second, 1);
    __m512 q = _mm512_roundscale_ps(both, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    q = _mm512_min_ps(_mm512_max_ps(q, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
    return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(q));
}

// Stores the eight pixels' C channels, interleaved.
template <int C>
KELVOR_TARGET_AVX512 inline void store_pixels(const __m256* value, std::uint8_t* out) {
    if constexpr (C == 1) {
        const __m128i b = to_bytes(value[0], value[0]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), b);
    } else if constexpr (C == 2) {
        const __m128i b = to_bytes(value[0], value[1]);  // c0 x8, c1 x8
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_unpacklo_epi8(b, _mm_srli_si128(b, 8)));
    } else {
        const __m128i b02 = to_bytes(value[0], value[2]);
        const __m128i b13 = to_bytes(value[1], C == 4 ? value[3] : value[1]);
        const __m128i c01 = _mm_unpacklo_epi8(b02, b13);  // c0 c1 of pixels 0-7
        const __m128i c23 = _mm_unpackhi_epi8(b02, b13);  // c2 c3 (or c1) of 0-7
        const __m128i first = _mm_unpacklo_epi16(c01, c23);  // pixels 0-3
        const __m128i second = _mm_unpackhi_epi16(c01, c23);  // pixels 4-7
        if constexpr (C == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), second);
        } else {  // drop every fourth byte: 24 bytes
            const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
            const __m128i a = _mm_shuffle_epi8(first, drop);
            const __m128i b = _mm_shuffle_epi8(second, drop);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(b, 4));
        }
    }
}

// (t00 + t01) + t10 + t11, each term (sample * y-weight) * x-weight.
KELVOR_TARGET_AVX512 inline __m256 interpolate(const Taps& tp, const PairSamples& s0,
                                       const PairSamples& s1) {
    __m512d sum = _mm512_mul_pd(_mm512_mul_pd(s0.left, tp.wy0), tp.wx0);
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(s0.right, tp.wy0), tp.wx1));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(s1.left, tp.wy1), tp.wx0));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(s1.right, tp.wy1), tp.wx1));
    return _mm512_cvtpd_ps(sum);
}

template <int C, bool Premultiplied>
KELVOR_TARGET_AVX512 void row_avx512(const Plan& p, std::uint64_t i) {
    const float* uv = p.uv + i * p.size * 2;
    static_assert(!Premultiplied || C == 4);
    std::uint8_t* dst = p.out + i * p.size * C;

    const TapContext context = tap_context(p);
    const __m256 min_alpha = _mm256_set1_ps(UNPREMULTIPLY_MIN_ALPHA);
    const __m256 alpha_scale = _mm256_set1_ps(ALPHA_SCALE);
    // Byte shuffles taking channel k of the left (bytes 0 to C - 1) or right
    // (bytes C to 2C - 1) pixel of each pair into the low byte of its 64-bit
    // lane.
    __m512i pick_left[C], pick_right[C];
    for (int k = 0; k < C; ++k) {
        // Control bytes with the top bit set clear their destination byte;
        // each 128-bit lane shuffles its own 16 bytes, two pairs.
        const long long clear = static_cast<long long>(~0xFFull);
        const long long l = clear | k, r = clear | (k + C);
        pick_left[k] = _mm512_set4_epi64(l + 8, l, l + 8, l);
        pick_right[k] = _mm512_set4_epi64(r + 8, r, r + 8, r);
    }

    constexpr std::uint64_t CHUNK_STEPS = chunk_steps<Premultiplied>;
    Taps taps[CHUNK_STEPS];
    const std::uint64_t steps = p.size / 8;
    for (std::uint64_t first = 0; first < steps; first += CHUNK_STEPS) {
        const std::uint64_t n = std::min(CHUNK_STEPS, steps - first);
        for (std::uint64_t s = 0; s < n; ++s) {
            eight_taps(context, uv + (first + s) * 16, taps[s]);
        }
        for (std::uint64_t s = 0; s < n; ++s) {
            const Taps& tp = taps[s];
            const __m512i pairs0 = load_pairs<C>(p.image, tp.top);
            const __m512i pairs1 = load_pairs<C>(p.image, tp.bottom);
            __m256 value[4];
            if constexpr (Premultiplied) {
                const PremultipliedPairs pp0 = premultiplied_pairs(pairs0);
                const PremultipliedPairs pp1 = premultiplied_pairs(pairs1);
                for (int k = 0; k < 4; ++k) {
                    const PairSamples s0 = premultiplied_channel(pp0, k);
                    const PairSamples s1 = premultiplied_channel(pp1, k);
                    value[k] = interpolate(tp, s0, s1);
                }
                // Colour where alpha > 1e-6 (false for NaN), divided by a =
                // alpha / 255; else 0. Alpha unchanged.
                const __mmask8 keep = _mm256_cmp_ps_mask(value[3], min_alpha, _CMP_GT_OQ);
                const __m256 a = _mm256_div_ps(value[3], alpha_scale);
                for (int k = 0; k < 3; ++k) value[k] = _mm256_maskz_div_ps(keep, value[k], a);
            } else {
                for (int k = 0; k < C; ++k) {
                    const PairSamples s0 = pair_channel(pairs0, pick_left[k], pick_right[k]);
                    const PairSamples s1 = pair_channel(pairs1, pick_left[k], pick_right[k]);
                    value[k] = interpolate(tp, s0, s1);
                }
            }
            store_pixels<C>(value, dst + (first + s) * 8 * C);
        }
    }
    row_scalar(p, i, steps * 8);
}

#pragma GCC diagnostic pop

}  // namespace

Rows rows_avx512() noexcept {
    return {{row_avx512<1, false>, row_avx512<2, false>, row_avx512<3, false>, row_avx512<4, false>},
            row_avx512<4, true>};
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_X86
