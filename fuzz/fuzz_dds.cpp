// libFuzzer target: the DDS reader on arbitrary bytes.
//
// Every input must give either an image whose shape agrees with its buffer
// or a failure with a message; the sanitizers catch everything else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "digest.hpp"

#include "lib/read_dds.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_dds: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = kelvor::read_dds(std::span<const std::uint8_t>(data, size));
    fuzz::digest(result);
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
