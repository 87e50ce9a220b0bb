// BC7 block decoder: the worked blocks of the format description, mode
// selection by the lowest set bit, expansion and interpolation values, anchor
// positions, and the destination contract (pitch, nothing written outside),
// for the kernels of every instruction-set level this machine has (those the
// block grid of read_dds runs, bc7_kernels::select); and every level against
// the scalar one on runs of random blocks of every mode.

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>

#include "check.hpp"
#include "common/cpu.hpp"
#include "dds/bc7_kernels.hpp"

namespace {

using kelvor::cpu::Level;

using kelvor::dds::bc7_kernels::select;

// The kernels under test.
kelvor::dds::bc7_kernels::Kernels g_kernels = select(Level::Scalar);

// One block into RGBA pixels at dst + y * pitch + 4x.
void g_decode(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) {
    g_kernels.rows.rgba(block, 1, dst, pitch);
}

using Block = std::array<std::uint8_t, 16>;
using Pixel = std::array<int, 4>;

// Appends fields from bit 0 upward, least significant bit first.
struct BitWriter {
    Block bytes{};
    int position = 0;

    void put(unsigned value, int n) {
        for (int i = 0; i < n; ++i, ++position) {
            if ((value >> i) & 1) bytes[position / 8] |= static_cast<std::uint8_t>(1u << (position % 8));
        }
    }
};

struct Tile {
    std::array<std::uint8_t, 64> bytes{};
    Pixel at(int i) const {
        const std::uint8_t* p = bytes.data() + 4 * i;
        return {p[0], p[1], p[2], p[3]};
    }
};

Tile decode(const Block& block) {
    Tile tile;
    g_decode(block.data(), tile.bytes.data(), 16);
    return tile;
}

Block hex_block(const char* hex) {
    Block b{};
    for (int i = 0; i < 16; ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        b[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
    }
    return b;
}

void worked_mode6_block() {
    const Tile t = decode(hex_block("40C01FF007FC017F1132547698BADCFE"));
    const int expected[16] = {0, 16, 36, 52, 68, 84, 104, 120, 135, 151, 171, 187, 203, 219, 239, 255};
    for (int i = 0; i < 16; ++i) {
        const int v = expected[i];
        CHECK((t.at(i) == Pixel{v, v, v, v}));
    }
}

void worked_mode4_block() {
    const Tile t = decode(hex_block("30E0830FFE0FF8FFFFFFF9FFFFFFFFFF"));
    CHECK((t.at(0) == Pixel{255, 0, 0, 0}));
    for (int i = 1; i < 16; ++i) CHECK((t.at(i) == Pixel{0, 255, 255, 255}));
}

void modeless_block_is_transparent_black() {
    std::mt19937 rng(1);
    for (int trial = 0; trial < 100; ++trial) {
        Block b;
        for (auto& v : b) v = static_cast<std::uint8_t>(rng());
        b[0] = 0;
        Tile t;
        t.bytes.fill(0xAB);
        g_decode(b.data(), t.bytes.data(), 16);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{0, 0, 0, 0}));
    }
}

// A block whose endpoints are all the same colour decodes to that colour at
// every pixel whatever its partition and indices, so the colour shows which
// mode's field layout the decoder applied. Fields (mode 0 layout): partition
// 4 bits, 6 endpoints x RGB of 4 bits, 6 p-bits, indices.
void lowest_set_bit_selects_the_mode() {
    // 0x01 and 0x03: mode 0 (partitions 0 and 1). Endpoints (8, 10, 12) with
    // p-bit 1 are the 5-bit values 17, 21, 25.
    for (unsigned partition : {0u, 1u}) {
        BitWriter w;
        w.put(1, 1);
        w.put(partition, 4);
        for (unsigned c : {8u, 10u, 12u}) {
            for (int k = 0; k < 6; ++k) w.put(c, 4);
        }
        w.put(0x3F, 6);
        CHECK(w.bytes[0] == (partition ? 0x03 : 0x01));
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{140, 173, 206, 255}));
    }
    // 0x42: mode 1 with partition 16; 6-bit endpoints (40, 3, 63), shared
    // p-bits 1 give the 7-bit values 81, 7, 127.
    {
        BitWriter w;
        w.put(2, 2);
        w.put(16, 6);
        for (unsigned c : {40u, 3u, 63u}) {
            for (int k = 0; k < 4; ++k) w.put(c, 6);
        }
        w.put(3, 2);
        CHECK(w.bytes[0] == 0x42);
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{163, 14, 255, 255}));
    }
    // 0x80: mode 7; 5-bit colour (31, 0, 17) and alpha 0 with p-bits 1:
    // 6-bit values 63, 1, 35 and alpha 1.
    {
        BitWriter w;
        w.put(0x80, 8);
        w.put(9, 6);
        for (unsigned c : {31u, 0u, 17u, 0u}) {
            for (int k = 0; k < 4; ++k) w.put(c, 5);
        }
        w.put(0xF, 4);
        CHECK(w.bytes[0] == 0x80);
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{255, 4, 142, 4}));
    }
}

void expansion_of_stored_values() {
    // Mode 2 (5 bits, no p-bit): 1 -> 8, 16 -> 132; alpha opaque.
    {
        BitWriter w;
        w.put(4, 3);
        w.put(0, 6);
        for (unsigned c : {1u, 16u, 31u}) {
            for (int k = 0; k < 6; ++k) w.put(c, 5);
        }
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{8, 132, 255, 255}));
    }
    // Mode 5 (7-bit colour, 8-bit alpha, no p-bit): 1 -> 2, 64 -> 129.
    {
        BitWriter w;
        w.put(32, 6);
        w.put(0, 2);
        for (unsigned c : {1u, 64u, 0u}) {
            w.put(c, 7);
            w.put(c, 7);
        }
        w.put(77, 8);
        w.put(77, 8);
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{2, 129, 0, 77}));
    }
    // Mode 6 (7 bits plus p-bit): 127 with p-bit 1 -> 255.
    {
        BitWriter w;
        w.put(64, 7);
        for (int c = 0; c < 4; ++c) {
            w.put(127, 7);
            w.put(127, 7);
        }
        w.put(3, 2);
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) CHECK((t.at(i) == Pixel{255, 255, 255, 255}));
    }
}

void interpolation_weights() {
    // Mode 5, colour endpoints 0 and 127 (-> 0 and 255), alpha 0 and 255,
    // primary (colour) index i % 4, secondary (alpha) index 3 - i % 4.
    {
        BitWriter w;
        w.put(32, 6);
        w.put(0, 2);
        for (int c = 0; c < 3; ++c) {
            w.put(0, 7);
            w.put(127, 7);
        }
        w.put(0, 8);
        w.put(255, 8);
        for (int i = 0; i < 16; ++i) w.put(i % 4, i == 0 ? 1 : 2);
        for (int i = 0; i < 16; ++i) w.put(3 - i % 4, i == 0 ? 1 : 2);
        CHECK(w.position == 128);
        // Pixel 0's alpha index has only one bit: 3 is stored as 1.
        const int two_bit[4] = {0, 84, 171, 255};
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) {
            const int v = two_bit[i % 4];
            const int a = i == 0 ? 84 : two_bit[3 - i % 4];
            CHECK((t.at(i) == Pixel{v, v, v, a}));
        }
    }
    // Mode 4 with index selection 1: colour from the 3-bit index, alpha from
    // the 2-bit one; colour endpoints 0 and 31, alpha 0 and 63.
    {
        BitWriter w;
        w.put(16, 5);
        w.put(0, 2);
        w.put(1, 1);
        for (int c = 0; c < 3; ++c) {
            w.put(0, 5);
            w.put(31, 5);
        }
        w.put(0, 6);
        w.put(63, 6);
        for (int i = 0; i < 16; ++i) w.put(i % 2 ? 3 : 1, i == 0 ? 1 : 2);
        for (int i = 0; i < 16; ++i) w.put(i % 8, i == 0 ? 2 : 3);
        CHECK(w.position == 128);
        const int three_bit[8] = {0, 36, 72, 108, 147, 183, 219, 255};
        const Tile t = decode(w.bytes);
        for (int i = 0; i < 16; ++i) {
            const int v = three_bit[i % 8];
            const int a = i % 2 ? 255 : 84;
            CHECK((t.at(i) == Pixel{v, v, v, a}));
        }
    }
}

// Mode 3 (two subsets, 2-bit indices): subset 0 black to black, subset 1
// black to white. Indices are written with subset 1's anchor at `anchor`.
Block two_subset_block(unsigned partition, int anchor) {
    BitWriter w;
    w.put(8, 4);
    w.put(partition, 6);
    for (int c = 0; c < 3; ++c) {
        w.put(0, 7);
        w.put(0, 7);
        w.put(0, 7);
        w.put(127, 7);
    }
    w.put(0b1000, 4);
    for (int i = 0; i < 16; ++i) {
        const bool is_anchor = i == 0 || i == anchor;
        w.put(is_anchor ? (i % 4) & 1 : i % 4, is_anchor ? 1 : 2);
    }
    CHECK(w.position == 128);
    return w.bytes;
}

// Pixel i's stored index is i % 4, cut to one bit at the anchors 0 and `anchor`.
void check_two_subset_pixels(const Tile& t, const int (&subset)[16], int anchor) {
    const int two_bit[4] = {0, 84, 171, 255};
    for (int i = 0; i < 16; ++i) {
        const int index = (i == 0 || i == anchor) ? (i % 4) & 1 : i % 4;
        const int v = subset[i] ? two_bit[index] : 0;
        CHECK((t.at(i) == Pixel{v, v, v, 255}));
    }
}

void partition_17_anchor_shift() {
    // Shape 17: 0111 0001 0000 0000, anchor of subset 1 at pixel 2, so the
    // indices from pixel 3 on start one bit earlier than under shape 0
    // (0011 0011 0011 0011, anchor at pixel 15).
    const int shape17[16] = {0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    const int shape0[16] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    check_two_subset_pixels(decode(two_subset_block(17, 2)), shape17, 2);
    check_two_subset_pixels(decode(two_subset_block(0, 15)), shape0, 15);
}

void opaque_modes_and_pitch() {
    std::mt19937 rng(7);
    for (int mode = 0; mode < 8; ++mode) {
        for (int trial = 0; trial < 200; ++trial) {
            Block b;
            for (auto& v : b) v = static_cast<std::uint8_t>(rng());
            b[0] = static_cast<std::uint8_t>((b[0] << (mode + 1)) | (1u << mode));
            const Tile t = decode(b);
            if (mode < 4) {
                for (int i = 0; i < 16; ++i) CHECK(t.at(i)[3] == 255);
            }
            // A wider pitch places the same rows and leaves the gaps alone.
            std::array<std::uint8_t, 4 * 24> wide;
            wide.fill(0x5A);
            g_decode(b.data(), wide.data(), 24);
            for (int y = 0; y < 4; ++y) {
                CHECK(std::memcmp(wide.data() + 24 * y, t.bytes.data() + 16 * y, 16) == 0);
                for (int g = 16; g < 24; ++g) CHECK(wide[24 * y + g] == 0x5A);
            }
        }
    }
}

// Runs of random blocks of every mode (the lowest set bit of byte 0 picks
// it, and byte 0 zero is the modeless block) decode to the same bytes at
// every level, into RGBA and RGB surfaces.
void levels_agree() {
    constexpr int RUN = 3;
    const auto scalar = select(Level::Scalar).rows;
    std::mt19937 rng(11);
    for (Level level : kelvor_test::levels()) {
        kelvor_test::AtLevel at(level);
        const auto rows = select(level).rows;
        for (int trial = 0; trial < 20000; trial += RUN) {
            std::array<std::uint8_t, 16 * RUN> blocks;
            for (auto& v : blocks) v = static_cast<std::uint8_t>(rng());
            for (int k = 0; k < RUN; ++k) {
                const int mode = (trial + k) % 9;
                std::uint8_t& b0 = blocks[16 * k];
                b0 = mode == 8 ? 0 : static_cast<std::uint8_t>((b0 << (mode + 1)) | (1u << mode));
            }
            for (unsigned channels : {3u, 4u}) {
                const std::size_t pitch = 4 * RUN * channels;
                std::array<std::uint8_t, 4 * 4 * RUN * 4> want, got;
                want.fill(0x33);
                got.fill(0xCC);
                scalar.into(channels)(blocks.data(), RUN, want.data(), pitch);
                rows.into(channels)(blocks.data(), RUN, got.data(), pitch);
                CHECK(std::memcmp(want.data(), got.data(), 4 * pitch) == 0);
            }
        }
    }
}

}  // namespace

int main() {
    for (Level level : kelvor_test::levels()) {
        kelvor_test::AtLevel at(level);
        g_kernels = select(level);
        worked_mode6_block();
        worked_mode4_block();
        modeless_block_is_transparent_black();
        lowest_set_bit_selects_the_mode();
        expansion_of_stored_values();
        interpolation_weights();
        partition_17_anchor_shift();
        opaque_modes_and_pitch();
    }
    levels_agree();
    return CHECK_RESULT();
}
