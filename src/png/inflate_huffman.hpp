// Canonical Huffman codes as DEFLATE (RFC 1951, section 3.2.2) defines them,
// shared by the two DEFLATE decoders of the PNG reader.
#pragma once

#include <array>
#include <cstdint>

namespace kelvor::png::huffman {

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

inline int used_codes(const std::uint8_t* lengths, int n) {
    int k = 0;
    for (int s = 0; s < n; ++s) k += lengths[s] != 0;
    return k;
}

}  // namespace kelvor::png::huffman
