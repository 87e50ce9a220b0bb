// The warp's AArch64 kernels, which select_arm.cpp chooses from.
#pragma once

#include "warp/warp_kernels.hpp"

#if KELVOR_ARM

namespace kelvor::warp_kernels {

bool alpha_below_neon(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit);  // warp_arm_neon.cpp
Rows rows_neon() noexcept;                                                                   // warp_arm_neon.cpp

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_ARM
