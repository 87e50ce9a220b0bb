// The Paeth predictor of the PNG standard (ISO/IEC 15948, section 9.4),
// in plain C++: once for single bytes, and once split for the byte chains of
// narrow pixels, where it is on the critical path.
#pragma once

namespace kelvor::png {

// The neighbour of a (left), b (above) and c (upper left) nearest to
// p = a + b - c, the first of a, b, c on ties.
inline int paeth_predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    const int b_or_c = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : b_or_c;
}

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

}  // namespace kelvor::png
