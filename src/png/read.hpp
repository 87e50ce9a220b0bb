// PNG decoding to 8-bit samples.
#pragma once

#include <cstdint>
#include <span>

#include "common/buffer.hpp"
#include "common/outcome.hpp"

namespace kelvor {

Outcome<Image> read_png(std::span<const std::uint8_t> data);

}  // namespace kelvor
