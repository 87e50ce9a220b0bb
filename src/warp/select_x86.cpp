// The warp's kernels for each x86-64 level.
#include "warp/kernels_x86.hpp"

#if KELVOR_X86

namespace kelvor::warp_kernels {

Kernels select(cpu::Level level) noexcept {
    using cpu::Level;
    Kernels k = scalar_kernels();
    if (level >= Level::SSE2) k.alpha_below = alpha_below_sse2;
    if (level >= Level::AVX2) k.rows = rows_avx2();
    if (level >= Level::AVX512) k.rows = rows_avx512();
    return k;
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_X86
