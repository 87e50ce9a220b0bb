// libFuzzer target: the DDS reader on arbitrary bytes.
//
// Every input must give either an image whose shape agrees with its buffer
// or a failure with a message; the sanitizers catch everything else. Block
// surfaces are also decoded into 1 to 4 channels with and without vector
// instructions: the plain path is what machines without AVX2 run, and both
// must agree with each other and with read_dds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "digest.hpp"

#include "dds/dds.hpp"
#include "lib/read_dds.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_dds: %s\n", what);
    std::abort();
}

bool same(const kelvor::Image& a, const kelvor::Image& b) {
    return a.height == b.height && a.width == b.width && a.channels == b.channels &&
           a.pixels.size() == b.pixels.size() &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
}

void check_block_paths(std::span<const std::uint8_t> file, const kelvor::Outcome<kelvor::Image>& read) {
    using namespace kelvor::dds;
    auto selected = select_format(file);
    if (!selected.ok() || selected.value().path != Selection::Path::Blocks) return;
    const Selection& s = selected.value();
    const auto pixels = file.subspan(s.offset);
    for (unsigned out = 1; out <= 4; ++out) {
        auto vector = decode_blocks_with(s.format, pixels, s.height, s.width, out, true);
        auto plain = decode_blocks_with(s.format, pixels, s.height, s.width, out, false);
        if (vector.ok() != plain.ok()) broken("vector and plain block paths disagree on failure");
        if (!vector.ok()) {
            if (read.ok()) broken("read_dds decoded what the block decoder refuses");
            continue;
        }
        if (!same(vector.value(), plain.value())) broken("vector and plain block paths differ");
        if (out == s.out_channels && (!read.ok() || !same(read.value(), vector.value())))
            broken("read_dds differs from the block decoder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin(data, size);
    auto result = kelvor::read_dds(std::span<const std::uint8_t>(data, size));
    fuzz::digest(result);
    check_block_paths(std::span<const std::uint8_t>(data, size), result);
    if (!result.ok()) {
        if (result.failure().message.empty()) broken("failure without a message");
        return 0;
    }
    const kelvor::Image& im = result.value();
    if (im.channels != 3 && im.channels != 4) broken("channel count not 3 or 4");
    if (im.height < 1 || im.height > 16384 || im.width < 1 || im.width > 16384)
        broken("size outside 1..16384");
    if (im.pixels.size() != im.height * im.width * im.channels) broken("buffer size != shape");
    // Read every byte so that a short allocation shows up under ASan.
    unsigned sum = 0;
    for (std::uint64_t i = 0; i < im.pixels.size(); ++i) sum += im.pixels.data()[i];
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
