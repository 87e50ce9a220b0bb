// PNG encoding of 8-bit RGB and RGBA images: the entry point behind
// write_png, and the encoder with the settings its tests vary.
#pragma once

#include <cstdint>

#include "common/buffer.hpp"
#include "common/cpu.hpp"
#include "common/outcome.hpp"

namespace kelvor {

// The channel count (3 or 4) is checked by the caller; zero extents are
// reported here. `pixels` holds height * width * channels bytes.
Outcome<Buffer> write_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                          std::uint64_t channels);

namespace png {

// The largest chunk data length PNG allows.
inline constexpr std::uint64_t MAX_IDAT_CHUNK = 2147483647;

// The whole PNG file for an 8-bit RGB (3 channels) or RGBA (4 channels)
// image, with the zlib stream cut into IDAT chunks of at most `idat_limit`
// bytes (MAX_IDAT_CHUNK in write_png; smaller values serve the tests) and
// the rows filtered by the kernels of `level` (the same bytes at any level).
Outcome<Buffer> encode_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                           std::uint64_t channels, std::uint64_t idat_limit, cpu::Level level);

}  // namespace png
}  // namespace kelvor
