// The warp's AVX2 row kernel, for processors without AVX-512, for any
// channel count: the scheme of the AVX-512 kernel (warp_x86_avx512.cpp) with
// four output pixels per step, one per 64-bit lane. AVX2 has no 64-bit
// integer to double conversion; a byte b is made a double exactly by placing
// it in the low mantissa bits of 2^52 and subtracting 2^52. Every lane
// performs exactly the IEEE operations of the scalar path, in the same order.
#include "warp/warp_kernels.hpp"

#if KELVOR_X86

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kelvor::warp_kernels {
namespace {

struct alignas(32) Taps4 {
    __m256d wy0, wy1, wx0, wx1;
    std::uint64_t top[4], bottom[4];  // offsets of the pairs, in pixels
};

KELVOR_TARGET_AVX2 inline void four_taps(const Plan& p, const float* uv, Taps4& out) {
    const __m128 a = _mm_loadu_ps(uv);      // u0 v0 u1 v1
    const __m128 b = _mm_loadu_ps(uv + 4);  // u2 v2 u3 v3
    const __m128 u = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 half_f = _mm_set1_ps(HALF_PIXEL_OFFSET);

    __m128 t = _mm_sub_ps(_mm_set1_ps(1.0f), v);
    t = _mm_mul_ps(t, _mm_set1_ps(p.height_f));
    const __m128 y = _mm_add_ps(t, half_f);
    __m128 x = _mm_mul_ps(_mm_set1_ps(p.width_f), u);
    x = _mm_add_ps(x, half_f);

    // MAXPD/MINPD return their second operand when either is NaN: y goes
    // second to let NaN through, as in max(0, y) and min(limit, y).
    const __m256d zero_d = _mm256_setzero_pd();
    const __m256d one_d = _mm256_set1_pd(1.0);
    const __m256d yc = _mm256_min_pd(_mm256_set1_pd(p.height_max),
                                     _mm256_max_pd(zero_d, _mm256_cvtps_pd(y)));
    const __m256d xc = _mm256_min_pd(_mm256_set1_pd(p.width_max),
                                     _mm256_max_pd(zero_d, _mm256_cvtps_pd(x)));
    const __m256d fy0 = _mm256_round_pd(yc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d fx0 = _mm256_round_pd(xc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    // NaN converts to INT_MIN, which the max with 0 turns into index 0.
    const __m128i zero_i = _mm_setzero_si128();
    const __m128i y0 = _mm_max_epi32(_mm256_cvttpd_epi32(fy0), zero_i);
    const __m128i x0 = _mm_max_epi32(_mm256_cvttpd_epi32(fx0), zero_i);
    const __m128i y1 = _mm_min_epi32(_mm_add_epi32(y0, _mm_set1_epi32(1)),
                                     _mm_set1_epi32(static_cast<int>(p.height - 1)));
    const __m128i last = _mm_cmpeq_epi32(x0, _mm_set1_epi32(static_cast<int>(p.width - 1)));
    const __m128i left = _mm_min_epi32(x0, _mm_set1_epi32(static_cast<int>(p.width - 2)));

    out.wy0 = _mm256_add_pd(_mm256_sub_pd(fy0, yc), one_d);
    out.wy1 = _mm256_sub_pd(one_d, out.wy0);
    const __m256d wx0 = _mm256_add_pd(_mm256_sub_pd(fx0, xc), one_d);
    const __m256d wx1 = _mm256_sub_pd(one_d, wx0);
    const __m256d swap = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(last));
    out.wx0 = _mm256_blendv_pd(wx0, zero_d, swap);
    out.wx1 = _mm256_blendv_pd(wx1, one_d, swap);
    const __m256i width_q = _mm256_set1_epi64x(static_cast<long long>(p.width));
    const __m256i left_q = _mm256_cvtepu32_epi64(left);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.top),
                       _mm256_add_epi64(_mm256_mul_epu32(_mm256_cvtepu32_epi64(y0), width_q), left_q));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.bottom),
                       _mm256_add_epi64(_mm256_mul_epu32(_mm256_cvtepu32_epi64(y1), width_q), left_q));
}

template <int C>
KELVOR_TARGET_AVX2 inline __m256i load_pairs4(const std::uint8_t* image, const std::uint64_t* at) {
    const __m128i lo = _mm_insert_epi64(
        _mm_cvtsi64_si128(static_cast<long long>(load_pair<C>(image + at[0] * C))),
        static_cast<long long>(load_pair<C>(image + at[1] * C)), 1);
    const __m128i hi = _mm_insert_epi64(
        _mm_cvtsi64_si128(static_cast<long long>(load_pair<C>(image + at[2] * C))),
        static_cast<long long>(load_pair<C>(image + at[3] * C)), 1);
    return _mm256_set_m128i(hi, lo);
}

struct PairSamples4 {
    __m256d left, right;
};

// (t00 + t01) + t10 + t11, each term (sample * y-weight) * x-weight.
KELVOR_TARGET_AVX2 inline __m128 interpolate4(const Taps4& tp, const PairSamples4& s0,
                                      const PairSamples4& s1) {
    __m256d sum = _mm256_mul_pd(_mm256_mul_pd(s0.left, tp.wy0), tp.wx0);
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(s0.right, tp.wy0), tp.wx1));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(s1.left, tp.wy1), tp.wx0));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(s1.right, tp.wy1), tp.wx1));
    return _mm256_cvtpd_ps(sum);
}

// Byte `pick` of each 64-bit lane as a double (the shuffle control leaves
// the byte alone in the low byte; the exponent bits of 2^52 go on top).
KELVOR_TARGET_AVX2 inline __m256d byte_to_double(__m256i pairs, __m256i pick) {
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256i bits = _mm256_or_si256(_mm256_shuffle_epi8(pairs, pick), magic);
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_castsi256_pd(magic));
}

// Premultiplied pairs: the four left pixels then the four right ones as
// dwords, and their alpha factors a = float(A) / 255.
struct PremultipliedPairs4 {
    __m256i spread;
    __m256 alpha;
};

KELVOR_TARGET_AVX2 inline PremultipliedPairs4 premultiplied_pairs4(__m256i pairs) {
    const __m256i spread =
        _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    const __m256 alpha = _mm256_cvtepi32_ps(_mm256_srli_epi32(spread, 24));
    return {spread, _mm256_div_ps(alpha, _mm256_set1_ps(ALPHA_SCALE))};
}

KELVOR_TARGET_AVX2 inline PairSamples4 premultiplied_channel4(const PremultipliedPairs4& pp, int k) {
    const __m256i bytes = k == 3 ? _mm256_srli_epi32(pp.spread, 24)
                                 : _mm256_and_si256(_mm256_srli_epi32(pp.spread, 8 * k),
                                                    _mm256_set1_epi32(255));
    __m256 value = _mm256_cvtepi32_ps(bytes);
    if (k != 3) value = _mm256_mul_ps(value, pp.alpha);
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(value)),
            _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1))};
}

// Rounds, clamps (NaN becomes 0) and stores four pixels' C channels.
template <int C>
KELVOR_TARGET_AVX2 inline void store_pixels4(const __m128* value, std::uint8_t* out) {
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
        if (k >= C) {
            q[k] = _mm_setzero_si128();
            continue;
        }
        __m128 r = _mm_round_ps(value[k], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r = _mm_min_ps(_mm_max_ps(r, _mm_setzero_ps()), _mm_set1_ps(255.0f));
        q[k] = _mm_cvttps_epi32(r);
    }
    // c0 x4, c1 x4, c2 x4, c3 x4, then interleaved pixel by pixel.
    const __m128i planar = _mm_packus_epi16(_mm_packus_epi32(q[0], q[1]), _mm_packus_epi32(q[2], q[3]));
    if constexpr (C == 1) {
        const int bytes = _mm_cvtsi128_si32(planar);
        std::memcpy(out, &bytes, 4);
    } else if constexpr (C == 2) {
        const __m128i px = _mm_shuffle_epi8(planar, _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, -1, -1, -1, -1, -1, -1, -1, -1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), px);
    } else if constexpr (C == 3) {
        const __m128i px = _mm_shuffle_epi8(planar, _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), px);
        const int tail = _mm_extract_epi32(px, 2);
        std::memcpy(out + 8, &tail, 4);
    } else {
        const __m128i px = _mm_shuffle_epi8(planar, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
    }
}

// Chunk lengths in steps of four pixels, as for the AVX-512 kernel.
template <bool Premultiplied>
constexpr std::uint64_t chunk_steps4 = Premultiplied ? 32 : 8;

template <int C, bool Premultiplied>
KELVOR_TARGET_AVX2 void row_avx2(const Plan& p, std::uint64_t i) {
    static_assert(!Premultiplied || C == 4);
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * C;
    const __m128 min_alpha = _mm_set1_ps(UNPREMULTIPLY_MIN_ALPHA);
    const __m128 alpha_scale = _mm_set1_ps(ALPHA_SCALE);
    __m256i pick_left[C], pick_right[C];
    for (int k = 0; k < C; ++k) {
        const long long clear = static_cast<long long>(~0xFFull);
        const long long l = clear | k, r = clear | (k + C);
        pick_left[k] = _mm256_setr_epi64x(l, l + 8, l, l + 8);
        pick_right[k] = _mm256_setr_epi64x(r, r + 8, r, r + 8);
    }

    constexpr std::uint64_t CHUNK_STEPS = chunk_steps4<Premultiplied>;
    Taps4 taps[CHUNK_STEPS];
    const std::uint64_t steps = p.size / 4;
    for (std::uint64_t first = 0; first < steps; first += CHUNK_STEPS) {
        const std::uint64_t n = std::min(CHUNK_STEPS, steps - first);
        for (std::uint64_t s = 0; s < n; ++s) four_taps(p, uv + (first + s) * 8, taps[s]);
        for (std::uint64_t s = 0; s < n; ++s) {
            const Taps4& tp = taps[s];
            const __m256i pairs0 = load_pairs4<C>(p.image, tp.top);
            const __m256i pairs1 = load_pairs4<C>(p.image, tp.bottom);
            __m128 value[4];
            if constexpr (Premultiplied) {
                const PremultipliedPairs4 pp0 = premultiplied_pairs4(pairs0);
                const PremultipliedPairs4 pp1 = premultiplied_pairs4(pairs1);
                for (int k = 0; k < 4; ++k) {
                    value[k] = interpolate4(tp, premultiplied_channel4(pp0, k), premultiplied_channel4(pp1, k));
                }
                // Colour where alpha > 1e-6 (false for NaN), divided by a =
                // alpha / 255; else 0. Alpha unchanged.
                const __m128 keep = _mm_cmpgt_ps(value[3], min_alpha);
                const __m128 a = _mm_div_ps(value[3], alpha_scale);
                for (int k = 0; k < 3; ++k) value[k] = _mm_and_ps(_mm_div_ps(value[k], a), keep);
            } else {
                for (int k = 0; k < C; ++k) {
                    const PairSamples4 s0{byte_to_double(pairs0, pick_left[k]),
                                          byte_to_double(pairs0, pick_right[k])};
                    const PairSamples4 s1{byte_to_double(pairs1, pick_left[k]),
                                          byte_to_double(pairs1, pick_right[k])};
                    value[k] = interpolate4(tp, s0, s1);
                }
            }
            store_pixels4<C>(value, dst + (first + s) * 4 * C);
        }
    }
    row_scalar(p, i, steps * 4);
}

}  // namespace

RowFn rows_avx2(std::uint64_t channels, bool premultiplied) {
    if (premultiplied) return row_avx2<4, true>;
    switch (channels) {
        case 1: return row_avx2<1, false>;
        case 2: return row_avx2<2, false>;
        case 3: return row_avx2<3, false>;
        default: return row_avx2<4, false>;
    }
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_X86
