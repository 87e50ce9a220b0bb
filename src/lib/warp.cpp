// Bilinear warp through a UV map. Every step follows the converter's NumPy
// code in its order and float width (f32 for coordinates, f64 for clamping,
// weights and sums, f32 for the result), so outputs match it byte for byte.
// The vector paths (AVX-512 or AVX2, chosen at run time, for any channel
// count) work on eight or four output pixels at once, one pixel per double
// lane; every lane performs the same IEEE operations as the scalar path, in
// the same order, so all paths give identical bytes.
#include "lib/warp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "lib/simd.hpp"

#if KELVOR_X86_SIMD
#include <immintrin.h>
#define KELVOR_X86 1
#endif

#include "lib/pool.hpp"

namespace kelvor {
namespace {

constexpr float UNPREMULTIPLY_MIN_ALPHA = 1e-6f;
constexpr float HALF_PIXEL_OFFSET = -0.5f;
constexpr float ALPHA_SCALE = 255.0f;

// Rows below this many output pixels in total run on the calling thread.
constexpr std::uint64_t PARALLEL_MIN_PIXELS = 16384;

// For every alpha byte A the factors of a premultiplied pixel: a = float(A)
// / 255 (an f32 division, done once here) for the three colours and 1.0 for
// alpha itself, whose product with 1.0 is exact.
struct AlphaTable {
    alignas(16) float scale[256][4];
    AlphaTable() {
        for (int i = 0; i < 256; ++i) {
            const float a = static_cast<float>(i) / ALPHA_SCALE;
            scale[i][0] = scale[i][1] = scale[i][2] = a;
            scale[i][3] = 1.0f;
        }
    }
};
const AlphaTable& alpha_table() {
    static const AlphaTable table;
    return table;
}

struct Plan {
    const std::uint8_t* image;
    const AlphaTable* alpha;  // the factors when premultiplied, else null
    const float* uv;
    std::uint8_t* out;
    std::uint64_t height, width, channels, size;
    float height_f, width_f;
    double height_max, width_max;  // H - 1 and W - 1
};

// max(0.0, x) and min(limit, x) as NumPy computes them: a NaN passes through.
inline double clamp_low(double x) { return x <= 0.0 ? 0.0 : x; }
inline double clamp_high(double limit, double x) { return x >= limit ? limit : x; }

inline std::uint64_t index_of(double floored) {
    return floored != floored ? 0 : static_cast<std::uint64_t>(floored);
}

inline std::uint8_t to_byte(float value) {
    float q = std::rint(value);
    q = q < 0.0f ? 0.0f : q;
    q = q > 255.0f ? 255.0f : q;
    return q != q ? 0 : static_cast<std::uint8_t>(q);
}

// Sample k of source pixel `pixel` as the f32 value the interpolation starts
// from: the byte itself or, premultiplied, float(byte) * a with a =
// float(A) / 255 (alpha itself stays as it is). These are exactly the values
// of a plane of floats built beforehand; computing them from the bytes where
// they are needed reads a quarter of the memory and needs no plane.
inline double sample(const Plan& p, std::uint64_t pixel, std::uint64_t k) {
    const std::uint8_t* px = p.image + pixel * p.channels;
    const float v = static_cast<float>(px[k]);
    if (!p.alpha) return static_cast<double>(v);
    return static_cast<double>(v * p.alpha->scale[px[3]][k]);
}

void pixel_scalar(const Plan& p, const float* uv, std::uint8_t* dst) {
    const float u = uv[0];
    const float v = uv[1];
    float t = 1.0f - v;
    t = t * p.height_f;
    const float y = t + HALF_PIXEL_OFFSET;
    const double yc = clamp_high(p.height_max, clamp_low(static_cast<double>(y)));
    const double fy0 = std::floor(yc);
    const std::uint64_t y0 = index_of(fy0);
    const std::uint64_t y1 = y0 + 1 < p.height ? y0 + 1 : p.height - 1;

    float x = p.width_f * u;
    x = x + HALF_PIXEL_OFFSET;
    const double xc = clamp_high(p.width_max, clamp_low(static_cast<double>(x)));
    const double fx0 = std::floor(xc);
    const std::uint64_t x0 = index_of(fx0);
    const std::uint64_t x1 = x0 + 1 < p.width ? x0 + 1 : p.width - 1;

    const double wy0 = (fy0 - yc) + 1.0;
    const double wy1 = 1.0 - wy0;
    const double wx0 = (fx0 - xc) + 1.0;
    const double wx1 = 1.0 - wx0;

    const std::uint64_t i00 = y0 * p.width + x0, i01 = y0 * p.width + x1;
    const std::uint64_t i10 = y1 * p.width + x0, i11 = y1 * p.width + x1;
    float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint64_t k = 0; k < p.channels; ++k) {
        double s = 0.0 + (sample(p, i00, k) * wy0) * wx0;
        s = s + (sample(p, i01, k) * wy0) * wx1;
        s = s + (sample(p, i10, k) * wy1) * wx0;
        s = s + (sample(p, i11, k) * wy1) * wx1;
        value[k] = static_cast<float>(s);
    }
    if (p.alpha) {
        if (value[3] > UNPREMULTIPLY_MIN_ALPHA) {
            const float a = value[3] / ALPHA_SCALE;
            for (int k = 0; k < 3; ++k) value[k] = value[k] / a;
        } else {
            value[0] = value[1] = value[2] = 0.0f;
        }
    }
    for (std::uint64_t k = 0; k < p.channels; ++k) dst[k] = to_byte(value[k]);
}

using RowFn = void (*)(const Plan&, std::uint64_t);

void row_scalar(const Plan& p, std::uint64_t i, std::uint64_t j_begin) {
    const float* uv = p.uv + (i * p.size + j_begin) * 2;
    std::uint8_t* dst = p.out + (i * p.size + j_begin) * p.channels;
    for (std::uint64_t j = j_begin; j < p.size; ++j, uv += 2, dst += p.channels) {
        pixel_scalar(p, uv, dst);
    }
}

#ifdef KELVOR_X86
// GCC 12's AVX-512 intrinsic headers trip -Wmaybe-uninitialized on their own
// placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define KELVOR_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))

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
KELVOR_AVX512 inline PairSamples pair_channel(__m512i pairs, const __m512i& pick_left,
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

KELVOR_AVX512 inline PremultipliedPairs premultiplied_pairs(__m512i pairs) {
    const __m512i order = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512i spread = _mm512_permutexvar_epi32(order, pairs);
    const __m512 alpha = _mm512_cvtepi32_ps(_mm512_srli_epi32(spread, 24));
    return {spread, _mm512_div_ps(alpha, _mm512_set1_ps(ALPHA_SCALE))};
}

KELVOR_AVX512 inline PairSamples premultiplied_channel(const PremultipliedPairs& pp, int k) {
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

KELVOR_AVX512 inline TapContext tap_context(const Plan& p) {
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

KELVOR_AVX512 inline void eight_taps(const TapContext& c, const float* uv, Taps& out) {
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
// lane) at the given pixel offsets. Plain loads rather than a gather
// instruction: as fast here, and much faster on processors whose microcode
// slows gathers down. No byte past the pair is read.
template <int C>
inline std::uint64_t load_pair(const std::uint8_t* at) {
    if constexpr (C == 3) {
        std::uint32_t low;
        std::uint16_t high;
        std::memcpy(&low, at, 4);
        std::memcpy(&high, at + 4, 2);
        return low | static_cast<std::uint64_t>(high) << 32;
    } else {
        std::conditional_t<C == 4, std::uint64_t,
                           std::conditional_t<C == 2, std::uint32_t, std::uint16_t>>
            pair;
        std::memcpy(&pair, at, sizeof pair);
        return pair;
    }
}

template <int C>
KELVOR_AVX512 inline __m512i load_pairs(const std::uint8_t* image, const std::uint64_t* at) {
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
KELVOR_AVX512 inline __m128i to_bytes(__m256 first, __m256 second) {
    const __m512 both = _mm512_insertf32x8(_mm512_castps256_ps512(first), second, 1);
    __m512 q = _mm512_roundscale_ps(both, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    q = _mm512_min_ps(_mm512_max_ps(q, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
    return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(q));
}

// Stores the eight pixels' C channels, interleaved.
template <int C>
KELVOR_AVX512 inline void store_pixels(const __m256* value, std::uint8_t* out) {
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
KELVOR_AVX512 inline __m256 interpolate(const Taps& tp, const PairSamples& s0,
                                       const PairSamples& s1) {
    __m512d sum = _mm512_mul_pd(_mm512_mul_pd(s0.left, tp.wy0), tp.wx0);
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(s0.right, tp.wy0), tp.wx1));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(s1.left, tp.wy1), tp.wx0));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(s1.right, tp.wy1), tp.wx1));
    return _mm512_cvtpd_ps(sum);
}

template <int C, bool Premultiplied>
KELVOR_AVX512 void row_avx512(const Plan& p, std::uint64_t i) {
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

#undef KELVOR_AVX512

#pragma GCC diagnostic pop

bool have_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq");
    return yes;
}

// The same scheme with AVX2 for processors without AVX-512: four output
// pixels per step, one per 64-bit lane. AVX2 has no 64-bit integer to double
// conversion; a byte b is made a double exactly by placing it in the low
// mantissa bits of 2^52 and subtracting 2^52.
#define KELVOR_AVX2 __attribute__((target("avx2")))

struct alignas(32) Taps4 {
    __m256d wy0, wy1, wx0, wx1;
    std::uint64_t top[4], bottom[4];  // offsets of the pairs, in pixels
};

KELVOR_AVX2 inline void four_taps(const Plan& p, const float* uv, Taps4& out) {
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
KELVOR_AVX2 inline __m256i load_pairs4(const std::uint8_t* image, const std::uint64_t* at) {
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
KELVOR_AVX2 inline __m128 interpolate4(const Taps4& tp, const PairSamples4& s0,
                                      const PairSamples4& s1) {
    __m256d sum = _mm256_mul_pd(_mm256_mul_pd(s0.left, tp.wy0), tp.wx0);
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(s0.right, tp.wy0), tp.wx1));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(s1.left, tp.wy1), tp.wx0));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(s1.right, tp.wy1), tp.wx1));
    return _mm256_cvtpd_ps(sum);
}

// Byte `pick` of each 64-bit lane as a double (the shuffle control leaves
// the byte alone in the low byte; the exponent bits of 2^52 go on top).
KELVOR_AVX2 inline __m256d byte_to_double(__m256i pairs, __m256i pick) {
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

KELVOR_AVX2 inline PremultipliedPairs4 premultiplied_pairs4(__m256i pairs) {
    const __m256i spread =
        _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    const __m256 alpha = _mm256_cvtepi32_ps(_mm256_srli_epi32(spread, 24));
    return {spread, _mm256_div_ps(alpha, _mm256_set1_ps(ALPHA_SCALE))};
}

KELVOR_AVX2 inline PairSamples4 premultiplied_channel4(const PremultipliedPairs4& pp, int k) {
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
KELVOR_AVX2 inline void store_pixels4(const __m128* value, std::uint8_t* out) {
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
KELVOR_AVX2 void row_avx2(const Plan& p, std::uint64_t i) {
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

#undef KELVOR_AVX2

RowFn pick_avx2_row(std::uint64_t channels, bool premultiplied) {
    if (premultiplied) return row_avx2<4, true>;
    switch (channels) {
        case 1: return row_avx2<1, false>;
        case 2: return row_avx2<2, false>;
        case 3: return row_avx2<3, false>;
        default: return row_avx2<4, false>;
    }
}

RowFn pick_avx512_row(std::uint64_t channels, bool premultiplied) {
    if (premultiplied) return row_avx512<4, true>;
    switch (channels) {
        case 1: return row_avx512<1, false>;
        case 2: return row_avx512<2, false>;
        case 3: return row_avx512<3, false>;
        default: return row_avx512<4, false>;
    }
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Whether some alpha byte is below the limit, scanning in memory order and
// stopping at the first.
bool needs_premultiply(const WarpInput& in) {
    if (in.channels != 4) return false;
    const std::uint64_t pixels = in.height * in.width;
    std::uint64_t n = 0;
#if KELVOR_X86_SIMD
    // Sixteen pixels a step: max(byte, limit) == byte holds for every byte
    // exactly when no alpha is below the limit (the colour lanes compare
    // with 0, which always holds).
    const __m128i limit = _mm_set1_epi32(static_cast<int>(PREMULTIPLY_ALPHA_LIMIT) << 24);
    for (; n + 16 <= pixels; n += 16) {
        const std::uint8_t* p = in.image + n * 4;
        __m128i all = _mm_set1_epi8(-1);
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            all = _mm_and_si128(all, _mm_cmpeq_epi8(_mm_max_epu8(v, limit), v));
        }
        if (_mm_movemask_epi8(all) != 0xFFFF) return true;
    }
#endif
    for (const std::uint8_t* a = in.image + n * 4 + 3; n < pixels; ++n, a += 4) {
        if (*a < PREMULTIPLY_ALPHA_LIMIT) return true;
    }
    return false;
}

}  // namespace

Outcome<Image> warp(const WarpInput& in, unsigned threads, WarpPath path) {
    const std::uint64_t c = in.channels;
    const std::uint64_t out_bytes = in.size * in.size * c;
    // Every output byte is written below, so the buffer needs no zero fill.
    auto out = Buffer::uninitialised(out_bytes);
    if (!out) return Failure::no_memory(out_bytes);
    Image result{std::move(*out), in.size, in.size, c};
    if (out_bytes == 0) return result;

    const bool premultiplied = needs_premultiply(in);
    const Plan plan{in.image,
                    premultiplied ? &alpha_table() : nullptr,
                    in.uv,
                    result.pixels.data(),
                    in.height,
                    in.width,
                    c,
                    in.size,
                    static_cast<float>(in.height),
                    static_cast<float>(in.width),
                    static_cast<double>(in.height - 1),
                    static_cast<double>(in.width - 1)};

    RowFn row = [](const Plan& p, std::uint64_t i) { row_scalar(p, i, 0); };
    static_cast<void>(path);  // only the x86 build has kernels to choose from
#ifdef KELVOR_X86
    // The vector paths keep indices in 32-bit lanes.
    if (in.height < (1ull << 31) && in.width < (1ull << 31)) {
        // Both kernels read pixels in pairs, which needs two columns.
        const bool avx2 = in.width >= 2 && have_avx2() && path != WarpPath::Scalar;
        const bool avx512 = avx2 && have_avx512() && path != WarpPath::Avx2;
        if (avx512) {
            row = pick_avx512_row(c, premultiplied);
        } else if (avx2) {
            row = pick_avx2_row(c, premultiplied);
        }
    }
#endif
    const unsigned row_threads = in.size * in.size >= PARALLEL_MIN_PIXELS ? threads : 1;
    parallel_for(in.size, row_threads, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) row(plan, i);
    });
    return result;
}

}  // namespace kelvor
