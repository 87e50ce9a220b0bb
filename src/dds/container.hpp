// The DDS container: the 128-byte header (and the 20-byte DX10 header after
// it), as Microsoft documents them for DirectDraw Surface files, checked and
// turned into the choice of decoder for the top-level surface.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dds/blocks.hpp"
#include "dds/surface.hpp"

namespace kelvor::dds {

inline constexpr std::uint64_t DDS_HEADER_SIZE = 128;
inline constexpr std::uint64_t DX10_HEADER_END = 148;
inline constexpr std::uint32_t MAX_DDS_DIMENSION = 16384;

inline constexpr std::uint32_t DDPF_ALPHAPIXELS = 0x1;
inline constexpr std::uint32_t DDPF_FOURCC = 0x4;
inline constexpr std::uint32_t DDPF_PALETTEINDEXED8 = 0x20;
inline constexpr std::uint32_t DDPF_RGB = 0x40;
inline constexpr std::uint32_t DDPF_LUMINANCE = 0x20000;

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

}  // namespace kelvor::dds
