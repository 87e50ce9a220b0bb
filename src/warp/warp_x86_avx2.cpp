// The warp's AVX2 row kernels, for processors without AVX-512: four output
// pixels per step, one per 64-bit lane, the taps of a chunk of steps first
// (as in the AVX-512 kernel, warp_x86_avx512.cpp). For 1 to 3 channels a byte
// b is made a double exactly by placing it in the low mantissa bits of 2^52
// and subtracting 2^52 (AVX2 has no 64-bit integer to double conversion).
// RGBA, straight or premultiplied, goes through the chunk in passes instead
// (row_rgba_avx2). Every lane performs exactly the IEEE operations of the
// scalar path, in the same order.
#include "warp/kernels_x86.hpp"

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

// The sixteen RGBA source pixels of a step's four output pixels, as dwords:
// left = the left pixels of the four top pairs, then of the four bottom
// pairs; right = the right pixels in the same order. Two in-lane shuffles
// sort them out of the pairs.
struct RgbaTaps4 {
    __m256i left, right;
};

KELVOR_TARGET_AVX2 inline __m128i two_pairs(const std::uint8_t* image, std::uint64_t a, std::uint64_t b) {
    return _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(load_pair<4>(image + a * 4))),
                            static_cast<long long>(load_pair<4>(image + b * 4)), 1);
}

KELVOR_TARGET_AVX2 inline RgbaTaps4 rgba_taps4(const std::uint8_t* image, const Taps4& tp) {
    // Pixels 0 and 1 (top | bottom), then pixels 2 and 3.
    const __m256 x = _mm256_castsi256_ps(
        _mm256_set_m128i(two_pairs(image, tp.bottom[0], tp.bottom[1]), two_pairs(image, tp.top[0], tp.top[1])));
    const __m256 y = _mm256_castsi256_ps(
        _mm256_set_m128i(two_pairs(image, tp.bottom[2], tp.bottom[3]), two_pairs(image, tp.top[2], tp.top[3])));
    return {_mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))),
            _mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)))};
}

// Channel K of eight pixels as f32: the byte itself or, premultiplied (K <
// 3), float(byte) * a with a = float(A) / 255, the factors in `alpha`.
template <int K, bool Premultiplied>
KELVOR_TARGET_AVX2 inline __m256 channel_samples(__m256i pixels, __m256 alpha) {
    if constexpr (K == 3) return _mm256_cvtepi32_ps(_mm256_srli_epi32(pixels, 24));
    const __m256i shifted = K ? _mm256_srli_epi32(pixels, 8 * K) : pixels;
    const __m256 value = _mm256_cvtepi32_ps(_mm256_and_si256(shifted, _mm256_set1_epi32(255)));
    if constexpr (Premultiplied) return _mm256_mul_ps(value, alpha);
    return value;
}

KELVOR_TARGET_AVX2 inline __m256 alpha_factors(__m256i pixels) {
    return _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(pixels, 24)), _mm256_set1_ps(ALPHA_SCALE));
}

// One channel of a step from its f32 samples (left and right, each top x4
// then bottom x4), widened straight from memory.
KELVOR_TARGET_AVX2 inline __m128 interpolate_samples(const Taps4& tp, const float* left, const float* right) {
    const PairSamples4 top{_mm256_cvtps_pd(_mm_load_ps(left)), _mm256_cvtps_pd(_mm_load_ps(right))};
    const PairSamples4 bottom{_mm256_cvtps_pd(_mm_load_ps(left + 4)), _mm256_cvtps_pd(_mm_load_ps(right + 4))};
    return interpolate4(tp, top, bottom);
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

// Chunk length in steps of four pixels for 1 to 3 channels.
constexpr std::uint64_t CHUNK_STEPS4 = 8;

template <int C>
KELVOR_TARGET_AVX2 void row_avx2(const Plan& p, std::uint64_t i) {
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * C;
    __m256i pick_left[C], pick_right[C];
    for (int k = 0; k < C; ++k) {
        const long long clear = static_cast<long long>(~0xFFull);
        const long long l = clear | k, r = clear | (k + C);
        pick_left[k] = _mm256_setr_epi64x(l, l + 8, l, l + 8);
        pick_right[k] = _mm256_setr_epi64x(r, r + 8, r, r + 8);
    }

    Taps4 taps[CHUNK_STEPS4];
    const std::uint64_t steps = p.size / 4;
    for (std::uint64_t first = 0; first < steps; first += CHUNK_STEPS4) {
        const std::uint64_t n = std::min(CHUNK_STEPS4, steps - first);
        for (std::uint64_t s = 0; s < n; ++s) four_taps(p, uv + (first + s) * 8, taps[s]);
        for (std::uint64_t s = 0; s < n; ++s) {
            const Taps4& tp = taps[s];
            const __m256i pairs0 = load_pairs4<C>(p.image, tp.top);
            const __m256i pairs1 = load_pairs4<C>(p.image, tp.bottom);
            __m128 value[4];
            for (int k = 0; k < C; ++k) {
                const PairSamples4 s0{byte_to_double(pairs0, pick_left[k]),
                                      byte_to_double(pairs0, pick_right[k])};
                const PairSamples4 s1{byte_to_double(pairs1, pick_left[k]),
                                      byte_to_double(pairs1, pick_right[k])};
                value[k] = interpolate4(tp, s0, s1);
            }
            store_pixels4<C>(value, dst + (first + s) * 4 * C);
        }
    }
    row_scalar(p, i, steps * 4);
}

// RGBA, straight or premultiplied, chunk by chunk in four passes: the taps;
// the f32 samples of every step (premultiplied where needed); the weighted
// sums; the division by alpha, rounding and stores. Done in one loop, each
// premultiplied step was one long chain of dependent operations (loads, a
// division for the alpha factors, widening, sums, a division by alpha,
// rounding) that the processor could hardly overlap with the next one; the
// passes cut it into short independent pieces, and the samples are widened
// straight from memory. On a 1024 x 1024 lens warp on one Zen 3 core the
// premultiplied path became 1.4 times faster and the straight one 1.1 times;
// the premultiplied path went from 1.35-1.5 times the straight one's time
// to 1.1-1.15 (of which the divisions are about 0.05).
constexpr std::uint64_t RGBA_CHUNK_STEPS = 32;

template <bool Premultiplied>
KELVOR_TARGET_AVX2 void row_rgba_avx2(const Plan& p, std::uint64_t i) {
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * 4;
    Taps4 taps[RGBA_CHUNK_STEPS];
    // Per step, channel by channel: the left samples (top x4, bottom x4),
    // then the right ones.
    alignas(32) float samples[RGBA_CHUNK_STEPS][4][2][8];
    __m128 value[RGBA_CHUNK_STEPS][4];
    const std::uint64_t steps = p.size / 4;
    for (std::uint64_t first = 0; first < steps; first += RGBA_CHUNK_STEPS) {
        const std::uint64_t n = std::min(RGBA_CHUNK_STEPS, steps - first);
        for (std::uint64_t s = 0; s < n; ++s) four_taps(p, uv + (first + s) * 8, taps[s]);
        for (std::uint64_t s = 0; s < n; ++s) {
            const RgbaTaps4 px = rgba_taps4(p.image, taps[s]);
            const __m256 left_alpha = Premultiplied ? alpha_factors(px.left) : _mm256_setzero_ps();
            const __m256 right_alpha = Premultiplied ? alpha_factors(px.right) : _mm256_setzero_ps();
            _mm256_store_ps(samples[s][0][0], channel_samples<0, Premultiplied>(px.left, left_alpha));
            _mm256_store_ps(samples[s][0][1], channel_samples<0, Premultiplied>(px.right, right_alpha));
            _mm256_store_ps(samples[s][1][0], channel_samples<1, Premultiplied>(px.left, left_alpha));
            _mm256_store_ps(samples[s][1][1], channel_samples<1, Premultiplied>(px.right, right_alpha));
            _mm256_store_ps(samples[s][2][0], channel_samples<2, Premultiplied>(px.left, left_alpha));
            _mm256_store_ps(samples[s][2][1], channel_samples<2, Premultiplied>(px.right, right_alpha));
            _mm256_store_ps(samples[s][3][0], channel_samples<3, Premultiplied>(px.left, left_alpha));
            _mm256_store_ps(samples[s][3][1], channel_samples<3, Premultiplied>(px.right, right_alpha));
        }
        for (std::uint64_t s = 0; s < n; ++s) {
            value[s][0] = interpolate_samples(taps[s], samples[s][0][0], samples[s][0][1]);
            value[s][1] = interpolate_samples(taps[s], samples[s][1][0], samples[s][1][1]);
            value[s][2] = interpolate_samples(taps[s], samples[s][2][0], samples[s][2][1]);
            value[s][3] = interpolate_samples(taps[s], samples[s][3][0], samples[s][3][1]);
        }
        std::uint64_t s = 0;
        if constexpr (Premultiplied) {
            // Colour where alpha > 1e-6 (false for NaN), divided by a =
            // alpha / 255; else 0. Alpha unchanged. Two steps share each
            // division, eight lanes wide.
            const __m256 min_alpha = _mm256_set1_ps(UNPREMULTIPLY_MIN_ALPHA);
            const __m256 scale = _mm256_set1_ps(ALPHA_SCALE);
            for (; s + 2 <= n; s += 2) {
                __m128* v = value[s];
                __m128* w = value[s + 1];
                const __m256 alpha = _mm256_set_m128(w[3], v[3]);
                const __m256 keep = _mm256_cmp_ps(alpha, min_alpha, _CMP_GT_OQ);
                const __m256 a = _mm256_div_ps(alpha, scale);
                for (int k = 0; k < 3; ++k) {
                    const __m256 c = _mm256_and_ps(_mm256_div_ps(_mm256_set_m128(w[k], v[k]), a), keep);
                    v[k] = _mm256_castps256_ps128(c);
                    w[k] = _mm256_extractf128_ps(c, 1);
                }
                store_pixels4<4>(v, dst + (first + s) * 16);
                store_pixels4<4>(w, dst + (first + s + 1) * 16);
            }
            if (s < n) {
                __m128* v = value[s];
                const __m128 keep = _mm_cmpgt_ps(v[3], _mm_set1_ps(UNPREMULTIPLY_MIN_ALPHA));
                const __m128 a = _mm_div_ps(v[3], _mm_set1_ps(ALPHA_SCALE));
                for (int k = 0; k < 3; ++k) v[k] = _mm_and_ps(_mm_div_ps(v[k], a), keep);
                store_pixels4<4>(v, dst + (first + s) * 16);
                ++s;
            }
        }
        for (; s < n; ++s) store_pixels4<4>(value[s], dst + (first + s) * 16);
    }
    row_scalar(p, i, steps * 4);
}

}  // namespace

Rows rows_avx2() noexcept {
    return {{row_avx2<1>, row_avx2<2>, row_avx2<3>, row_rgba_avx2<false>}, row_rgba_avx2<true>};
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_X86
