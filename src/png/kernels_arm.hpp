// The PNG kernels of AArch64, which select_arm.cpp chooses from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/filter_kernels.hpp"
#include "png/output_kernels.hpp"
#include "png/unfilter_kernels.hpp"

#if KELVOR_ARM

namespace kelvor::png {

namespace unfilter_kernels {}  // namespace unfilter_kernels

namespace output_kernels {}  // namespace output_kernels

namespace filter_kernels {}  // namespace filter_kernels

}  // namespace kelvor::png

#endif  // KELVOR_ARM
