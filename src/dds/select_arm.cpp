// The DDS kernels for each AArch64 level.
#include "dds/kernels_arm.hpp"

#if KELVOR_ARM

namespace kelvor::dds {

using cpu::Level;

blocks_kernels::Kernels blocks_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::NEON) k = kernels_neon();
    return k;
}

bc7_kernels::Kernels bc7_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::NEON) k.rows = rows_neon();
    return k;
}

uncompressed_kernels::Kernels uncompressed_kernels::select(Level level) noexcept {
    Kernels k = scalar_kernels();
    if (level >= Level::NEON) k = kernels_neon();
    return k;
}

}  // namespace kelvor::dds

#endif  // KELVOR_ARM
