// The zero-filled pixel buffer every decoder writes its surface into.
#pragma once

#include <cstdint>

#include "lib/buffer.hpp"

namespace kelvor::dds {

// A zero-filled buffer of `bytes`, or the out-of-memory failure. (Large
// buffers ask for huge pages; Buffer says why.)
inline Outcome<Buffer> new_surface(std::uint64_t bytes) {
    auto buf = Buffer::zeroed(bytes);
    if (!buf) return Failure::no_memory(bytes);
    return std::move(*buf);
}

// A buffer of `bytes` whose contents the caller zeroes itself, a band at a
// time just before decoding into it, so the zero fill happens while that band
// is in cache instead of as a separate pass over the whole surface.
inline Outcome<Buffer> new_banded_surface(std::uint64_t bytes) {
    auto buf = Buffer::uninitialised(bytes);
    if (!buf) return Failure::no_memory(bytes);
    return std::move(*buf);
}

}  // namespace kelvor::dds
