// The row reconstruction kernels of each instruction set, which unfilter.cpp
// chooses from. Each reconstructs bytes [from, n) of a row, or the whole row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"

namespace kelvor::png::unfilter_kernels {

// Paeth as a function of a for the b and c of a byte (d = b - c): it is a
// outside the open interval (c + min(d, -2d), c + max(d, -2d)), empty when
// d = 0; inside, b on b's side of a threshold and c on the other (for d > 0,
// b from c - floor(d / 2) up; for d < 0, b up to c + floor(-d / 2)). All of
// this comes from b and c alone, off the chain, which keeps two comparisons,
// two selections and the addition. Masks rather than conditions: the
// compiler would make branches of these, and they are unpredictable.
struct PaethStep {
    int after_lo;    // the interval's lower end + 1
    unsigned width;  // a - after_lo < width (unsigned) inside it
    int split;       // b's side from here up, or c's when d < 0
    int upper;       // the value taken inside from `split` up
    int flip;        // b ^ c: upper ^ flip is the value taken below `split`
};

inline PaethStep paeth_step(int b, int c) {
    const int d = b - c;
    const int negative = d >> 31;  // all ones when d < 0
    const int size = (d ^ negative) - negative;
    const int half = size >> 1;
    const int flip = b ^ c;
    return {c - 2 * size + (negative & size) + 1, static_cast<unsigned>(3 * size - (size != 0)),
            c - half + (negative & (2 * half + 1)), b ^ (flip & negative), flip};
}

inline int paeth_of(int a, const PaethStep& s) {
    const int inside = s.upper ^ (s.flip & ((a - s.split) >> 31));
    const int in = -static_cast<int>(static_cast<unsigned>(a - s.after_lo) < s.width);
    return a ^ ((a ^ inside) & in);
}

// Portable kernels, for every processor, and for the bytes the vector
// kernels leave over.
void sub_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned bpp, std::size_t from);
void up_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
               std::size_t from);
void avg_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp, std::size_t from);
void paeth_scalar(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                  unsigned bpp, std::size_t from);

#if KELVOR_X86
void sub_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned bpp);
void up_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n);
void avg_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n, unsigned bpp);
void paeth_sse2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                unsigned bpp);
#endif

}  // namespace kelvor::png::unfilter_kernels
