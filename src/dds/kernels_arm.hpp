// The DDS kernels of AArch64, which select_arm.cpp chooses from.
#pragma once

#include "dds/bc7_kernels.hpp"
#include "dds/blocks_kernels.hpp"
#include "dds/uncompressed_kernels.hpp"

#if KELVOR_ARM

namespace kelvor::dds {

namespace blocks_kernels {}  // namespace blocks_kernels

namespace bc7_kernels {}  // namespace bc7_kernels

namespace uncompressed_kernels {}  // namespace uncompressed_kernels

}  // namespace kelvor::dds

#endif  // KELVOR_ARM
