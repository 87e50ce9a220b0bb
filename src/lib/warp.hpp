// Bilinear resampling of an image through a square UV map.
#pragma once

#include <cstdint>

#include "lib/buffer.hpp"

namespace kelvor {

inline constexpr std::uint8_t PREMULTIPLY_ALPHA_LIMIT = 200;

struct WarpInput {
    const std::uint8_t* image = nullptr;  // height * width * channels bytes
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    std::uint64_t channels = 0;           // 1 to 4
    const float* uv = nullptr;            // size * size * 2 floats
    std::uint64_t size = 0;
};

// Which row kernel to use: the best the processor has, or at most the one
// named (for tests that compare the kernels with each other).
enum class WarpPath { Auto, Avx2, Scalar };

// The output image (size, size, channels). Shapes are checked by the caller;
// rows are spread over the worker pool. When `threads` is 1 every row runs on
// the calling thread.
Outcome<Image> warp(const WarpInput& in, unsigned threads = 0, WarpPath path = WarpPath::Auto);

}  // namespace kelvor
