// PNG row reconstruction with NEON. Up adds 256 bytes a trip round its
// loop, in 64-byte steps. Sub is a running sum within each vector (in log
// steps over whole pixels), with 3- and 6-byte pixels split into their
// three samples by ld3. Average and Paeth carry their chain from pixel to
// pixel, but a step costs only a few vector operations: each block loads
// sixteen bytes of the row and of the one above once, and every step works
// out the next pixel from the block's result so far shifted up by one pixel
// (the last pixel of the block before in the lanes that shift in). Paeth
// first works out, for the whole block, what the predictor is as a function
// of the left byte given the bytes above (the split of paeth.hpp, clamped
// to bytes), so a step is a few comparisons and selections. The bytes after
// the last whole block go to the scalar kernels, which these match byte for
// byte.
#include "png/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include <cstring>

namespace kelvor::png::unfilter_kernels {
namespace {

// x shifted up by S lanes, zeros shifting in.
template <unsigned S>
inline uint8x16_t shift_up(uint8x16_t x) {
    return vextq_u8(vdupq_n_u8(0), x, 16 - S);
}

// x shifted up by B lanes, the top B lanes of `in` shifting in.
template <unsigned B>
inline uint8x16_t shift_in(uint8x16_t in, uint8x16_t x) {
    return vextq_u8(in, x, 16 - B);
}

// The running sum of the pixels of B bytes (B = 1, 2, 4, 8) within x.
template <unsigned B>
inline uint8x16_t running_sum(uint8x16_t x) {
    if constexpr (B <= 1) x = vaddq_u8(x, shift_up<1>(x));
    if constexpr (B <= 2) x = vaddq_u8(x, shift_up<2>(x));
    if constexpr (B <= 4) x = vaddq_u8(x, shift_up<4>(x));
    return vaddq_u8(x, shift_up<8>(x));
}

// The last pixel of B bytes of x, repeated across the vector.
template <unsigned B>
inline uint8x16_t last_pixel(uint8x16_t x) {
    if constexpr (B == 1) return vdupq_laneq_u8(x, 15);
    if constexpr (B == 2) return vreinterpretq_u8_u16(vdupq_laneq_u16(vreinterpretq_u16_u8(x), 7));
    if constexpr (B == 4) return vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(x), 3));
    return vreinterpretq_u8_u64(vdupq_laneq_u64(vreinterpretq_u64_u8(x), 1));
}

template <unsigned B>
std::size_t sub_whole(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    uint8x16_t last = vdupq_n_u8(0);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x16_t x = vaddq_u8(running_sum<B>(vld1q_u8(src + i)), last);
        vst1q_u8(dst + i, x);
        last = last_pixel<B>(x);
    }
    return i;
}

// Pixels of three samples of one byte (B = 3) or two (B = 6): each sample's
// running sum on its own, 48 bytes at a time.
template <unsigned B>
std::size_t sub_three(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    std::size_t i = 0;
    if constexpr (B == 3) {
        uint8x16x3_t last{{vdupq_n_u8(0), vdupq_n_u8(0), vdupq_n_u8(0)}};
        for (; i + 48 <= n; i += 48) {
            uint8x16x3_t x = vld3q_u8(src + i);
            for (int k = 0; k < 3; ++k) {
                x.val[k] = vaddq_u8(running_sum<1>(x.val[k]), last.val[k]);
                last.val[k] = last_pixel<1>(x.val[k]);
            }
            vst3q_u8(dst + i, x);
        }
    } else {
        uint16x8x3_t last{{vdupq_n_u16(0), vdupq_n_u16(0), vdupq_n_u16(0)}};
        for (; i + 48 <= n; i += 48) {
            uint16x8x3_t x = vld3q_u16(reinterpret_cast<const std::uint16_t*>(src + i));
            for (int k = 0; k < 3; ++k) {
                const uint8x16_t s = vaddq_u8(running_sum<2>(vreinterpretq_u8_u16(x.val[k])),
                                              vreinterpretq_u8_u16(last.val[k]));
                x.val[k] = vreinterpretq_u16_u8(s);
                last.val[k] = vreinterpretq_u16_u8(last_pixel<2>(s));
            }
            vst3q_u16(reinterpret_cast<std::uint16_t*>(dst + i), x);
        }
    }
    return i;
}

// Blocks of K bytes, whole pixels of B bytes: the 16 bytes loaded from
// i (at most ROW_SLACK past the row's end) and K stored.
template <unsigned B>
constexpr unsigned block_bytes() {
    return B == 3 || B == 6 ? 12 : 16;
}

template <unsigned B>
inline void store_block(std::uint8_t* p, uint8x16_t r) {
    if constexpr (block_bytes<B>() == 16) {
        vst1q_u8(p, r);
    } else {
        vst1_u8(p, vget_low_u8(r));
        // Bytes 8 to 11 through memcpy: p + 8 need not be aligned for a
        // 32-bit lane store through a uint32_t pointer.
        const std::uint32_t tail = vgetq_lane_u32(vreinterpretq_u32_u8(r), 2);
        std::memcpy(p + 8, &tail, sizeof tail);
    }
}

// The block's last pixel in the top B lanes, as the next block shifts in.
// (The shift sits in an else branch, so that a 16-byte block never
// instantiates it: 16 is outside vextq_u8's range, which clang checks.)
template <unsigned B>
inline uint8x16_t carry(uint8x16_t r) {
    if constexpr (block_bytes<B>() == 16) {
        return r;
    } else {
        return vextq_u8(r, r, block_bytes<B>());
    }
}

template <unsigned B>
std::size_t avg_blocks(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
    constexpr unsigned K = block_bytes<B>();
    uint8x16_t left = vdupq_n_u8(0);  // the previous pixel in the top lanes
    std::size_t i = 0;
    for (; i + K <= n; i += K) {
        const uint8x16_t x = vld1q_u8(src + i);
        const uint8x16_t b = vld1q_u8(prev + i);
        uint8x16_t r = left;
        for (unsigned k = 0; k < K; k += B) r = vaddq_u8(x, vhaddq_u8(shift_in<B>(left, r), b));
        store_block<B>(dst + i, r);
        left = carry<B>(r);
    }
    return i;
}

// Paeth as a function of the left byte a, for sixteen bytes above (b) and
// above-left (c) at once: a inside [lo, lo + width) (byte arithmetic, width
// 0 for an empty interval), there `upper` from `split` up, else `lower`;
// outside it, a itself. paeth.hpp derives the interval; here its ends are
// clamped to 0..255 (it never covers all of them, so width fits a byte),
// and where `split` lies above 255 `upper` is `lower`.
struct PaethSplit {
    uint8x16_t lo, width, split, upper, lower;
};

inline PaethSplit paeth_split(uint8x16_t b, uint8x16_t c) {
    const uint8x16_t one = vdupq_n_u8(1);
    const uint8x16_t size = vabdq_u8(b, c);
    const uint8x16_t negative = vcgtq_u8(c, b);  // b < c
    const uint8x16_t size2 = vqaddq_u8(size, size);
    const uint8x16_t half = vshrq_n_u8(size, 1);
    // b > c: (c - 2 size, b); b < c: (b, c + 2 size).
    const uint8x16_t lo = vbslq_u8(negative, vaddq_u8(b, one), vqsubq_u8(vaddq_u8(c, one), size2));
    const uint8x16_t hi = vbslq_u8(negative, vqaddq_u8(vsubq_u8(c, one), size2), vsubq_u8(b, one));
    const uint8x16_t width = vandq_u8(vaddq_u8(vsubq_u8(hi, lo), one), vtstq_u8(size, size));
    // b > c: b from c - half up; b < c: c from c + half + 1 up.
    const uint8x16_t top = vqaddq_u8(c, half);
    const uint8x16_t split = vbslq_u8(negative, vaddq_u8(top, one), vqsubq_u8(c, half));
    const uint8x16_t beyond = vceqq_u8(top, vdupq_n_u8(255));
    return {lo, width, split, vbslq_u8(vbicq_u8(negative, beyond), c, b), vbslq_u8(negative, b, c)};
}

inline uint8x16_t paeth_of(uint8x16_t a, const PaethSplit& s) {
    const uint8x16_t in = vcgtq_u8(s.width, vsubq_u8(a, s.lo));
    const uint8x16_t inside = vbslq_u8(vcgeq_u8(a, s.split), s.upper, s.lower);
    return vbslq_u8(in, inside, a);
}

template <unsigned B>
std::size_t paeth_blocks(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
    constexpr unsigned K = block_bytes<B>();
    uint8x16_t left = vdupq_n_u8(0);
    std::size_t i = 0;
    for (; i + K <= n; i += K) {
        const uint8x16_t x = vld1q_u8(src + i);
        const uint8x16_t b = vld1q_u8(prev + i);
        const uint8x16_t c = i ? vld1q_u8(prev + i - B) : shift_up<B>(b);
        const PaethSplit s = paeth_split(b, c);
        uint8x16_t r = left;
        for (unsigned k = 0; k < K; k += B) r = vaddq_u8(x, paeth_of(shift_in<B>(left, r), s));
        store_block<B>(dst + i, r);
        left = carry<B>(r);
    }
    return i;
}

// R steps of 64 bytes of Up, each a 4-register load of the row and of the
// one above, four additions and a 4-register store, the pointers moving on
// with the loads and stores themselves (post-indexed addressing). LD1 of
// four registers has no offset form, so the pointers pass through an empty
// asm statement after each step: that keeps the compiler from folding the
// steps into offsets from one base, which would take an address register
// and an addition per load and store.
template <int R>
inline void up_steps(std::uint8_t*& d, const std::uint8_t*& s, const std::uint8_t*& p) {
    for (int r = 0; r < R; ++r) {
        uint8x16x4_t x = vld1q_u8_x4(s);
        const uint8x16x4_t b = vld1q_u8_x4(p);
        for (int k = 0; k < 4; ++k) x.val[k] = vaddq_u8(x.val[k], b.val[k]);
        vst1q_u8_x4(d, x);
        s += 64;
        p += 64;
        d += 64;
        __asm__("" : "+r"(s), "+r"(p), "+r"(d));
    }
}

}  // namespace

void up_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned) {
    // 256 bytes a trip: 30 instructions, 2 of them the loop's own, so that
    // a row of a few hundred bytes costs little more than its additions;
    // then 128, 64, 16 and single bytes. Every step loads its bytes before
    // it stores them, which is all a dst below src in the same buffer needs.
    for (const std::uint8_t* const end = src + (n & ~std::size_t{255}); src != end;) up_steps<4>(dst, src, prev);
    if ((n & 255) == 0) return;
    if (n & 128) up_steps<2>(dst, src, prev);
    if (n & 64) up_steps<1>(dst, src, prev);
    for (std::size_t k = (n >> 4) & 3; k != 0; --k, src += 16, prev += 16, dst += 16)
        vst1q_u8(dst, vaddq_u8(vld1q_u8(src), vld1q_u8(prev)));
    up_scalar(dst, src, prev, n & 15, 0);
}

void sub_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t*, std::size_t n, unsigned bpp) {
    std::size_t i = 0;
    switch (bpp) {
        case 1: i = sub_whole<1>(dst, src, n); break;
        case 2: i = sub_whole<2>(dst, src, n); break;
        case 3: i = sub_three<3>(dst, src, n); break;
        case 4: i = sub_whole<4>(dst, src, n); break;
        case 6: i = sub_three<6>(dst, src, n); break;
        case 8: i = sub_whole<8>(dst, src, n); break;
        default: break;
    }
    sub_scalar(dst, src, n, bpp, i);
}

void avg_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
              unsigned bpp) {
    std::size_t i = 0;
    switch (bpp) {
        case 1: i = avg_blocks<1>(dst, src, prev, n); break;
        case 2: i = avg_blocks<2>(dst, src, prev, n); break;
        case 3: i = avg_blocks<3>(dst, src, prev, n); break;
        case 4: i = avg_blocks<4>(dst, src, prev, n); break;
        case 6: i = avg_blocks<6>(dst, src, prev, n); break;
        case 8: i = avg_blocks<8>(dst, src, prev, n); break;
        default: break;
    }
    avg_scalar(dst, src, prev, n, bpp, i);
}

void paeth_neon(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp) {
    std::size_t i = 0;
    switch (bpp) {
        case 1: i = paeth_blocks<1>(dst, src, prev, n); break;
        case 2: i = paeth_blocks<2>(dst, src, prev, n); break;
        case 3: i = paeth_blocks<3>(dst, src, prev, n); break;
        case 4: i = paeth_blocks<4>(dst, src, prev, n); break;
        case 6: i = paeth_blocks<6>(dst, src, prev, n); break;
        case 8: i = paeth_blocks<8>(dst, src, prev, n); break;
        default: break;
    }
    paeth_scalar(dst, src, prev, n, bpp, i);
}

}  // namespace kelvor::png::unfilter_kernels

#endif  // KELVOR_ARM
