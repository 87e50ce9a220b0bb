// PNG unfiltering: the kernel types, the plain C++ kernels and the chooser.
// The scalar kernels reconstruct bytes [from, n) of a row (the vector ones
// finish their rows with them); a level's kernels reconstruct whole rows.
// The vector kernels of each architecture are declared in kernels_x86.hpp
// and kernels_arm.hpp and chosen in select_x86.cpp and select_arm.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"
#include "png/paeth.hpp"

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

// A whole row: dst[0, n) from src, prev and bpp as unfilter_row describes.
using RowFn = void (*)(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                       unsigned bpp);

// The kernels of one level, by filter type (Sub, Up, Average, Paeth).
struct Kernels {
    RowFn sub, up, average, paeth;
};

Kernels scalar_kernels() noexcept;

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes.
Kernels select(cpu::Level level) noexcept;

}  // namespace kelvor::png::unfilter_kernels
