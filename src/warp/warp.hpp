// Bilinear resampling of an image through a square UV map, byte for byte
// equal to the converter's NumPy code. The entry point of the warp.
#pragma once

#include <cstdint>

#include "common/buffer.hpp"
#include "common/outcome.hpp"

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
// rows are spread over the worker pool (at most `threads` threads, 0 for the
// pool's size). When `threads` is 1 every row runs on the calling thread.
// The row kernel is the best that cpu::level() allows.
Outcome<Image> warp(const WarpInput& in, unsigned threads = 0);

}  // namespace kelvor
