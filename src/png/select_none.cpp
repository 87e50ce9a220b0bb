// The PNG kernels in a build without vector code: the scalar ones.
#include "png/filter_kernels.hpp"
#include "png/output_kernels.hpp"
#include "png/unfilter_kernels.hpp"

#if !KELVOR_X86 && !KELVOR_ARM

namespace kelvor::png {

unfilter_kernels::Kernels unfilter_kernels::select(cpu::Level) noexcept { return scalar_kernels(); }

output_kernels::Kernels output_kernels::select(cpu::Level) noexcept { return scalar_kernels(); }

filter_kernels::Kernels filter_kernels::select(cpu::Level) noexcept { return scalar_kernels(); }

}  // namespace kelvor::png

#endif
