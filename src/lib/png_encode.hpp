// The PNG encoder behind write_png, with the pieces its unit tests reach:
// the row filters for each instruction set, the filter choice and the
// encoder with an adjustable IDAT chunk limit.
#pragma once

#include <cstdint>

#include "lib/buffer.hpp"

namespace kelvor::png {

// The largest chunk data length PNG allows.
inline constexpr std::uint64_t MAX_IDAT_CHUNK = 2147483647;

// PNG filter types (0, None, is never chosen by the encoder).
enum FilterType : std::uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVERAGE = 3, FILTER_PAETH = 4 };

// Which code path filters and scores rows.
enum class FilterIsa { SCALAR, SSE2, AVX2 };

// The fastest path this processor supports.
FilterIsa best_filter_isa();

// Whether this build and processor can run `isa`.
bool filter_isa_available(FilterIsa isa);

// Scores of one row under each candidate filter: the sum over the filtered
// bytes of their magnitude as signed 8-bit numbers. Indexed by FilterType.
struct RowScores {
    std::uint64_t score[5] = {0, 0, 0, 0, 0};
};

// Scores `row` (n bytes, bpp bytes per pixel) against its predecessor
// `prev` (n bytes, the previous unfiltered row, or zeros) for Sub, Up,
// Average and Paeth at once.
RowScores score_row(FilterIsa isa, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                    unsigned bpp);

// Writes the n filtered bytes of `row` under `type` (Sub, Up, Average or
// Paeth) to `out`.
void filter_row(FilterIsa isa, FilterType type, const std::uint8_t* row, const std::uint8_t* prev,
                std::uint64_t n, unsigned bpp, std::uint8_t* out);

// The filter chosen from the scores: candidates Up, Sub, Average, Paeth in
// that order; a score at or below the best so far wins, and a winning score
// of 0 ends the search.
FilterType choose_filter(const RowScores& scores);

// The whole PNG file for an 8-bit RGB (3 channels) or RGBA (4 channels)
// image, with the zlib stream cut into IDAT chunks of at most `idat_limit`
// bytes (MAX_IDAT_CHUNK in write_png; smaller values serve the tests).
Outcome<Buffer> encode_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                           std::uint64_t channels, std::uint64_t idat_limit, FilterIsa isa);

}  // namespace kelvor::png
