// The BC7 decoder with NEON: endpoint arithmetic in vectors of eight 16-bit
// lanes (each channel's fields are taken from the block as one vector, by a
// table look-up and per-lane shifts), index fields spread to one byte per
// pixel likewise, and pixel writing by table look-up: each pixel row's 16
// bytes index the palette's bytes directly. Each block calls its mode's
// decoder through a table.
#include "dds/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include <bit>

#include "dds/bc7_modes.hpp"

namespace kelvor::dds {
namespace bc7 {
namespace {

// Words from memory are taken as little-endian, as the vector loads see them.
static_assert(std::endian::native == std::endian::little);

// Four times the weights of the palette entries, pair p in vector p: entry
// 2p repeated over the four channel lanes of the low half of eight 16-bit
// lanes, entry 2p + 1 over the high half.
template <int Bits>
struct WeightPairs {
    alignas(16) std::uint16_t w[(1 << Bits) / 2][8];

    constexpr WeightPairs() : w{} {
        for (int p = 0; p < (1 << Bits) / 2; ++p) {
            for (int lane = 0; lane < 8; ++lane) {
                w[p][lane] = static_cast<std::uint16_t>(4 * weights<Bits>()[2 * p + lane / 4]);
            }
        }
    }
};

template <int Bits>
inline constexpr WeightPairs<Bits> WEIGHT_PAIRS{};

// Where field k of a run of Bits-bit fields lies: 16-bit lane k takes the
// run's bytes (k * Bits) / 8 and the one after, shifted down by
// (k * Bits) % 8. The byte pattern is stored as 16-bit lanes beside the
// shifts, so that one load takes both.
template <int Bits>
struct FieldSpread {
    alignas(16) std::uint16_t bytes[8];
    std::int16_t shifts[8];

    constexpr FieldSpread() : bytes{}, shifts{} {
        for (int k = 0; k < 8; ++k) {
            bytes[k] = static_cast<std::uint16_t>((k * Bits / 8) | (k * Bits / 8 + 1) << 8);
            shifts[k] = static_cast<std::int16_t>(-(k * Bits % 8));
        }
    }
};

template <int Bits>
inline constexpr FieldSpread<Bits> FIELD_SPREAD{};

// Where the endpoint fields of a mode lie in the stream: vector v's lane k
// takes the stream bytes lanes[v][0][k] (low byte: the byte holding the
// field's first bit, high byte: the next one) shifted down by
// -lanes[v][1][k]; width[v] bits are kept. Lanes past the endpoints take
// nothing. BITS is the endpoints' length with their p-bits.
template <int Subsets, int ColorBits, int AlphaBits, int PBits>
struct EndpointFields {
    static constexpr int N = 2 * Subsets;
    static constexpr int VECTORS = 3 + (AlphaBits > 0 ? 1 : 0) + (PBits > 0 ? 1 : 0);
    static constexpr int BITS = N * (3 * ColorBits + AlphaBits) + (PBits == 1 ? N : PBits == 2 ? Subsets : 0);
    alignas(16) std::uint16_t lanes[VECTORS + 1][2][8];
    int width[VECTORS + 1];

    constexpr EndpointFields() : lanes{}, width{} {
        for (int v = 0; v <= VECTORS; ++v) {
            for (int k = 0; k < 8; ++k) {
                int first = 0, bits = 0;
                if (v < 3) {
                    first = v * N * ColorBits + k * ColorBits;
                    bits = ColorBits;
                } else if (v == 3 && AlphaBits > 0) {
                    first = 3 * N * ColorBits + k * AlphaBits;
                    bits = AlphaBits;
                } else {
                    // p-bits: one per endpoint, or one per subset shared by its two
                    first = N * (3 * ColorBits + AlphaBits) + (PBits == 2 ? k / 2 : k);
                    bits = 1;
                }
                if (v < VECTORS && k < N) {
                    lanes[v][0][k] = static_cast<std::uint16_t>(first / 8 | (first / 8 + 1) << 8);
                    lanes[v][1][k] = static_cast<std::uint16_t>(-(first % 8));
                    width[v] = bits;
                } else {
                    lanes[v][0][k] = 0xFFFF;
                }
            }
        }
    }
};

template <int Subsets, int ColorBits, int AlphaBits, int PBits>
inline constexpr EndpointFields<Subsets, ColorBits, AlphaBits, PBits> ENDPOINT_FIELDS{};

struct NeonLanes {
    // Subset s is one vector: endpoint 2s in the low half, 2s + 1 in the high.
    template <int Subsets>
    struct Endpoints {
        uint16x8_t pair[Subsets];
    };

    // Endpoint fields straight from the stream, which holds the endpoints
    // from bit 0: vector v (red, green, blue, then alpha if any, then the
    // p-bits if any) has field k in 16-bit lane k, taken from the two stream
    // bytes that hold it (ENDPOINT_FIELDS) and shifted down.
    static uint16x8_t field_lanes(uint8x16_t stream, uint16x8_t bytes, uint16x8_t shifts, int width) noexcept {
        const uint16x8_t lanes = vreinterpretq_u16_u8(vqtbl1q_u8(stream, vreinterpretq_u8_u16(bytes)));
        return vandq_u16(vshlq_u16(lanes, vreinterpretq_s16_u16(shifts)),
                         vdupq_n_u16(static_cast<std::uint16_t>((1u << width) - 1)));
    }

    // Moves the stream on by N bits (N below 128).
    template <int N>
    static void skip(BitStream& bits) noexcept {
        if constexpr (N < 64) {
            bits.take<N>();
        } else {
            bits.lo = bits.hi >> (N - 64);
            bits.hi = 0;
        }
    }

    // The top bits replicated into the low ones; the two parts share no bits.
    template <int Bits>
    static uint16x8_t expand_lanes(uint16x8_t v) noexcept {
        const uint16x8_t u = vshlq_n_u16(v, 8 - Bits);
        return vsraq_n_u16(u, u, Bits);
    }

    template <int Subsets, int ColorBits, int AlphaBits, int PBits, bool Rotate = false>
    static Endpoints<Subsets> read_endpoints(BitStream& bits, unsigned lane = 3) noexcept {
        using Fields = EndpointFields<Subsets, ColorBits, AlphaBits, PBits>;
        constexpr const Fields& F = ENDPOINT_FIELDS<Subsets, ColorBits, AlphaBits, PBits>;
        const uint8x16_t stream = vcombine_u8(vcreate_u8(bits.lo), vcreate_u8(bits.hi));
        skip<Fields::BITS>(bits);
        uint16x8_t ch[5];
        for (int v = 0; v < Fields::VECTORS; v += 2) {
            const uint16x8x4_t t = vld1q_u16_x4(F.lanes[v][0]);
            ch[v] = field_lanes(stream, t.val[0], t.val[1], F.width[v]);
            if (v + 1 < Fields::VECTORS) {
                ch[v + 1] = field_lanes(stream, t.val[2], t.val[3], F.width[v + 1]);
            }
        }
        if constexpr (PBits > 0) {
            const uint16x8_t p = ch[Fields::VECTORS - 1];
            for (int c = 0; c < (AlphaBits > 0 && PBits == 1 ? 4 : 3); ++c) ch[c] = vsliq_n_u16(p, ch[c], 1);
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
    // R, G, B, A, each masked with `mask`: (e0 * 64 + 32 + (e1 - e0) * w) >> 6,
    // here four times over, (e0 * 256 + 128 + (e1 - e0) * 4w) >> 8, whose high
    // byte an add-and-narrow takes. The 16-bit lanes wrap, but the true sum
    // lies in 0 ... 65408, so the wrapped sum is exact.
    template <int IndexBits, int Subsets>
    static void build_palette(const Endpoints<Subsets>& ends, int s, u32 mask, u32* out) noexcept {
        const uint64x2_t pair = vreinterpretq_u64_u16(ends.pair[s]);
        const uint16x8_t a = vreinterpretq_u16_u64(vdupq_laneq_u64(pair, 0));
        const uint16x8_t b = vreinterpretq_u16_u64(vdupq_laneq_u64(pair, 1));
        const uint16x8_t base = vaddq_u16(vshlq_n_u16(a, 8), vdupq_n_u16(128));
        const uint16x8_t diff = vsubq_u16(b, a);
        const uint8x16_t m = vreinterpretq_u8_u32(vdupq_n_u32(mask));
        const auto& w = WEIGHT_PAIRS<IndexBits>.w;
        for (int j = 0; j < (1 << IndexBits); j += 8) {
            uint16x8_t pair[4];
            if constexpr (IndexBits == 2) {
                const uint16x8x2_t v = vld1q_u16_x2(w[0]);
                pair[0] = v.val[0];
                pair[1] = v.val[1];
            } else {
                const uint16x8x4_t v = vld1q_u16_x4(w[j / 2]);
                for (int k = 0; k < 4; ++k) pair[k] = v.val[k];
            }
            for (int k = 0; k < (IndexBits == 2 ? 1 : 2); ++k) {
                const uint8x8_t lo = vaddhn_u16(base, vmulq_u16(diff, pair[2 * k]));
                const uint8x16_t four = vaddhn_high_u16(lo, base, vmulq_u16(diff, pair[2 * k + 1]));
                vst1q_u8(reinterpret_cast<u8*>(out + j + 4 * k), vandq_u8(four, m));
            }
        }
    }

    // out[j] = primary[j] | secondary for the four entries of a 2-bit palette.
    static void combine(const u32* primary, u32 secondary, u32* out) noexcept {
        const uint32x4_t p = vld1q_u32(primary);
        vst1q_u32(out, vorrq_u32(p, vdupq_n_u32(secondary)));
    }
};

// Byte 4x + c of row y takes pixel 4y + x's entry byte (times 4).
struct RowPicks {
    alignas(16) std::uint8_t bytes[4][16];

    constexpr RowPicks() : bytes{} {
        for (int y = 0; y < 4; ++y) {
            for (int k = 0; k < 16; ++k) bytes[y][k] = static_cast<std::uint8_t>(4 * y + k / 4);
        }
    }
};
inline constexpr RowPicks ROW_PICKS{};

// Pixel i's field of Bits bits from bit Bits * i of x, one byte per pixel,
// pixel i in byte i.
template <int Bits>
inline uint8x16_t spread_bytes(u64 x) noexcept {
    const uint8x16_t v = vcombine_u8(vcreate_u8(x), vdup_n_u8(0));
    if constexpr (Bits == 4) {
        return vzip1q_u8(vandq_u8(v, vdupq_n_u8(15)), vshrq_n_u8(v, 4));
    } else if constexpr (Bits == 2) {
        const uint8x16_t bytes = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
        const int8x16_t shifts = {0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6};
        return vandq_u8(vshlq_u8(vqtbl1q_u8(v, bytes), shifts), vdupq_n_u8(3));
    } else {
        // Pixels 0-7 in 16-bit lanes, each from the two bytes holding its
        // field, and pixels 8-15 likewise Bits bytes further on.
        static_assert(Bits == 3);
        const uint16x8x2_t spread = vld1q_u16_x2(FIELD_SPREAD<Bits>.bytes);
        const uint8x16_t lo_bytes = vreinterpretq_u8_u16(spread.val[0]);
        const uint8x16_t hi_bytes = vaddq_u8(lo_bytes, vdupq_n_u8(Bits));
        const int16x8_t shifts = vreinterpretq_s16_u16(spread.val[1]);
        const uint16x8_t lo = vshlq_u16(vreinterpretq_u16_u8(vqtbl1q_u8(v, lo_bytes)), shifts);
        const uint16x8_t hi = vshlq_u16(vreinterpretq_u16_u8(vqtbl1q_u8(v, hi_bytes)), shifts);
        return vandq_u8(vuzp1q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)), vdupq_n_u8(7));
    }
}

// The entries are one byte per pixel in a vector. Pixel byte 4x + c of row
// y is byte 4 * entry + c of the palette, the entry being the pixel's byte:
// one look-up per row in the palette's first 64 bytes (16 entries), and a
// second one in the next 64 for larger palettes.
struct NeonWriter {
    template <int IndexBits, int Subsets>
    static uint8x16_t single_entries(u64 idx, unsigned partition) noexcept {
        const uint8x16_t index = spread_bytes<IndexBits>(idx);
        if constexpr (Subsets == 1) {
            return index;
        } else {
            const SubsetBytes& shape = (Subsets == 2 ? TWO_SUBSET_BYTES : THREE_SUBSET_BYTES)[partition];
            const uint8x16_t subset = vld1q_u8(reinterpret_cast<const u8*>(shape.word));
            return vorrq_u8(index, vshlq_n_u8(subset, IndexBits));
        }
    }

    template <int PrimaryBits, int SecondaryBits>
    static uint8x16_t dual_entries(u64 primary, u64 secondary) noexcept {
        return vorrq_u8(spread_bytes<PrimaryBits>(primary),
                        vshlq_n_u8(spread_bytes<SecondaryBits>(secondary), PrimaryBits));
    }

    template <int Entries>
    static void write(const u32* palette, uint8x16_t entries, u8* dst, std::size_t pitch) noexcept {
        const u8* bytes = reinterpret_cast<const u8*>(palette);
        const uint8x16_t entry = vshlq_n_u8(entries, 2);
        const uint8x16x4_t picks = vld1q_u8_x4(ROW_PICKS.bytes[0]);
        const uint8x16_t channel = vreinterpretq_u8_u32(vdupq_n_u32(0x03020100u));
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
            const uint8x16_t index = vorrq_u8(vqtbl1q_u8(entry, picks.val[y]), channel);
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

// Each block calls its mode's decoder through the table: one indirect call
// in place of a chain of comparisons.
void decode_neon(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    bc7::MODE_DECODERS<bc7::NeonLanes, bc7::NeonWriter>[bc7::mode_case(block)](bc7::block_bits(block), dst, pitch);
}

}  // namespace

blocks_kernels::Rows rows_neon() noexcept { return blocks_kernels::block_rows<Block<decode_neon>>(); }

}  // namespace bc7_kernels
}  // namespace kelvor::dds

#endif  // KELVOR_ARM
