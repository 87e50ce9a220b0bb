// libFuzzer target: the PNG reader on arbitrary bytes, and every RGB or RGBA
// image it decodes written back with write_png and read again unchanged.
// Reading and writing run at every instruction-set level this machine has,
// and every level must give the scalar level's bytes (or failure). The image
// data also goes through the fast DEFLATE decoder and the careful one: what
// the fast one accepts, the careful one must accept with the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <libdeflate.h>

#include "digest.hpp"
#include "levels.hpp"
#include "png/chunks.hpp"
#include "png/inflate.hpp"
#include "png/read.hpp"
#include "png/write.hpp"

// libFuzzer's own mutations, for use inside the custom mutator.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_png: %s\n", what);
    std::abort();
}

// Keeps the round trip cheap on images that inflate to a lot of pixels.
constexpr std::uint64_t ROUND_TRIP_LIMIT = 1u << 22;

// ---------------------------------------------------------------------------
// Structure-aware mutation. A byte flipped inside a chunk almost always breaks
// its CRC, and one flipped in the zlib stream almost always breaks the stream,
// so plain mutations rarely get past the chunk layer. This mutator (a) edits
// the inflated image data (filter bytes, samples, its length) and compresses
// it again, or (b) mutates the file bytes as libFuzzer would; afterwards it
// usually recomputes every chunk CRC so that the change reaches the decoder.

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

struct Chunk {
    std::size_t start;  // offset of the length field
    std::uint32_t length;
};

std::vector<Chunk> chunks(const std::uint8_t* data, std::size_t size) {
    std::vector<Chunk> out;
    std::size_t pos = 8;
    while (pos + 12 <= size) {
        const std::uint32_t len = be32(data + pos);
        if (len > size - pos - 12) break;
        out.push_back({pos, len});
        pos += 12 + std::size_t(len);
    }
    return out;
}

void fix_crcs(std::uint8_t* data, std::size_t size) {
    for (const Chunk& c : chunks(data, size)) {
        const std::uint32_t crc = libdeflate_crc32(0, data + c.start + 4, 4 + std::size_t(c.length));
        put_be32(data + c.start + 8 + c.length, crc);
    }
}

bool is_idat(const std::uint8_t* data, const Chunk& c) {
    return std::memcmp(data + c.start + 4, "IDAT", 4) == 0;
}

// Replaces the IDAT run with one IDAT chunk of mutated, recompressed image data.
std::size_t mutate_image_data(std::uint8_t* data, std::size_t size, std::size_t max_size,
                              std::minstd_rand& rng) {
    const auto all = chunks(data, size);
    std::size_t first = all.size(), last = 0;
    std::vector<std::uint8_t> z;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!is_idat(data, all[i])) continue;
        if (first == all.size()) first = i;
        last = i;
        z.insert(z.end(), data + all[i].start + 8, data + all[i].start + 8 + all[i].length);
    }
    if (first == all.size() || z.size() < 2) return 0;
    constexpr std::size_t RAW_LIMIT = 1 << 18;
    std::vector<std::uint8_t> raw(RAW_LIMIT);
    std::size_t raw_size = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto r = libdeflate_deflate_decompress(d, z.data() + 2, z.size() - 2, raw.data(),
                                                 raw.size(), &raw_size);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS && r != LIBDEFLATE_SHORT_OUTPUT) return 0;
    raw.resize(std::max<std::size_t>(raw_size, 1) * 2 + 64);
    raw_size = LLVMFuzzerMutate(raw.data(), raw_size, raw.size());

    libdeflate_compressor* c = libdeflate_alloc_compressor(int(rng() % 10));
    std::vector<std::uint8_t> packed(libdeflate_zlib_compress_bound(c, raw_size));
    const std::size_t n = libdeflate_zlib_compress(c, raw.data(), raw_size, packed.data(), packed.size());
    libdeflate_free_compressor(c);
    if (n == 0) return 0;

    const std::size_t head = all[first].start;
    const std::size_t tail_start = all[last].start + 12 + all[last].length;
    const std::size_t tail = size - tail_start;
    const std::size_t total = head + 12 + n + tail;
    if (total > max_size) return 0;
    std::vector<std::uint8_t> out(total);
    std::memcpy(out.data(), data, head);
    put_be32(out.data() + head, std::uint32_t(n));
    std::memcpy(out.data() + head + 4, "IDAT", 4);
    std::memcpy(out.data() + head + 8, packed.data(), n);
    std::memcpy(out.data() + head + 12 + n, data + tail_start, tail);
    std::memcpy(data, out.data(), total);
    return total;
}

// The fast decoder stands in for the careful one only where it accepts, so
// it must never accept damage the careful one reports, nor decode other bytes.
void check_inflaters(std::span<const std::uint8_t> file) {
    using namespace kelvor::png;
    auto metadata = read_metadata(file);
    if (!metadata.ok()) return;
    const ImageData data = collect_image_data(file, metadata.value().image_data);
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> joined;
    for (const auto& [at, n] : data.pieces) {
        if (n == 0) continue;
        pieces.push_back({at, n});
        joined.insert(joined.end(), at, at + n);
    }
    constexpr std::uint64_t LIMIT = 1u << 18;
    std::vector<std::uint8_t> fast(LIMIT), careful(LIMIT);
    std::uint64_t got = 0;
    if (!inflate_pieces(pieces, fast.data(), LIMIT, got)) return;
    const InflateReport r = inflate_checked(joined.data(), joined.size(), careful.data(), LIMIT, {});
    if (r.end != InflateEnd::Finished || r.produced != got || std::memcmp(fast.data(), careful.data(), got) != 0)
        broken("the fast decoder accepted what the careful one does not, or decoded other bytes");
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    if (rng() % 3 == 0) {
        if (std::size_t n = mutate_image_data(data, size, max_size, rng)) {
            fix_crcs(data, n);
            return n;
        }
    }
    size = LLVMFuzzerMutate(data, size, max_size);
    if (rng() % 16 != 0) fix_crcs(data, size);  // now and then a CRC stays broken
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin(data, size);
    const std::span<const std::uint8_t> file(data, size);
    auto read = [&] { return kelvor::read_png(file); };
    auto result = fuzz::at_level(fuzz::Level::Scalar, read);
    fuzz::digest(result);
    if (auto level = fuzz::disagreeing_level(read, result))
        broken(fuzz::at_level_named("instruction-set levels read differently", *level).c_str());
    check_inflaters(file);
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

    auto write = [&] { return kelvor::write_png(im.pixels.data(), im.height, im.width, im.channels); };
    auto written = fuzz::at_level(fuzz::Level::Scalar, write);
    if (!written.ok()) broken("write_png refused a decoded image");
    if (auto level = fuzz::disagreeing_level(write, written))
        broken(fuzz::at_level_named("instruction-set levels write differently", *level).c_str());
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
