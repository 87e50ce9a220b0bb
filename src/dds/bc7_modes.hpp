// The BC7 block decoder, written once over two policies that the decoders
// of each instruction set fill in (bc7.cpp, bc7_x86_sse2.cpp,
// bc7_x86_avx2.cpp, bc7_arm_neon.cpp):
//   Lanes   the endpoint arithmetic: an Endpoints<Subsets> type,
//           read_endpoints, build_palette and combine (see WordLanes in
//           bc7.cpp for the plain C++ version);
//   Writer  single_entries and dual_entries, which form the palette entry of
//           every pixel from the index fields, and write<Entries>(palette,
//           entries, dst, pitch), which stores the 16 pixels of the block
//           from a palette and those entries (see WordEntries and
//           PlainWriter below for the plain C++ version).
//
// The format is that of the BC7 block compression documentation (Direct3D
// 11, and the Khronos Data Format standard, section "BC7"). A block is
// read as a 128-bit little-endian number held in two 64-bit words; each
// field is taken from the low word and both words are shifted down by its
// width. Every mode has its own specialised path. Endpoint values live in
// 16-bit lanes (R, G, B, A), so expansion and interpolation treat all
// channels at once without carries between lanes; each subset's palette is
// interpolated once, every pixel's palette entry is formed as one byte, and
// the pixels are written by table look-up with no per-pixel branches. Every
// pair of policies gives the same bytes.
//
// Plain C++ only: this header is included by every BC7 decoder, whatever its
// instruction set, so nothing in it may carry a target attribute.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvor::dds::bc7 {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Subset of each pixel in raster order (row 0 left to right, then row 1, ...),
// the published BC7 partition shapes.
constexpr const char* TWO_SUBSET_ROWS[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111",
    "0000000100010011", "0011011101111111", "0001001101111111", "0000000100110111",
    "0000000000010011", "0011011111111111", "0000000101111111", "0000000000010111",
    "0001011111111111", "0000000011111111", "0000111111111111", "0000000000001111",
    "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001",
    "0011000100010000", "0000100010001100", "0110011001100110", "0011011001101100",
    "0001011111101000", "0000111111110000", "0111000110001110", "0011100110011100",
    "0101010101010101", "0000111100001111", "0101101001011010", "0011001111001100",
    "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100",
    "0110100110010110", "0011110011000011", "0110011010011001", "0000011001100000",
    "0100111001000000", "0010011100100000", "0000001001110010", "0000010011100100",
    "0110110010010011", "0011011011001001", "0110001110011100", "0011100111000110",
    "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};

constexpr const char* THREE_SUBSET_ROWS[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111",
    "0000000011221122", "0011001100220022", "0022002211111111", "0011001122112211",
    "0000000011112222", "0000111111112222", "0000111122222222", "0012001200120012",
    "0112011201120112", "0122012201220122", "0011011211221222", "0011200122002220",
    "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210",
    "0122012200110000", "0012001211222222", "0110122112210110", "0000011012211221",
    "0022110211020022", "0110011020022222", "0011012201220011", "0000200022112221",
    "0000000211221222", "0222002200120011", "0011001200220222", "0120012001200120",
    "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122",
    "0022001100220011", "0220122102201221", "0101222222220101", "0000212121212121",
    "0101010101012222", "0222011102220111", "0002111200021112", "0000211221122112",
    "0222011101110222", "0002111211120002", "0110011001102222", "0000000021122112",
    "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};

// Anchor pixel of subset 1 in the two-subset shapes.
constexpr u8 TWO_SUBSET_ANCHOR[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15,  2,  8,  2,  2,  8,  8, 15,  2,  8,  2,  2,  8,  8,  2,  2,
    15, 15,  6,  8,  2,  8, 15, 15,  2,  8,  2,  2,  2, 15, 15,  6,
     6,  2,  6,  8, 15, 15,  2,  2, 15, 15, 15, 15, 15,  2,  2, 15,
};

// Anchor pixels of subsets 1 and 2 in the three-subset shapes.
constexpr u8 THREE_SUBSET_ANCHOR_1[64] = {
     3,  3, 15, 15,  8,  3, 15, 15,  8,  8,  6,  6,  6,  5,  3,  3,
     3,  3,  8, 15,  3,  3,  6, 10,  5,  8,  8,  6,  8,  5, 15, 15,
     8, 15,  3,  5,  6, 10,  8, 15, 15,  3, 15,  5, 15, 15, 15, 15,
     3, 15,  5,  5,  5,  8,  5, 10,  5, 10,  8, 13, 15, 12,  3,  3,
};

constexpr u8 THREE_SUBSET_ANCHOR_2[64] = {
    15,  8,  8,  3, 15, 15,  3,  8, 15, 15, 15, 15, 15, 15, 15,  8,
    15,  8, 15,  3, 15,  8, 15,  8,  3, 15,  6, 10, 15, 15, 10,  8,
    15,  3, 15, 10, 10,  8,  9, 10,  6, 15,  8, 15,  3,  6,  6,  8,
    15,  3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,  3, 15, 15,  8,
};

// Subsets as one byte per pixel, pixels 0-7 in the first word and 8-15 in
// the second, pixel i in byte i % 8 counted from the least significant end.
struct SubsetBytes {
    std::uint64_t word[2];
};

constexpr std::array<SubsetBytes, 64> subset_bytes(const char* const (&rows)[64]) {
    std::array<SubsetBytes, 64> out{};
    for (int shape = 0; shape < 64; ++shape) {
        for (int pixel = 0; pixel < 16; ++pixel) {
            out[shape].word[pixel / 8] |= static_cast<std::uint64_t>(rows[shape][pixel] - '0') << (8 * (pixel % 8));
        }
    }
    return out;
}

constexpr std::array<SubsetBytes, 64> TWO_SUBSET_BYTES = subset_bytes(TWO_SUBSET_ROWS);
constexpr std::array<SubsetBytes, 64> THREE_SUBSET_BYTES = subset_bytes(THREE_SUBSET_ROWS);

constexpr int subset_of(const SubsetBytes& shape, int pixel) {
    return static_cast<int>((shape.word[pixel / 8] >> (8 * (pixel % 8))) & 0xFF);
}

// The shapes and anchors must agree: every shape is a 16-digit row starting in
// subset 0, and every anchor lies in the subset it is the anchor of.
constexpr bool tables_consistent() {
    for (int shape = 0; shape < 64; ++shape) {
        for (const char* row : {TWO_SUBSET_ROWS[shape], THREE_SUBSET_ROWS[shape]}) {
            int length = 0;
            while (row[length] != '\0') {
                if (row[length] < '0' || row[length] > '2') return false;
                ++length;
            }
            if (length != 16 || row[0] != '0') return false;
        }
        for (int pixel = 0; pixel < 16; ++pixel) {
            if (subset_of(TWO_SUBSET_BYTES[shape], pixel) > 1) return false;
        }
        if (subset_of(TWO_SUBSET_BYTES[shape], TWO_SUBSET_ANCHOR[shape]) != 1) return false;
        if (subset_of(THREE_SUBSET_BYTES[shape], THREE_SUBSET_ANCHOR_1[shape]) != 1) return false;
        if (subset_of(THREE_SUBSET_BYTES[shape], THREE_SUBSET_ANCHOR_2[shape]) != 2) return false;
    }
    return true;
}
static_assert(tables_consistent());

// Anchor pixels of the three-subset shapes in increasing order, for inserting
// the missing top bits of their indices from the lowest pixel upward.
struct AnchorPair {
    u8 first;
    u8 second;
};

constexpr std::array<AnchorPair, 64> sorted_three_subset_anchors() {
    std::array<AnchorPair, 64> out{};
    for (int shape = 0; shape < 64; ++shape) {
        const u8 a = THREE_SUBSET_ANCHOR_1[shape];
        const u8 b = THREE_SUBSET_ANCHOR_2[shape];
        out[shape] = a < b ? AnchorPair{a, b} : AnchorPair{b, a};
    }
    return out;
}

constexpr std::array<AnchorPair, 64> THREE_SUBSET_ANCHORS = sorted_three_subset_anchors();

constexpr u8 WEIGHTS_2[4] = {0, 21, 43, 64};
constexpr u8 WEIGHTS_3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr u8 WEIGHTS_4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

template <int Bits>
constexpr const u8* weights() {
    if constexpr (Bits == 2) return WEIGHTS_2;
    else if constexpr (Bits == 3) return WEIGHTS_3;
    else return WEIGHTS_4;
}

// The block as a 128-bit number; fields come off the bottom.
struct BitStream {
    u64 lo;
    u64 hi;

    template <int N>
    u64 take() noexcept {
        static_assert(N > 0 && N < 64);
        const u64 value = lo & ((u64{1} << N) - 1);
        lo = (lo >> N) | (hi << (64 - N));
        hi >>= N;
        return value;
    }
};

// Fields of Bits bits at the bottom of x, up to four, one per 16-bit lane:
// field f moves to bit 16f upward.
template <int Bits, int Count = 4>
constexpr u64 spread_to_lanes(u64 x) noexcept {
    constexpr u64 FIELD = (u64{1} << Bits) - 1;
    if constexpr (Count <= 2) return (x & FIELD) | ((x << (16 - Bits)) & (FIELD << 16));
    x &= (u64{1} << (4 * Bits)) - 1;
    x = (x | (x << (32 - 2 * Bits))) & (((u64{1} << (2 * Bits)) - 1) * 0x0000000100000001ull);
    x = (x | (x << (16 - Bits))) & (((u64{1} << Bits) - 1) * 0x0001000100010001ull);
    return x;
}

static_assert(spread_to_lanes<7>(0xFE0C101ull) == 0x007F000300020001ull);
static_assert(spread_to_lanes<1>(0xD) == 0x0001000100000001ull);
static_assert(spread_to_lanes<7, 2>(0x3F81ull) == 0x007F0001ull);

// Channel lane that a rotation exchanges with alpha: rotation 1 red, 2 green,
// 3 blue; rotation 0 names the alpha lane itself, so nothing changes.
inline unsigned rotated_lane(unsigned rotation) noexcept { return (rotation + 3) & 3; }

// Endpoints of one block, read in stream order: the red field of every
// endpoint, then green, blue and alpha; then the p-bits. Each endpoint ends
// as four 16-bit lanes R, G, B, A of 8-bit values. PBits: 0 none, 1 one per
// endpoint, 2 one per subset shared by its two endpoints (red, green, blue
// only). Modes without alpha bits get alpha 255. With Rotate, the lane
// `lane` is exchanged with the alpha lane.

// Eight fields of Bits bits at the bottom of x, one per byte: field f moves
// to bits 8f upward. Three halving steps, each moving the upper half of every
// group of fields up into its own slot.
template <int Bits>
constexpr u64 spread_fields(u64 x) noexcept {
    x &= (u64{1} << (8 * Bits)) - 1;
    x = (x | (x << (32 - 4 * Bits))) & (((u64{1} << (4 * Bits)) - 1) * 0x0000000100000001ull);
    x = (x | (x << (16 - 2 * Bits))) & (((u64{1} << (2 * Bits)) - 1) * 0x0001000100010001ull);
    x = (x | (x << (8 - Bits))) & (((u64{1} << Bits) - 1) * 0x0101010101010101ull);
    return x;
}

static_assert(spread_fields<3>(0xFAC688) == 0x0706050403020100ull);
static_assert(spread_fields<2>(0xE4E4) == 0x0302010003020100ull);
static_assert(spread_fields<4>(0x76543210) == 0x0706050403020100ull);

inline unsigned byte_of(u64 word, int n) noexcept { return static_cast<unsigned>(word >> (8 * n)) & 0xFF; }

// Makes room for the implied top bit (zero) of an anchor index whose top bit
// would sit at position `bit` of the expanded index word.
inline u64 insert_zero(u64 v, unsigned bit) noexcept {
    const u64 below = (u64{1} << bit) - 1;
    return (v & below) | ((v & ~below) << 1);
}

inline void store_pixel(u8* dst, u32 rgba) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, &rgba, 4);
    } else {
        dst[0] = static_cast<u8>(rgba);
        dst[1] = static_cast<u8>(rgba >> 8);
        dst[2] = static_cast<u8>(rgba >> 16);
        dst[3] = static_cast<u8>(rgba >> 24);
    }
}

// Palette entry of every pixel as one byte, pixels 0-7 in word[0] and 8-15
// in word[1], pixel i in byte i % 8 counted from the least significant end.
struct EntryWords {
    u64 word[2];
};

// The entries of a block's pixels in plain C++, for writers that take
// EntryWords.
struct WordEntries {
    // Single-index modes: subset * 2^IndexBits + index.
    template <int IndexBits, int Subsets>
    static EntryWords single_entries(u64 idx, unsigned partition) noexcept {
        EntryWords e{{spread_fields<IndexBits>(idx), spread_fields<IndexBits>(idx >> (8 * IndexBits))}};
        if constexpr (Subsets > 1) {
            const SubsetBytes& shape = (Subsets == 2 ? TWO_SUBSET_BYTES : THREE_SUBSET_BYTES)[partition];
            e.word[0] |= shape.word[0] << IndexBits;
            e.word[1] |= shape.word[1] << IndexBits;
        }
        return e;
    }

    // Dual-index modes: primary index | secondary index << PrimaryBits.
    template <int PrimaryBits, int SecondaryBits>
    static EntryWords dual_entries(u64 primary, u64 secondary) noexcept {
        return {{spread_fields<PrimaryBits>(primary) | (spread_fields<SecondaryBits>(secondary) << PrimaryBits),
                 spread_fields<PrimaryBits>(primary >> (8 * PrimaryBits)) |
                     (spread_fields<SecondaryBits>(secondary >> (8 * SecondaryBits)) << PrimaryBits)}};
    }
};

// Every pixel takes the palette entry named by its byte in `entries`. The
// palette holds Entries values, padded to a multiple of 8 with defined values.
struct PlainWriter : WordEntries {
    template <int Entries>
    static void write(const u32* palette, const EntryWords& entries, u8* dst, std::size_t pitch) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            u8 entry[16];
            std::memcpy(entry, entries.word, 16);
            for (int y = 0; y < 4; ++y) {
                u8* row = dst + y * pitch;
                for (int x = 0; x < 4; ++x) store_pixel(row + 4 * x, palette[entry[4 * y + x]]);
            }
        } else {
            for (int y = 0; y < 4; ++y) {
                u8* row = dst + y * pitch;
                for (int x = 0; x < 4; ++x) {
                    store_pixel(row + 4 * x, palette[byte_of(entries.word[y / 2], 4 * (y % 2) + x)]);
                }
            }
        }
    }
};

// Room for `entries` palette values rounded up to whole tables of eight.
constexpr int padded(int entries) { return (entries + 7) / 8 * 8; }

// Modes with one index per pixel for all four channels (0, 1, 2, 3, 6, 7).
// PBits: 0 none, 1 one per endpoint, 2 one per subset shared by its endpoints.
template <class Lanes, class Writer, int Mode, int Subsets, int PartitionBits, int ColorBits, int AlphaBits,
          int PBits, int IndexBits>
void decode_single_index(BitStream bits, u8* dst, std::size_t pitch) noexcept {
    bits.take<Mode + 1>();
    unsigned partition = 0;
    if constexpr (PartitionBits > 0) partition = static_cast<unsigned>(bits.take<PartitionBits>());

    const auto ends = Lanes::template read_endpoints<Subsets, ColorBits, AlphaBits, PBits>(bits);

    u64 idx = bits.take<16 * IndexBits - Subsets>();
    idx = insert_zero(idx, IndexBits - 1);
    if constexpr (Subsets == 2) {
        idx = insert_zero(idx, TWO_SUBSET_ANCHOR[partition] * IndexBits + IndexBits - 1);
    } else if constexpr (Subsets == 3) {
        const AnchorPair anchors = THREE_SUBSET_ANCHORS[partition];
        idx = insert_zero(idx, anchors.first * IndexBits + IndexBits - 1);
        idx = insert_zero(idx, anchors.second * IndexBits + IndexBits - 1);
    }

    // Palette entry of every pixel: subset * 2^IndexBits + index.
    const auto entries = Writer::template single_entries<IndexBits, Subsets>(idx, partition);

    constexpr int ENTRIES = 1 << IndexBits;
    u32 palette[padded(Subsets * ENTRIES)];
    for (int s = 0; s < Subsets; ++s) Lanes::template build_palette<IndexBits>(ends, s, ~u32{0}, palette + s * ENTRIES);
    if constexpr (padded(Subsets * ENTRIES) > Subsets * ENTRIES) {
        std::memset(palette + Subsets * ENTRIES, 0, sizeof palette - sizeof(u32) * Subsets * ENTRIES);
    }
    Writer::template write<Subsets * ENTRIES>(palette, entries, dst, pitch);
}

// Modes 4 and 5: one subset, rotation, separate colour and alpha indices.
// Both index sets are interpolated over all four lanes. A pixel keeps the
// colour index's result in every lane but the one that ends up holding the
// (rotated) alpha, and the alpha index's result there; mode 4's index
// selection swaps the two roles. The combinations of a primary and a
// secondary index form one palette, so each pixel makes a single look-up.
template <class Lanes, class Writer, int Mode, int ColorBits, int AlphaBits, int PrimaryBits, int SecondaryBits>
void decode_dual_index(BitStream bits, u8* dst, std::size_t pitch) noexcept {
    static_assert(PrimaryBits == 2);
    bits.take<Mode + 1>();
    const unsigned rotation = static_cast<unsigned>(bits.take<2>());
    unsigned selection = 0;
    if constexpr (Mode == 4) selection = static_cast<unsigned>(bits.take<1>());

    const unsigned lane = rotated_lane(rotation);
    const auto ends = Lanes::template read_endpoints<1, ColorBits, AlphaBits, 0, true>(bits, lane);

    const u64 primary = insert_zero(bits.take<16 * PrimaryBits - 1>(), PrimaryBits - 1);
    const u64 secondary = insert_zero(bits.take<16 * SecondaryBits - 1>(), SecondaryBits - 1);
    // Entry of a pixel: primary index | secondary index << PrimaryBits.
    const auto entries = Writer::template dual_entries<PrimaryBits, SecondaryBits>(primary, secondary);

    // Lanes that take the primary index; the secondary index takes the rest.
    const u32 color_lanes = ~(0xFFu << (8 * lane));
    const u32 primary_mask = selection ? ~color_lanes : color_lanes;

    constexpr int PRIMARY_ENTRIES = 1 << PrimaryBits;
    constexpr int SECONDARY_ENTRIES = 1 << SecondaryBits;
    u32 primary_palette[PRIMARY_ENTRIES];
    u32 secondary_palette[SECONDARY_ENTRIES];
    Lanes::template build_palette<PrimaryBits>(ends, 0, primary_mask, primary_palette);
    Lanes::template build_palette<SecondaryBits>(ends, 0, ~primary_mask, secondary_palette);

    u32 palette[PRIMARY_ENTRIES * SECONDARY_ENTRIES];
    for (int s = 0; s < SECONDARY_ENTRIES; ++s) {
        Lanes::combine(primary_palette, secondary_palette[s], palette + PRIMARY_ENTRIES * s);
    }
    Writer::template write<PRIMARY_ENTRIES * SECONDARY_ENTRIES>(palette, entries, dst, pitch);
}

// The decoder of one case of the mode field (countr_zero of byte 0 | 0x100):
// modes 0-7, and 8 for a block without a mode, which is transparent black.
template <class Lanes, class Writer, int Mode>
void decode_mode(BitStream bits, u8* dst, std::size_t pitch) noexcept {
    //                                                         mode subsets partition colour alpha p-bits index
    if constexpr (Mode == 0) decode_single_index<Lanes, Writer, 0, 3, 4, 4, 0, 1, 3>(bits, dst, pitch);
    else if constexpr (Mode == 1) decode_single_index<Lanes, Writer, 1, 2, 6, 6, 0, 2, 3>(bits, dst, pitch);
    else if constexpr (Mode == 2) decode_single_index<Lanes, Writer, 2, 3, 6, 5, 0, 0, 2>(bits, dst, pitch);
    else if constexpr (Mode == 3) decode_single_index<Lanes, Writer, 3, 2, 6, 7, 0, 1, 2>(bits, dst, pitch);
    else if constexpr (Mode == 4) decode_dual_index<Lanes, Writer, 4, 5, 6, 2, 3>(bits, dst, pitch);
    else if constexpr (Mode == 5) decode_dual_index<Lanes, Writer, 5, 7, 8, 2, 2>(bits, dst, pitch);
    else if constexpr (Mode == 6) decode_single_index<Lanes, Writer, 6, 1, 0, 7, 7, 1, 4>(bits, dst, pitch);
    else if constexpr (Mode == 7) decode_single_index<Lanes, Writer, 7, 2, 6, 5, 5, 1, 2>(bits, dst, pitch);
    else {
        for (int y = 0; y < 4; ++y) std::memset(dst + y * pitch, 0, 16);
    }
}

// The block as a 128-bit number.
inline BitStream block_bits(const std::uint8_t* block) noexcept {
    BitStream bits;
    std::memcpy(&bits.lo, block, 8);
    std::memcpy(&bits.hi, block + 8, 8);
    if constexpr (std::endian::native == std::endian::big) {
        bits.lo = __builtin_bswap64(bits.lo);
        bits.hi = __builtin_bswap64(bits.hi);
    }
    return bits;
}

inline unsigned mode_case(const std::uint8_t* block) noexcept {
    return static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(block[0]) | 0x100u));
}

// One block with the given endpoint arithmetic and pixel writer.
template <class Lanes, class Writer>
void decode_block(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    const BitStream bits = block_bits(block);
    switch (mode_case(block)) {
        case 0: decode_mode<Lanes, Writer, 0>(bits, dst, pitch); return;
        case 1: decode_mode<Lanes, Writer, 1>(bits, dst, pitch); return;
        case 2: decode_mode<Lanes, Writer, 2>(bits, dst, pitch); return;
        case 3: decode_mode<Lanes, Writer, 3>(bits, dst, pitch); return;
        case 4: decode_mode<Lanes, Writer, 4>(bits, dst, pitch); return;
        case 5: decode_mode<Lanes, Writer, 5>(bits, dst, pitch); return;
        case 6: decode_mode<Lanes, Writer, 6>(bits, dst, pitch); return;
        case 7: decode_mode<Lanes, Writer, 7>(bits, dst, pitch); return;
        default: decode_mode<Lanes, Writer, 8>(bits, dst, pitch); return;
    }
}

// The same decoders as a table indexed by mode_case, for decoders that call
// through it rather than branch.
using ModeDecoder = void (*)(BitStream, u8*, std::size_t) noexcept;

template <class Lanes, class Writer>
inline constexpr ModeDecoder MODE_DECODERS[9] = {
    decode_mode<Lanes, Writer, 0>, decode_mode<Lanes, Writer, 1>, decode_mode<Lanes, Writer, 2>,
    decode_mode<Lanes, Writer, 3>, decode_mode<Lanes, Writer, 4>, decode_mode<Lanes, Writer, 5>,
    decode_mode<Lanes, Writer, 6>, decode_mode<Lanes, Writer, 7>, decode_mode<Lanes, Writer, 8>};

}  // namespace kelvor::dds::bc7
