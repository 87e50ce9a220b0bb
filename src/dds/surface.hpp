// The decoded surface every DDS decoder produces, and the buffers it lives in.
#pragma once

#include <cstdint>
#include <span>

#include "common/buffer.hpp"
#include "common/outcome.hpp"

namespace kelvor::dds {

using Bytes = std::span<const std::uint8_t>;

// A decoded surface: rows top to bottom, pixels left to right, channels
// interleaved, one byte each.
using Surface = kelvor::Image;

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
