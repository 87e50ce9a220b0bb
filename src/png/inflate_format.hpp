// What RFC 1950 and RFC 1951 fix, once for the DEFLATE decoders of the PNG
// reader: the zlib header, the length and distance tables, the order of the
// code length code, the fixed code, and canonical Huffman codes (RFC 1951,
// section 3.2.2).
#pragma once

#include <array>
#include <cstdint>

namespace kelvor::png::deflate {

// CMF and FLG (RFC 1950, section 2.2): DEFLATE with a window of at most
// 32 KiB, the check bits right, no preset dictionary.
inline bool zlib_header_ok(std::uint32_t cmf, std::uint32_t flg) {
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}

// Symbols 257 to 285 (RFC 1951, section 3.2.5): the base length and the
// number of extra bits.
inline constexpr int LENGTH_CODES = 29;
inline constexpr std::uint16_t LENGTH_BASE[LENGTH_CODES] = {3,  4,  5,  6,  7,  8,  9,   10,  11,  13,
                                                            15, 17, 19, 23, 27, 31, 35,  43,  51,  59,
                                                            67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::uint8_t LENGTH_EXTRA[LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance symbols 0 to 29, the ones that can occur (section 3.2.5).
inline constexpr int DIST_CODES = 30;
inline constexpr std::uint16_t DIST_BASE[DIST_CODES] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::uint8_t DIST_EXTRA[DIST_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The most literal/length codes a dynamic block may declare (HLIT + 257).
inline constexpr int MAX_LITLEN_CODES = 286;

// The order in which a dynamic block gives the code length code's lengths
// (section 3.2.7).
inline constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The fixed code (section 3.2.6): 288 literal/length codes of 8, 9, 7 and 8
// bits, then 32 distance codes of 5 bits. Both codes are complete; literal/
// length symbols 286 and 287 and distance symbols 30 and 31 have codes but
// never occur in valid data.
inline constexpr int FIXED_LITLEN_CODES = 288;
inline constexpr int FIXED_DIST_CODES = 32;
inline constexpr std::array<std::uint8_t, FIXED_LITLEN_CODES + FIXED_DIST_CODES> FIXED_LENGTHS = [] {
    std::array<std::uint8_t, FIXED_LITLEN_CODES + FIXED_DIST_CODES> l{};
    int s = 0;
    for (; s < 144; ++s) l[s] = 8;
    for (; s < 256; ++s) l[s] = 9;
    for (; s < 280; ++s) l[s] = 7;
    for (; s < 288; ++s) l[s] = 8;
    for (; s < FIXED_LITLEN_CODES + FIXED_DIST_CODES; ++s) l[s] = 5;
    return l;
}();

constexpr int MAX_BITS = 15;

// Canonical Huffman code as counts per length plus symbols in code order.
struct Huffman {
    std::array<std::uint16_t, MAX_BITS + 1> count{};
    std::array<std::uint16_t, 288> symbol{};
};

enum class Build { Complete, Incomplete, Oversubscribed };

inline Build build(Huffman& h, const std::uint8_t* lengths, int n) {
    h.count.fill(0);
    for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
    std::array<std::uint16_t, MAX_BITS + 2> offs{};
    int left = 1;
    for (int len = 1; len <= MAX_BITS; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return Build::Oversubscribed;
    }
    for (int len = 1; len < MAX_BITS; ++len) offs[len + 1] = offs[len] + h.count[len];
    for (int s = 0; s < n; ++s)
        if (lengths[s]) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
    h.count[0] = 0;
    return left == 0 ? Build::Complete : Build::Incomplete;
}

// One symbol of the canonical code `h`, read a bit at a time: `next_bit()`
// gives the code's next bit (0 or 1), its first bit first. -1 where the
// bits follow none of the code's codes (only an incomplete code has such
// bit strings).
template <class NextBit>
inline int decode_bitwise(const Huffman& h, NextBit&& next_bit) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
        code |= static_cast<int>(next_bit());
        int c = h.count[len];
        if (code - c < first) return h.symbol[index + (code - first)];
        index += c;
        first += c;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

// Where the code lengths of a dynamic block (section 3.2.7) went wrong.
enum class CodeLengths {
    Ok,
    NoCode,        // bits that are no code of the code length code
    RunFirst,      // symbol 16 repeats a length before any was given
    RunPastEnd,    // a run goes past the last length
};

// Reads the `n` code lengths of a dynamic block, the literal/length ones and
// then the distance ones, into `lengths`: symbols 0 to 15 are lengths, 16
// repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18
// 11 to 138. `next_symbol()` gives the next symbol of the code length code
// (negative where the bits are none of its codes), `extra(k)` the next `k`
// bits of the stream. Stops at the first fault.
template <class NextSymbol, class Extra>
inline CodeLengths read_code_lengths(std::uint8_t* lengths, int n, NextSymbol&& next_symbol, Extra&& extra) {
    int i = 0;
    while (i < n) {
        const int sym = next_symbol();
        if (sym < 0) return CodeLengths::NoCode;
        if (sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        std::uint8_t value = 0;
        int rep;
        if (sym == 16) {
            if (i == 0) return CodeLengths::RunFirst;
            value = lengths[i - 1];
            rep = 3 + static_cast<int>(extra(2));
        } else if (sym == 17) {
            rep = 3 + static_cast<int>(extra(3));
        } else {
            rep = 11 + static_cast<int>(extra(7));
        }
        if (i + rep > n) return CodeLengths::RunPastEnd;
        while (rep--) lengths[i++] = value;
    }
    return CodeLengths::Ok;
}

inline int used_codes(const std::uint8_t* lengths, int n) {
    int k = 0;
    for (int s = 0; s < n; ++s) k += lengths[s] != 0;
    return k;
}

}  // namespace kelvor::png::deflate
