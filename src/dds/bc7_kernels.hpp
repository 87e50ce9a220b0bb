// The BC7 block decoders of each instruction set, which bc7.cpp chooses
// from. All give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"

namespace kelvor::dds {

void decode_bc7_block_scalar(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
#if KELVOR_X86
void decode_bc7_block_sse2(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
void decode_bc7_block_avx2(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept;
#endif

}  // namespace kelvor::dds
