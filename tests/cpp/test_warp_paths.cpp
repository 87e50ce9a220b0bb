// The warp's row kernels (scalar, AVX2, AVX-512 or NEON, as far as this processor has
// them) must give the same bytes: each level is held to the scalar one, on one
// thread and on the worker pool. The Python tests hold the default kernel to
// the NumPy transcription.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "common/cpu.hpp"
#include "warp/warp.hpp"

using kelvor::WarpInput;
using kelvor::cpu::Level;
using kelvor::cpu::testing::LevelCap;

namespace {

std::vector<std::uint8_t> run(const WarpInput& in, unsigned threads, Level level) {
    LevelCap cap(level);
    auto out = kelvor::warp(in, threads);
    if (!out.ok()) return {};
    const auto& px = out.value().pixels;
    return {px.data(), px.data() + px.size()};
}

// Every level gives the scalar level's bytes on the calling thread, and with
// `pooled` also on the worker pool.
void check_levels(const WarpInput& in, bool pooled = false) {
    const auto scalar = run(in, 1, Level::Scalar);
    CHECK(scalar.size() == in.size * in.size * in.channels);
    for (Level level : kelvor_test::levels()) {
        kelvor_test::AtLevel at(level);
        CHECK(run(in, 1, level) == scalar);
        if (pooled) CHECK(run(in, 0, level) == scalar);
    }
}

}  // namespace

int main() {
    std::mt19937 rng(12345);
    const float specials[] = {0.0f,  1.0f,  0.5f,  -0.0f, -1e-7f, 1.0000001f,
                              -3.0f, 7.5f,  1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    struct Shape {
        std::uint64_t h, w, c, s;
        bool premultiplied;
    };
    const Shape shapes[] = {{1, 1, 4, 9, true},    {2, 3, 4, 17, false}, {37, 23, 4, 35, true},
                            {64, 128, 4, 67, false}, {64, 128, 4, 64, true}, {13, 7, 3, 19, false},
                            {13, 7, 2, 19, false},   {13, 7, 1, 19, false}, {1, 40, 4, 16, true},
                            {256, 256, 4, 300, true}, {256, 256, 4, 300, false}, {99, 101, 3, 300, false},
                            {5, 2, 4, 40, true},     {5, 2, 4, 40, false},  {40, 1, 4, 24, false},
                            // Rows of 2^24 pixels, whose last column is still a float, and
                            // of 2^24 + 2, whose last column is not.
                            {1, std::uint64_t{1} << 24, 1, 12, false},
                            {1, (std::uint64_t{1} << 24) + 2, 1, 12, false}};
    for (const Shape& sh : shapes) {
        std::vector<std::uint8_t> image(sh.h * sh.w * sh.c);
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        if (sh.c == 4) {
            for (std::uint64_t i = 3; i < image.size(); i += 4) {
                image[i] = sh.premultiplied ? static_cast<std::uint8_t>(rng() % 3 ? rng() : 0)
                                            : static_cast<std::uint8_t>(200 + rng() % 56);
            }
        }
        std::vector<float> uv(sh.s * sh.s * 2);
        std::uniform_real_distribution<float> spread(-0.25f, 1.25f);
        for (auto& f : uv) {
            const unsigned pick = rng() % 8;
            if (pick == 0) {
                f = specials[rng() % (sizeof specials / sizeof specials[0])];
            } else if (pick == 1) {  // pixel centres and points halfway between them
                f = static_cast<float>(rng() % (2 * sh.w + 1)) / static_cast<float>(2 * sh.w);
            } else {
                f = spread(rng);
            }
        }
        check_levels({image.data(), sh.h, sh.w, sh.c, uv.data(), sh.s}, true);
    }
    // Whether an image is premultiplied turns on a single alpha below the
    // limit, wherever it lies: first, in the middle of a vector step, or last
    // (with 24 x 43 pixels, among the few after the last whole vector step).
    const std::uint64_t h = 24, s = 33;
    std::vector<float> uv(s * s * 2);
    for (auto& f : uv) f = std::uniform_real_distribution<float>(-0.1f, 1.1f)(rng);
    for (std::uint64_t w : {std::uint64_t{40}, std::uint64_t{43}}) {
        for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{21}, h * w / 2 + 5, h * w - 17, h * w - 1}) {
            std::vector<std::uint8_t> image(h * w * 4);
            for (auto& b : image) b = static_cast<std::uint8_t>(rng());
            for (std::uint64_t i = 3; i < image.size(); i += 4) image[i] = static_cast<std::uint8_t>(200 + rng() % 56);
            image[4 * at + 3] = 199;
            check_levels({image.data(), h, w, 4, uv.data(), s});
        }
    }
    // Premultiplied, an interpolated alpha of at most 1e-6 leaves the colour
    // 0 instead of dividing by it: columns of alpha 0 and 1 alternate, and
    // every u lies a few floats past a pixel centre, so the weight of the
    // next column is tiny.
    {
        const std::uint64_t h = 3, w = 4, s = 9;
        std::vector<std::uint8_t> image(h * w * 4);
        for (std::uint64_t i = 0; i < image.size(); ++i) {
            image[i] = i % 4 == 3 ? static_cast<std::uint8_t>(i / 4 % 2) : static_cast<std::uint8_t>(rng());
        }
        std::vector<float> uv(s * s * 2);
        for (std::uint64_t n = 0; n < s * s; ++n) {
            float u = (static_cast<float>(rng() % w) + 0.5f) / static_cast<float>(w);
            for (unsigned k = rng() % 4; k > 0; --k) u = std::nextafter(u, 2.0f);
            uv[2 * n] = u;
            uv[2 * n + 1] = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        }
        check_levels({image.data(), h, w, 4, uv.data(), s});
    }
    // Colour 255 everywhere, where every interpolated value lies at or next
    // to 255 (and, premultiplied, every quotient by alpha): the kernels must
    // round these to 255, never past it. One row and several, alpha from 0
    // up (premultiplied) or from 200 up (straight).
    for (const Shape& sh : {Shape{1, 40, 4, 24, true}, Shape{1, 40, 4, 24, false}, Shape{9, 11, 4, 33, true},
                            Shape{9, 11, 4, 33, false}, Shape{9, 11, 3, 33, false}}) {
        std::vector<std::uint8_t> image(sh.h * sh.w * sh.c, 255);
        if (sh.c == 4) {
            for (std::uint64_t i = 3; i < image.size(); i += 4) {
                image[i] = static_cast<std::uint8_t>(sh.premultiplied ? rng() % 256 : 200 + rng() % 56);
            }
        }
        std::vector<float> uv(sh.s * sh.s * 2);
        for (auto& f : uv) f = std::uniform_real_distribution<float>(-0.1f, 1.1f)(rng);
        check_levels({image.data(), sh.h, sh.w, sh.c, uv.data(), sh.s});
    }
    return CHECK_RESULT();
}
