// BC7 block decoder: one 16-byte block to 16 RGBA pixels of 8 bits per channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvor::dds {

// Decodes the 16-byte BC7 block at `block` and writes pixel (x, y) as
// R, G, B, A at dst + y * pitch + 4 * x. Every bit pattern decodes; a block
// whose first byte is zero gives transparent black.
void decode_bc7_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;

}  // namespace kelvor::dds
