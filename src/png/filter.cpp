// The PNG encoder's row filters (the five filter types of the PNG
// standard, ISO/IEC 15948 section 9) and its filter choice: every row
// takes the candidate whose filtered bytes have the smallest sum of
// magnitudes as signed bytes. The portable kernels are here; the vector ones
// (filter_vector.inc) take the middle of each row and give the same bytes
// and scores.
#include "png/filter.hpp"

#include "png/filter_kernels.hpp"
#include "png/paeth.hpp"

namespace kelvor::png {
namespace filter_kernels {
namespace {

inline std::uint8_t predict(FilterType type, int a, int b, int c) {
    switch (type) {
        case FILTER_SUB: return static_cast<std::uint8_t>(a);
        case FILTER_UP: return static_cast<std::uint8_t>(b);
        case FILTER_AVERAGE: return static_cast<std::uint8_t>((a + b) >> 1);
        case FILTER_PAETH: return static_cast<std::uint8_t>(paeth_predictor(a, b, c));
        default: return 0;
    }
}

// |v| of a byte read as a signed 8-bit number (0x80 counts 128).
inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

template <FilterType T>
void filter_part(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from, std::uint64_t to,
                 unsigned bpp, std::uint8_t* out) {
    std::uint64_t i = from;
    for (; i < to && i < bpp; ++i) out[i] = static_cast<std::uint8_t>(row[i] - predict(T, 0, prev[i], 0));
    for (; i < to; ++i) out[i] = static_cast<std::uint8_t>(row[i] - predict(T, row[i - bpp], prev[i], prev[i - bpp]));
}

std::uint64_t score_up_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n) {
    return score_up_scalar(row, prev, 0, n);
}

void score_others_row(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                      RowScores& s) {
    score_scalar(row, prev, 0, n, bpp, s);
}

void filter_whole_row(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                      unsigned bpp, std::uint8_t* out) {
    filter_scalar(type, row, prev, 0, n, bpp, out);
}

}  // namespace

// The scalar loops keep their sums in locals (stores through the byte
// pointers could alias the scores and would pin them to memory) and take
// the first pixel, whose left neighbours are zero, on its own.
void score_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from, std::uint64_t to,
                  unsigned bpp, RowScores& s) {
    std::uint64_t sub = 0, avg = 0, pae = 0;
    auto add = [&](int x, int a, int b, int c) {
        sub += magnitude(static_cast<std::uint8_t>(x - a));
        avg += magnitude(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
        pae += magnitude(static_cast<std::uint8_t>(x - paeth_predictor(a, b, c)));
    };
    std::uint64_t i = from;
    for (; i < to && i < bpp; ++i) add(row[i], 0, prev[i], 0);
    for (; i < to; ++i) add(row[i], row[i - bpp], prev[i], prev[i - bpp]);
    s.score[FILTER_SUB] += sub;
    s.score[FILTER_AVERAGE] += avg;
    s.score[FILTER_PAETH] += pae;
}

std::uint64_t score_up_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                              std::uint64_t to) {
    std::uint64_t s = 0;
    for (std::uint64_t i = from; i < to; ++i) s += magnitude(static_cast<std::uint8_t>(row[i] - prev[i]));
    return s;
}

void filter_scalar(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                   std::uint64_t to, unsigned bpp, std::uint8_t* out) {
    switch (type) {
        case FILTER_SUB: return filter_part<FILTER_SUB>(row, prev, from, to, bpp, out);
        case FILTER_UP: return filter_part<FILTER_UP>(row, prev, from, to, bpp, out);
        case FILTER_AVERAGE: return filter_part<FILTER_AVERAGE>(row, prev, from, to, bpp, out);
        default: return filter_part<FILTER_PAETH>(row, prev, from, to, bpp, out);
    }
}

Kernels scalar_kernels() noexcept { return {score_up_row, score_others_row, filter_whole_row}; }

}  // namespace filter_kernels

FilterType choose_filter(const RowScores& scores) {
    constexpr FilterType order[4] = {FILTER_UP, FILTER_SUB, FILTER_AVERAGE, FILTER_PAETH};
    FilterType choice = FILTER_UP;
    std::uint64_t best = UINT64_MAX;
    for (FilterType t : order) {
        if (scores.score[t] <= best) {
            best = scores.score[t];
            choice = t;
            if (best == 0) break;
        }
    }
    return choice;
}

// The filter chosen for one row, found with as little scoring as the
// candidate order allows.
FilterType pick_filter(const filter_kernels::Kernels& kernels, const std::uint8_t* row, const std::uint8_t* prev,
                       std::uint64_t n, unsigned bpp) {
    RowScores s;
    s.score[FILTER_UP] = kernels.score_up(row, prev, n);
    if (s.score[FILTER_UP] == 0) return FILTER_UP;
    kernels.score_others(row, prev, n, bpp, s);
    return choose_filter(s);
}

RowScores score_row(const filter_kernels::Kernels& kernels, const std::uint8_t* row, const std::uint8_t* prev,
                    std::uint64_t n, unsigned bpp) {
    RowScores s;
    s.score[FILTER_UP] = kernels.score_up(row, prev, n);
    kernels.score_others(row, prev, n, bpp, s);
    return s;
}

void filter_row(const filter_kernels::Kernels& kernels, FilterType type, const std::uint8_t* row,
                const std::uint8_t* prev, std::uint64_t n, unsigned bpp, std::uint8_t* out) {
    kernels.filter(type, row, prev, n, bpp, out);
}

}  // namespace kelvor::png
