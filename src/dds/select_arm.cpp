// The DDS kernels for each AArch64 level.
#include "dds/kernels_arm.hpp"

#if KELVOR_ARM

namespace kelvor::dds {

using cpu::Level;

blocks_kernels::Kernels blocks_kernels::select(Level level) noexcept {
    // No level changes the choice here: each one gets the plain C++ kernels. The cast only marks
    // the parameter as used.
    static_cast<void>(level);
    Kernels k = scalar_kernels();
    return k;
}

bc7_kernels::Kernels bc7_kernels::select(Level level) noexcept {
    static_cast<void>(level);
    // As above, the result is the same for whatever level the caller passes.
    Kernels k = scalar_kernels();
    return k;
}

uncompressed_kernels::Kernels uncompressed_kernels::select(Level level) noexcept {
    static_cast<void>(level);
    Kernels k = scalar_kernels();
    return k;
}

}  // namespace kelvor::dds

#endif  // KELVOR_ARM
