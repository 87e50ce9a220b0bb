// The PNG reader's output kernels (16-bit samples cut to their high byte):
// the kernel type, the plain C++ kernel and the chooser. The vector kernels
// of each architecture are declared in kernels_x86.hpp and kernels_arm.hpp
// and chosen in select_x86.cpp and select_arm.cpp.
#pragma once

#include <cstdint>

#include "common/cpu.hpp"

namespace kelvor::png::output_kernels {

// d[i] = s[2 * i], the high byte of each of `n` big-endian 16-bit samples.
using Strip16Fn = void (*)(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n);

struct Kernels {
    Strip16Fn strip16;
};

// Samples [from, n).
void strip16_scalar(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n, std::uint64_t from = 0);

Kernels scalar_kernels() noexcept;

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes.
Kernels select(cpu::Level level) noexcept;

}  // namespace kelvor::png::output_kernels
