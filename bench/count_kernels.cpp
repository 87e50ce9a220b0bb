// Runs one kernel family alone, for counting its instructions under an
// emulator (scripts/arm64.sh --count-kernels):
//
//   count_kernels CASE LEVEL N
//
// CASE is one of the names `count_kernels list` prints; LEVEL a level of the
// build's ladder by its name (scalar, NEON, SSE2, AVX2, AVX-512; any case);
// N how many times the case runs. Everything else (the input, filled from a
// fixed seed, and the output buffers) is made the same way whatever N is,
// so that count(N) - count(0) is the kernels' own work. The output's size,
// the unit the counts are divided by, is printed with a checksum that keeps
// the results alive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/cpu.hpp"
#include "dds/blocks.hpp"
#include "dds/uncompressed.hpp"
#include "png/output_kernels.hpp"
#include "png/unfilter.hpp"
#include "warp/warp_kernels.hpp"

namespace {

using namespace kelvor;

// Images are SIDE x SIDE pixels.
constexpr std::uint64_t SIDE = 512;

struct Result {
    std::uint64_t checksum = 0;
    std::uint64_t units = 0;  // output bytes or pixels
    const char* unit = "";
};

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// A SIDE-row image of SIDE pixels of `bpp` bytes, every row with `filter`.
Result unfilter(std::uint8_t filter, unsigned bpp, cpu::Level level, int n) {
    const auto kernels = png::unfilter_kernels::select(level);
    const std::size_t row = SIDE * bpp, pitch = row + png::ROW_SLACK;
    const auto src = random_bytes(row * SIDE + png::ROW_SLACK);
    std::vector<std::uint8_t> dst(pitch * (SIDE + 1), 0);  // row 0: the zeros above the image
    std::uint64_t sum = 0;
    for (int k = 0; k < n; ++k) {
        for (std::size_t y = 0; y < SIDE; ++y) {
            png::unfilter_row(kernels, filter, dst.data() + pitch * (y + 1), src.data() + row * y,
                              dst.data() + pitch * y, row, bpp);
        }
        sum += dst[pitch * SIDE + static_cast<std::size_t>(k) % row];
    }
    return {sum, row * SIDE, "byte"};
}

// 16-bit RGBA rows cut to 8 bits.
Result strip16(cpu::Level level, int n) {
    const auto kernels = png::output_kernels::select(level);
    const std::size_t samples = SIDE * 4;
    const auto src = random_bytes(2 * samples * SIDE);
    std::vector<std::uint8_t> dst(samples * SIDE);
    std::uint64_t sum = 0;
    for (int k = 0; k < n; ++k) {
        for (std::size_t y = 0; y < SIDE; ++y) {
            kernels.strip16(src.data() + 2 * samples * y, dst.data() + samples * y, samples);
        }
        sum += dst[static_cast<std::size_t>(k) % dst.size()];
    }
    return {sum, dst.size(), "byte"};
}

// A SIDE x SIDE texture of random blocks into RGBA (BC7: the eight modes in
// turn, block by block).
Result blocks(dds::BlockFormat format, cpu::Level level, int n) {
    auto data = random_bytes(SIDE * SIDE * 4);
    if (format == dds::BlockFormat::BC7) {
        for (std::size_t i = 0; i < data.size(); i += 16) {
            const unsigned mode = (i / 16) % 8;  // the lowest set bit of the first byte
            data[i] = static_cast<std::uint8_t>((data[i] << (mode + 1)) | (1u << mode));
        }
    }
    const std::size_t bytes = SIDE * SIDE / 16 * dds::block_bytes(format);
    std::uint64_t sum = 0;
    for (int k = 0; k < n; ++k) {
        auto s = dds::decode_blocks(format, dds::Bytes(data.data(), bytes), SIDE, SIDE, 4, level);
        if (!s.ok()) std::abort();
        sum += s.value().pixels.data()[k];
    }
    return {sum, SIDE * SIDE, "pixel"};
}

// Uncompressed BGRA into RGBA.
Result bgra(cpu::Level level, int n) {
    const auto data = random_bytes(SIDE * SIDE * 4);
    std::uint64_t sum = 0;
    for (int k = 0; k < n; ++k) {
        auto s = dds::copy_packed(dds::Bytes(data.data(), data.size()), SIDE, SIDE, 4, true, 4, level);
        if (!s.ok()) std::abort();
        sum += s.value().pixels.data()[k];
    }
    return {sum, SIDE * SIDE, "pixel"};
}

// A SIDE x SIDE RGBA image through a SIDE x SIDE map of random coordinates
// in [0, 1], row by row on this thread, straight or premultiplied.
Result warp_rgba(bool premultiplied, cpu::Level level, int n) {
    const auto kernels = warp_kernels::select(level);
    const auto image = random_bytes(SIDE * SIDE * 4);
    std::vector<float> uv(SIDE * SIDE * 2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (auto& f : uv) f = unit(rng);
    std::vector<std::uint8_t> out(SIDE * SIDE * 4);
    static const warp_kernels::AlphaTable table;
    const warp_kernels::Plan plan{image.data(), premultiplied ? &table : nullptr,
                                  uv.data(), out.data(),
                                  SIDE, SIDE, 4, SIDE,
                                  static_cast<float>(SIDE), static_cast<float>(SIDE),
                                  static_cast<double>(SIDE - 1), static_cast<double>(SIDE - 1)};
    const warp_kernels::RowFn row = premultiplied ? kernels.rows.premultiplied : kernels.rows.straight[3];
    std::uint64_t sum = 0;
    for (int k = 0; k < n; ++k) {
        for (std::uint64_t i = 0; i < SIDE; ++i) row(plan, i);
        sum += out[static_cast<std::size_t>(k) % out.size()];
    }
    return {sum, SIDE * SIDE, "pixel"};
}

// The warp's alpha scan over an image whose alphas are all above the limit,
// so that it reads every pixel.
Result alpha_scan(cpu::Level level, int n) {
    const auto kernels = warp_kernels::select(level);
    auto image = random_bytes(SIDE * SIDE * 4);
    for (std::size_t i = 3; i < image.size(); i += 4) image[i] = 255;
    std::uint64_t sum = 0;
    for (int k = 0; k < n; ++k) sum += kernels.alpha_below(image.data(), SIDE * SIDE, 200) ? 1 : 0;
    return {sum, SIDE * SIDE, "pixel"};
}

struct Case {
    std::string name;
    Result (*run)(const Case&, cpu::Level, int);
    int a = 0;
    unsigned b = 0;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    const char* filters[] = {"sub", "up", "average", "paeth"};
    for (int f = 0; f < 4; ++f) {
        for (unsigned bpp = 1; bpp <= 4; ++bpp) {
            all.push_back({std::string(filters[f]) + "-" + std::to_string(bpp),
                           [](const Case& c, cpu::Level l, int n) {
                               return unfilter(static_cast<std::uint8_t>(c.a), c.b, l, n);
                           },
                           f + 1, bpp});
        }
    }
    all.push_back({"strip16", [](const Case&, cpu::Level l, int n) { return strip16(l, n); }});
    const char* formats[] = {"bc1", "bc2", "bc3", "bc4", "bc5", "bc7"};
    const dds::BlockFormat ids[] = {dds::BlockFormat::BC1, dds::BlockFormat::BC2, dds::BlockFormat::BC3,
                                    dds::BlockFormat::BC4, dds::BlockFormat::BC5, dds::BlockFormat::BC7};
    for (int f = 0; f < 6; ++f) {
        all.push_back({formats[f],
                       [](const Case& c, cpu::Level l, int n) {
                           return blocks(static_cast<dds::BlockFormat>(c.a), l, n);
                       },
                       static_cast<int>(ids[f])});
    }
    all.push_back({"bgra", [](const Case&, cpu::Level l, int n) { return bgra(l, n); }});
    all.push_back({"warp-rgba", [](const Case&, cpu::Level l, int n) { return warp_rgba(false, l, n); }});
    all.push_back({"warp-rgba-premultiplied",
                   [](const Case&, cpu::Level l, int n) { return warp_rgba(true, l, n); }});
    all.push_back({"alpha-scan", [](const Case&, cpu::Level l, int n) { return alpha_scan(l, n); }});
    return all;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: count_kernels CASE LEVEL N, or count_kernels list (cases) or levels\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const auto all = cases();
    if (argc == 2 && std::string_view(argv[1]) == "list") {
        for (const auto& c : all) std::printf("%s\n", c.name.c_str());
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "levels") {
        for (const auto l : cpu::testing::levels()) {
            std::printf("%s%s\n", cpu::name(l), cpu::testing::available(l) ? "" : " (not on this machine)");
        }
        return 0;
    }
    if (argc != 4) return usage();
    const Case* chosen = nullptr;
    for (const auto& c : all) {
        if (c.name == argv[1]) chosen = &c;
    }
    if (!chosen) {
        std::fprintf(stderr, "count_kernels: no case %s (count_kernels list)\n", argv[1]);
        return 2;
    }
    const cpu::Level* level = nullptr;
    const auto ladder = cpu::testing::levels();
    for (const auto& l : ladder) {
        if (same_name(cpu::name(l), argv[2])) level = &l;
    }
    if (!level) {
        std::fprintf(stderr, "count_kernels: no level %s in this build (count_kernels levels)\n", argv[2]);
        return 2;
    }
    if (!cpu::testing::available(*level)) {
        std::fprintf(stderr, "count_kernels: this machine cannot run level %s\n", cpu::name(*level));
        return 2;
    }
    char* end = nullptr;
    const long n = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || n < 0 || n > 1000000) return usage();
    const Result r = chosen->run(*chosen, *level, static_cast<int>(n));
    std::printf("%s %s: %llu %ss, checksum %llu\n", chosen->name.c_str(), cpu::name(*level),
                static_cast<unsigned long long>(r.units), r.unit, static_cast<unsigned long long>(r.checksum));
    return 0;
}
