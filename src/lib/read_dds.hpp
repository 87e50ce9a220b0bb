// The DDS reader as the module calls it: container, decoders, channel count.
#pragma once

#include <cstdint>
#include <span>

#include "lib/buffer.hpp"

namespace kelvor {

// The top-level surface of a DDS file as 3 or 4 channels.
Outcome<Image> read_dds(std::span<const std::uint8_t> data);

// The image with `channels` channels (1 to 4): each pixel becomes four bytes
// (v -> v v v 255, v a -> v v v a, r g b -> r g b 255, r g b a as is), of
// which the first `channels` are kept. An image that has them already is
// returned untouched.
Outcome<Image> adjust_channels(Image image, unsigned channels);

}  // namespace kelvor
