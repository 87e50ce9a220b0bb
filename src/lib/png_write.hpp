// PNG encoding of 8-bit RGB and RGBA images.
#pragma once

#include <cstdint>

#include "lib/buffer.hpp"

namespace kelvor {

// The channel count (3 or 4) is checked by the caller; zero extents are
// reported here. `pixels` holds height * width * channels bytes.
Outcome<Buffer> write_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                          std::uint64_t channels);

}  // namespace kelvor
