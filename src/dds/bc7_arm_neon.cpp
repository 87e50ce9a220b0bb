// The BC7 decoder with NEON: endpoint arithmetic in vectors of eight 16-bit
// lanes (a channel's fields are taken as one run and spread into lanes by a
// table look-up and per-lane shifts), and pixel writing by table look-up:
// each pixel row's 16 bytes index the palette's bytes directly.
#include "dds/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include "dds/bc7_modes.hpp"

namespace kelvor::dds {
namespace bc7 {
namespace {

// Weights of two consecutive palette entries, each repeated over the four
// channel lanes of its half of a vector of eight 16-bit lanes.
struct alignas(16) WeightPair {
    std::uint16_t w[8];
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

// Where field k of a run of Bits-bit fields lies: 16-bit lane k takes the
// run's bytes (k * Bits) / 8 and the one after, shifted down by
// (k * Bits) % 8.
template <int Bits>
struct FieldSpread {
    alignas(16) std::uint8_t bytes[16];
    alignas(16) std::int16_t shifts[8];

    constexpr FieldSpread() : bytes{}, shifts{} {
        for (int k = 0; k < 8; ++k) {
            bytes[2 * k] = static_cast<std::uint8_t>(k * Bits / 8);
            bytes[2 * k + 1] = static_cast<std::uint8_t>(k * Bits / 8 + 1);
            shifts[k] = static_cast<std::int16_t>(-(k * Bits % 8));
        }
    }
};

template <int Bits>
inline constexpr FieldSpread<Bits> FIELD_SPREAD{};

struct NeonLanes {
    // Subset s is one vector: endpoint 2s in the low half, 2s + 1 in the high.
    template <int Subsets>
    struct Endpoints {
        uint16x8_t pair[Subsets];
    };

    // Count fields of Bits bits taken in one run, field k in 16-bit lane k.
    template <int Count, int Bits>
    static uint16x8_t take_lanes(BitStream& bits) noexcept {
        const u64 run = bits.take<Count * Bits>();
        const uint8x16_t v = vcombine_u8(vcreate_u8(run), vdup_n_u8(0));
        const uint16x8_t lanes = vreinterpretq_u16_u8(vqtbl1q_u8(v, vld1q_u8(FIELD_SPREAD<Bits>.bytes)));
        return vandq_u16(vshlq_u16(lanes, vld1q_s16(FIELD_SPREAD<Bits>.shifts)),
                         vdupq_n_u16(static_cast<std::uint16_t>((1u << Bits) - 1)));
    }

    // The top bits replicated into the low ones; the two parts share no bits.
    template <int Bits>
    static uint16x8_t expand_lanes(uint16x8_t v) noexcept {
        const uint16x8_t u = vshlq_n_u16(v, 8 - Bits);
        return vsraq_n_u16(u, u, Bits);
    }

    template <int Subsets, int ColorBits, int AlphaBits, int PBits, bool Rotate = false>
    static Endpoints<Subsets> read_endpoints(BitStream& bits, unsigned lane = 3) noexcept {
        constexpr int N = 2 * Subsets;
        uint16x8_t ch[4];
        for (int c = 0; c < 3; ++c) ch[c] = take_lanes<N, ColorBits>(bits);
        if constexpr (AlphaBits > 0) ch[3] = take_lanes<N, AlphaBits>(bits);
        if constexpr (PBits == 1) {
            const uint16x8_t p = take_lanes<N, 1>(bits);
            for (int c = 0; c < (AlphaBits > 0 ? 4 : 3); ++c) ch[c] = vsliq_n_u16(p, ch[c], 1);
        } else if constexpr (PBits == 2) {
            static_assert(Subsets == 2);
            const u64 shared = bits.take<2>();
            const u64 lanes = (shared & 1) * 0x0000000000010001ull + (shared >> 1) * 0x0001000100000000ull;
            const uint16x8_t p = vcombine_u16(vcreate_u16(lanes), vdup_n_u16(0));
            for (int c = 0; c < 3; ++c) ch[c] = vsliq_n_u16(p, ch[c], 1);
        }
        constexpr int P = PBits ? 1 : 0;
        for (int c = 0; c < 3; ++c) ch[c] = expand_lanes<ColorBits + P>(ch[c]);
        if constexpr (AlphaBits > 0) {
            ch[3] = expand_lanes<AlphaBits + P>(ch[3]);
        } else {
            ch[3] = vdupq_n_u16(255);
        }
        if constexpr (Rotate) {
            const uint16x8_t t = ch[lane];
            ch[lane] = ch[3];
            ch[3] = t;
        }
        // Channel-major to endpoint-major.
        const uint16x8_t rg_lo = vzip1q_u16(ch[0], ch[1]);
        const uint16x8_t ba_lo = vzip1q_u16(ch[2], ch[3]);
        Endpoints<Subsets> out;
        out.pair[0] = vreinterpretq_u16_u32(vzip1q_u32(vreinterpretq_u32_u16(rg_lo), vreinterpretq_u32_u16(ba_lo)));
        if constexpr (Subsets > 1) {
            out.pair[1] = vreinterpretq_u16_u32(vzip2q_u32(vreinterpretq_u32_u16(rg_lo), vreinterpretq_u32_u16(ba_lo)));
        }
        if constexpr (Subsets > 2) {
            const uint16x8_t rg_hi = vzip2q_u16(ch[0], ch[1]);
            const uint16x8_t ba_hi = vzip2q_u16(ch[2], ch[3]);
            out.pair[2] = vreinterpretq_u16_u32(vzip1q_u32(vreinterpretq_u32_u16(rg_hi), vreinterpretq_u32_u16(ba_hi)));
        }
        return out;
    }

    // All 2^IndexBits entries between the endpoints of subset s as packed
    // R, G, B, A, each masked with `mask`: (e0 * 64 + 32 + (e1 - e0) * w) >> 6
    // in 16-bit lanes, which wrap, but the true sum lies in 0 ... 16352.
    template <int IndexBits, int Subsets>
    static void build_palette(const Endpoints<Subsets>& ends, int s, u32 mask, u32* out) noexcept {
        const uint16x8_t a = vcombine_u16(vget_low_u16(ends.pair[s]), vget_low_u16(ends.pair[s]));
        const uint16x8_t b = vcombine_u16(vget_high_u16(ends.pair[s]), vget_high_u16(ends.pair[s]));
        const uint16x8_t base = vaddq_u16(vshlq_n_u16(a, 6), vdupq_n_u16(32));
        const uint16x8_t diff = vsubq_u16(b, a);
        const uint8x16_t m = vreinterpretq_u8_u32(vdupq_n_u32(mask));
        for (int j = 0; j < (1 << IndexBits); j += 4) {
            const uint16x8_t lo = vmlaq_u16(base, diff, vld1q_u16(WEIGHT_PAIRS<IndexBits>[j / 2].w));
            const uint16x8_t hi = vmlaq_u16(base, diff, vld1q_u16(WEIGHT_PAIRS<IndexBits>[j / 2 + 1].w));
            const uint8x16_t entries = vshrn_high_n_u16(vshrn_n_u16(lo, 6), hi, 6);
            vst1q_u8(reinterpret_cast<u8*>(out + j), vandq_u8(entries, m));
        }
    }

    // out[j] = primary[j] | secondary for the four entries of a 2-bit palette.
    static void combine(const u32* primary, u32 secondary, u32* out) noexcept {
        const uint32x4_t p = vld1q_u32(primary);
        vst1q_u32(out, vorrq_u32(p, vdupq_n_u32(secondary)));
    }
};

// Pixel byte 4x + c of row y is byte 4 * entry + c of the palette, the
// entry being the pixel's byte in `entries`: one look-up per row in the
// palette's first 64 bytes (16 entries), and a second one in the next 64
// for larger palettes.
struct NeonWriter {
    template <int Entries>
    static void write(const u32* palette, const u64 (&entries)[2], u8* dst, std::size_t pitch) noexcept {
        const u8* bytes = reinterpret_cast<const u8*>(palette);
        const uint8x16_t entry = vshlq_n_u8(vcombine_u8(vcreate_u8(entries[0]), vcreate_u8(entries[1])), 2);
        const uint8x16_t channel = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
        uint8x16x4_t first;
        uint8x16x4_t second;
        if constexpr (Entries <= 8) {
            first.val[0] = vld1q_u8(bytes);
            first.val[1] = vld1q_u8(bytes + 16);
        } else {
            first = vld1q_u8_x4(bytes);
        }
        if constexpr (Entries > 16) {
            if constexpr (Entries <= 24) {
                second.val[0] = vld1q_u8(bytes + 64);
                second.val[1] = vld1q_u8(bytes + 80);
            } else {
                second = vld1q_u8_x4(bytes + 64);
            }
        }
        for (int y = 0; y < 4; ++y) {
            const uint8x16_t pick = {std::uint8_t(4 * y), std::uint8_t(4 * y), std::uint8_t(4 * y),
                                     std::uint8_t(4 * y), std::uint8_t(4 * y + 1), std::uint8_t(4 * y + 1),
                                     std::uint8_t(4 * y + 1), std::uint8_t(4 * y + 1), std::uint8_t(4 * y + 2),
                                     std::uint8_t(4 * y + 2), std::uint8_t(4 * y + 2), std::uint8_t(4 * y + 2),
                                     std::uint8_t(4 * y + 3), std::uint8_t(4 * y + 3), std::uint8_t(4 * y + 3),
                                     std::uint8_t(4 * y + 3)};
            const uint8x16_t index = vorrq_u8(vqtbl1q_u8(entry, pick), channel);
            uint8x16_t row;
            if constexpr (Entries <= 8) {
                row = vqtbl2q_u8(uint8x16x2_t{{first.val[0], first.val[1]}}, index);
            } else {
                row = vqtbl4q_u8(first, index);
            }
            if constexpr (Entries > 16) {
                // Indices below 64 wrap to 192 and above: out of range, which
                // keeps the first look-up's byte.
                const uint8x16_t upper = vsubq_u8(index, vdupq_n_u8(64));
                if constexpr (Entries <= 24) {
                    row = vqtbx2q_u8(row, uint8x16x2_t{{second.val[0], second.val[1]}}, upper);
                } else {
                    row = vqtbx4q_u8(row, second, upper);
                }
            }
            vst1q_u8(dst + y * pitch, row);
        }
    }
};

}  // namespace
}  // namespace bc7

namespace bc7_kernels {
namespace {

void decode_neon(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    bc7::decode_block<bc7::NeonLanes, bc7::NeonWriter>(block, dst, pitch);
}

}  // namespace

blocks_kernels::Rows rows_neon() noexcept { return blocks_kernels::block_rows<Block<decode_neon>>(); }

}  // namespace bc7_kernels
}  // namespace kelvor::dds

#endif  // KELVOR_ARM
