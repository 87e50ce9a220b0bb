// The warp's kernels in a build without vector code: the scalar ones.
#include "warp/warp_kernels.hpp"

#if !KELVOR_X86 && !KELVOR_ARM

namespace kelvor::warp_kernels {

Kernels select(cpu::Level) noexcept { return scalar_kernels(); }

}  // namespace kelvor::warp_kernels

#endif
