// Endpoint arithmetic with SSE2: the lanes are vectors of eight 16-bit
// lanes, and a channel's fields are taken as one run and spread into lanes.
// Included by the SSE2 and AVX2 BC7 decoders (SSE2 is part of x86-64; no
// function here needs a target attribute).
#pragma once

#include <emmintrin.h>

#include "dds/bc7_modes.hpp"

namespace kelvor::dds::bc7 {

// Weights of two consecutive palette entries, each repeated over the four
// channel lanes of its half of a vector of eight 16-bit lanes.
struct alignas(16) WeightPair {
    std::int16_t w[8];
};

template <int Bits>
constexpr std::array<WeightPair, (1 << Bits) / 2> weight_pairs() {
    std::array<WeightPair, (1 << Bits) / 2> out{};
    for (int p = 0; p < (1 << Bits) / 2; ++p) {
        for (int lane = 0; lane < 8; ++lane) out[p].w[lane] = weights<Bits>()[2 * p + lane / 4];
    }
    return out;
}

template <int Bits>
constexpr std::array<WeightPair, (1 << Bits) / 2> WEIGHT_PAIRS = weight_pairs<Bits>();

// Two palette entries as eight 16-bit lanes: (e0 * (64 - w) + e1 * w + 32) >> 6,
// computed as (e0 * 64 + 32 + (e1 - e0) * w) >> 6 with base = e0 * 64 + 32 and
// diff = e1 - e0. The lanes wrap modulo 2^16, but the true sum lies in
// 0 ... 16352, so the wrapped sum is exact.
inline __m128i interpolate_pair(__m128i base, __m128i diff, const WeightPair& pair) noexcept {
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(pair.w));
    return _mm_srli_epi16(_mm_add_epi16(base, _mm_mullo_epi16(diff, w)), 6);
}

struct Sse2Lanes {
    // Subset s is one vector: endpoint 2s in the low half, 2s + 1 in the high.
    template <int Subsets>
    struct Endpoints {
        __m128i pair[Subsets];
    };

    // Count fields of Bits bits taken in one run, field k in 16-bit lane k.
    template <int Count, int Bits>
    static __m128i take_lanes(BitStream& bits) noexcept {
        const u64 run = bits.take<Count * Bits>();
        const __m128i lo = _mm_cvtsi64_si128(static_cast<long long>(spread_to_lanes<Bits, Count>(run)));
        if constexpr (Count <= 4) {
            return lo;
        } else {
            const u64 upper = spread_to_lanes<Bits>(run >> (4 * Bits));
            return _mm_unpacklo_epi64(lo, _mm_cvtsi64_si128(static_cast<long long>(upper)));
        }
    }

    template <int Bits>
    static __m128i expand_lanes(__m128i v) noexcept {
        const __m128i u = _mm_slli_epi16(v, 8 - Bits);
        return _mm_or_si128(u, _mm_srli_epi16(u, Bits));
    }

    template <int Subsets, int ColorBits, int AlphaBits, int PBits, bool Rotate = false>
    static Endpoints<Subsets> read_endpoints(BitStream& bits, unsigned lane = 3) noexcept {
        constexpr int N = 2 * Subsets;
        __m128i ch[4];
        for (int c = 0; c < 3; ++c) ch[c] = take_lanes<N, ColorBits>(bits);
        if constexpr (AlphaBits > 0) ch[3] = take_lanes<N, AlphaBits>(bits);
        if constexpr (PBits == 1) {
            const __m128i p = take_lanes<N, 1>(bits);
            for (int c = 0; c < (AlphaBits > 0 ? 4 : 3); ++c) ch[c] = _mm_or_si128(_mm_slli_epi16(ch[c], 1), p);
        } else if constexpr (PBits == 2) {
            static_assert(Subsets == 2);
            const u64 shared = bits.take<2>();
            const u64 lanes = (shared & 1) * 0x0000000000010001ull + (shared >> 1) * 0x0001000100000000ull;
            const __m128i p = _mm_cvtsi64_si128(static_cast<long long>(lanes));
            for (int c = 0; c < 3; ++c) ch[c] = _mm_or_si128(_mm_slli_epi16(ch[c], 1), p);
        }
        constexpr int P = PBits ? 1 : 0;
        for (int c = 0; c < 3; ++c) ch[c] = expand_lanes<ColorBits + P>(ch[c]);
        if constexpr (AlphaBits > 0) {
            ch[3] = expand_lanes<AlphaBits + P>(ch[3]);
        } else {
            ch[3] = _mm_set1_epi16(255);
        }
        if constexpr (Rotate) {
            const __m128i t = ch[lane];
            ch[lane] = ch[3];
            ch[3] = t;
        }
        // Channel-major to endpoint-major.
        const __m128i rg = _mm_unpacklo_epi16(ch[0], ch[1]);
        const __m128i ba = _mm_unpacklo_epi16(ch[2], ch[3]);
        Endpoints<Subsets> out;
        out.pair[0] = _mm_unpacklo_epi32(rg, ba);
        if constexpr (Subsets > 1) out.pair[1] = _mm_unpackhi_epi32(rg, ba);
        if constexpr (Subsets > 2) {
            out.pair[2] = _mm_unpacklo_epi32(_mm_unpackhi_epi16(ch[0], ch[1]), _mm_unpackhi_epi16(ch[2], ch[3]));
        }
        return out;
    }

    // All 2^IndexBits entries between the endpoints of subset s as packed
    // R, G, B, A, each masked with `mask`.
    template <int IndexBits, int Subsets>
    static void build_palette(const Endpoints<Subsets>& ends, int s, u32 mask, u32* out) noexcept {
        const __m128i a = _mm_unpacklo_epi64(ends.pair[s], ends.pair[s]);
        const __m128i b = _mm_unpackhi_epi64(ends.pair[s], ends.pair[s]);
        const __m128i base = _mm_add_epi16(_mm_slli_epi16(a, 6), _mm_set1_epi16(32));
        const __m128i diff = _mm_sub_epi16(b, a);
        const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
        for (int j = 0; j < (1 << IndexBits); j += 4) {
            const __m128i lo = interpolate_pair(base, diff, WEIGHT_PAIRS<IndexBits>[j / 2]);
            const __m128i hi = interpolate_pair(base, diff, WEIGHT_PAIRS<IndexBits>[j / 2 + 1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_and_si128(_mm_packus_epi16(lo, hi), m));
        }
    }

    // out[j] = primary[j] | secondary for the four entries of a 2-bit palette.
    static void combine(const u32* primary, u32 secondary, u32* out) noexcept {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(primary));
        const __m128i q = _mm_set1_epi32(static_cast<int>(secondary));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(p, q));
    }
};

}  // namespace kelvor::dds::bc7
