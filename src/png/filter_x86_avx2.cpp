// PNG row filters and their scores with AVX2, thirty-two bytes at a time:
// the byte operations the shared kernels (filter_vector.inc) are written in.
#include "png/kernels_x86.hpp"

#if KELVOR_X86

#include <immintrin.h>

namespace kelvor::png::filter_kernels::avx2 {
namespace {

#define KATTR KELVOR_TARGET_AVX2 __attribute__((always_inline)) inline
using V = __m256i;
constexpr std::uint64_t W = 32;
KATTR V zero() { return _mm256_setzero_si256(); }
KATTR V ld(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
KATTR void st(std::uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
KATTR V sub8(V x, V y) { return _mm256_sub_epi8(x, y); }
// The rounded-up average is one too high where a + b is odd, which the low bit of a ^ b shows: 1
// and 2 average to 2, less 1 gives the floor, 1.
KATTR V avg_floor(V a, V b) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}
// AVX2 compares bytes for order only as signed numbers; x is the unsigned minimum exactly when x
// <= y.
KATTR V le_u8(V x, V y) { return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x); }
KATTR V absdiff(V x, V y) { return _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y)); }
KATTR V paeth(V a, V b, V c) {
    const V pa = absdiff(b, c);
    const V pb = absdiff(a, c);
    const V same_sign = _mm256_cmpeq_epi8(le_u8(c, b), le_u8(c, a));
    // blendv takes its second operand where the mask is set, so the value for a false mask comes
    // first. With a = 10, b = 20, c = 15, the signs differ and pc = |5 - 5| = 0, which selects c.
    const V pc = _mm256_blendv_epi8(absdiff(pa, pb), _mm256_adds_epu8(pa, pb), same_sign);
    const V take_a = _mm256_and_si256(le_u8(pa, pb), le_u8(pa, pc));
    const V take_b = le_u8(pb, pc);
    return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, take_b), a, take_a);
}
// abs leaves -128 as 0x80, which the unsigned sum counts as 128. Each of the four 64-bit totals
// gathers eight bytes.
KATTR V magsum(V acc, V f) {
    return _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_abs_epi8(f), _mm256_setzero_si256()));
}
KATTR std::uint64_t hsum(V acc) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}
#undef KATTR

// The bytes after the last whole vector: SSE2 vectors, then scalar code.
struct Finish {
    static std::uint64_t score_up(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                                  std::uint64_t i) {
        std::uint64_t score = 0;
        i = sse2::score_up_vector(row, prev, n, i, score);
        return score + ScalarFinish::score_up(row, prev, n, i);
    }
    static void score(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n, unsigned bpp,
                      std::uint64_t i, RowScores& s) {
        // The scalar code must start at the index returned here, or bytes would be scored twice or
        // skipped.
        i = sse2::score_vector(row, prev, n, bpp, i, s);
        ScalarFinish::score(row, prev, n, bpp, i, s);
    }
    static void filter(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                       unsigned bpp, std::uint64_t i, std::uint8_t* out) {
        i = sse2::filter_vector(type, row, prev, n, bpp, i, out);
        ScalarFinish::filter(type, row, prev, n, bpp, i, out);
    }
};

}  // namespace

// The kernels need the same target as the helpers above, because an always_inline function cannot
// be inlined into a caller lacking its instruction set.
#define KATTR KELVOR_TARGET_AVX2
#include "png/filter_vector.inc"
#undef KATTR

}  // namespace kelvor::png::filter_kernels::avx2

#endif  // KELVOR_X86
