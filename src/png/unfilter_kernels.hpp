// The row reconstruction kernels of each instruction set, which unfilter.cpp
// chooses from. Each reconstructs bytes [from, n) of a row, or the whole row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"

namespace kelvor::png::unfilter_kernels {

// Portable kernels, for every processor, and for the bytes the vector
// kernels leave over.
void sub_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned bpp, std::size_t from);
void up_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
               std::size_t from);
void avg_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp, std::size_t from);
void paeth_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                  unsigned bpp, std::size_t from);

#if KELVOR_X86
void sub_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned bpp);
void up_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n);
void avg_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void paeth_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp);
#endif

}  // namespace kelvor::png::unfilter_kernels
