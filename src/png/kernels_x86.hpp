// The PNG kernels of x86-64, which select_x86.cpp chooses from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/filter_kernels.hpp"
#include "png/output_kernels.hpp"
#include "png/unfilter_kernels.hpp"

#if KELVOR_X86

namespace kelvor::png {

namespace unfilter_kernels {  // unfilter_x86_sse2.cpp
// Declares the x86-64 kernels: SSE2 versions for undoing row filters, narrowing 16-bit samples,
// and scoring and applying filters, with a second AVX2 set for the scoring and filtering. The SSE2
// and AVX2 row functions have matching parameters, so one set can replace the other. None of this
// is declared unless KELVOR_X86 is set.
void sub_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void up_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void avg_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void paeth_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp);
}  // namespace unfilter_kernels

namespace output_kernels {  // output_x86_sse2.cpp
// n is the number of samples, so s spans 2 * n bytes and d spans n.
void strip16_sse2(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n);
}  // namespace output_kernels

namespace filter_kernels {

namespace sse2 {  // filter_x86_sse2.cpp
// Unlike score_up_row, which returns the score, this hands it over through the reference, so the
// return value must not be taken for it.
std::uint64_t score_up_vector(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                              std::uint64_t i, std::uint64_t& score);
std::uint64_t score_vector(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                           std::uint64_t i, RowScores& s);
std::uint64_t filter_vector(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                            unsigned bpp, std::uint64_t i, std::uint8_t* out);
// Whole-row form: there is no start index to pass, and the score is the return value.
std::uint64_t score_up_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n);
void score_others_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                      RowScores& s);
void filter_row(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                std::uint8_t* out);
}  // namespace sse2

namespace avx2 {  // filter_x86_avx2.cpp
// AVX2 is not part of the x86-64 baseline, unlike SSE2, so the functions here may run only on a
// processor known to support it.
KELVOR_TARGET_AVX2 std::uint64_t score_up_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n);
KELVOR_TARGET_AVX2 void score_others_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                                         unsigned bpp, RowScores& s);
KELVOR_TARGET_AVX2 void filter_row(FilterType type, const std::uint8_t* row, const std::uint8_t* prev,
                                   std::uint64_t n, unsigned bpp, std::uint8_t* out);
}  // namespace avx2

}  // namespace filter_kernels

}  // namespace kelvor::png

#endif  // KELVOR_X86
