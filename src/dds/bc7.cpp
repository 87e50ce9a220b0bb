// BC7 blocks: the plain C++ decoder, which every processor can run.
#include "dds/bc7_kernels.hpp"
#include "dds/bc7_modes.hpp"

namespace kelvor::dds {
namespace bc7 {
namespace {

// Endpoint arithmetic in plain C++: each endpoint is one 64-bit word of
// four 16-bit lanes.
struct WordLanes {
    // Endpoint k as one 64-bit word of four 16-bit lanes: R at bit 0, G at 16,
    // B at 32, A at 48.
    template <int Subsets>
    struct Endpoints {
        u64 e[2 * Subsets];
    };

    static constexpr u64 LANE_ONES = 0x0001000100010001ull;
    static constexpr u64 LANE_LOW_BYTES = 0x00FF00FF00FF00FFull;
    static constexpr u64 COLOR_LANES = 0x0000FFFFFFFFFFFFull;

    // Replicates the top bits of every lane into its low bits (ColorBits in the
    // colour lanes, AlphaBits in the alpha lane; AlphaBits 0 means opaque).
    template <int ColorBits, int AlphaBits>
    static u64 expand(u64 e) noexcept {
        u64 c = (e & COLOR_LANES) << (8 - ColorBits);
        c |= (c >> ColorBits) & LANE_LOW_BYTES;
        u64 a = 255;
        if constexpr (AlphaBits > 0) {
            a = (e >> 48) << (8 - AlphaBits);
            a |= a >> AlphaBits;
        }
        return c | (a << 48);
    }

    static u64 rotate_lanes(u64 e, unsigned lane) noexcept {
        const unsigned shift = 16 * lane;
        const u64 channel = (e >> shift) & 0xFFFF;
        const u64 alpha = e >> 48;
        e &= ~((u64{0xFFFF} << shift) | (u64{0xFFFF} << 48));
        return e | (alpha << shift) | (channel << 48);
    }

    template <int Subsets, int ColorBits, int AlphaBits, int PBits, bool Rotate = false>
    static Endpoints<Subsets> read_endpoints(BitStream& bits, unsigned lane = 3) noexcept {
        constexpr int N = 2 * Subsets;
        Endpoints<Subsets> out;
        u64* e = out.e;
        for (int k = 0; k < N; ++k) e[k] = bits.take<ColorBits>();
        for (int k = 0; k < N; ++k) e[k] |= bits.take<ColorBits>() << 16;
        for (int k = 0; k < N; ++k) e[k] |= bits.take<ColorBits>() << 32;
        if constexpr (AlphaBits > 0) {
            for (int k = 0; k < N; ++k) e[k] |= bits.take<AlphaBits>() << 48;
        }
        if constexpr (PBits == 1) {
            for (int k = 0; k < N; ++k) e[k] = (e[k] << 1) | (bits.take<1>() * LANE_ONES);
        } else if constexpr (PBits == 2) {
            for (int s = 0; s < Subsets; ++s) {
                const u64 p = bits.take<1>() * LANE_ONES;
                e[2 * s] = (e[2 * s] << 1) | p;
                e[2 * s + 1] = (e[2 * s + 1] << 1) | p;
            }
        }
        constexpr int P = PBits ? 1 : 0;
        for (int k = 0; k < N; ++k) {
            e[k] = expand<ColorBits + P, AlphaBits ? AlphaBits + P : 0>(e[k]);
            if constexpr (Rotate) e[k] = rotate_lanes(e[k], lane);
        }
        return out;
    }

    // (e0 * (64 - w) + e1 * w + 32) >> 6 on all four lanes, packed as R, G, B, A
    // bytes from the low end. Every lane stays below 2^14, so no carries cross.
    static u32 interpolate(u64 e0, u64 e1, u32 w) noexcept {
        u64 x = e0 * (64 - w) + e1 * w + 32 * LANE_ONES;
        x = (x >> 6) & LANE_LOW_BYTES;
        x |= x >> 8;
        return static_cast<u32>(x & 0xFFFF) | static_cast<u32>((x >> 16) & 0xFFFF0000u);
    }

    // All 2^IndexBits entries between the endpoints of subset s as packed
    // R, G, B, A, each masked with `mask`.
    template <int IndexBits, int Subsets>
    static void build_palette(const Endpoints<Subsets>& ends, int s, u32 mask, u32* out) noexcept {
        for (int j = 0; j < (1 << IndexBits); ++j) {
            out[j] = interpolate(ends.e[2 * s], ends.e[2 * s + 1], weights<IndexBits>()[j]) & mask;
        }
    }

    // out[j] = primary[j] | secondary for the four entries of a 2-bit palette.
    static void combine(const u32* primary, u32 secondary, u32* out) noexcept {
        for (int j = 0; j < 4; ++j) out[j] = primary[j] | secondary;
    }
};

void decode_scalar(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    decode_block<WordLanes, PlainWriter>(block, dst, pitch);
}

}  // namespace
}  // namespace bc7

bc7_kernels::Kernels bc7_kernels::scalar_kernels() noexcept {
    return {blocks_kernels::block_rows<Block<bc7::decode_scalar>>()};
}

}  // namespace kelvor::dds
