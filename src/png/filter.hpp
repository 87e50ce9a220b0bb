// The PNG encoder's row filters and filter choice, with the kernels of any
// level (filter_kernels::select). Plain C++ over byte rows.
#pragma once

#include <cstdint>

namespace kelvor::png {

namespace filter_kernels {
struct Kernels;
}

// PNG filter types (0, None, is never chosen by the encoder).
enum FilterType : std::uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVERAGE = 3, FILTER_PAETH = 4 };

// Scores of one row under each candidate filter: the sum over the filtered
// bytes of their magnitude as signed 8-bit numbers. Indexed by FilterType.
struct RowScores {
    std::uint64_t score[5] = {0, 0, 0, 0, 0};
};

// In what follows, `row` holds n bytes with bpp bytes per pixel and `prev`
// the n bytes of the previous unfiltered row (or zeros); `kernels` are those
// of some level, and every level gives the same result.

// Scores `row` for Sub, Up, Average and Paeth at once.
RowScores score_row(const filter_kernels::Kernels& kernels, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                    unsigned bpp);

// Writes the n filtered bytes of `row` under `type` (Sub, Up, Average or
// Paeth) to `out`.
void filter_row(const filter_kernels::Kernels& kernels, FilterType type, const std::uint8_t* row, const std::uint8_t* prev,
                std::uint64_t n, unsigned bpp, std::uint8_t* out);

// The filter chosen from the scores: candidates Up, Sub, Average, Paeth in
// that order; a score at or below the best so far wins, and a winning score
// of 0 ends the search.
FilterType choose_filter(const RowScores& scores);

// choose_filter(score_row(...)), computing no more scores than the candidate
// order needs (a zero Up score decides at once).
FilterType pick_filter(const filter_kernels::Kernels& kernels, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                       unsigned bpp);

}  // namespace kelvor::png
