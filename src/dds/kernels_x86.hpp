// The DDS kernels of x86-64, which select_x86.cpp chooses from.
#pragma once

#include "dds/bc7_kernels.hpp"
#include "dds/blocks_kernels.hpp"
#include "dds/uncompressed_kernels.hpp"

#if KELVOR_X86

namespace kelvor::dds {

namespace blocks_kernels {
Kernels kernels_avx2() noexcept;  // blocks_x86_avx2.cpp
}  // namespace blocks_kernels

namespace bc7_kernels {
blocks_kernels::Rows rows_sse2() noexcept;  // bc7_x86_sse2.cpp
blocks_kernels::Rows rows_avx2() noexcept;  // bc7_x86_avx2.cpp
}  // namespace bc7_kernels

namespace uncompressed_kernels {
Kernels kernels_avx2() noexcept;  // uncompressed_x86_avx2.cpp
}  // namespace uncompressed_kernels

}  // namespace kelvor::dds

#endif  // KELVOR_X86
