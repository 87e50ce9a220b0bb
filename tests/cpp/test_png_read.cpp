// read_png on damaged files: every input yields an image of the declared
// size or a failure with one of the module's texts, never a fault (run it in
// a -DKELVOR_SANITIZE=ON build to have reads and writes checked). Every
// instruction-set level this machine has gives the scalar level's outcome.
#include <libdeflate.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/cpu.hpp"
#include "png/read.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& png, const char* type, const Bytes& body) {
    put32(png, static_cast<std::uint32_t>(body.size()));
    std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    put32(png, libdeflate_crc32(0, png.data() + start, body.size() + 4));
}

// A file of `h` rows of random filtered bytes, with more data than the
// image needs. Every filter type byte is below 5; interlaced, the pass rows
// are not traced, and every byte is below 5.
Bytes make(std::mt19937& rng, std::uint32_t w, std::uint32_t h, std::uint8_t depth,
           std::uint8_t colour, bool interlace, std::size_t idat, const Bytes& extra_before) {
    static const unsigned spp[7] = {1, 0, 3, 1, 2, 0, 4};
    std::uint64_t bits = std::uint64_t(w) * spp[colour] * depth;
    const std::size_t stride = (bits + 7) / 8 + 1;
    // Generous: enough rows for every Adam7 pass as well.
    std::size_t raw_size = (h + 8) * stride * 2;
    Bytes raw(raw_size);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(interlace || i % stride == 0 ? rng() % 5 : rng());
    auto* c = libdeflate_alloc_compressor(6);
    Bytes z(libdeflate_zlib_compress_bound(c, raw.size()));
    z.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size()));
    libdeflate_free_compressor(c);

    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, static_cast<std::uint8_t>(interlace)});
    chunk(png, "IHDR", ihdr);
    png.insert(png.end(), extra_before.begin(), extra_before.end());
    for (std::size_t at = 0; at < z.size(); at += idat)
        chunk(png, "IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + idat)));
    chunk(png, "IEND", {});
    return png;
}

void fix_crcs(Bytes& v) {
    std::size_t pos = 8;
    while (pos + 12 <= v.size()) {
        std::uint32_t n = (std::uint32_t(v[pos]) << 24) | (v[pos + 1] << 16) | (v[pos + 2] << 8) | v[pos + 3];
        if (n > v.size() - pos - 12) break;
        std::uint32_t c = libdeflate_crc32(0, &v[pos + 4], n + 4);
        for (int k = 0; k < 4; ++k) v[pos + 8 + n + k] = static_cast<std::uint8_t>(c >> (24 - 8 * k));
        pos += 12 + n;
    }
}

// The same image, or the same failure.
bool same_read(const kelvor::Outcome<kelvor::Image>& a, const kelvor::Outcome<kelvor::Image>& b) {
    if (a.ok() != b.ok()) return false;
    if (!a.ok()) return a.failure().message == b.failure().message;
    const auto& x = a.value();
    const auto& y = b.value();
    return x.height == y.height && x.width == y.width && x.channels == y.channels &&
           x.pixels.size() == y.pixels.size() && std::memcmp(x.pixels.data(), y.pixels.data(), x.pixels.size()) == 0;
}

// The scalar level's outcome at every level.
void check_levels_agree(const Bytes& png) {
    using kelvor::cpu::Level;
    using kelvor::cpu::testing::LevelCap;
    auto read = [&](Level level) {
        LevelCap cap(level);
        return kelvor::read_png(png);
    };
    const auto scalar = read(Level::Scalar);
    for (Level level : kelvor_test::levels()) {
        kelvor_test::AtLevel at(level);
        CHECK(same_read(read(level), scalar));
    }
}

}  // namespace

int main() {
    std::mt19937 rng(2024);
    Bytes plte, trns, palette_chunks, grey_trns;
    for (int i = 0; i < 16 * 3; ++i) plte.push_back(static_cast<std::uint8_t>(i * 5));
    chunk(palette_chunks, "PLTE", plte);
    chunk(palette_chunks, "tRNS", {0, 128, 255});
    chunk(grey_trns, "tRNS", {0, 1});
    std::vector<Bytes> seeds = {
        make(rng, 23, 9, 8, 2, false, 1 << 20, {}),
        make(rng, 23, 9, 8, 2, false, 17, {}),
        make(rng, 19, 11, 16, 6, false, 13, {}),  // inflated chunk by chunk
        make(rng, 19, 11, 16, 0, true, 29, grey_trns),
        make(rng, 21, 13, 4, 3, true, 1 << 20, palette_chunks),
        make(rng, 33, 5, 2, 0, false, 7, grey_trns),
        make(rng, 9, 9, 8, 4, true, 5, {}),
        make(rng, 70, 6, 16, 2, true, 1 << 20, {}),
        make(rng, 70, 6, 16, 0, false, 1 << 20, {}),
        make(rng, 41, 7, 8, 0, false, 1 << 20, {}),
        make(rng, 37, 5, 8, 6, true, 1 << 20, {}),
        make(rng, 29, 4, 1, 3, false, 1 << 20, palette_chunks),
    };
    for (auto& s : seeds) {
        auto out = kelvor::read_png(s);
        CHECK(out.ok());
        check_levels_agree(s);
    }

    const std::string prefix = "Unreadable PNG: ";
    int decoded = 0;
    for (int it = 0; it < 40000; ++it) {
        Bytes v = seeds[rng() % seeds.size()];
        int ops = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < ops && !v.empty(); ++k) {
            std::size_t i = rng() % v.size();
            switch (rng() % 5) {
                case 0: v[i] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                case 1: v.resize(i); break;
                case 2: v.insert(v.begin() + static_cast<std::ptrdiff_t>(i), static_cast<std::uint8_t>(rng())); break;
                case 3: v[i] = static_cast<std::uint8_t>(rng()); break;
                default:
                    if (i + 4 <= v.size()) {
                        std::uint32_t x = rng() % 4 == 0 ? 0xffffffffu : static_cast<std::uint32_t>(rng() % 70000);
                        for (int b = 0; b < 4; ++b) v[i + b] = static_cast<std::uint8_t>(x >> (24 - 8 * b));
                    }
            }
        }
        if (rng() % 4 != 0) fix_crcs(v);  // let most damage reach past the checksums
        if (it % 16 == 0) check_levels_agree(v);
        auto out = kelvor::read_png(v);
        if (out.ok()) {
            ++decoded;
            const auto& im = out.value();
            CHECK(im.pixels.size() == im.height * im.width * im.channels);
            CHECK(im.channels >= 1 && im.channels <= 4);
        } else {
            const std::string& m = out.failure().message;
            CHECK(m.rfind(prefix, 0) == 0 || m == "PNG too large");
        }
    }
    CHECK(decoded > 1000);  // the damage is not all caught at the door
    return CHECK_RESULT();
}
