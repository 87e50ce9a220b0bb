// The vector kernels of the PNG row filters and scores, which filter.cpp
// chooses from. Each handles bytes from `i` (at least bpp, so that the left
// neighbours exist) while a whole vector fits, and returns where it stopped;
// the AVX2 kernels leave their rest to the SSE2 ones, and those to the
// scalar code.
#pragma once

#include <cstdint>

#include "common/cpu.hpp"
#include "png/filter.hpp"

namespace kelvor::png::filter_kernels {

#if KELVOR_X86
namespace sse2 {
std::uint64_t score_up_vector(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                              std::uint64_t i, std::uint64_t& score);
std::uint64_t score_vector(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                           std::uint64_t i, RowScores& s);
std::uint64_t filter_vector(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                            unsigned bpp, std::uint64_t i, std::uint8_t* out);
}  // namespace sse2

namespace avx2 {
KELVOR_TARGET_AVX2 std::uint64_t score_up_vector(const std::uint8_t* row, const std::uint8_t* prev,
                                                 std::uint64_t n, std::uint64_t i, std::uint64_t& score);
KELVOR_TARGET_AVX2 std::uint64_t score_vector(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                                              unsigned bpp, std::uint64_t i, RowScores& s);
KELVOR_TARGET_AVX2 std::uint64_t filter_vector(FilterType type, const std::uint8_t* row, const std::uint8_t* prev,
                                               std::uint64_t n, unsigned bpp, std::uint64_t i, std::uint8_t* out);
}  // namespace avx2
#endif

}  // namespace kelvor::png::filter_kernels
