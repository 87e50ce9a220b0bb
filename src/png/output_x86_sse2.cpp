// The PNG reader's output transforms with SSE2: 16-bit samples cut to their
// high byte, sixteen at a time, the last ones by the scalar kernel.
#include "png/kernels_x86.hpp"

#if KELVOR_X86

#include <emmintrin.h>

namespace kelvor::png::output_kernels {

void strip16_sse2(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n) {
    // The high byte comes first in the file, so it is the low byte of each
    // little-endian 16-bit lane.
    const __m128i low = _mm_set1_epi16(0xff);
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    }
    strip16_scalar(s, d, n, i);
}

}  // namespace kelvor::png::output_kernels

#endif  // KELVOR_X86
