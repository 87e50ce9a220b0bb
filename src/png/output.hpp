// The PNG reader's output: how the reconstructed rows of each colour type and
// bit depth become 8-bit samples (16-bit samples cut to their high byte,
// samples below 8 bits scaled, palettes expanded, tRNS turned into alpha).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "png/chunks.hpp"
#include "png/output_kernels.hpp"

namespace kelvor::png {

// How reconstructed rows become output pixels.
enum class Transform { Copy, Strip16, GreyLow, GreyLowAlpha, Grey8Alpha, Grey16Alpha, Palette };

struct Output {
    Transform kind = Transform::Copy;
    unsigned channels = 1;
    unsigned depth = 8;
    std::uint16_t key = 0;                           // grey tRNS value
    std::array<std::uint8_t, 256 * 4> palette{};     // RGBA, 256 entries
    std::array<std::uint32_t, 256> palette_words{};  // the same, one word each
};

// The output of an image: grey 1 channel, or 2 with alpha or a transparent
// grey value; RGB and palettes 3, or 4 with alpha or palette transparency.
Output choose_output(const Metadata& m);

// Pixels of `ch` bytes from a packed row to places `step` bytes apart.
void place(const std::uint8_t* s, std::uint8_t* d, std::uint64_t w, unsigned ch, std::size_t step);

// Converts `w` reconstructed pixels in `s` to output pixels `step` bytes
// apart. Writes exactly the channels of each pixel, except that contiguous
// palette rows use one 4-byte store for every pixel but the last.
void transform_row(const output_kernels::Kernels& kernels, const Output& o, const std::uint8_t* s, std::uint8_t* d, std::uint64_t w,
                   std::size_t step);

}  // namespace kelvor::png
