// Bilinear warp through a UV map. Every step follows the converter's NumPy
// code in its order and float width (f32 for coordinates, f64 for clamping,
// weights and sums, f32 for the result), so outputs match it byte for byte.
// The vector paths (AVX2 for any channel count, AVX-512 for RGBA, chosen at
// run time) compute several pixels' coordinates at once and each pixel's
// channels in double lanes; every lane performs the same IEEE operations as
// the scalar path, in the same order, so all paths give identical bytes.
#include "lib/warp.hpp"

#include <cmath>
#include <cstring>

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
// One source pixel's channels as four double lanes (lanes past C are unused).
template <int C, bool Premultiplied>
__attribute__((target("avx2"))) inline __m256d corner(const Plan& p, std::uint64_t pixel) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, p.image + pixel * C, C);
    const __m128i wide = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(bytes)));
    if constexpr (Premultiplied) {
        // (R a, G a, B a, A) in f32, as sample() computes them.
        const __m128 scale = _mm_load_ps(p.alpha->scale[bytes >> 24]);
        return _mm256_cvtps_pd(_mm_mul_ps(_mm_cvtepi32_ps(wide), scale));
    } else {
        return _mm256_cvtepi32_pd(wide);
    }
}

// Four pixels per step. Coordinates: f32 in SSE lanes, widened to f64 AVX
// lanes. MAXPD/MINPD return their second operand when either is NaN, so
// max(0, y) and min(limit, y) are written with y second to let NaN through.
template <int C, bool Premultiplied>
__attribute__((target("avx2"))) void row_avx2(const Plan& p, std::uint64_t i) {
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * C;

    const __m128 one_f = _mm_set1_ps(1.0f);
    const __m128 half_f = _mm_set1_ps(HALF_PIXEL_OFFSET);
    const __m128 height_f = _mm_set1_ps(p.height_f);
    const __m128 width_f = _mm_set1_ps(p.width_f);
    const __m256d zero_d = _mm256_setzero_pd();
    const __m256d one_d = _mm256_set1_pd(1.0);
    const __m256d height_max = _mm256_set1_pd(p.height_max);
    const __m256d width_max = _mm256_set1_pd(p.width_max);
    const __m128i zero_i = _mm_setzero_si128();
    const __m128i height_last = _mm_set1_epi32(static_cast<int>(p.height - 1));
    const __m128i width_last = _mm_set1_epi32(static_cast<int>(p.width - 1));
    const __m128i one_i = _mm_set1_epi32(1);
    const __m128 min_alpha = _mm_set1_ps(UNPREMULTIPLY_MIN_ALPHA);
    const __m128 alpha_scale = _mm_set1_ps(ALPHA_SCALE);
    const __m128 byte_max = _mm_set1_ps(255.0f);
    const __m128 zero_f = _mm_setzero_ps();

    std::uint64_t j = 0;
    for (; j + 4 <= p.size; j += 4, uv += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(uv + 256), _MM_HINT_T0);
        const __m128 a = _mm_loadu_ps(uv);      // u0 v0 u1 v1
        const __m128 b = _mm_loadu_ps(uv + 4);  // u2 v2 u3 v3
        const __m128 u = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));

        __m128 t = _mm_sub_ps(one_f, v);
        t = _mm_mul_ps(t, height_f);
        const __m128 y = _mm_add_ps(t, half_f);
        __m128 x = _mm_mul_ps(width_f, u);
        x = _mm_add_ps(x, half_f);

        const __m256d yc = _mm256_min_pd(height_max, _mm256_max_pd(zero_d, _mm256_cvtps_pd(y)));
        const __m256d xc = _mm256_min_pd(width_max, _mm256_max_pd(zero_d, _mm256_cvtps_pd(x)));
        const __m256d fy0 = _mm256_round_pd(yc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256d fx0 = _mm256_round_pd(xc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        // NaN converts to INT_MIN, which the max with 0 turns into index 0.
        const __m128i y0 = _mm_max_epi32(_mm256_cvttpd_epi32(fy0), zero_i);
        const __m128i x0 = _mm_max_epi32(_mm256_cvttpd_epi32(fx0), zero_i);
        const __m128i y1 = _mm_min_epi32(_mm_add_epi32(y0, one_i), height_last);
        const __m128i x1 = _mm_min_epi32(_mm_add_epi32(x0, one_i), width_last);

        const __m256d wy0 = _mm256_add_pd(_mm256_sub_pd(fy0, yc), one_d);
        const __m256d wy1 = _mm256_sub_pd(one_d, wy0);
        const __m256d wx0 = _mm256_add_pd(_mm256_sub_pd(fx0, xc), one_d);
        const __m256d wx1 = _mm256_sub_pd(one_d, wx0);

        alignas(32) double wy0s[4], wy1s[4], wx0s[4], wx1s[4];
        alignas(16) std::int32_t y0s[4], y1s[4], x0s[4], x1s[4];
        _mm256_store_pd(wy0s, wy0);
        _mm256_store_pd(wy1s, wy1);
        _mm256_store_pd(wx0s, wx0);
        _mm256_store_pd(wx1s, wx1);
        _mm_store_si128(reinterpret_cast<__m128i*>(y0s), y0);
        _mm_store_si128(reinterpret_cast<__m128i*>(y1s), y1);
        _mm_store_si128(reinterpret_cast<__m128i*>(x0s), x0);
        _mm_store_si128(reinterpret_cast<__m128i*>(x1s), x1);

        for (int k = 0; k < 4; ++k) {
            const std::uint64_t r0 = static_cast<std::uint64_t>(y0s[k]) * p.width;
            const std::uint64_t r1 = static_cast<std::uint64_t>(y1s[k]) * p.width;
            const std::uint64_t c0 = static_cast<std::uint64_t>(x0s[k]);
            const std::uint64_t c1 = static_cast<std::uint64_t>(x1s[k]);
            const __m256d s00 = corner<C, Premultiplied>(p, r0 + c0);
            const __m256d s01 = corner<C, Premultiplied>(p, r0 + c1);
            const __m256d s10 = corner<C, Premultiplied>(p, r1 + c0);
            const __m256d s11 = corner<C, Premultiplied>(p, r1 + c1);
            const __m256d by0 = _mm256_set1_pd(wy0s[k]);
            const __m256d by1 = _mm256_set1_pd(wy1s[k]);
            const __m256d bx0 = _mm256_set1_pd(wx0s[k]);
            const __m256d bx1 = _mm256_set1_pd(wx1s[k]);
            // 0.0 + first term equals the first term up to the sign of a
            // zero, which no later step can observe.
            __m256d s = _mm256_mul_pd(_mm256_mul_pd(s00, by0), bx0);
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_mul_pd(s01, by0), bx1));
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_mul_pd(s10, by1), bx0));
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_mul_pd(s11, by1), bx1));
            __m128 value = _mm256_cvtpd_ps(s);
            if constexpr (Premultiplied) {
                const __m128 alpha = _mm_shuffle_ps(value, value, _MM_SHUFFLE(3, 3, 3, 3));
                const __m128 colour = _mm_div_ps(value, _mm_div_ps(alpha, alpha_scale));
                // Lanes 0-2: colour where alpha > 1e-6 (false for NaN), else 0.
                const __m128 keep = _mm_cmpgt_ps(alpha, min_alpha);
                value = _mm_blend_ps(_mm_and_ps(colour, keep), value, 0x8);
            }
            __m128 q = _mm_round_ps(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            // NaN becomes 0 here; the scalar path reaches 0 for it as well.
            q = _mm_min_ps(_mm_max_ps(q, zero_f), byte_max);
            const __m128i q32 = _mm_cvttps_epi32(q);
            const __m128i q8 = _mm_packus_epi16(_mm_packus_epi32(q32, q32), zero_i);
            const std::uint32_t bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(q8));
            std::memcpy(dst + (j + static_cast<std::uint64_t>(k)) * C, &bytes, C);
        }
    }
    row_scalar(p, i, j);
}

// GCC 12's AVX-512 intrinsic headers trip -Wmaybe-uninitialized on their own
// placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// RGBA rows with AVX-512, eight pixels per step. The two source pixels of a
// row pair (x0 and x1 = x0 + 1) are adjacent in memory, so each is one 8-byte
// load widened to eight double lanes, multiplied by its y-weight and by
// (wx0 x4, wx1 x4); the four terms are then added in their fixed order,
// (t00 + t01) + t10 + t11, in four-lane halves. Results of four pixels are
// rounded, clamped and narrowed together.
template <bool Premultiplied>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) inline __m512d pair_row(
    const Plan& p, std::uint64_t pixel, bool edge) {
    std::uint64_t bytes;
    if (!edge) {
        std::memcpy(&bytes, p.image + pixel * 4, 8);
    } else {  // x1 == x0: the pixel twice; its right neighbour may not exist
        std::uint32_t one;
        std::memcpy(&one, p.image + pixel * 4, 4);
        bytes = one | (static_cast<std::uint64_t>(one) << 32);
    }
    const __m256i wide = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
    if constexpr (Premultiplied) {
        const __m256 scale = _mm256_set_m128(_mm_load_ps(p.alpha->scale[bytes >> 56]),
                                             _mm_load_ps(p.alpha->scale[(bytes >> 24) & 255]));
        return _mm512_cvtps_pd(_mm256_mul_ps(_mm256_cvtepi32_ps(wide), scale));
    } else {
        return _mm512_cvtepi32_pd(wide);
    }
}

template <bool Premultiplied>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void row_avx512_rgba(
    const Plan& p, std::uint64_t i) {
    const float* uv = p.uv + i * p.size * 2;
    std::uint8_t* dst = p.out + i * p.size * 4;

    const __m256 one_f = _mm256_set1_ps(1.0f);
    const __m256 half_f = _mm256_set1_ps(HALF_PIXEL_OFFSET);
    const __m256 height_f = _mm256_set1_ps(p.height_f);
    const __m256 width_f = _mm256_set1_ps(p.width_f);
    const __m512d zero_d = _mm512_setzero_pd();
    const __m512d one_d = _mm512_set1_pd(1.0);
    const __m512d height_max = _mm512_set1_pd(p.height_max);
    const __m512d width_max = _mm512_set1_pd(p.width_max);
    const __m256i zero_i = _mm256_setzero_si256();
    const __m256i height_last = _mm256_set1_epi32(static_cast<int>(p.height - 1));
    const __m256i width_last = _mm256_set1_epi32(static_cast<int>(p.width - 1));
    const __m256i one_i = _mm256_set1_epi32(1);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512 zero_f = _mm512_setzero_ps();
    const __m512 byte_max = _mm512_set1_ps(255.0f);
    const __m512 min_alpha = _mm512_set1_ps(UNPREMULTIPLY_MIN_ALPHA);
    const __m256 alpha_scale = _mm256_set1_ps(ALPHA_SCALE);
    const __m512i alpha_lanes =
        _mm512_setr_epi32(3, 7, 11, 15, 19, 23, 27, 31, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512i spread[2] = {
        _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
        _mm512_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7)};

    std::uint64_t j = 0;
    for (; j + 8 <= p.size; j += 8, uv += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(uv + 256), _MM_HINT_T0);
        const __m512 split = _mm512_permutexvar_ps(even, _mm512_loadu_ps(uv));
        const __m256 u = _mm512_castps512_ps256(split);
        const __m256 v = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(split), 1));

        __m256 t = _mm256_sub_ps(one_f, v);
        t = _mm256_mul_ps(t, height_f);
        const __m256 y = _mm256_add_ps(t, half_f);
        __m256 x = _mm256_mul_ps(width_f, u);
        x = _mm256_add_ps(x, half_f);

        const __m512d yc = _mm512_min_pd(height_max, _mm512_max_pd(zero_d, _mm512_cvtps_pd(y)));
        const __m512d xc = _mm512_min_pd(width_max, _mm512_max_pd(zero_d, _mm512_cvtps_pd(x)));
        const __m512d fy0 = _mm512_roundscale_pd(yc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512d fx0 = _mm512_roundscale_pd(xc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256i y0 = _mm256_max_epi32(_mm512_cvttpd_epi32(fy0), zero_i);
        const __m256i x0 = _mm256_max_epi32(_mm512_cvttpd_epi32(fx0), zero_i);
        const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one_i), height_last);
        const __m256i x1 = _mm256_min_epi32(_mm256_add_epi32(x0, one_i), width_last);

        const __m512d wy0 = _mm512_add_pd(_mm512_sub_pd(fy0, yc), one_d);
        const __m512d wy1 = _mm512_sub_pd(one_d, wy0);
        const __m512d wx0 = _mm512_add_pd(_mm512_sub_pd(fx0, xc), one_d);
        const __m512d wx1 = _mm512_sub_pd(one_d, wx0);

        alignas(64) double wy0s[8], wy1s[8], wx0s[8], wx1s[8];
        alignas(32) std::int32_t y0s[8], y1s[8], x0s[8], x1s[8];
        _mm512_store_pd(wy0s, wy0);
        _mm512_store_pd(wy1s, wy1);
        _mm512_store_pd(wx0s, wx0);
        _mm512_store_pd(wx1s, wx1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(y0s), y0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(y1s), y1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(x0s), x0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(x1s), x1);

        __m128 value[8];
        for (int k = 0; k < 8; ++k) {
            const std::uint64_t c0 = static_cast<std::uint64_t>(x0s[k]);
            const bool edge = x1s[k] == x0s[k];
            const __m512d row0 =
                pair_row<Premultiplied>(p, static_cast<std::uint64_t>(y0s[k]) * p.width + c0, edge);
            const __m512d row1 =
                pair_row<Premultiplied>(p, static_cast<std::uint64_t>(y1s[k]) * p.width + c0, edge);
            const __m512d wx = _mm512_insertf64x4(_mm512_set1_pd(wx0s[k]),
                                                  _mm256_set1_pd(wx1s[k]), 1);
            const __m512d a = _mm512_mul_pd(_mm512_mul_pd(row0, _mm512_set1_pd(wy0s[k])), wx);
            const __m512d b = _mm512_mul_pd(_mm512_mul_pd(row1, _mm512_set1_pd(wy1s[k])), wx);
            __m256d s = _mm256_add_pd(_mm512_castpd512_pd256(a), _mm512_extractf64x4_pd(a, 1));
            s = _mm256_add_pd(s, _mm512_castpd512_pd256(b));
            s = _mm256_add_pd(s, _mm512_extractf64x4_pd(b, 1));
            value[k] = _mm256_cvtpd_ps(s);
        }
        __m512 vals[2];
        for (int half = 0; half < 2; ++half) {
            const __m128* v4 = value + half * 4;
            vals[half] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_set_m128(v4[1], v4[0])),
                                            _mm256_set_m128(v4[3], v4[2]), 1);
        }
        if constexpr (Premultiplied) {
            // a = alpha / 255 for all eight pixels in one division, then each
            // pixel's colour divided by its own a.
            const __m256 alpha8 = _mm512_castps512_ps256(
                _mm512_permutex2var_ps(vals[0], alpha_lanes, vals[1]));
            const __m512 a8 = _mm512_castps256_ps512(_mm256_div_ps(alpha8, alpha_scale));
            for (int half = 0; half < 2; ++half) {
                const __m512 a = _mm512_permutexvar_ps(spread[half], a8);
                const __m512 colour = _mm512_div_ps(vals[half], a);
                // Colour lanes where alpha > 1e-6 (false for NaN), else 0;
                // alpha lanes unchanged.
                const __m512 alpha = _mm512_permute_ps(vals[half], _MM_SHUFFLE(3, 3, 3, 3));
                const __mmask16 keep = _mm512_cmp_ps_mask(alpha, min_alpha, _CMP_GT_OQ);
                vals[half] = _mm512_mask_mov_ps(_mm512_maskz_mov_ps(keep & 0x7777, colour), 0x8888,
                                                vals[half]);
            }
        }
        for (int half = 0; half < 2; ++half) {
            __m512 q = _mm512_roundscale_ps(vals[half], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            q = _mm512_min_ps(_mm512_max_ps(q, zero_f), byte_max);  // NaN becomes 0
            const __m128i bytes = _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(q));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (j + 4 * half) * 4), bytes);
        }
    }
    row_scalar(p, i, j);
}

#pragma GCC diagnostic pop

bool have_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq");
    return yes;
}


RowFn pick_avx2_row(std::uint64_t channels, bool premultiplied) {
    if (premultiplied) return row_avx2<4, true>;
    switch (channels) {
        case 1: return row_avx2<1, false>;
        case 2: return row_avx2<2, false>;
        case 3: return row_avx2<3, false>;
        default: return row_avx2<4, false>;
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
        const bool avx2 = have_avx2() && path != WarpPath::Scalar;
        const bool avx512 = avx2 && c == 4 && have_avx512() && path != WarpPath::Avx2;
        if (avx512) {
            row = premultiplied ? row_avx512_rgba<true> : row_avx512_rgba<false>;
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
