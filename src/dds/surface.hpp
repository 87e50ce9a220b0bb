// The zero-filled pixel buffer every decoder writes its surface into.
#pragma once

#include <cstdint>

#include "lib/buffer.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvor::dds {

// A zero-filled buffer of `bytes`, or the out-of-memory failure. Large
// surfaces ask the kernel for huge pages (advice only: nothing changes when
// it declines), which spares most page faults on the first write.
inline Outcome<Buffer> new_surface(std::uint64_t bytes) {
    auto buf = Buffer::zeroed(bytes);
    if (!buf) return Failure::no_memory(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uint64_t HUGE_PAGE = std::uint64_t(2) << 20;
    if (bytes >= 2 * HUGE_PAGE) {
        const auto start = reinterpret_cast<std::uintptr_t>(buf->data());
        const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~std::uintptr_t(HUGE_PAGE - 1);
        const std::uintptr_t last = (start + bytes) & ~std::uintptr_t(HUGE_PAGE - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return std::move(*buf);
}

}  // namespace kelvor::dds
