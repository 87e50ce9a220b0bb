// The block grid at every instruction-set level this machine has must give
// the bytes of the scalar level for every format, size and channel count;
// the per-format block decoders must equal their composition from the
// colour, explicit-alpha and interpolated-channel decoders; and a surface
// decoded straight into 3 or 4 channels must equal the natively decoded
// surface brought there by adjust_channels, at every level.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "common/cpu.hpp"
#include "dds/blocks.hpp"
#include "dds/read_dds.hpp"
#include "dds/uncompressed.hpp"

using namespace kelvor;
using namespace kelvor::dds;
using kelvor::cpu::Level;

namespace {

const std::vector<Level> LEVELS = kelvor_test::levels();

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = std::uint8_t(rng());
    return v;
}

bool same(const Outcome<Surface>& a, const Outcome<Surface>& b) {
    if (!a.ok() || !b.ok()) return false;
    const Surface& x = a.value();
    const Surface& y = b.value();
    return x.height == y.height && x.width == y.width && x.channels == y.channels &&
           x.pixels.size() == y.pixels.size() &&
           std::memcmp(x.pixels.data(), y.pixels.data(), x.pixels.size()) == 0;
}

void scalar_and_vector_paths_agree() {
    std::mt19937 rng(1);
    const BlockFormat formats[] = {BlockFormat::BC1, BlockFormat::BC2, BlockFormat::BC3,
                                   BlockFormat::BC4, BlockFormat::BC5, BlockFormat::BC7};
    // 1024 x 1026: a surface of several megabytes ending in a partial band.
    const std::uint32_t sizes[][2] = {{1, 1}, {4, 4}, {5, 3}, {13, 7}, {64, 32}, {67, 9}, {1024, 1026}};
    for (BlockFormat f : formats) {
        for (auto [w, h] : sizes) {
            const std::size_t block = (f == BlockFormat::BC1 || f == BlockFormat::BC4) ? 8 : 16;
            auto data = random_bytes(((w + 3) / 4) * ((h + 3) / 4) * block, rng);
            // Extremes of both palette kinds.
            if (data.size() >= 32) {
                std::memset(data.data(), 0xFF, 8);
                std::memset(data.data() + 16, 0x00, 8);
            }
            const Bytes bytes(data.data(), data.size());
            for (unsigned out = 1; out <= 4; ++out) {
                auto plain = decode_blocks(f, bytes, h, w, out, Level::Scalar);
                for (Level level : LEVELS) {
                    kelvor_test::AtLevel at(level);
                    CHECK(same(plain, decode_blocks(f, bytes, h, w, out, level)));
                }
                // Straight into `out` channels == native surface, then adjusted.
                auto native = decode_blocks(f, bytes, h, w, block_channels(f), Level::Scalar);
                CHECK(native.ok() && native.value().channels == block_channels(f));
                auto adjusted = adjust_channels(std::move(native.value()), out);
                CHECK(same(adjusted, plain));
            }
            // One byte short.
            for (Level level : LEVELS) {
                kelvor_test::AtLevel at(level);
                CHECK(!decode_blocks(f, Bytes(data.data(), data.size() - 1), h, w, block_channels(f), level).ok());
            }
        }
    }
}

void block_decoders_are_their_compositions() {
    std::mt19937 rng(2);
    for (int trial = 0; trial < 2000; ++trial) {
        auto b = random_bytes(16, rng);
        if (trial % 4 == 0) std::swap(b[0], b[1]);
        std::uint8_t whole[64], parts[64];

        std::memset(parts, 0xAA, 64);
        decode_bc1_block(b.data(), whole, 16);
        decode_color_block(b.data(), parts, 16, false);
        CHECK(std::memcmp(whole, parts, 64) == 0);

        decode_bc2_block(b.data(), whole, 16);
        decode_color_block(b.data() + 8, parts, 16, true);
        decode_explicit_alpha_block(b.data(), parts + 3, 16);
        CHECK(std::memcmp(whole, parts, 64) == 0);

        decode_bc3_block(b.data(), whole, 16);
        decode_color_block(b.data() + 8, parts, 16, true);
        decode_interpolated_alpha_block(b.data(), parts + 3, 16, 4);
        CHECK(std::memcmp(whole, parts, 64) == 0);

        // BC4: v, v, v, 255 from the interpolated channel at stride 1.
        std::uint8_t v[16];
        decode_bc4_block(b.data(), whole, 16);
        decode_interpolated_alpha_block(b.data(), v, 4, 1);
        bool ok = true;
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t* p = whole + (i / 4) * 16 + (i % 4) * 4;
            ok = ok && p[0] == v[i] && p[1] == v[i] && p[2] == v[i] && p[3] == 255;
        }
        CHECK(ok);

        // BC5: the two halves at stride 2, then 0 and 255.
        std::uint8_t rg[32];
        decode_bc5_block(b.data(), whole, 16);
        decode_interpolated_alpha_block(b.data(), rg, 8, 2);
        decode_interpolated_alpha_block(b.data() + 8, rg + 1, 8, 2);
        ok = true;
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t* p = whole + (i / 4) * 16 + (i % 4) * 4;
            ok = ok && p[0] == rg[2 * i] && p[1] == rg[2 * i + 1] && p[2] == 0 && p[3] == 255;
        }
        CHECK(ok);
    }
}

void uncompressed_decoders_match_adjusted_native(Level level) {
    std::mt19937 rng(3);
    auto data = random_bytes(1024 + 4 * 7 * 5, rng);
    const Bytes bytes(data.data(), data.size());
    for (unsigned out = 1; out <= 4; ++out) {
        for (unsigned ch : {1u, 2u, 4u}) {
            auto native = copy_packed(bytes, 5, 7, ch, false, ch, Level::Scalar);
            CHECK(same(adjust_channels(std::move(native.value()), out),
                       copy_packed(bytes, 5, 7, ch, false, out, level)));
        }
        auto swapped = copy_packed(bytes, 5, 7, 4, true, 4, Level::Scalar);
        CHECK(same(adjust_channels(std::move(swapped.value()), out), copy_packed(bytes, 5, 7, 4, true, out, level)));
        auto pal = expand_palette(bytes, 5, 7, 4);
        CHECK(same(adjust_channels(std::move(pal.value()), out), expand_palette(bytes, 5, 7, out)));
        for (bool alpha : {false, true}) {
            const std::array<std::uint32_t, 4> masks = {0xF800, 0x07E0, 0x001F, alpha ? 0x8421u : 0u};
            auto m = decode_masked(bytes, 5, 7, alpha, 16, masks, alpha ? 4 : 3, Level::Scalar);
            CHECK(same(adjust_channels(std::move(m.value()), out),
                       decode_masked(bytes, 5, 7, alpha, 16, masks, out, level)));
        }
    }
    // Channel counts outside 1..4 are refused, never written out of bounds.
    CHECK(!copy_packed(bytes, 1, 1, 4, false, 5, level).ok());
    CHECK(!copy_packed(bytes, 1, 1, 0, false, 4, level).ok());
    CHECK(!decode_blocks(BlockFormat::BC1, bytes, 1, 1, 0, level).ok());
}

// Inputs of exactly the size a surface needs, for every pixel count up to
// 40, so that a sanitizer build sees any read or write past either end of
// the vector loops (which reach a few bytes beyond each group of pixels).
// The bytes are checked against the masks' meaning.
void exact_sizes_stay_in_bounds(Level level) {
    std::mt19937 rng(4);
    for (std::uint32_t w = 1; w <= 40; ++w) {
        for (unsigned bpp : {3u, 4u}) {
            auto data = random_bytes(w * bpp, rng);
            const Bytes bytes(data.data(), data.size());
            const std::array<std::uint32_t, 4> masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
            for (unsigned out : {3u, 4u}) {
                auto m = decode_masked(bytes, 1, w, bpp == 4, bpp * 8, masks, out, level);
                CHECK(m.ok());
                bool ok = m.ok();
                for (std::uint32_t i = 0; ok && i < w; ++i) {
                    const std::uint8_t* p = m.value().pixels.data() + i * out;
                    const std::uint8_t* q = data.data() + i * bpp;
                    ok = p[0] == q[2] && p[1] == q[1] && p[2] == q[0] &&
                         (out == 3 || p[3] == (bpp == 4 ? q[3] : 255));
                }
                CHECK(ok);
                if (bpp == 4) {
                    auto c = copy_packed(bytes, 1, w, 4, true, out, level);
                    CHECK(c.ok() && std::memcmp(c.value().pixels.data(), m.value().pixels.data(), w * out) == 0);
                }
            }
        }
    }
}

}  // namespace

int main() {
    for (Level level : LEVELS) {
        kelvor_test::AtLevel at(level);
        exact_sizes_stay_in_bounds(level);
        uncompressed_decoders_match_adjusted_native(level);
    }
    scalar_and_vector_paths_agree();
    block_decoders_are_their_compositions();
    return CHECK_RESULT();
}
