// PNG encoding of 8-bit RGB and RGBA images (the PNG specification, ISO/IEC
// 15948): signature, IHDR, the zlib stream (RFC 1950) in IDAT chunks, IEND.
// Every row is filtered with the candidate of the smallest sum of
// signed-byte magnitudes (filter.hpp); the filtered image is compressed in
// one piece with libdeflate at level 6, straight into the output buffer.
#include "png/write.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "png/filter.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvor::png {
namespace {

// Asks the kernel to back a large buffer with huge pages, which spares most
// page faults on its first write. Advice only: nothing changes if declined.
void advise_huge_pages([[maybe_unused]] Buffer& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
    if (buffer.size() < 2 * HUGE_PAGE) return;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
    const std::uintptr_t last = (start + buffer.size()) & ~std::uintptr_t{HUGE_PAGE - 1};
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// CRC-32 of a chunk's type and data, which lie next to each other at `type`.
std::uint32_t chunk_crc(const std::uint8_t* type, std::uint64_t data_length) {
    return libdeflate_crc32(0, type, static_cast<std::size_t>(4 + data_length));
}

constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint64_t HEADER_SIZE = 8 + 25;  // signature, IHDR chunk
constexpr std::uint64_t CHUNK_OVERHEAD = 12;    // length, type, CRC
constexpr std::uint64_t IEND_SIZE = 12;
constexpr int COMPRESSION_LEVEL = 6;

}  // namespace

Outcome<Buffer> encode_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                           std::uint64_t channels, std::uint64_t idat_limit, cpu::Level level) {
    if (width == 0) return Failure{"Zero width not allowed"};
    if (height == 0) return Failure{"Zero height not allowed"};
    if (channels != 3 && channels != 4) return Failure{"Expected an RGB or RGBA image"};
    if (width > MAX_IDAT_CHUNK || height > MAX_IDAT_CHUNK)
        return Failure{"Image dimensions exceed the PNG limit of 2147483647"};
    if (idat_limit == 0 || idat_limit > MAX_IDAT_CHUNK) idat_limit = MAX_IDAT_CHUNK;

    // Both extents are below 2^31 and channels at most 4, so none of these
    // products reaches 2^64.
    const unsigned bpp = static_cast<unsigned>(channels);
    const std::uint64_t row_size = width * channels;
    const std::uint64_t stride = row_size + 1;
    const std::uint64_t raw_size = height * stride;
    if (raw_size > SIZE_MAX) return Failure::no_memory(raw_size);

    // The filtered image: one filter-type byte and the filtered row per row.
    auto filtered = Buffer::uninitialised(raw_size);
    if (!filtered) return Failure::no_memory(raw_size);
    advise_huge_pages(*filtered);
    {
        auto zero_row = Buffer::zeroed(row_size);
        if (!zero_row) return Failure::no_memory(row_size);
        std::uint8_t* dst = filtered->data();
        const std::uint8_t* prev = zero_row->data();
        const std::uint8_t* row = pixels;
        for (std::uint64_t y = 0; y < height; ++y) {
            const FilterType type = pick_filter(level, row, prev, row_size, bpp);
            dst[0] = type;
            filter_row(level, type, row, prev, row_size, bpp, dst + 1);
            prev = row;
            row += row_size;
            dst += stride;
        }
    }

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(COMPRESSION_LEVEL));
    if (!compressor) return Failure{"Could not allocate the DEFLATE compressor", true};

    // Worst case: the whole stream, split into as many chunks as its bound
    // needs, each with its own framing. A bound below the input size means
    // the library's arithmetic wrapped: no such buffer could exist.
    const std::uint64_t bound = libdeflate_zlib_compress_bound(compressor.get(), static_cast<std::size_t>(raw_size));
    const std::uint64_t max_chunks = (bound + idat_limit - 1) / idat_limit;
    const std::uint64_t framing = HEADER_SIZE + max_chunks * CHUNK_OVERHEAD + IEND_SIZE;
    if (bound < raw_size || bound > UINT64_MAX - framing) return Failure{"The compressed image would not fit in memory", true};
    const std::uint64_t capacity = bound + framing;
    auto out_buffer = Buffer::uninitialised(capacity);
    if (!out_buffer) return Failure::no_memory(capacity);
    advise_huge_pages(*out_buffer);
    std::uint8_t* out = out_buffer->data();

    // Signature and IHDR.
    std::memcpy(out, SIGNATURE, 8);
    put_be32(out + 8, 13);
    std::memcpy(out + 12, "IHDR", 4);
    put_be32(out + 16, static_cast<std::uint32_t>(width));
    put_be32(out + 20, static_cast<std::uint32_t>(height));
    out[24] = 8;                        // bit depth
    out[25] = channels == 4 ? 6 : 2;    // colour type: RGBA or RGB
    out[26] = 0;                        // compression method
    out[27] = 0;                        // filter method
    out[28] = 0;                        // no interlacing
    put_be32(out + 29, chunk_crc(out + 12, 13));

    // The zlib stream goes where the first IDAT chunk's data begins.
    std::uint8_t* stream = out + HEADER_SIZE + 8;
    const std::uint64_t stream_size = libdeflate_zlib_compress(
        compressor.get(), filtered->data(), static_cast<std::size_t>(raw_size), stream, static_cast<std::size_t>(bound));
    *filtered = Buffer();  // no longer needed: give the memory back now
    compressor.reset();
    if (stream_size < 2 || stream[0] != 0x78 || stream[1] != 0x9C)
        return Failure{"DEFLATE compression did not produce a level-6 zlib stream"};

    // Spread the stream over its chunks, the last first, so that each moves
    // up into space no unmoved chunk still occupies.
    const std::uint64_t chunks = (stream_size + idat_limit - 1) / idat_limit;
    for (std::uint64_t k = chunks; k-- > 0;) {
        const std::uint64_t length = std::min(idat_limit, stream_size - k * idat_limit);
        std::uint8_t* chunk = out + HEADER_SIZE + k * (idat_limit + CHUNK_OVERHEAD);
        if (k != 0) std::memmove(chunk + 8, stream + k * idat_limit, static_cast<std::size_t>(length));
        put_be32(chunk, static_cast<std::uint32_t>(length));
        std::memcpy(chunk + 4, "IDAT", 4);
        put_be32(chunk + 8 + length, chunk_crc(chunk + 4, length));
    }
    std::uint64_t end = HEADER_SIZE + stream_size + chunks * CHUNK_OVERHEAD;

    // IEND: no data, so its CRC is that of the type alone.
    put_be32(out + end, 0);
    std::memcpy(out + end + 4, "IEND", 4);
    put_be32(out + end + 8, chunk_crc(out + end + 4, 0));
    end += IEND_SIZE;

    out_buffer->truncate(end);
    return std::move(*out_buffer);
}

}  // namespace kelvor::png

namespace kelvor {

Outcome<Buffer> write_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                          std::uint64_t channels) {
    return png::encode_png(pixels, height, width, channels, png::MAX_IDAT_CHUNK, cpu::level());
}

}  // namespace kelvor
