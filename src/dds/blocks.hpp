// Block-compressed surfaces: BC1 to BC5 and BC7, decoded over the grid of
// 4x4 blocks with the edge blocks cropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"
#include "dds/surface.hpp"

namespace kelvor::dds {

enum class BlockFormat { BC1, BC2, BC3, BC4, BC5, BC7 };

// Channels of the surface `decode_blocks` makes for a format on its own.
unsigned block_channels(BlockFormat format) noexcept;

// Bytes per 4x4 block: 8 for BC1 and BC4, 16 for the others.
inline unsigned block_bytes(BlockFormat format) noexcept {
    return (format == BlockFormat::BC1 || format == BlockFormat::BC4) ? 8 : 16;
}

// The surface in `out_channels` (1 to 4) channels, as the channel rule makes
// them of the format's own (convert_pixels). "Truncated DDS" when the data
// is short. Every level (at most cpu::detected()) gives the same bytes.
Outcome<Surface> decode_blocks(BlockFormat format, Bytes data, std::uint32_t height, std::uint32_t width,
                               unsigned out_channels, cpu::Level level);

// Block decoders. Each writes the 16 pixels of one block, row y at
// dst + y * pitch, and cannot fail.
//
// The colour half of BC1/BC2/BC3: R, G, B, A at dst + y * pitch + 4x.
void decode_color_block(const std::uint8_t* color, std::uint8_t* dst, std::size_t pitch,
                        bool opaque_only) noexcept;
// 4-bit alpha (first half of BC2): one byte at dst + y * pitch + 4x.
void decode_explicit_alpha_block(const std::uint8_t* alpha, std::uint8_t* dst,
                                 std::size_t pitch) noexcept;
// 8-value interpolated channel (BC3 alpha, BC4, BC5 halves): one byte at
// dst + y * pitch + x * stride.
void decode_interpolated_alpha_block(const std::uint8_t* block, std::uint8_t* dst,
                                     std::size_t pitch, std::size_t stride) noexcept;

// Whole blocks as 4-byte pixels at dst + y * pitch + 4x. BC1, BC2, BC3 give
// R, G, B, A; BC4 gives its value v as v, v, v, 255 and BC5 its two values
// as r, g, 0, 255, which is what the channel rule makes of them, so that one
// tile layout serves every format.
void decode_bc1_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
void decode_bc2_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
void decode_bc3_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
void decode_bc4_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
void decode_bc5_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;

}  // namespace kelvor::dds
