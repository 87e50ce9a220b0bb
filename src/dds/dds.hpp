// The DDS reader: header parsing and format selection, and the decoders that
// turn the top-level surface into interleaved 8-bit pixels.
//
// Every decoder takes the number of channels its caller finally wants and
// writes that layout directly, so that a texture is decoded in one pass into
// one allocation. Asking for the decoder's natural channel count gives the
// plain decoded surface; asking for another count gives exactly what the
// channel rule (`convert_pixels`) makes of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/buffer.hpp"

namespace kelvor::dds {

using Bytes = std::span<const std::uint8_t>;

// A decoded surface: rows top to bottom, pixels left to right, channels
// interleaved, one byte each.
using Surface = kelvor::Image;

inline constexpr std::uint64_t DDS_HEADER_SIZE = 128;
inline constexpr std::uint64_t DX10_HEADER_END = 148;
inline constexpr std::uint32_t MAX_DDS_DIMENSION = 16384;

inline constexpr std::uint32_t DDPF_ALPHAPIXELS = 0x1;
inline constexpr std::uint32_t DDPF_FOURCC = 0x4;
inline constexpr std::uint32_t DDPF_PALETTEINDEXED8 = 0x20;
inline constexpr std::uint32_t DDPF_RGB = 0x40;
inline constexpr std::uint32_t DDPF_LUMINANCE = 0x20000;

enum class BlockFormat { BC1, BC2, BC3, BC4, BC5, BC7 };

// Channels of the surface `decode_blocks` makes for a format on its own.
unsigned block_channels(BlockFormat format) noexcept;

// How the pixels of a file are to be decoded, as read from its headers.
struct Selection {
    enum class Path { Masked, Packed, Palette, Blocks };
    Path path = Path::Packed;
    std::uint64_t offset = DDS_HEADER_SIZE;  // where the pixel data begins
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    unsigned out_channels = 4;  // 3 or 4: what read_dds returns
    // Masked path.
    bool alpha = false;
    std::uint32_t bit_count = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
    // Packed path.
    unsigned channels = 0;
    bool swap = false;
    // Block path.
    BlockFormat format = BlockFormat::BC1;
};

// Validates the header and picks the decoding path (first failure wins).
Outcome<Selection> select_format(Bytes file);

// Text of a FourCC for messages: its bytes as UTF-8, every ill-formed
// sequence replaced by U+FFFD (one per maximal subpart).
std::string fourcc_text(const std::uint8_t* fourcc);

// The channel rule: a pixel of `from` channels becomes four bytes
// (v -> v v v 255, v a -> v v v a, r g b -> r g b 255, r g b a as is),
// of which the first `to` are kept. Converts `count` pixels.
void convert_pixels(const std::uint8_t* src, unsigned from, std::uint8_t* dst, unsigned to,
                    std::uint64_t count) noexcept;

// Tightly packed 8-bit channels (luminance, luminance and alpha, RGBA, BGRA
// with `swap`), `channels` per pixel in the data. "Truncated DDS".
Outcome<Surface> copy_packed(Bytes data, std::uint32_t height, std::uint32_t width,
                             unsigned channels, bool swap, unsigned out_channels);

// Pixels of bit_count / 8 bytes whose channels are given by bit masks;
// 3 channels, or 4 with `alpha`. "Truncated or unsupported DDS".
Outcome<Surface> decode_masked(Bytes data, std::uint32_t height, std::uint32_t width, bool alpha,
                               std::uint32_t bit_count, const std::array<std::uint32_t, 4>& masks,
                               unsigned out_channels);

// 256 RGBA palette entries followed by one index byte per pixel; 4 channels.
// "Truncated DDS".
Outcome<Surface> expand_palette(Bytes data, std::uint32_t height, std::uint32_t width,
                                unsigned out_channels);

// A grid of 4x4 blocks, edge blocks cropped. "Truncated DDS".
Outcome<Surface> decode_blocks(BlockFormat format, Bytes data, std::uint32_t height,
                               std::uint32_t width, unsigned out_channels);
// The same, choosing whether vector instructions may be used where the
// processor has them (the output is identical either way).
Outcome<Surface> decode_blocks_with(BlockFormat format, Bytes data, std::uint32_t height,
                                    std::uint32_t width, unsigned out_channels, bool allow_simd);
inline Outcome<Surface> decode_blocks(BlockFormat format, Bytes data, std::uint32_t height,
                                      std::uint32_t width) {
    return decode_blocks(format, data, height, width, block_channels(format));
}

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
