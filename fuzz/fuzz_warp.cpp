// libFuzzer target: the warp on fuzzer-chosen shapes, pixels and UV values
// (NaN, infinities and huge coordinates included), on one thread and on the
// worker pool, at every instruction-set level this machine has: all must
// agree byte for byte with the scalar level on one thread.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cpu.hpp"
#include "digest.hpp"
#include "levels.hpp"
#include "warp/warp.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_warp: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin(data, size);
    if (size < 4) return 0;
    // Source 1 to 64 pixels a side, 1 to 4 channels; UV maps 0 to 47 a side
    // (large enough for the parallel path on the pool).
    const std::uint64_t height = 1 + (data[0] & 63), width = 1 + (data[1] & 63);
    const std::uint64_t channels = 1 + (data[2] & 3);
    const std::uint64_t side = data[3] % 48 * (data[2] & 4 ? 4 : 1);
    data += 4;
    size -= 4;
    // Exactly sized inputs, so that ASan sees any read beyond them. The UV
    // values come from the input as raw float bits, the pixels follow them.
    std::vector<float> uv(side * side * 2);
    const std::size_t uv_bytes = std::min(size, uv.size() * sizeof(float));
    for (std::size_t i = 0; i < uv.size() * sizeof(float); ++i) {
        reinterpret_cast<std::uint8_t*>(uv.data())[i] = uv_bytes ? data[i % uv_bytes] : 0;
    }
    std::vector<std::uint8_t> image(height * width * channels);
    const std::uint8_t* px = data + uv_bytes;
    const std::size_t px_bytes = size - uv_bytes;
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = px_bytes ? px[i % px_bytes] : std::uint8_t(i * 97);
    }

    kelvor::WarpInput in;
    in.image = image.data();
    in.height = height;
    in.width = width;
    in.channels = channels;
    in.uv = uv.data();
    in.size = side;
    using kelvor::cpu::Level;
    using kelvor::cpu::testing::LevelCap;
    auto scalar = [&] {
        LevelCap cap(Level::Scalar);
        return kelvor::warp(in, 1);
    }();
    if (!scalar.ok()) broken("warp failed on a valid input");
    const kelvor::Image& a = scalar.value();
    if (a.height != side || a.width != side || a.channels != channels ||
        a.pixels.size() != side * side * channels)
        broken("output shape");
    auto same = [&](const kelvor::Outcome<kelvor::Image>& other) {
        if (!other.ok()) broken("warp failed on a valid input");
        const kelvor::Image& b = other.value();
        return b.pixels.size() == a.pixels.size() &&
               (a.pixels.size() == 0 || std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0);
    };
    for (Level level : fuzz::levels()) {
        LevelCap cap(level);
        if (!same(kelvor::warp(in, 1)))
            broken(fuzz::at_level_named("a vector kernel's output differs from the scalar one's", level).c_str());
        if (!same(kelvor::warp(in)))
            broken(fuzz::at_level_named("the pool's output differs from one thread's", level).c_str());
    }
    fuzz::digest(scalar);
    return 0;
}
