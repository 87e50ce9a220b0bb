// The BC7 decoder with SSE2 endpoint arithmetic and plain pixel stores.
#include "dds/kernels_x86.hpp"

#if KELVOR_X86

#include "dds/bc7_lanes_x86_sse2.hpp"

namespace kelvor::dds::bc7_kernels {
namespace {

void decode_sse2(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    bc7::decode_block<bc7::Sse2Lanes, bc7::PlainWriter>(block, dst, pitch);
}

}  // namespace

blocks_kernels::Rows rows_sse2() noexcept { return blocks_kernels::block_rows<Block<decode_sse2>>(); }

}  // namespace kelvor::dds::bc7_kernels

#endif  // KELVOR_X86
