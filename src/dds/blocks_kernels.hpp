// What the block decoders of each instruction set share, and the row
// kernels that blocks.cpp chooses from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/cpu.hpp"
#include "dds/blocks.hpp"

namespace kelvor::dds::blocks_kernels {

// A run of `count` whole blocks of one block row, written side by side into
// a surface of 3 or 4 channels (the row function's own) with the given row
// pitch.
using RowFn = void (*)(const std::uint8_t* blocks, std::uint64_t count, std::uint8_t* out,
                       std::size_t pitch) noexcept;

// The 3-bit indices of an interpolated channel (bytes 2..7), pixel 0 lowest.
inline std::uint64_t alpha_indices(const std::uint8_t* b) noexcept { return load_le64(b) >> 16; }

#if KELVOR_X86
// BC1 to BC5 rows into `out` (3 or 4) channels; null for BC7.
RowFn block_rows_avx2(BlockFormat format, unsigned out) noexcept;
#endif

}  // namespace kelvor::dds::blocks_kernels
