// The warp's SSE2 scan for alpha below the premultiplication limit.
#include "warp/kernels_x86.hpp"

#if KELVOR_X86

#include <emmintrin.h>

namespace kelvor::warp_kernels {

namespace {

// Sixteen pixels a step: max(byte, limit) == byte holds for every byte
// exactly when no alpha is below the limit (the colour lanes compare with 0,
// which always holds). Kept out of line: inlined into its caller, whose tail
// needs the position, its loop would step a pointer as well as the index.
__attribute__((noinline)) Scan scan(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit) {
    const __m128i floor = _mm_set1_epi32(static_cast<int>(limit) << 24);
    std::uint64_t n = 0;
    for (; n + 16 <= pixels; n += 16) {
        const std::uint8_t* p = rgba + n * 4;
        __m128i all = _mm_set1_epi8(-1);
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            all = _mm_and_si128(all, _mm_cmpeq_epi8(_mm_max_epu8(v, floor), v));
        }
        if (_mm_movemask_epi8(all) != 0xFFFF) return {n + 16, true};
    }
    return {n, false};
}

}  // namespace

// The last pixels go to the scalar scan.
bool alpha_below_sse2(const std::uint8_t* rgba, std::uint64_t pixels, std::uint8_t limit) {
    const Scan s = scan(rgba, pixels, limit);
    return s.found || alpha_below_scalar(rgba + s.scanned * 4, pixels - s.scanned, limit);
}

}  // namespace kelvor::warp_kernels

#endif  // KELVOR_X86
