// The PNG kernels for each x86-64 level.
#include "png/kernels_x86.hpp"

#if KELVOR_X86

namespace kelvor::png {

using cpu::Level;

// Each select starts from the scalar table and lets each level reached overwrite it, so the
// highest with its own kernels wins.
unfilter_kernels::Kernels unfilter_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::SSE2) k = {sub_sse2, up_sse2, avg_sse2, paeth_sse2};
    return k;
}

output_kernels::Kernels output_kernels::select(Level level) noexcept {
    // Found in output_kernels, the namespace of the select being defined.
    Kernels k = scalar_kernels();
    if (level >= Level::SSE2) k.strip16 = strip16_sse2;
    return k;
}

filter_kernels::Kernels filter_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::SSE2) k = {sse2::score_up_row, sse2::score_others_row, sse2::filter_row};
    // Must come after the SSE2 test, which an AVX2 level also passes.
    if (level >= Level::AVX2) k = {avx2::score_up_row, avx2::score_others_row, avx2::filter_row};
    return k;
}

}  // namespace kelvor::png

#endif  // KELVOR_X86
