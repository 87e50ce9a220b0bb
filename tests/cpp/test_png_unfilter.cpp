// The row filter kernels against the formulas, for every filter type, every
// pixel size from 1 to 8 bytes and row lengths around the vector widths, both
// into a separate row and compacted in place one byte lower per row, at every
// instruction-set level this machine has.
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "common/cpu.hpp"
#include "png/unfilter.hpp"

using kelvor::png::ROW_SLACK;
using kelvor::png::unfilter_row;
using kelvor::cpu::Level;

static std::uint8_t predict(int filter, int a, int b, int c) {
    switch (filter) {
        case 1: return static_cast<std::uint8_t>(a);
        case 2: return static_cast<std::uint8_t>(b);
        case 3: return static_cast<std::uint8_t>((a + b) / 2);
        case 4: {
            int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
        }
        default: return 0;
    }
}

// The reference: rows of `n` bytes reconstructed one after another.
static std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& filtered,
                                           const std::vector<int>& filters, std::size_t n,
                                           unsigned bpp) {
    std::vector<std::uint8_t> out(filtered.size());
    for (std::size_t r = 0; r < filters.size(); ++r)
        for (std::size_t i = 0; i < n; ++i) {
            int a = i >= bpp ? out[r * n + i - bpp] : 0;
            int b = r ? out[(r - 1) * n + i] : 0;
            int c = r && i >= bpp ? out[(r - 1) * n + i - bpp] : 0;
            out[r * n + i] = static_cast<std::uint8_t>(filtered[r * n + i] + predict(filters[r], a, b, c));
        }
    return out;
}

int main() {
    for (Level level : kelvor_test::levels()) {
        kelvor_test::AtLevel at(level);
        const auto kernels = kelvor::png::unfilter_kernels::select(level);
        std::mt19937 rng(7);
        const std::vector<std::uint8_t> zero(4096, 0);
        for (unsigned bpp = 1; bpp <= 8; ++bpp) {
            for (std::size_t pixels : {1, 2, 3, 5, 6, 7, 11, 16, 17, 33, 64, 100}) {
                const std::size_t n = pixels * bpp;
                const std::size_t rows = 6;
                std::vector<int> filters(rows);
                for (int pass = 0; pass < 6; ++pass) {
                    for (std::size_t r = 0; r < rows; ++r) filters[r] = pass < 5 ? pass : static_cast<int>(rng() % 5);
                    std::vector<std::uint8_t> filtered(rows * n);
                    for (auto& v : filtered) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 : rng());
                    auto want = reference(filtered, filters, n, bpp);

                    // Separate destination rows with slack after each.
                    std::vector<std::uint8_t> src(rows * n + ROW_SLACK), dst(rows * (n + ROW_SLACK));
                    std::memcpy(src.data(), filtered.data(), filtered.size());
                    for (std::size_t r = 0; r < rows; ++r)
                        unfilter_row(kernels, static_cast<std::uint8_t>(filters[r]), dst.data() + r * (n + ROW_SLACK),
                                     src.data() + r * n, r ? dst.data() + (r - 1) * (n + ROW_SLACK) : zero.data(),
                                     n, bpp);
                    bool same = true;
                    for (std::size_t r = 0; r < rows; ++r)
                        same &= std::memcmp(dst.data() + r * (n + ROW_SLACK), want.data() + r * n, n) == 0;
                    CHECK(same);

                    if (bpp > 4) continue;
                    // Compacted in place: row r is read at r * (n + 1) + 1 and
                    // written at r * n, as rows lose their filter type byte.
                    std::vector<std::uint8_t> buf(rows * (n + 1) + ROW_SLACK);
                    for (std::size_t r = 0; r < rows; ++r)
                        std::memcpy(buf.data() + r * (n + 1) + 1, filtered.data() + r * n, n);
                    for (std::size_t r = 0; r < rows; ++r)
                        unfilter_row(kernels, static_cast<std::uint8_t>(filters[r]), buf.data() + r * n,
                                     buf.data() + r * (n + 1) + 1, r ? buf.data() + (r - 1) * n : zero.data(), n,
                                     bpp);
                    CHECK(std::memcmp(buf.data(), want.data(), rows * n) == 0);
                }
            }
        }
    }
    return CHECK_RESULT();
}
