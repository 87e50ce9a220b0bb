// The warp's AArch64 kernels, which select_arm.cpp chooses from.
#pragma once

#include "warp/warp_kernels.hpp"

#if KELVOR_ARM

namespace kelvor::warp_kernels {}  // namespace kelvor::warp_kernels

#endif  // KELVOR_ARM
