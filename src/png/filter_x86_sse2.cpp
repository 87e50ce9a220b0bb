// PNG row filters and their scores with SSE2, sixteen bytes at a time: the
// byte operations the shared kernels (filter_vector.inc) are written in.
#include "png/kernels_x86.hpp"

#if KELVOR_X86

#include <emmintrin.h>

namespace kelvor::png::filter_kernels::sse2 {
namespace {

#define KATTR __attribute__((always_inline)) inline
using V = __m128i;
constexpr std::uint64_t W = 16;
KATTR V zero() { return _mm_setzero_si128(); }
KATTR V ld(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
KATTR void st(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
KATTR V sub8(V x, V y) { return _mm_sub_epi8(x, y); }
KATTR V avg_floor(V a, V b) {
    // pavgb rounds up; take back the half where a + b is odd.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}
KATTR V le_u8(V x, V y) { return _mm_cmpeq_epi8(_mm_subs_epu8(x, y), _mm_setzero_si128()); }
KATTR V absdiff(V x, V y) { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }
KATTR V select(V mask, V t, V f) { return _mm_or_si128(_mm_and_si128(mask, t), _mm_andnot_si128(mask, f)); }
KATTR V paeth(V a, V b, V c) {
    // pa = |b - c|, pb = |a - c|, pc = |(b - c) + (a - c)|: the sum of pa and
    // pb when b - c and a - c have the same sign, else their difference. A
    // sum above 255 saturates, which keeps every comparison with pa and pb.
    const V pa = absdiff(b, c);
    const V pb = absdiff(a, c);
    const V same_sign = _mm_cmpeq_epi8(le_u8(c, b), le_u8(c, a));
    const V pc = select(same_sign, _mm_adds_epu8(pa, pb), absdiff(pa, pb));
    const V take_a = _mm_and_si128(le_u8(pa, pb), le_u8(pa, pc));
    const V take_b = le_u8(pb, pc);
    return select(take_a, a, select(take_b, b, c));
}
KATTR V magsum(V acc, V f) {
    const V m = _mm_min_epu8(f, _mm_sub_epi8(_mm_setzero_si128(), f));
    return _mm_add_epi64(acc, _mm_sad_epu8(m, _mm_setzero_si128()));
}
KATTR std::uint64_t hsum(V acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}
#undef KATTR

// The bytes after the last whole vector, in scalar code.
using Finish = ScalarFinish;

}  // namespace

#define KATTR
#include "png/filter_vector.inc"
#undef KATTR

}  // namespace kelvor::png::filter_kernels::sse2

#endif  // KELVOR_X86
