// The PNG encoder's filter kernels (filter choice and filtering): the kernel
// types, the plain C++ pieces and the chooser. A level's kernels take whole
// rows; the scalar pieces take bytes [from, to) of one, so that the vector
// kernels can leave them the first pixel (whose left neighbours are zero)
// and the bytes after their last whole vector. The vector kernels of each
// architecture are declared in kernels_x86.hpp and kernels_arm.hpp, written
// once for every vector width in filter_vector.inc, and chosen in
// select_x86.cpp and select_arm.cpp.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/cpu.hpp"
#include "png/filter.hpp"

namespace kelvor::png::filter_kernels {

struct Kernels {
    // The Up score of a row.
    std::uint64_t (*score_up)(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n);
    // The Sub, Average and Paeth scores of a row, added to `s`.
    void (*score_others)(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                         RowScores& s);
    // The n filtered bytes of a row under `type`.
    void (*filter)(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                   unsigned bpp, std::uint8_t* out);
};

std::uint64_t score_up_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                              std::uint64_t to);
void score_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from, std::uint64_t to,
                  unsigned bpp, RowScores& s);
void filter_scalar(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                   std::uint64_t to, unsigned bpp, std::uint8_t* out);

// How a vector kernel finishes a row after its last whole vector, in scalar
// code (a wider level may take narrower vectors first: filter_x86_avx2.cpp).
struct ScalarFinish {
    static std::uint64_t score_up(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                                  std::uint64_t i) {
        return score_up_scalar(row, prev, i, n);
    }
    static void score(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                      std::uint64_t i, RowScores& s) {
        score_scalar(row, prev, i, n, bpp, s);
    }
    static void filter(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                       unsigned bpp, std::uint64_t i, std::uint8_t* out) {
        filter_scalar(type, row, prev, i, n, bpp, out);
    }
};

// Where the vector part of a row starts: after its first pixel.
inline std::uint64_t vector_start(std::uint64_t n, unsigned bpp) { return std::min<std::uint64_t>(n, bpp); }

Kernels scalar_kernels() noexcept;

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes and scores.
Kernels select(cpu::Level level) noexcept;

}  // namespace kelvor::png::filter_kernels
