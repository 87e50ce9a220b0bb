// The PNG encoder's row filters (the five filter types of the PNG
// specification, ISO/IEC 15948 section 9) and its filter choice: every row
// takes the candidate whose filtered bytes have the smallest sum of
// magnitudes as signed bytes. The portable kernels are here; the vector ones
// (filter_x86_sse2.cpp, filter_x86_avx2.cpp) take the middle of each row
// and give the same bytes and scores.
#include "png/filter.hpp"

#include <algorithm>

#include "png/filter_kernels.hpp"

namespace kelvor::png {
namespace {

using namespace filter_kernels;

inline std::uint8_t paeth_predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    const int b_or_c = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : b_or_c);
}

inline std::uint8_t predict(FilterType type, int a, int b, int c) {
    switch (type) {
        case FILTER_SUB: return static_cast<std::uint8_t>(a);
        case FILTER_UP: return static_cast<std::uint8_t>(b);
        case FILTER_AVERAGE: return static_cast<std::uint8_t>((a + b) >> 1);
        case FILTER_PAETH: return paeth_predictor(a, b, c);
        default: return 0;
    }
}

// |v| of a byte read as a signed 8-bit number (0x80 counts 128).
inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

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

template <FilterType T>
void filter_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from, std::uint64_t to,
                   unsigned bpp, std::uint8_t* out) {
    std::uint64_t i = from;
    for (; i < to && i < bpp; ++i) out[i] = static_cast<std::uint8_t>(row[i] - predict(T, 0, prev[i], 0));
    for (; i < to; ++i) out[i] = static_cast<std::uint8_t>(row[i] - predict(T, row[i - bpp], prev[i], prev[i - bpp]));
}

void filter_scalar(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                   std::uint64_t to, unsigned bpp, std::uint8_t* out) {
    switch (type) {
        case FILTER_SUB: return filter_scalar<FILTER_SUB>(row, prev, from, to, bpp, out);
        case FILTER_UP: return filter_scalar<FILTER_UP>(row, prev, from, to, bpp, out);
        case FILTER_AVERAGE: return filter_scalar<FILTER_AVERAGE>(row, prev, from, to, bpp, out);
        default: return filter_scalar<FILTER_PAETH>(row, prev, from, to, bpp, out);
    }
}

// The vector part of a row starts after its first pixel, where the left
// neighbours exist; the rest is done byte by byte.
std::uint64_t vector_start(std::uint64_t n, unsigned bpp) { return std::min<std::uint64_t>(n, bpp); }

std::uint64_t score_up(cpu::Level level, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n) {
    std::uint64_t s = 0, i = 0;
#if KELVOR_X86
    if (level >= cpu::Level::AVX2) i = avx2::score_up_vector(row, prev, n, i, s);
    if (level >= cpu::Level::SSE2) i = sse2::score_up_vector(row, prev, n, i, s);
#else
    static_cast<void>(level);
#endif
    return s + score_up_scalar(row, prev, i, n);
}

void score_others(cpu::Level level, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                  unsigned bpp, RowScores& s) {
    std::uint64_t i = vector_start(n, bpp);
    score_scalar(row, prev, 0, i, bpp, s);
#if KELVOR_X86
    if (level >= cpu::Level::AVX2) i = avx2::score_vector(row, prev, n, bpp, i, s);
    if (level >= cpu::Level::SSE2) i = sse2::score_vector(row, prev, n, bpp, i, s);
#else
    static_cast<void>(level);
#endif
    score_scalar(row, prev, i, n, bpp, s);
}

}  // namespace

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
FilterType pick_filter(cpu::Level level, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                       unsigned bpp) {
    RowScores s;
    s.score[FILTER_UP] = score_up(level, row, prev, n);
    if (s.score[FILTER_UP] == 0) return FILTER_UP;
    score_others(level, row, prev, n, bpp, s);
    return choose_filter(s);
}

RowScores score_row(cpu::Level level, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                    unsigned bpp) {
    RowScores s;
    s.score[FILTER_UP] = score_up(level, row, prev, n);
    score_others(level, row, prev, n, bpp, s);
    return s;
}

void filter_row(cpu::Level level, FilterType type, const std::uint8_t* row, const std::uint8_t* prev,
                std::uint64_t n, unsigned bpp, std::uint8_t* out) {
    std::uint64_t i = vector_start(n, bpp);
    filter_scalar(type, row, prev, 0, i, bpp, out);
#if KELVOR_X86
    if (level >= cpu::Level::AVX2) i = avx2::filter_vector(type, row, prev, n, bpp, i, out);
    if (level >= cpu::Level::SSE2) i = sse2::filter_vector(type, row, prev, n, bpp, i, out);
#else
    static_cast<void>(level);
#endif
    filter_scalar(type, row, prev, i, n, bpp, out);
}

}  // namespace kelvor::png
