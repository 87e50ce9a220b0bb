#include "lib/png_read.hpp"

namespace kelvor {

Outcome<Image> read_png(std::span<const std::uint8_t>) {
    return Failure{"PNG reading is not available in this build"};
}

}  // namespace kelvor
