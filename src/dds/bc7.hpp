// BC7 block decoding: one 16-byte block to 16 RGBA pixels of 8 bits per
// channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"

namespace kelvor::dds {

// Decodes the 16-byte block at `block` and writes pixel (x, y) as 4 bytes at
// dst + y * pitch + 4 * x. Cannot fail.
using BlockDecoder = void (*)(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;

// The BC7 decoder for `level` (at most cpu::detected()). Every bit pattern
// decodes; a block whose first byte is zero gives transparent black. All
// levels give the same bytes.
BlockDecoder bc7_block_decoder(cpu::Level level) noexcept;

}  // namespace kelvor::dds
