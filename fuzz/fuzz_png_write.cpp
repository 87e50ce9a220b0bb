// libFuzzer target: write_png on images of fuzzer-chosen shape and content,
// read back with read_png. The first four bytes choose the shape, the rest
// (repeated as needed) are the pixels. Every instruction-set level this
// machine has must write the scalar level's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "digest.hpp"
#include "levels.hpp"

#include "png/read.hpp"
#include "png/write.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_png_write: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin(data, size);
    if (size < 4) return 0;
    // Heights and widths 0 to 1023 (zero extents must be refused), 3 or 4 channels.
    const std::uint64_t height = ((data[0] << 8) | data[1]) & 0x3ff;
    const std::uint64_t width = ((data[2] << 8) | data[3]) & 0x3ff;
    const std::uint64_t channels = 3 + (data[0] >> 7);
    data += 4;
    size -= 4;
    const std::uint64_t n = height * width * channels;
    if (n > (1u << 20)) return 0;
    // Exactly n bytes, so that ASan sees any read beyond the image.
    std::vector<std::uint8_t> pixels(n);
    for (std::uint64_t i = 0; i < n; ++i) pixels[i] = size ? data[i % size] : std::uint8_t(i * 37);

    auto write = [&] { return kelvor::write_png(n ? pixels.data() : nullptr, height, width, channels); };
    auto written = fuzz::at_level(fuzz::Level::Scalar, write);
    if (auto level = fuzz::disagreeing_level(write, written))
        broken(fuzz::at_level_named("instruction-set levels write differently", *level).c_str());
    if (height == 0 || width == 0) {
        if (written.ok()) broken("an empty image was written");
        return 0;
    }
    if (!written.ok()) broken("write_png refused a valid image");
    const kelvor::Buffer& png = written.value();
    fuzz::digest_bytes("png", png.data(), png.size());
    auto back = kelvor::read_png(std::span<const std::uint8_t>(png.data(), png.size()));
    if (!back.ok()) broken("read_png refused what write_png wrote");
    const kelvor::Image& im = back.value();
    if (im.height != height || im.width != width || im.channels != channels ||
        im.pixels.size() != n || std::memcmp(im.pixels.data(), pixels.data(), n) != 0)
        broken("round trip changed the image");
    return 0;
}
