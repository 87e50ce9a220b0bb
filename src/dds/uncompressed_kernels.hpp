// The pixel shuffle kernels of uncompressed DDS surfaces for each
// instruction set, which uncompressed.cpp chooses from.
#pragma once

#include <cstdint>

#include "common/cpu.hpp"

namespace kelvor::dds::uncompressed_kernels {

// A byte shuffle takes output channel c of every pixel from source byte
// pick[c] (0 to bpp - 1), or makes it ZERO or OPAQUE (255).
inline constexpr std::uint8_t ZERO = 4, OPAQUE = 5;

#if KELVOR_X86
// Shuffles the first pixels of `count` (bpp 3 or 4 bytes each) to `out` (3
// or 4) bytes each and returns how many it did; the caller does the rest.
std::uint64_t shuffle_pixels_avx2(unsigned bpp, unsigned out, const std::uint8_t* src, std::uint8_t* dst,
                                  std::uint64_t count, const std::uint8_t* pick) noexcept;
#endif

}  // namespace kelvor::dds::uncompressed_kernels
