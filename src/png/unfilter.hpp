// Reversal of the PNG row filters (None, Sub, Up, Average, Paeth).
// Plain C++ over byte rows; the kernels of a level come from
// unfilter_kernels::select.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/unfilter_kernels.hpp"

namespace kelvor::png {

// Bytes of slack a caller keeps readable after `src`, `prev` and writable
// after `dst` rows: the vector kernels move whole pixels of 4 or 8 bytes.
constexpr std::size_t ROW_SLACK = 16;

// Reconstructs one row of `n` bytes with `bpp` bytes per complete pixel
// (1 to 8; 1 for samples narrower than a byte): dst[i] = src[i] + predictor,
// the predictor taken from dst's bytes to the left and from `prev` (the
// previous reconstructed row, or zeros). `filter` must be 0 to 4.
// `dst` either does not overlap `src` and has ROW_SLACK writable bytes past
// dst[n], or, for bpp up to 4 only, lies at least one byte below `src` in the
// same buffer (rows compacted while they are reconstructed; the kernels store
// at most one byte past a pixel, and never past dst[n]). Reading up to
// ROW_SLACK bytes past src[n] and prev[n] must be safe. The kernels of
// every level give the same bytes.
void unfilter_row(const unfilter_kernels::Kernels& kernels, std::uint8_t filter, std::uint8_t* dst,
                  const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);

}  // namespace kelvor::png
