// Block-compressed surfaces: the 4x4 block grid and the BC1-BC5 block
// decoders (BC7 blocks come from bc7.cpp).
//
// All palette arithmetic is exact integer multiply, add and shift.
#include <algorithm>
#include <bit>
#include <cstring>

#include "dds/bc7.hpp"
#include "dds/dds.hpp"

namespace kelvor::dds {

static_assert(std::endian::native == std::endian::little, "pixels are stored as little-endian words");

namespace {

inline void store32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                          std::uint32_t a) noexcept {
    return r | g << 8 | b << 16 | a << 24;
}

// The four colours of a colour half as R, G, B, A words. Colours 0 and 1
// are the endpoints scaled to 0..255 and rounded; colours 2 and 3 are the
// rounded thirds (or the rounded midpoint and transparent black), computed
// from the raw 5- and 6-bit fields.
inline void color_palette(const std::uint8_t* c, bool opaque_only, std::uint32_t pal[4]) noexcept {
    const std::uint32_t c0 = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8;
    const std::uint32_t c1 = std::uint32_t(c[2]) | std::uint32_t(c[3]) << 8;
    const std::uint32_t r0 = c0 >> 11, g0 = (c0 >> 5) & 63, b0 = c0 & 31;
    const std::uint32_t r1 = c1 >> 11, g1 = (c1 >> 5) & 63, b1 = c1 & 31;
    auto x5 = [](std::uint32_t v) { return (v * 527 + 23) >> 6; };
    auto x6 = [](std::uint32_t v) { return (v * 259 + 33) >> 6; };
    pal[0] = rgba(x5(r0), x6(g0), x5(b0), 255);
    pal[1] = rgba(x5(r1), x6(g1), x5(b1), 255);
    if (c0 > c1 || opaque_only) {
        auto t5 = [](std::uint32_t s) { return (s * 351 + 61) >> 7; };
        auto t6 = [](std::uint32_t s) { return (s * 2763 + 1039) >> 11; };
        pal[2] = rgba(t5(2 * r0 + r1), t6(2 * g0 + g1), t5(2 * b0 + b1), 255);
        pal[3] = rgba(t5(r0 + 2 * r1), t6(g0 + 2 * g1), t5(b0 + 2 * b1), 255);
    } else {
        auto h5 = [](std::uint32_t s) { return (s * 1053 + 125) >> 8; };
        auto h6 = [](std::uint32_t s) { return (s * 4145 + 1019) >> 11; };
        pal[2] = rgba(h5(r0 + r1), h6(g0 + g1), h5(b0 + b1), 255);
        pal[3] = 0;
    }
}

// The eight values of an interpolated channel: the endpoints, then the
// rounded sevenths (e0 > e1) or the rounded fifths followed by 0 and 255,
// with 16.16 fixed-point weights.
inline void alpha_palette(const std::uint8_t* b, std::uint32_t p[8]) noexcept {
    static constexpr std::uint32_t W7[6] = {56173, 46812, 37450, 28086, 18724, 9363};
    static constexpr std::uint32_t W5[4] = {52429, 39321, 26215, 13107};
    const std::uint32_t e0 = b[0], e1 = b[1];
    p[0] = e0;
    p[1] = e1;
    if (e0 > e1) {
        for (int k = 0; k < 6; ++k) p[2 + k] = (e0 * W7[k] + e1 * W7[5 - k] + 32768) >> 16;
    } else {
        for (int k = 0; k < 4; ++k) p[2 + k] = (e0 * W5[k] + e1 * W5[3 - k] + 32768) >> 16;
        p[6] = 0;
        p[7] = 255;
    }
}

// The 3-bit indices of an interpolated channel (bytes 2..7), pixel 0 lowest.
inline std::uint64_t alpha_indices(const std::uint8_t* b) noexcept { return load64(b) >> 16; }

// Writes the 16 four-byte pixels pixel(i), i = 4y + x, at dst + y * pitch + 4x.
template <class Pixel>
inline void write_block(std::uint8_t* dst, std::size_t pitch, Pixel pixel) noexcept {
    for (unsigned y = 0; y < 4; ++y, dst += pitch) {
        store32(dst + 0, pixel(4 * y + 0));
        store32(dst + 4, pixel(4 * y + 1));
        store32(dst + 8, pixel(4 * y + 2));
        store32(dst + 12, pixel(4 * y + 3));
    }
}

inline void bc1(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4];
    color_palette(b, false, pal);
    const std::uint32_t idx = load32(b + 4);
    write_block(dst, pitch, [&](unsigned i) { return pal[(idx >> (2 * i)) & 3]; });
}

inline void bc2(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4];
    color_palette(b + 8, true, pal);
    for (auto& c : pal) c &= 0x00FFFFFFu;
    const std::uint64_t alpha = load64(b);
    const std::uint32_t idx = load32(b + 12);
    write_block(dst, pitch, [&](unsigned i) {
        return pal[(idx >> (2 * i)) & 3] | std::uint32_t((alpha >> (4 * i)) & 15) * 17 << 24;
    });
}

inline void bc3(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4], ap[8];
    color_palette(b + 8, true, pal);
    for (auto& c : pal) c &= 0x00FFFFFFu;
    alpha_palette(b, ap);
    for (auto& a : ap) a <<= 24;
    const std::uint64_t aidx = alpha_indices(b);
    const std::uint32_t idx = load32(b + 12);
    write_block(dst, pitch,
                [&](unsigned i) { return pal[(idx >> (2 * i)) & 3] | ap[(aidx >> (3 * i)) & 7]; });
}

inline void bc4(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t p[8];
    alpha_palette(b, p);
    for (auto& v : p) v = v * 0x010101u | 0xFF000000u;
    const std::uint64_t idx = alpha_indices(b);
    write_block(dst, pitch, [&](unsigned i) { return p[(idx >> (3 * i)) & 7]; });
}

inline void bc5(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t r[8], g[8];
    alpha_palette(b, r);
    alpha_palette(b + 8, g);
    for (auto& v : r) v |= 0xFF000000u;
    for (auto& v : g) v <<= 8;
    const std::uint64_t ri = alpha_indices(b), gi = alpha_indices(b + 8);
    write_block(dst, pitch,
                [&](unsigned i) { return r[(ri >> (3 * i)) & 7] | g[(gi >> (3 * i)) & 7]; });
}

template <BlockFormat F>
struct Kernel;
template <>
struct Kernel<BlockFormat::BC1> {
    static constexpr std::size_t size = 8;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc1(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC2> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc2(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC3> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc3(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC4> {
    static constexpr std::size_t size = 8;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc4(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC5> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc5(b, d, p); }
};
template <>
struct Kernel<BlockFormat::BC7> {
    static constexpr std::size_t size = 16;
    static void decode(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept {
        decode_bc7_block(b, d, p);
    }
};

// Copies the first `rows` x `cols` pixels of a staging tile (4-byte pixels,
// pitch 16) to the surface, keeping the first Out bytes of each.
template <unsigned Out>
inline void crop(const std::uint8_t* tile, unsigned rows, unsigned cols, std::uint8_t* dst,
                 std::size_t pitch) noexcept {
    for (unsigned r = 0; r < rows; ++r, tile += 16, dst += pitch) {
        if constexpr (Out == 4) {
            std::memcpy(dst, tile, 4 * cols);
        } else if constexpr (Out == 3) {
            // Four-byte stores overlap the next pixel, which is written after;
            // the last pixel of the row gets exactly three bytes.
            unsigned c = 0;
            for (; c + 1 < cols; ++c) std::memcpy(dst + 3 * c, tile + 4 * c, 4);
            std::memcpy(dst + 3 * c, tile + 4 * c, 3);
        } else {
            for (unsigned c = 0; c < cols; ++c) std::memcpy(dst + Out * c, tile + 4 * c, Out);
        }
    }
}

template <BlockFormat F, unsigned Out>
void decode_grid(const std::uint8_t* data, std::uint32_t height, std::uint32_t width,
                 std::uint8_t* surface) noexcept {
    using K = Kernel<F>;
    const std::uint64_t per_row = (std::uint64_t(width) + 3) / 4;
    const std::uint64_t block_rows = (std::uint64_t(height) + 3) / 4;
    const std::size_t pitch = std::size_t(width) * Out;
    const std::uint64_t whole = width / 4;  // blocks that lie entirely inside a row
    alignas(16) std::uint8_t tile[64] = {};
    for (std::uint64_t by = 0; by < block_rows; ++by) {
        const unsigned rows = unsigned(std::min<std::uint64_t>(4, height - 4 * by));
        const std::uint8_t* blocks = data + by * per_row * K::size;
        std::uint8_t* out = surface + 4 * by * pitch;
        std::uint64_t bx = 0;
        if (Out == 4 && rows == 4) {
            for (; bx < whole; ++bx) K::decode(blocks + bx * K::size, out + 16 * bx, pitch);
        }
        for (; bx < per_row; ++bx) {
            const unsigned cols = unsigned(std::min<std::uint64_t>(4, width - 4 * bx));
            K::decode(blocks + bx * K::size, tile, 16);
            crop<Out>(tile, rows, cols, out + 4 * bx * Out, pitch);
        }
    }
}

template <BlockFormat F>
void decode_grid_to(const std::uint8_t* data, std::uint32_t height, std::uint32_t width,
                    std::uint8_t* surface, unsigned out) noexcept {
    switch (out) {
        case 1: decode_grid<F, 1>(data, height, width, surface); break;
        case 2: decode_grid<F, 2>(data, height, width, surface); break;
        case 3: decode_grid<F, 3>(data, height, width, surface); break;
        default: decode_grid<F, 4>(data, height, width, surface); break;
    }
}

}  // namespace

void decode_color_block(const std::uint8_t* color, std::uint8_t* dst, std::size_t pitch,
                        bool opaque_only) noexcept {
    std::uint32_t pal[4];
    color_palette(color, opaque_only, pal);
    const std::uint32_t idx = load32(color + 4);
    write_block(dst, pitch, [&](unsigned i) { return pal[(idx >> (2 * i)) & 3]; });
}

void decode_explicit_alpha_block(const std::uint8_t* alpha, std::uint8_t* dst,
                                 std::size_t pitch) noexcept {
    const std::uint64_t bits = load64(alpha);
    for (unsigned i = 0; i < 16; ++i) {
        dst[(i / 4) * pitch + 4 * (i % 4)] = std::uint8_t(((bits >> (4 * i)) & 15) * 17);
    }
}

void decode_interpolated_alpha_block(const std::uint8_t* block, std::uint8_t* dst,
                                     std::size_t pitch, std::size_t stride) noexcept {
    std::uint32_t p[8];
    alpha_palette(block, p);
    const std::uint64_t idx = alpha_indices(block);
    for (unsigned i = 0; i < 16; ++i) {
        dst[(i / 4) * pitch + stride * (i % 4)] = std::uint8_t(p[(idx >> (3 * i)) & 7]);
    }
}

void decode_bc1_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc1(b, d, p); }
void decode_bc2_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc2(b, d, p); }
void decode_bc3_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc3(b, d, p); }
void decode_bc4_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc4(b, d, p); }
void decode_bc5_block(const std::uint8_t* b, std::uint8_t* d, std::size_t p) noexcept { bc5(b, d, p); }

Outcome<Surface> decode_blocks(BlockFormat format, Bytes data, std::uint32_t height,
                               std::uint32_t width, unsigned out) {
    if (out < 1 || out > 4) return Failure{"Unsupported DDS channel count"};
    const std::uint64_t block_size =
        (format == BlockFormat::BC1 || format == BlockFormat::BC4) ? 8 : 16;
    const std::uint64_t blocks = ((std::uint64_t(width) + 3) / 4) * ((std::uint64_t(height) + 3) / 4);
    if (data.size() < blocks * block_size) return Failure{"Truncated DDS"};
    const std::uint64_t bytes = std::uint64_t(height) * width * out;
    auto buf = Buffer::zeroed(bytes);
    if (!buf) return Failure::no_memory(bytes);
    std::uint8_t* s = buf->data();
    const std::uint8_t* d = data.data();
    switch (format) {
        case BlockFormat::BC1: decode_grid_to<BlockFormat::BC1>(d, height, width, s, out); break;
        case BlockFormat::BC2: decode_grid_to<BlockFormat::BC2>(d, height, width, s, out); break;
        case BlockFormat::BC3: decode_grid_to<BlockFormat::BC3>(d, height, width, s, out); break;
        case BlockFormat::BC4: decode_grid_to<BlockFormat::BC4>(d, height, width, s, out); break;
        case BlockFormat::BC5: decode_grid_to<BlockFormat::BC5>(d, height, width, s, out); break;
        case BlockFormat::BC7: decode_grid_to<BlockFormat::BC7>(d, height, width, s, out); break;
    }
    return Surface{std::move(*buf), height, width, out};
}

}  // namespace kelvor::dds
