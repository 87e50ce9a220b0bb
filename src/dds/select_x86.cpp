// The DDS kernels for each x86-64 level.
#include "dds/kernels_x86.hpp"

#if KELVOR_X86

namespace kelvor::dds {

using cpu::Level;

blocks_kernels::Kernels blocks_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    // AVX2 replaces the whole set at once; a level below it, SSE2 included, keeps the scalar
    // kernels.
    if (level >= Level::AVX2) k = kernels_avx2();
    return k;
}

bc7_kernels::Kernels bc7_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    // Only the row decoders are replaced. The tests run from lowest to highest level, so at AVX2
    // the second assignment overrides the first.
    if (level >= Level::SSE2) k.rows = rows_sse2();
    if (level >= Level::AVX2) k.rows = rows_avx2();
    return k;
}

uncompressed_kernels::Kernels uncompressed_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::AVX2) k = kernels_avx2();
    return k;
}

}  // namespace kelvor::dds

#endif  // KELVOR_X86
