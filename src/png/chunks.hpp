// The PNG chunk layer (the PNG standard, ISO/IEC 15948, section 5, with
// the APNG extension's acTL, fcTL and fdAT chunks): the signature, the
// chunks before the image data with the rules each kind follows, and the
// sequence of IDAT chunks that holds the image data. Failures are worded as
// the reader reports them, after "Unreadable PNG: ".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/outcome.hpp"

namespace kelvor::png {

constexpr std::uint32_t tag(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
inline constexpr std::uint32_t IHDR = tag("IHDR"), PLTE = tag("PLTE"), IDAT = tag("IDAT"), IEND = tag("IEND"),
                               tRNS = tag("tRNS"), acTL = tag("acTL"), fcTL = tag("fcTL"), fdAT = tag("fdAT");

Failure unreadable(const std::string& text);
Failure end_of_file();
Failure not_enough_data();
Failure bad_filter(std::uint8_t filter);

// A chunk type for messages, with its four property bits.
std::string chunk_text(const std::uint8_t* type);

// IHDR.
struct Header {
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 0, colour = 0, interlace = 0;
};

// Samples per pixel of a colour type (0, 2, 3, 4 or 6).
unsigned samples_per_pixel(std::uint8_t colour);

// What the chunks before the image data say about decoding it.
struct Metadata {
    Header header;
    // PLTE as RGBA entries, alpha 255 (tRNS is applied by the output layout).
    std::array<std::uint8_t, 256 * 4> palette{};
    std::uint32_t palette_entries = 0;
    bool have_palette = false;
    // tRNS where it applies and is well formed (the first one), else null.
    const std::uint8_t* trns = nullptr;
    std::uint32_t trns_length = 0;
    // Offset of the first IDAT chunk.
    std::size_t image_data = 0;
};

// The signature and every chunk up to the first IDAT: the first broken rule
// is the failure.
Outcome<Metadata> read_metadata(std::span<const std::uint8_t> file);

// The image data as the chunk layer delivered it, and how its delivery ended.
struct ImageData {
    std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
    std::uint64_t total = 0;
    std::optional<Failure> stop;  // the failure that ended the sequence, if any
};

// Reads IDAT chunks from `pos` (the first one's header) until another chunk
// type's length and type have been read.
ImageData collect_image_data(std::span<const std::uint8_t> file, std::size_t pos);

}  // namespace kelvor::png
