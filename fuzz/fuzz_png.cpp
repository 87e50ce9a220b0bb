// libFuzzer target: the PNG reader on arbitrary bytes, and every RGB or RGBA
// image it decodes written back with write_png and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "digest.hpp"

#include "lib/png_read.hpp"
#include "lib/png_write.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_png: %s\n", what);
    std::abort();
}

// Keeps the round trip cheap on images that inflate to a lot of pixels.
constexpr std::uint64_t ROUND_TRIP_LIMIT = 1u << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = kelvor::read_png(std::span<const std::uint8_t>(data, size));
    fuzz::digest(result);
    if (!result.ok()) {
        if (result.failure().message.empty()) broken("failure without a message");
        return 0;
    }
    const kelvor::Image& im = result.value();
    if (im.channels < 1 || im.channels > 4) broken("channel count not 1 to 4");
    if (im.height < 1 || im.width < 1 || im.height > 0x7fffffff || im.width > 0x7fffffff)
        broken("size outside the range of IHDR");
    if (im.pixels.size() != im.height * im.width * im.channels) broken("buffer size != shape");
    if (im.channels < 3 || im.pixels.size() > ROUND_TRIP_LIMIT) return 0;

    auto written = kelvor::write_png(im.pixels.data(), im.height, im.width, im.channels);
    if (!written.ok()) broken("write_png refused a decoded image");
    const kelvor::Buffer& png = written.value();
    fuzz::digest_bytes("png", png.data(), png.size());
    auto again = kelvor::read_png(std::span<const std::uint8_t>(png.data(), png.size()));
    if (!again.ok()) broken("read_png refused what write_png wrote");
    const kelvor::Image& back = again.value();
    if (back.height != im.height || back.width != im.width || back.channels != im.channels ||
        back.pixels.size() != im.pixels.size() ||
        std::memcmp(back.pixels.data(), im.pixels.data(), im.pixels.size()) != 0)
        broken("round trip changed the image");
    return 0;
}
