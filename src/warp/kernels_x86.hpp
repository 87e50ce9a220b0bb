// The warp's x86-64 kernels, which select_x86.cpp chooses from.
#pragma once

#include "warp/warp_kernels.hpp"

#if KELVOR_X86

namespace kelvor::warp_kernels {

bool alpha_below_sse2(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit);  // warp_x86_sse2.cpp
Rows rows_avx2() noexcept;                                                                   // warp_x86_avx2.cpp
Rows rows_avx512() noexcept;                                                                 // warp_x86_avx512.cpp

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_X86
