// libFuzzer target: the DDS reader on arbitrary bytes.
//
// Every input must give either an image whose shape agrees with its buffer
// or a failure with a message; the sanitizers catch everything else. The file
// is read at every instruction-set level this machine has, and every level
// must give the bytes of the scalar level (the path of machines without the
// vector units). Block surfaces are also decoded into 1 to 4 channels at
// every level, which must agree with each other and with read_dds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "digest.hpp"
#include "levels.hpp"

#include "common/cpu.hpp"
#include "dds/blocks.hpp"
#include "dds/container.hpp"
#include "dds/read_dds.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_dds: %s\n", what);
    std::abort();
}

using kelvor::cpu::Level;

void check_block_paths(std::span<const std::uint8_t> file, const kelvor::Outcome<kelvor::Image>& read) {
    using namespace kelvor::dds;
    auto selected = select_format(file);
    if (!selected.ok() || selected.value().path != Selection::Path::Blocks) return;
    const Selection& s = selected.value();
    const auto pixels = file.subspan(s.offset);
    for (unsigned out = 1; out <= 4; ++out) {
        auto plain = decode_blocks(s.format, pixels, s.height, s.width, out, Level::Scalar);
        if (!plain.ok()) {
            if (read.ok()) broken("read_dds decoded what the block decoder refuses");
        } else if (out == s.out_channels && (!read.ok() || !fuzz::same_value(read.value(), plain.value()))) {
            broken("read_dds differs from the block decoder");
        }
        for (Level level : fuzz::levels()) {
            auto vector = decode_blocks(s.format, pixels, s.height, s.width, out, level);
            if (vector.ok() != plain.ok())
                broken(fuzz::at_level_named("a vector block path and the plain one disagree on failure", level).c_str());
            if (vector.ok() && !fuzz::same_value(vector.value(), plain.value()))
                broken(fuzz::at_level_named("a vector block path differs from the plain one", level).c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin(data, size);
    const std::span<const std::uint8_t> file(data, size);
    auto read = [&] { return kelvor::read_dds(file); };
    auto result = fuzz::at_level(Level::Scalar, read);
    fuzz::digest(result);
    if (auto level = fuzz::disagreeing_level(read, result))
        broken(fuzz::at_level_named("instruction-set levels read differently", *level).c_str());
    check_block_paths(file, result);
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
