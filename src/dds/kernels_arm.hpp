// The DDS kernels of AArch64, which select_arm.cpp chooses from.
#pragma once

#include "dds/bc7_kernels.hpp"
#include "dds/blocks_kernels.hpp"
#include "dds/uncompressed_kernels.hpp"

#if KELVOR_ARM

namespace kelvor::dds {

namespace blocks_kernels {
Kernels kernels_neon() noexcept;  // blocks_arm_neon.cpp
}  // namespace blocks_kernels

namespace bc7_kernels {
blocks_kernels::Rows rows_neon() noexcept;  // bc7_arm_neon.cpp
}  // namespace bc7_kernels

namespace uncompressed_kernels {
Kernels kernels_neon() noexcept;  // uncompressed_arm_neon.cpp
}  // namespace uncompressed_kernels

}  // namespace kelvor::dds

#endif  // KELVOR_ARM
