// The BC7 kernels: the plain C++ rows and the chooser. The vector kernels of
// each architecture are declared in kernels_x86.hpp and kernels_arm.hpp and
// chosen in select_x86.cpp and select_arm.cpp. Every bit pattern decodes; a
// block whose first byte is zero gives transparent black.
#pragma once

#include "common/cpu.hpp"
#include "dds/blocks_kernels.hpp"

namespace kelvor::dds::bc7_kernels {

// BC7 blocks (16 bytes each) of one block row, into 3- or 4-channel surfaces
// as blocks_kernels::RowFn says.
struct Kernels {
    blocks_kernels::Rows rows;
};

Kernels scalar_kernels() noexcept;

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes. The block grid (blocks.cpp) decodes with these.
Kernels select(cpu::Level level) noexcept;

// A BC7 block decoder of some level as a block kind for block_row.
template <void (*Decode)(const std::uint8_t*, std::uint8_t*, std::size_t) noexcept>
struct Block {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { Decode(b, d, p); }
};

}  // namespace kelvor::dds::bc7_kernels
