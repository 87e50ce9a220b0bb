// PNG row reconstruction: the inverse of the five row filters (None, Sub,
// Up, Average, Paeth) of the PNG specification (ISO/IEC 15948, section 9),
// the portable kernels, and the choice among the vector ones
// (unfilter_x86_sse2.cpp).
#include "png/unfilter.hpp"

#include <cstdlib>
#include <cstring>

#include "png/unfilter_kernels.hpp"

namespace kelvor::png {
namespace unfilter_kernels {
namespace {

inline std::uint8_t paeth(int a, int b, int c) {
    int pa = std::abs(b - c);
    int pb = std::abs(a - c);
    int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

void sub_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned bpp,
                std::size_t from) {
    for (std::size_t i = from; i < n; ++i)
        dst[i] = static_cast<std::uint8_t>(src[i] + (i >= bpp ? dst[i - bpp] : 0));
}

void up_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
               std::size_t n, std::size_t from) {
    for (std::size_t i = from; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
}

void avg_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                std::size_t n, unsigned bpp, std::size_t from) {
    for (std::size_t i = from; i < n; ++i) {
        unsigned left = i >= bpp ? dst[i - bpp] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + ((left + prev[i]) >> 1));
    }
}

void paeth_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                  std::size_t n, unsigned bpp, std::size_t from) {
    for (std::size_t i = from; i < n; ++i) {
        int a = i >= bpp ? dst[i - bpp] : 0;
        int c = i >= bpp ? prev[i - bpp] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + paeth(a, prev[i], c));
    }
}

}  // namespace unfilter_kernels

void unfilter_row(cpu::Level level, std::uint8_t filter, std::uint8_t* dst, const std::uint8_t* src,
                  const std::uint8_t* prev, std::size_t n, unsigned bpp) {
    using namespace unfilter_kernels;
    if (filter == 0) {
        if (dst != src) std::memmove(dst, src, n);
        return;
    }
#if KELVOR_X86
    if (level >= cpu::Level::SSE2) {
        switch (filter) {
            case 1: return sub_sse2(dst, src, n, bpp);
            case 2: return up_sse2(dst, src, prev, n);
            case 3: return avg_sse2(dst, src, prev, n, bpp);
            default: return paeth_sse2(dst, src, prev, n, bpp);
        }
    }
#else
    static_cast<void>(level);
#endif
    switch (filter) {
        case 1: return sub_scalar(dst, src, n, bpp, 0);
        case 2: return up_scalar(dst, src, prev, n, 0);
        case 3: return avg_scalar(dst, src, prev, n, bpp, 0);
        default: return paeth_scalar(dst, src, prev, n, bpp, 0);
    }
}

}  // namespace kelvor::png
