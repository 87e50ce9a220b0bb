// The DDS reader as the module calls it: the container (container.hpp)
// picks the decoder (uncompressed.hpp, blocks.hpp), which writes the channel
// count read_dds returns directly, so that a texture is decoded in one pass
// into one allocation.
#pragma once

#include <cstdint>
#include <span>

#include "common/buffer.hpp"
#include "common/outcome.hpp"

namespace kelvor {

// The top-level surface of a DDS file as 3 or 4 channels.
Outcome<Image> read_dds(std::span<const std::uint8_t> data);

// The image with `channels` channels (1 to 4): each pixel becomes four bytes
// (v -> v v v 255, v a -> v v v a, r g b -> r g b 255, r g b a as is), of
// which the first `channels` are kept. An image that has them already is
// returned untouched.
Outcome<Image> adjust_channels(Image image, unsigned channels);

}  // namespace kelvor
