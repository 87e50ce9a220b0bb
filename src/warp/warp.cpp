// The warp: the entry point and the scalar kernels every processor runs.
//
// Each output pixel's source coordinate comes from the UV map (u left to
// right, v bottom to top); the source is sampled bilinearly with its edges
// clamped and the result rounded to bytes. RGBA images with some alpha below
// PREMULTIPLY_ALPHA_LIMIT are sampled with their colour premultiplied by
// alpha, and divided by the interpolated alpha afterwards. Every step follows
// the converter's NumPy code in its order and float width (f32 for
// coordinates, f64 for clamping, weights and sums, f32 for the result), so
// outputs match it byte for byte. The vector kernels (warp_x86_avx2.cpp,
// warp_x86_avx512.cpp; chosen by select(), warp_kernels.hpp) perform the
// same IEEE operations per lane and give the same bytes. Rows are spread over the worker pool (pool.hpp).
#include "warp/warp.hpp"

#include <cmath>

#include "common/cpu.hpp"
#include "warp/pool.hpp"
#include "warp/warp_kernels.hpp"

namespace kelvor {
namespace warp_kernels {
namespace {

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

void row_plain(const Plan& p, std::uint64_t i) { row_scalar(p, i, 0); }

}  // namespace

void row_scalar(const Plan& p, std::uint64_t i, std::uint64_t j_begin) {
    const float* uv = p.uv + (i * p.size + j_begin) * 2;
    std::uint8_t* dst = p.out + (i * p.size + j_begin) * p.channels;
    for (std::uint64_t j = j_begin; j < p.size; ++j, uv += 2, dst += p.channels) {
        pixel_scalar(p, uv, dst);
    }
}

// Scanning in memory order and stopping at the first.
bool alpha_below_scalar(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit) {
    for (const std::uint8_t* a = rgba + 3; pixels > 0; --pixels, a += 4) {
        if (*a < limit) return true;
    }
    return false;
}

Kernels scalar_kernels() noexcept {
    return {{{row_plain, row_plain, row_plain, row_plain}, row_plain}, alpha_below_scalar};
}

}  // namespace warp_kernels

namespace {

using namespace warp_kernels;

// Rows below this many output pixels in total run on the calling thread.
constexpr std::uint64_t PARALLEL_MIN_PIXELS = 16384;

const AlphaTable& alpha_table() {
    static const AlphaTable table;
    return table;
}

// Whether some alpha byte is below the limit.
bool needs_premultiply(const WarpInput& in, const Kernels& kernels) {
    return in.channels == 4 && kernels.alpha_below(in.image, in.height * in.width, PREMULTIPLY_ALPHA_LIMIT);
}

RowFn choose_row(const WarpInput& in, bool premultiplied, const Kernels& kernels) {
    const Rows& rows = vector_rows_fit(in.height, in.width) ? kernels.rows : scalar_kernels().rows;
    return premultiplied ? rows.premultiplied : rows.straight[in.channels - 1];
}

}  // namespace

Outcome<Image> warp(const WarpInput& in, unsigned threads) {
    const std::uint64_t c = in.channels;
    const std::uint64_t out_bytes = in.size * in.size * c;
    // Every output byte is written below, so the buffer needs no zero fill.
    auto out = Buffer::uninitialised(out_bytes);
    if (!out) return Failure::no_memory(out_bytes);
    Image result{std::move(*out), in.size, in.size, c};
    if (out_bytes == 0) return result;

    const Kernels kernels = select(cpu::level());
    const bool premultiplied = needs_premultiply(in, kernels);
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
    const RowFn row = choose_row(in, premultiplied, kernels);
    const unsigned row_threads = in.size * in.size >= PARALLEL_MIN_PIXELS ? threads : 1;
    parallel_for(in.size, row_threads, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) row(plan, i);
    });
    return result;
}

}  // namespace kelvor
