// libFuzzer target: the warp on fuzzer-chosen shapes, pixels and UV values
// (NaN, infinities and huge coordinates included), on one thread and on the
// worker pool, and with the AVX2 and the plain scalar kernels: all must agree
// byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "digest.hpp"
#include "lib/warp.hpp"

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
    auto one = kelvor::warp(in, 1);
    auto pool = kelvor::warp(in);
    auto scalar = kelvor::warp(in, 1, kelvor::WarpPath::Scalar);
    auto avx2 = kelvor::warp(in, 1, kelvor::WarpPath::Avx2);
    if (!one.ok() || !pool.ok() || !scalar.ok() || !avx2.ok()) broken("warp failed on a valid input");
    fuzz::digest(pool);
    const kelvor::Image& a = one.value();
    const kelvor::Image& b = pool.value();
    if (a.height != side || a.width != side || a.channels != channels ||
        a.pixels.size() != side * side * channels)
        broken("output shape");
    if (b.pixels.size() != a.pixels.size() ||
        (a.pixels.size() && std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size())))
        broken("the pool's output differs from one thread's");
    for (const auto* other : {&scalar, &avx2}) {
        const kelvor::Image& c = other->value();
        if (c.pixels.size() != a.pixels.size() ||
            (a.pixels.size() && std::memcmp(a.pixels.data(), c.pixels.data(), a.pixels.size())))
            broken("the kernels' outputs differ");
    }
    return 0;
}
