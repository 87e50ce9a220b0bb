// Uncompressed surfaces: packed 8-bit channels, pixels described by bit
// masks, 8-bit palettes; and the channel rule that brings any surface to the
// channel count read_dds returns. Each decoder writes the `out_channels`
// layout its caller wants directly.
#pragma once

#include <array>
#include <cstdint>

#include "common/cpu.hpp"
#include "dds/surface.hpp"

namespace kelvor::dds {

// The channel rule: a pixel of `from` channels becomes four bytes
// (v -> v v v 255, v a -> v v v a, r g b -> r g b 255, r g b a as is),
// of which the first `to` are kept. Converts `count` pixels.
void convert_pixels(const std::uint8_t* src, unsigned from, std::uint8_t* dst, unsigned to,
                    std::uint64_t count) noexcept;

// Tightly packed 8-bit channels (luminance, luminance and alpha, RGBA, BGRA
// with `swap`), `channels` per pixel in the data. "Truncated DDS".
Outcome<Surface> copy_packed(Bytes data, std::uint32_t height, std::uint32_t width,
                             unsigned channels, bool swap, unsigned out_channels, cpu::Level level);

// Pixels of bit_count / 8 bytes whose channels are given by bit masks;
// 3 channels, or 4 with `alpha`. "Truncated or unsupported DDS".
Outcome<Surface> decode_masked(Bytes data, std::uint32_t height, std::uint32_t width, bool alpha,
                               std::uint32_t bit_count, const std::array<std::uint32_t, 4>& masks,
                               unsigned out_channels, cpu::Level level);

// 256 RGBA palette entries followed by one index byte per pixel; 4 channels.
// "Truncated DDS".
Outcome<Surface> expand_palette(Bytes data, std::uint32_t height, std::uint32_t width,
                                unsigned out_channels);

}  // namespace kelvor::dds
