// The DDS kernels in a build without vector code: the scalar ones.
#include "dds/bc7_kernels.hpp"
#include "dds/blocks_kernels.hpp"
#include "dds/uncompressed_kernels.hpp"

#if !KELVOR_X86 && !KELVOR_ARM

namespace kelvor::dds {

blocks_kernels::Kernels blocks_kernels::select(cpu::Level) noexcept { return scalar_kernels(); }

bc7_kernels::Kernels bc7_kernels::select(cpu::Level) noexcept { return scalar_kernels(); }

uncompressed_kernels::Kernels uncompressed_kernels::select(cpu::Level) noexcept { return scalar_kernels(); }

}  // namespace kelvor::dds

#endif
