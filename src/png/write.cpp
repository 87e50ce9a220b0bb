// PNG encoding of 8-bit RGB and RGBA images (the PNG standard, ISO/IEC
// 15948): signature, IHDR, the zlib stream (RFC 1950) in IDAT chunks, IEND.
// Every row is filtered with the candidate of the smallest sum of
// signed-byte magnitudes (filter.hpp); the filtered image is compressed in
// one piece with libdeflate at level 6, straight into the output buffer.
#include "png/write.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.hpp"
#include "png/filter.hpp"
#include "png/filter_kernels.hpp"

namespace kelvor::png {
namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// CRC-32 of a chunk's type and data, which lie next to each other at `type`.
std::uint32_t chunk_crc(const std::uint8_t* type, std::uint64_t data_length) {
    return libdeflate_crc32(0, type, static_cast<std::size_t>(4 + data_length));
}

constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint64_t HEADER_SIZE = 8 + 25;  // signature, IHDR chunk
constexpr std::uint64_t CHUNK_OVERHEAD = 12;    // length, type, CRC
constexpr std::uint64_t IEND_SIZE = 12;
constexpr int COMPRESSION_LEVEL = 6;

// The filtered image: for every row its filter type byte and its bytes
// filtered with the type chosen for it.
Outcome<Buffer> filter_image(cpu::Level level, const std::uint8_t* pixels, std::uint64_t height,
                             std::uint64_t row_size, unsigned bpp) {
    const std::uint64_t stride = row_size + 1;
    const std::uint64_t raw_size = height * stride;
    if (raw_size > SIZE_MAX) return Failure::no_memory(raw_size);
    auto filtered = Buffer::uninitialised(raw_size);
    if (!filtered) return Failure::no_memory(raw_size);
    auto zero_row = Buffer::zeroed(row_size);
    if (!zero_row) return Failure::no_memory(row_size);
    std::uint8_t* dst = filtered->data();
    const std::uint8_t* prev = zero_row->data();
    const std::uint8_t* row = pixels;
    const filter_kernels::Kernels kernels = filter_kernels::select(level);
    for (std::uint64_t y = 0; y < height; ++y) {
        const FilterType type = pick_filter(kernels, row, prev, row_size, bpp);
        dst[0] = type;
        filter_row(kernels, type, row, prev, row_size, bpp, dst + 1);
        prev = row;
        row += row_size;
        dst += stride;
    }
    return std::move(*filtered);
}

// The signature and the IHDR chunk, HEADER_SIZE bytes.
void write_header(std::uint8_t* out, std::uint64_t height, std::uint64_t width, std::uint64_t channels) {
    std::memcpy(out, SIGNATURE, 8);
    store_be32(out + 8, 13);
    std::memcpy(out + 12, "IHDR", 4);
    store_be32(out + 16, static_cast<std::uint32_t>(width));
    store_be32(out + 20, static_cast<std::uint32_t>(height));
    out[24] = 8;                      // bit depth
    out[25] = channels == 4 ? 6 : 2;  // colour type: RGBA or RGB
    out[26] = 0;                      // compression method
    out[27] = 0;                      // filter method
    out[28] = 0;                      // no interlacing
    store_be32(out + 29, chunk_crc(out + 12, 13));
}

// Cuts the zlib stream of `stream_size` bytes, which lies where the first
// IDAT chunk's data begins, into IDAT chunks of at most `idat_limit` bytes,
// and returns where the last one ends. The chunks are framed last first, so
// that each moves up into space no unmoved chunk still occupies.
std::uint64_t frame_idat_chunks(std::uint8_t* out, std::uint64_t stream_size, std::uint64_t idat_limit) {
    const std::uint8_t* stream = out + HEADER_SIZE + 8;
    const std::uint64_t chunks = (stream_size + idat_limit - 1) / idat_limit;
    for (std::uint64_t k = chunks; k-- > 0;) {
        const std::uint64_t length = std::min(idat_limit, stream_size - k * idat_limit);
        std::uint8_t* chunk = out + HEADER_SIZE + k * (idat_limit + CHUNK_OVERHEAD);
        if (k != 0) std::memmove(chunk + 8, stream + k * idat_limit, static_cast<std::size_t>(length));
        store_be32(chunk, static_cast<std::uint32_t>(length));
        std::memcpy(chunk + 4, "IDAT", 4);
        store_be32(chunk + 8 + length, chunk_crc(chunk + 4, length));
    }
    return HEADER_SIZE + stream_size + chunks * CHUNK_OVERHEAD;
}

// IEND: no data, so its CRC is that of the type alone.
void write_iend(std::uint8_t* at) {
    store_be32(at, 0);
    std::memcpy(at + 4, "IEND", 4);
    store_be32(at + 8, chunk_crc(at + 4, 0));
}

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
    auto filtered = filter_image(level, pixels, height, width * channels, static_cast<unsigned>(channels));
    if (!filtered.ok()) return filtered.failure();
    const std::uint64_t raw_size = filtered.value().size();

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(COMPRESSION_LEVEL));
    if (!compressor) return Failure{"Could not allocate the DEFLATE compressor", true};

    // Worst case: the whole stream, split into as many chunks as its bound
    // needs, each with its own framing. A bound below the input size means
    // the library's arithmetic wrapped: no such buffer could exist.
    const std::uint64_t bound = libdeflate_zlib_compress_bound(compressor.get(), static_cast<std::size_t>(raw_size));
    const std::uint64_t max_chunks = (bound + idat_limit - 1) / idat_limit;
    const std::uint64_t framing = HEADER_SIZE + max_chunks * CHUNK_OVERHEAD + IEND_SIZE;
    if (bound < raw_size || bound > UINT64_MAX - framing)
        return Failure{"The compressed image would not fit in memory", true};
    const std::uint64_t capacity = bound + framing;
    auto out_buffer = Buffer::uninitialised(capacity);
    if (!out_buffer) return Failure::no_memory(capacity);
    std::uint8_t* out = out_buffer->data();
    write_header(out, height, width, channels);

    // The zlib stream goes where the first IDAT chunk's data begins.
    std::uint8_t* stream = out + HEADER_SIZE + 8;
    const std::uint64_t stream_size =
        libdeflate_zlib_compress(compressor.get(), filtered.value().data(), static_cast<std::size_t>(raw_size),
                                 stream, static_cast<std::size_t>(bound));
    filtered.value() = Buffer();  // no longer needed: give the memory back now
    compressor.reset();
    if (stream_size < 2 || stream[0] != 0x78 || stream[1] != 0x9C)
        return Failure{"DEFLATE compression did not produce a level-6 zlib stream"};

    const std::uint64_t end = frame_idat_chunks(out, stream_size, idat_limit);
    write_iend(out + end);
    out_buffer->truncate(end + IEND_SIZE);
    return std::move(*out_buffer);
}

}  // namespace kelvor::png

namespace kelvor {

Outcome<Buffer> write_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                          std::uint64_t channels) {
    return png::encode_png(pixels, height, width, channels, png::MAX_IDAT_CHUNK, cpu::level());
}

}  // namespace kelvor
