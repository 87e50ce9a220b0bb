// The PNG kernels of AArch64, which select_arm.cpp chooses from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/filter_kernels.hpp"
#include "png/output_kernels.hpp"
#include "png/unfilter_kernels.hpp"

#if KELVOR_ARM

namespace kelvor::png {

namespace unfilter_kernels {  // unfilter_arm_neon.cpp
// Declares the NEON kernels in three groups: undoing PNG row filters, dropping 16-bit samples to 8
// bits, and scoring and applying filters. The unfilter functions share one signature, so they can
// stand in for each other although Sub has no use for the row above and Up none for the pixel
// size. None of this is declared unless KELVOR_ARM is set.
void sub_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void up_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void avg_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void paeth_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp);
}  // namespace unfilter_kernels

namespace output_kernels {  // output_arm_neon.cpp
// n counts samples, not pixels or source bytes: the kernel reads 2 * n bytes and writes n.
void strip16_neon(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n);
}  // namespace output_kernels

namespace filter_kernels::neon {  // filter_arm_neon.cpp
// Takes no bpp because the Up predictor is just the byte above.
std::uint64_t score_up_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n);
void score_others_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                      RowScores& s);
void filter_row(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                std::uint8_t* out);
}  // namespace filter_kernels::neon

}  // namespace kelvor::png

#endif  // KELVOR_ARM
