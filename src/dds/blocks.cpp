// Block-compressed surfaces: the grid of 4x4 blocks and the BC1-BC5 block
// decoders in plain C++. The grid's row kernels come from
// blocks_kernels::select (BC1-BC5) and bc7_kernels::select (BC7). The formats are
// those of the block compression documentation of Direct3D (BC1-BC5, also
// known as DXT1-DXT5, ATI1 and ATI2) and of the Khronos Data Format
// standard ("S3TC", "RGTC").
//
// All palette arithmetic is exact integer multiply, add and shift.
#include "dds/blocks.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "dds/bc7_kernels.hpp"
#include "dds/blocks_kernels.hpp"
#include "dds/surface.hpp"

namespace kelvor::dds {
namespace {

using namespace blocks_kernels;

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
    // Without a branch: m = 1 for the four-colour palette, 0 for three.
    // Four colours: colour 2 from 2*e0 + e1 scaled by 351/128 (as 702/256)
    // and 2763/2048, colour 3 from e0 + 2*e1 likewise. Three colours:
    // colour 2 from e0 + e1 scaled by 1053/256 and 4145/2048, colour 3 zero.
    const std::uint32_t m = (c0 > c1 || opaque_only) ? 1 : 0;
    const std::uint32_t mul5 = 1053 - 351 * m, add5 = 125 - 3 * m;
    const std::uint32_t mul6 = 4145 - 1382 * m, add6 = 1019 + 20 * m;
    pal[2] = rgba(((r0 + r1 + m * r0) * mul5 + add5) >> 8, ((g0 + g1 + m * g0) * mul6 + add6) >> 11,
                  ((b0 + b1 + m * b0) * mul5 + add5) >> 8, 255);
    auto t5 = [](std::uint32_t s) { return (s * 351 + 61) >> 7; };
    auto t6 = [](std::uint32_t s) { return (s * 2763 + 1039) >> 11; };
    pal[3] = rgba(t5(r0 + 2 * r1), t6(g0 + 2 * g1), t5(b0 + 2 * b1), 255) & (0u - m);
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


// Writes the 16 four-byte pixels pixel(i), i = 4y + x, at dst + y * pitch + 4x.
template <class Pixel>
inline void write_block(std::uint8_t* dst, std::size_t pitch, Pixel pixel) noexcept {
    for (unsigned y = 0; y < 4; ++y, dst += pitch) {
        store_le32(dst + 0, pixel(4 * y + 0));
        store_le32(dst + 4, pixel(4 * y + 1));
        store_le32(dst + 8, pixel(4 * y + 2));
        store_le32(dst + 12, pixel(4 * y + 3));
    }
}

inline void bc1(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4];
    color_palette(b, false, pal);
    const std::uint32_t idx = load_le32(b + 4);
    write_block(dst, pitch, [&](unsigned i) { return pal[(idx >> (2 * i)) & 3]; });
}

inline void bc2(const std::uint8_t* b, std::uint8_t* dst, std::size_t pitch) noexcept {
    std::uint32_t pal[4];
    color_palette(b + 8, true, pal);
    for (auto& c : pal) c &= 0x00FFFFFFu;
    const std::uint64_t alpha = load_le64(b);
    const std::uint32_t idx = load_le32(b + 12);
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
    const std::uint32_t idx = load_le32(b + 12);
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
// The row kernels of `format` for `level`.
Rows rows_of(BlockFormat format, cpu::Level level) noexcept {
    if (format == BlockFormat::BC7) return bc7_kernels::select(level).rows;
    return blocks_kernels::select(level).of(format);
}

template <unsigned Out>
void decode_grid(const std::uint8_t* data, std::uint64_t block_size, std::uint32_t height,
                 std::uint32_t width, std::uint8_t* surface, BlockFormat format, cpu::Level level) noexcept {
    // Whole blocks of whole block rows go straight to the surface; the
    // others are decoded into the staging tile and cropped.
    constexpr unsigned Direct = (Out == 3 || Out == 4) ? Out : 4;
    const Rows rows_kernels = rows_of(format, level);
    const RowFn whole_rows = rows_kernels.into(Direct);
    const RowFn row = rows_kernels.rgba;
    const std::uint64_t per_row = (std::uint64_t(width) + 3) / 4;
    const std::uint64_t block_rows = (std::uint64_t(height) + 3) / 4;
    const std::size_t pitch = std::size_t(width) * Out;
    const std::uint64_t whole = width / 4;  // blocks that lie entirely inside a row
    alignas(16) std::uint8_t tile[64] = {};
    for (std::uint64_t by = 0; by < block_rows; ++by) {
        const unsigned rows = unsigned(std::min<std::uint64_t>(4, height - 4 * by));
        const std::uint8_t* blocks = data + by * per_row * block_size;
        std::uint8_t* out = surface + 4 * by * pitch;
        std::uint64_t bx = 0;
        if (Out == Direct && rows == 4 && whole > 0) {
            // Whole blocks write every byte of their four rows (each pixel
            // as a whole: a 4-byte store or part of a vector store), so only
            // the rest of the band is zeroed before its blocks land in it.
            const std::size_t direct = whole * 4 * Out;
            if (direct < pitch) {
                for (unsigned r = 0; r < 4; ++r) std::memset(out + r * pitch + direct, 0, pitch - direct);
            }
            whole_rows(blocks, whole, out, pitch);
            bx = whole;
        } else {
            std::memset(out, 0, rows * pitch);  // the band is zero before any block lands in it
        }
        for (; bx < per_row; ++bx) {
            const unsigned cols = unsigned(std::min<std::uint64_t>(4, width - 4 * bx));
            row(blocks + bx * block_size, 1, tile, 16);
            crop<Out>(tile, rows, cols, out + 4 * bx * Out, pitch);
        }
    }
}

}  // namespace

blocks_kernels::Kernels blocks_kernels::scalar_kernels() noexcept {
    return {{block_rows<Kernel<BlockFormat::BC1>>(), block_rows<Kernel<BlockFormat::BC2>>(),
             block_rows<Kernel<BlockFormat::BC3>>(), block_rows<Kernel<BlockFormat::BC4>>(),
             block_rows<Kernel<BlockFormat::BC5>>()}};
}

unsigned block_channels(BlockFormat format) noexcept {
    switch (format) {
        case BlockFormat::BC4: return 1;
        case BlockFormat::BC5: return 3;
        default: return 4;
    }
}

void decode_color_block(const std::uint8_t* color, std::uint8_t* dst, std::size_t pitch,
                        bool opaque_only) noexcept {
    std::uint32_t pal[4];
    color_palette(color, opaque_only, pal);
    const std::uint32_t idx = load_le32(color + 4);
    write_block(dst, pitch, [&](unsigned i) { return pal[(idx >> (2 * i)) & 3]; });
}

void decode_explicit_alpha_block(const std::uint8_t* alpha, std::uint8_t* dst,
                                 std::size_t pitch) noexcept {
    const std::uint64_t bits = load_le64(alpha);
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

Outcome<Surface> decode_blocks(BlockFormat format, Bytes data, std::uint32_t height, std::uint32_t width,
                               unsigned out, cpu::Level level) {
    if (out < 1 || out > 4) return Failure{"Unsupported DDS channel count"};
    const std::uint64_t block_size = block_bytes(format);
    const std::uint64_t blocks = ((std::uint64_t(width) + 3) / 4) * ((std::uint64_t(height) + 3) / 4);
    if (data.size() < blocks * block_size) return Failure{"Truncated DDS"};
    const std::uint64_t bytes = std::uint64_t(height) * width * out;
    auto buf = new_banded_surface(bytes);
    if (!buf.ok()) return buf.failure();
    std::uint8_t* s = buf.value().data();
    const std::uint8_t* d = data.data();
    switch (out) {
        case 1: decode_grid<1>(d, block_size, height, width, s, format, level); break;
        case 2: decode_grid<2>(d, block_size, height, width, s, format, level); break;
        case 3: decode_grid<3>(d, block_size, height, width, s, format, level); break;
        default: decode_grid<4>(d, block_size, height, width, s, format, level); break;
    }
    return Surface{std::move(buf.value()), height, width, out};
}

}  // namespace kelvor::dds
