// PNG row reconstruction: the inverse of the five row filters (None, Sub,
// Up, Average, Paeth) of the PNG standard (ISO/IEC 15948, section 9),
// and the portable kernels; the vector ones (unfilter_x86_sse2.cpp) are
// chosen by select() (unfilter_kernels.hpp).
#include "png/unfilter.hpp"

#include <algorithm>
#include <cstring>

#include "png/unfilter_kernels.hpp"

namespace kelvor::png {
namespace unfilter_kernels {
namespace {

// Pixels of one or two bytes make each byte of a Sub, Average or Paeth row
// depend on the one just before it in its chain (bytes i, i - B, i - 2B...),
// so the time per byte is the latency of one step of that chain. The
// kernels below keep each chain's last value in a register (the generic
// loops reload it from `dst`, which may alias `src`) and shorten the steps.

template <unsigned B>
void sub_chains(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t from) {
    std::uint8_t last[B];
    for (unsigned k = 0; k < B; ++k) last[k] = from >= B ? dst[from - B + k] : 0;
    for (std::size_t i = from; i < n; i += B)
        for (unsigned k = 0; k < B; ++k) dst[i + k] = last[k] = static_cast<std::uint8_t>(src[i + k] + last[k]);
}

// Average: a' = x + floor((a + b) / 2) mod 256 = floor((a + 2x + b) / 2)
// mod 256, which depends only on (a + 2x + b) mod 512. With a kept in bits
// 23..30 of a 32-bit word (lower bits: whatever was shifted out before, which
// never carries into bit 23, since the addend's lower bits are zero), one
// step is an addition of ((2x + b) mod 512) << 23, wrapping at 2^32 = 512 in
// those units, and a shift right by one: two operations on the chain instead
// of an add, a shift, an add and a truncation.
template <unsigned B>
void avg_chains(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                std::size_t from) {
    std::uint32_t acc[B];
    for (unsigned k = 0; k < B; ++k) acc[k] = from >= B ? std::uint32_t{dst[from - B + k]} << 23 : 0;
    for (std::size_t i = from; i < n; i += B)
        for (unsigned k = 0; k < B; ++k) {
            const std::uint32_t c = (2u * src[i + k] + prev[i + k]) & 511u;
            acc[k] = (acc[k] + (c << 23)) >> 1;
            dst[i + k] = static_cast<std::uint8_t>(acc[k] >> 23);
        }
}

template <unsigned B>
void paeth_chains(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                  std::size_t from) {
    int a[B], c[B];
    for (unsigned k = 0; k < B; ++k) {
        a[k] = from >= B ? dst[from - B + k] : 0;
        c[k] = from >= B ? prev[from - B + k] : 0;
    }
    for (std::size_t i = from; i < n; i += B)
        for (unsigned k = 0; k < B; ++k) {
            const int bk = prev[i + k];
            a[k] = (src[i + k] + paeth_of(a[k], paeth_step(bk, c[k]))) & 255;
            dst[i + k] = static_cast<std::uint8_t>(a[k]);
            c[k] = bk;
        }
}

}  // namespace

void sub_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned bpp,
                std::size_t from) {
    if (bpp <= 2 && from % bpp == 0) return bpp == 1 ? sub_chains<1>(dst, src, n, from) : sub_chains<2>(dst, src, n, from);
    for (std::size_t i = from; i < n; ++i)
        dst[i] = static_cast<std::uint8_t>(src[i] + (i >= bpp ? dst[i - bpp] : 0));
}

void up_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
               std::size_t n, std::size_t from) {
    for (std::size_t i = from; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
}

void avg_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                std::size_t n, unsigned bpp, std::size_t from) {
    if (bpp <= 2 && from % bpp == 0)
        return bpp == 1 ? avg_chains<1>(dst, src, prev, n, from) : avg_chains<2>(dst, src, prev, n, from);
    for (std::size_t i = from; i < n; ++i) {
        unsigned left = i >= bpp ? dst[i - bpp] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + ((left + prev[i]) >> 1));
    }
}

void paeth_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                  std::size_t n, unsigned bpp, std::size_t from) {
    if (bpp <= 2 && from % bpp == 0)
        return bpp == 1 ? paeth_chains<1>(dst, src, prev, n, from) : paeth_chains<2>(dst, src, prev, n, from);
    for (std::size_t i = from; i < n; ++i) {
        int a = i >= bpp ? dst[i - bpp] : 0;
        int c = i >= bpp ? prev[i - bpp] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + paeth_predictor(a, prev[i], c));
    }
}

namespace {

void sub_row(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t*, std::size_t n, unsigned bpp) {
    sub_scalar(dst, src, n, bpp, 0);
}
void up_row(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned) {
    up_scalar(dst, src, prev, n, 0);
}
void avg_row(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp) {
    avg_scalar(dst, src, prev, n, bpp, 0);
}
void paeth_row(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp) {
    paeth_scalar(dst, src, prev, n, bpp, 0);
}

}  // namespace

Kernels scalar_kernels() noexcept { return {sub_row, up_row, avg_row, paeth_row}; }

}  // namespace unfilter_kernels

void unfilter_row(const unfilter_kernels::Kernels& kernels, std::uint8_t filter, std::uint8_t* dst,
                  const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp) {
    switch (filter) {
        case 0:
            if (dst != src) std::memmove(dst, src, n);
            return;
        case 1: return kernels.sub(dst, src, prev, n, bpp);
        case 2: return kernels.up(dst, src, prev, n, bpp);
        case 3: return kernels.average(dst, src, prev, n, bpp);
        default: return kernels.paeth(dst, src, prev, n, bpp);
    }
}

}  // namespace kelvor::png
