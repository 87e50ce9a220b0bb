// What the warp's kernels share: the plan of one call, the constants of the
// arithmetic, the kernel types, and the chooser. A row kernel computes output
// row i whole. The kernels of each architecture are declared in
// kernels_x86.hpp and kernels_arm.hpp, and chosen in select_x86.cpp,
// select_arm.cpp (select_none.cpp without vector code).
//
// Every path follows the converter's NumPy code in its order and float width
// (f32 for coordinates, f64 for clamping, weights and sums, f32 for the
// result), so all of them give the same bytes as the NumPy code and as each
// other.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/cpu.hpp"

namespace kelvor::warp_kernels {

inline constexpr float UNPREMULTIPLY_MIN_ALPHA = 1e-6f;
inline constexpr float HALF_PIXEL_OFFSET = -0.5f;
inline constexpr float ALPHA_SCALE = 255.0f;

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

struct Plan {
    const std::uint8_t* image;
    const AlphaTable* alpha;  // the factors when premultiplied, else null
    const float* uv;
    std::uint8_t* out;
    std::uint64_t height, width, channels, size;
    float height_f, width_f;
    double height_max, width_max;  // H - 1 and W - 1
};

using RowFn = void (*)(const Plan&, std::uint64_t i);

// Output row i from output column `j_begin` on, pixel by pixel; the vector
// kernels finish their rows with it.
void row_scalar(const Plan& p, std::uint64_t i, std::uint64_t j_begin);

// The pixel pair (2 * C bytes) at `at`, in the low bytes of a word. The
// vector kernels fetch their pairs with these plain loads rather than with a
// gather instruction: as fast here, and much faster on processors whose
// microcode slows gathers down. No byte past the pair is read.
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

// The row kernels of one level: straight[c - 1] for c channels, and
// premultiplied RGBA.
struct Rows {
    RowFn straight[4];
    RowFn premultiplied;
};

// Whether one of the first `pixels` RGBA pixels has an alpha below `limit`.
using AlphaScanFn = bool (*)(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit);

// What a vector scan for alpha below the limit reports: how many of the
// pixels it looked at (a multiple of 16), and whether one of them has an
// alpha below the limit. The pixels past those go to the scalar scan.
struct Scan {
    std::uint64_t scanned;
    bool found;
};

// The warp's kernels for one level.
struct Kernels {
    Rows rows;
    AlphaScanFn alpha_below;
};

// The vector row kernels read pixels in pairs, which needs two columns, and
// keep indices in 32-bit lanes, which needs both extents below 2^31; other
// images take the scalar rows.
inline bool vector_rows_fit(std::uint64_t height, std::uint64_t width) {
    return width >= 2 && height < (1ull << 31) && width < (1ull << 31);
}

// The plain C++ kernels, which every processor runs (warp.cpp).
Kernels scalar_kernels() noexcept;
bool alpha_below_scalar(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit);

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes.
Kernels select(cpu::Level level) noexcept;

}  // namespace kelvor::warp_kernels
