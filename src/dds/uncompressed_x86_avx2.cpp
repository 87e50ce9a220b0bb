// Uncompressed DDS pixels with AVX2: pixels whose channels are whole bytes
// (packed RGBA and BGRA, and bit masks of whole bytes) are one byte shuffle,
// eight pixels at a time, the last ones by the plain shuffle
// (uncompressed_kernels.hpp), whose bytes these match.
#include "dds/kernels_x86.hpp"

#if KELVOR_X86

#include <immintrin.h>

namespace kelvor::dds::uncompressed_kernels {
namespace {

// Two groups of four source pixels (each within 16 bytes) go into the two
// lanes and one byte shuffle places every output byte; OPAQUE bytes are then
// set to 255. Loads and stores reach up to 4 bytes past the eight pixels, so
// the loop stops while at least two pixels (6 bytes) remain on both sides.
// Returns how many pixels it shuffled.
template <unsigned Bpp, unsigned Out>
KELVOR_TARGET_AVX2 std::uint64_t shuffle_vector(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                                                const std::uint8_t* pick) noexcept {
    alignas(16) std::int8_t mask[16];
    alignas(16) std::uint8_t fill[16] = {};
    for (unsigned i = 0; i < 16; ++i) mask[i] = -1;
    for (unsigned p = 0; p < 4; ++p) {
        for (unsigned c = 0; c < Out; ++c) {
            const unsigned k = p * Out + c;
            if (pick[c] < ZERO) mask[k] = std::int8_t(p * Bpp + pick[c]);
            if (pick[c] == OPAQUE) fill[k] = 255;
        }
    }
    const __m256i shuffle = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
    const __m256i opaque = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(fill)));
    std::uint64_t i = 0;
    for (; i + 10 <= count; i += 8, src += 8 * Bpp, dst += 8 * Out) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * Bpp));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        v = _mm256_or_si256(_mm256_shuffle_epi8(v, shuffle), opaque);
        if constexpr (Out == 4) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * Out), _mm256_extracti128_si256(v, 1));
        }
    }
    return i;
}

// The vector part, then the rest with the plain shuffle.
template <unsigned Bpp, unsigned Out>
constexpr ShuffleFn shuffle = shuffle_vector_then_scalar<Bpp, Out, shuffle_vector<Bpp, Out>>;

}  // namespace

Kernels kernels_avx2() noexcept { return {{{shuffle<3, 3>, shuffle<3, 4>}, {shuffle<4, 3>, shuffle<4, 4>}}}; }

}  // namespace kelvor::dds::uncompressed_kernels

#endif  // KELVOR_X86
