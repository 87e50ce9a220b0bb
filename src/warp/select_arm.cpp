// The warp's kernels for each AArch64 level.
#include "warp/kernels_arm.hpp"

#if KELVOR_ARM

namespace kelvor::warp_kernels {

Kernels select(cpu::Level level) noexcept {
    static_cast<void>(level);
    Kernels k = scalar_kernels();
    return k;
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_ARM
