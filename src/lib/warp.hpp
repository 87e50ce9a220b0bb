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

// The output image (size, size, channels). Shapes are checked by the caller;
// rows are spread over the worker pool. When `threads` is 1 every row runs on
// the calling thread (used by the benchmark and the tests).
Outcome<Image> warp(const WarpInput& in, unsigned threads = 0);

}  // namespace kelvor
