// The PNG kernels for each AArch64 level.
#include "png/kernels_arm.hpp"

#if KELVOR_ARM

namespace kelvor::png {

using cpu::Level;

// Each select starts from the scalar table and replaces entries from NEON up, so a lower level
// still gets working kernels.
unfilter_kernels::Kernels unfilter_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    // Sub, up, average, Paeth by position: the four share one signature, so a swap would still
    // compile.
    if (level >= Level::NEON) k = {sub_neon, up_neon, avg_neon, paeth_neon};
    return k;
}

output_kernels::Kernels output_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::NEON) k.strip16 = strip16_neon;
    return k;
}

filter_kernels::Kernels filter_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::NEON) k = {neon::score_up_row, neon::score_others_row, neon::filter_row};
    return k;
}

}  // namespace kelvor::png

#endif  // KELVOR_ARM
