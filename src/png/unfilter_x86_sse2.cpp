// PNG row reconstruction with SSE2: Up sixteen bytes at a time, Sub as a
// running sum over whole vectors of 1-, 2-, 3- and 4-byte pixels, Average and
// Paeth one pixel of 3 to 8 bytes per step. For 1- and 2-byte pixels Paeth
// works out each byte's predictor parameters sixteen at a time and leaves
// the chain itself to scalar code; their Average is scalar. The bytes at the
// end of a row go to the scalar kernels, which these match byte for byte.
#include "png/kernels_x86.hpp"

#if KELVOR_X86

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace kelvor::png::unfilter_kernels {
namespace {

// One pixel of 4 (or 3) bytes in the low lanes of a vector.
inline __m128i load4(const std::uint8_t* p) {
    // memcpy lets p have any alignment. Four bytes are read even for a 3-byte pixel, so callers
    // must check that i + 4 stays within the row.
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void store4(std::uint8_t* p, __m128i v) {
    std::int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}
inline __m128i load8(const std::uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store8(std::uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

// Byte lanes add modulo 256 and need no left neighbour, so the pixel size goes unused and is there
// only to fit RowFn. For n = 37 the loop does bytes 0 to 31 and up_scalar bytes 32 to 36.
void up_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
             unsigned) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(x, b));
    }
    up_scalar(dst, src, prev, n, i);
}

// Each byte adds the reconstructed byte bpp places to its left, so every branch carries its last
// pixel from step to step. The row above is not needed. A pixel size without a branch leaves i at
// 0 and the whole row to sub_scalar.
void sub_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t*, std::size_t n, unsigned bpp) {
    std::size_t i = 0;
    if (bpp <= 2) {
        // Running sum within the vector in log steps, plus the last pixel
        // of the one before, repeated.
        __m128i last = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            // For 1-byte pixels p0, p1, p2 and so on, this step makes each lane the sum of two
            // neighbours, and the next ones of 4, 8 and 16. 2-byte pixels skip it, since it would
            // mix their two channels.
            if (bpp == 1) x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            x = _mm_add_epi8(x, last);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
            const __m128i top = bpp == 1 ? _mm_unpackhi_epi8(x, x) : x;  // the last pixel in word 7
            // Word 7 is copied over the upper half and then the top 32 bits over the whole vector,
            // so each lane gets the carry of its own channel.
            last = _mm_shuffle_epi32(_mm_shufflehi_epi16(top, 0xff), 0xff);
        }
    } else if (bpp == 4) {
        // Running sum of four pixels at once.
        __m128i last = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            // The top 32 bits of last hold the fourth pixel of the previous vector, which is the
            // left neighbour of all four running sums.
            x = _mm_add_epi8(x, _mm_shuffle_epi32(last, 0xff));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
            last = x;
        }
    } else if (bpp == 3) {
        __m128i last = _mm_setzero_si128();  // previous pixel in lanes 0..2
        const __m128i low3 = _mm_cvtsi32_si128(0xffffff);
        // Sixteen bytes are read but only twelve used, hence the step of 12 with a bound of 16.
        // Lanes 12 to 15 hold part of the next pixels and are never stored.
        for (; i + 16 <= n; i += 12) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 3));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 6));
            // Copies the carried pixel from lanes 0..2 to lanes 0..11, once for each of the four
            // pixels. The OR works as a copy because the other lanes of last are zero.
            __m128i p = last;
            p = _mm_or_si128(p, _mm_slli_si128(p, 3));
            p = _mm_or_si128(p, _mm_slli_si128(p, 6));
            x = _mm_add_epi8(x, p);
            store8(dst + i, x);  // exactly the 12 bytes of four pixels
            store4(dst + i + 8, _mm_srli_si128(x, 8));
            // Bytes 9 to 11 are the fourth pixel. The mask clears what the shift brings in from
            // lanes 12 to 15, which would otherwise spoil the copying above.
            last = _mm_and_si128(_mm_srli_si128(x, 9), low3);
        }
    } else if (bpp == 8 || bpp == 6) {
        __m128i last = _mm_setzero_si128();
        // With 6-byte pixels lanes 6 and 7 hold bytes of the next pixel, and what is stored for
        // them is overwritten by the next step or by sub_scalar. Byte additions do not carry
        // between lanes, so they cannot disturb the other six.
        for (; i + 8 <= n; i += bpp) {
            last = _mm_add_epi8(load8(src + i), last);
            store8(dst + i, last);
        }
    }
    sub_scalar(dst, src, n, bpp, i);
}

// Each pixel needs the finished one to its left, so the work goes pixel by pixel with a as the
// carry; it starts at zero because nothing lies left of the row.
void avg_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
              std::size_t n, unsigned bpp) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    std::size_t i = 0;
    if (bpp == 3 || bpp == 4) {
        for (; i + 4 <= n; i += bpp) {
            __m128i b = load4(prev + i);
            // PNG rounds the average down but _mm_avg_epu8 rounds up, so one is taken off when a +
            // b is odd. With a = 3 and b = 6 it gives 5, the low bit of 3 ^ 6 is 1, and the result
            // is 4.
            __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            a = _mm_add_epi8(load4(src + i), avg);
            store4(dst + i, a);
        }
    } else if (bpp == 6 || bpp == 8) {
        for (; i + 8 <= n; i += bpp) {
            __m128i b = load8(prev + i);
            __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            a = _mm_add_epi8(load8(src + i), avg);
            store8(dst + i, a);
        }
    }
    avg_scalar(dst, src, prev, n, bpp, i);
}

// Paeth on one pixel held as 16-bit lanes: a left, b above, c above-left.
inline __m128i paeth_predict(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    // With p = a + b - c, the distance p - a is b - c, p - b is a - c, and p - c is their sum.
    // They reach at most 510 in magnitude, hence the 16-bit lanes.
    __m128i pa_s = _mm_sub_epi16(b, c);
    __m128i pb_s = _mm_sub_epi16(a, c);
    __m128i pc_s = _mm_add_epi16(pa_s, pb_s);
    __m128i pa = _mm_max_epi16(pa_s, _mm_sub_epi16(zero, pa_s));
    __m128i pb = _mm_max_epi16(pb_s, _mm_sub_epi16(zero, pb_s));
    __m128i pc = _mm_max_epi16(pc_s, _mm_sub_epi16(zero, pc_s));
    __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    // Ties go to a, then b, then c, as PNG demands. For a = 12, b = 24, c = 20 the distances are
    // 4, 8 and 4, and a wins over c.
    __m128i take_a = _mm_cmpeq_epi16(pa, smallest);
    __m128i take_b = _mm_cmpeq_epi16(pb, smallest);
    __m128i pred = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
    return _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, pred));
}

namespace {

// Paeth for pixels of B = 1 or 2 bytes: paeth_step for eight bytes at a time
// in 16-bit lanes, then the chains through paeth_of.
template <unsigned B>
void paeth_narrow(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
    // A multiple of both pixel sizes, so no pixel straddles two stretches and q always starts at
    // the first channel.
    constexpr std::size_t STRETCH = 128;
    std::int16_t after_lo[STRETCH], width[STRETCH], split[STRETCH], upper[STRETCH], flip[STRETCH];
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    // The reconstructed left pixel, kept outside the loop so that the chains run on from one
    // stretch to the next.
    int a[B] = {};
    for (std::size_t start = 0; start < n; start += STRETCH) {
        const std::size_t count = std::min(STRETCH, n - start);
        std::size_t j = 0;
        // Only the first stretch enters this loop. It also ensures that prev + i - B below never
        // points before the row.
        for (; j < count && start + j < B; ++j) {  // c = 0 before the row
            const PaethStep s = paeth_step(prev[j], 0);
            after_lo[j] = static_cast<std::int16_t>(s.after_lo);
            width[j] = static_cast<std::int16_t>(s.width);
            split[j] = static_cast<std::int16_t>(s.split);
            upper[j] = static_cast<std::int16_t>(s.upper);
            flip[j] = static_cast<std::int16_t>(s.flip);
        }
        for (; j + 8 <= count; j += 8) {
            const std::size_t i = start + j;
            const __m128i b = _mm_unpacklo_epi8(load8(prev + i), zero);
            const __m128i c = _mm_unpacklo_epi8(load8(prev + i - B), zero);
            const __m128i d = _mm_sub_epi16(b, c);
            const __m128i negative = _mm_srai_epi16(d, 15);
            const __m128i size = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
            const __m128i half = _mm_srli_epi16(size, 1);
            const __m128i flips = _mm_xor_si128(b, c);
            // The left byte a is not the predictor exactly when it lies strictly between two
            // limits, of which lo is the lower. For b = 20, c = 10, size is 10 and lo is -10, so
            // the 29 values from -9 to 19 rule a out. When b is below c the range moves up by
            // size.
            const __m128i lo = _mm_add_epi16(_mm_sub_epi16(c, _mm_add_epi16(size, size)),
                                             _mm_and_si128(negative, size));
            // Counts the values strictly between the limits, 3 * size - 1. For size 0 that would
            // be -1, so the comparison adds one back and the range is empty.
            const __m128i w = _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(size, _mm_add_epi16(size, size)), one),
                                            _mm_and_si128(_mm_cmpeq_epi16(size, zero), one));
            // Inside that range, values of a from here up predict the larger of b and c, lower
            // ones the smaller. For b = 20, c = 10 the split is 5; for b = 10, c = 20 it is 26.
            const __m128i at = _mm_add_epi16(
                _mm_sub_epi16(c, half), _mm_and_si128(negative, _mm_add_epi16(_mm_add_epi16(half, half), one)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(after_lo + j), _mm_add_epi16(lo, one));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(width + j), w);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(split + j), at);
            // Gives the larger of b and c: b itself, or b ^ (b ^ c) = c when b is below c.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(upper + j),
                            _mm_xor_si128(b, _mm_and_si128(flips, negative)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(flip + j), flips);
        }
        // The first stretch usually ends here too: having done B bytes singly, it has 127 or 126
        // left, not a multiple of 8.
        for (; j < count; ++j) {
            const PaethStep s = paeth_step(prev[start + j], prev[start + j - B]);
            after_lo[j] = static_cast<std::int16_t>(s.after_lo);
            width[j] = static_cast<std::int16_t>(s.width);
            split[j] = static_cast<std::int16_t>(s.split);
            upper[j] = static_cast<std::int16_t>(s.upper);
            flip[j] = static_cast<std::int16_t>(s.flip);
        }
        // Each byte depends on the result B places before it, so this part runs in order. n must
        // be a whole number of pixels, or the inner loop would pass count.
        for (std::size_t k = 0; k < count; k += B)
            for (unsigned q = 0; q < B; ++q) {
                const std::size_t m = k + q;
                const PaethStep s{after_lo[m], static_cast<std::uint16_t>(width[m]), split[m], upper[m], flip[m]};
                a[q] = (src[start + m] + paeth_of(a[q], s)) & 255;
                dst[start + m] = static_cast<std::uint8_t>(a[q]);
            }
    }
}

}  // namespace

void paeth_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                std::size_t n, unsigned bpp) {
    if (bpp == 1) return paeth_narrow<1>(dst, src, prev, n);
    if (bpp == 2) return paeth_narrow<2>(dst, src, prev, n);
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    std::size_t i = 0;
    if (bpp == 3 || bpp == 4) {
        for (; i + 4 <= n; i += bpp) {
            __m128i b = _mm_unpacklo_epi8(load4(prev + i), zero);
            __m128i x = _mm_unpacklo_epi8(load4(src + i), zero);
            __m128i r = _mm_add_epi16(x, paeth_predict(a, b, c));
            // Reduces the sum modulo 256 before packing, which saturates: 200 + 100 must become
            // 44, not 255. The next step also needs a within 0..255.
            r = _mm_and_si128(r, _mm_set1_epi16(0xff));
            store4(dst + i, _mm_packus_epi16(r, r));
            a = r;
            // The pixel above this one is the above-left neighbour of the next.
            c = b;
        }
    } else if (bpp == 6 || bpp == 8) {
        for (; i + 8 <= n; i += bpp) {
            __m128i b = _mm_unpacklo_epi8(load8(prev + i), zero);
            __m128i x = _mm_unpacklo_epi8(load8(src + i), zero);
            __m128i r = _mm_add_epi16(x, paeth_predict(a, b, c));
            r = _mm_and_si128(r, _mm_set1_epi16(0xff));
            store8(dst + i, _mm_packus_epi16(r, r));
            a = r;
            c = b;
        }
    }
    paeth_scalar(dst, src, prev, n, bpp, i);
}

}  // namespace kelvor::png::unfilter_kernels

#endif  // KELVOR_X86
