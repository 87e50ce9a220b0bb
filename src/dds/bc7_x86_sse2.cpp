// The BC7 decoder with SSE2 endpoint arithmetic and plain pixel stores.
#include "dds/bc7_kernels.hpp"

#if KELVOR_X86

#include "dds/bc7_lanes_x86_sse2.hpp"

namespace kelvor::dds {

void decode_bc7_block_sse2(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    bc7::decode_block<bc7::Sse2Lanes, bc7::PlainWriter>(block, dst, pitch);
}

}  // namespace kelvor::dds

#endif  // KELVOR_X86
