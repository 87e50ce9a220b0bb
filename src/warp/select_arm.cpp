// The warp's kernels for each AArch64 level.
#include "warp/kernels_arm.hpp"

#if KELVOR_ARM

namespace kelvor::warp_kernels {

Kernels select(cpu::Level level) noexcept {
    using cpu::Level;
    Kernels k = scalar_kernels();
    if (level >= Level::NEON) {
        k.alpha_below = alpha_below_neon;
        k.rows = rows_neon();
    }
    return k;
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_ARM
