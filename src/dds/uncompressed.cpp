// Uncompressed surfaces: packed 8-bit channels, bit-mask pixels, palettes;
// and the channel rule that brings a surface to 3 or 4 channels. The pixel
// formats are those of the DDS pixel-format structure (DDS_PIXELFORMAT) and
// the DXGI formats of the DX10 header. Byte shuffles come from
// uncompressed_kernels::select.
#include "dds/uncompressed.hpp"

#include <bit>
#include <cstring>

#include "common/bytes.hpp"
#include "dds/uncompressed_kernels.hpp"

namespace kelvor::dds {
namespace {

using uncompressed_kernels::OPAQUE;
using uncompressed_kernels::ZERO;

Failure truncated() { return Failure{"Truncated DDS"}; }

// Each pixel is widened to four bytes in q and cut to the first To. Both counts are template
// parameters, so the loop has no branch on them and the memcpy has a fixed size. Going from 4 to 1
// therefore keeps the first channel alone, not a mix of the colours.
template <unsigned From, unsigned To>
void convert(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count) noexcept {
    for (std::uint64_t i = 0; i < count; ++i, src += From, dst += To) {
        std::uint8_t q[4];
        if constexpr (From == 1) {
            q[0] = q[1] = q[2] = src[0];
            q[3] = 255;
        } else if constexpr (From == 2) {
            q[0] = q[1] = q[2] = src[0];
            q[3] = src[1];
        } else if constexpr (From == 3) {
            q[0] = src[0];
            q[1] = src[1];
            q[2] = src[2];
            q[3] = 255;
        } else {
            std::memcpy(q, src, 4);
        }
        std::memcpy(dst, q, To);
    }
}

// Turns the run-time target count into a template argument, once per call rather than once per
// pixel. A count outside 1 to 4 writes nothing.
template <unsigned From>
void convert_from(const std::uint8_t* src, std::uint8_t* dst, unsigned to,
                  std::uint64_t count) noexcept {
    switch (to) {
        case 1: convert<From, 1>(src, dst, count); break;
        case 2: convert<From, 2>(src, dst, count); break;
        case 3: convert<From, 3>(src, dst, count); break;
        case 4: convert<From, 4>(src, dst, count); break;
    }
}

// One mask of the masked path: its shift, the largest value it holds, and
// (for small ranges) a table of the scaled bytes.
struct Channel {
    // The shift is the number of zero bits below the mask, and max is the mask moved down by it,
    // so (value & mask) >> shift never exceeds max. A null table means that the byte is computed
    // for each pixel.
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint64_t max = 0;
    const std::uint8_t* table = nullptr;

    std::uint8_t operator()(std::uint32_t value) const noexcept {
        const std::uint64_t v = (value & mask) >> shift;
        if (table) return table[v];
        // Scales 0..max to 0..255, rounded to nearest. With a 5-bit mask, max is 31 and v = 16
        // gives (4080 + 15) / 31 = 132. The sum is 64 bits wide because a wide mask times 255
        // would overflow 32. A max of 0 would divide by zero, so decode_masked gives zero masks a
        // table instead.
        return std::uint8_t((v * 255 + max / 2) / max);
    }
};

// A zero mask gives 0; the missing alpha of a 3-channel surface gives 255.
constexpr std::uint8_t ZERO_TABLE[1] = {0};
// One entry is enough for both tables: a zero mask always yields index 0.
constexpr std::uint8_t OPAQUE_TABLE[1] = {255};

// Four channels from each pixel, of which the first Out are kept; Tables:
// every channel has its table.
template <unsigned Bpp, bool Tables, unsigned Out>
void masked_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                   const Channel* channel) noexcept {
    // Local copies: the byte stores below could otherwise alias them.
    const Channel ch[4] = {channel[0], channel[1], channel[2], channel[3]};
    const std::uint8_t* const t0 = ch[0].table;
    const std::uint8_t* const t1 = ch[1].table;
    const std::uint8_t* const t2 = ch[2].table;
    const std::uint8_t* const t3 = ch[3].table;
    const std::uint32_t m0 = ch[0].mask, m1 = ch[1].mask, m2 = ch[2].mask, m3 = ch[3].mask;
    const unsigned s0 = ch[0].shift, s1 = ch[1].shift, s2 = ch[2].shift, s3 = ch[3].shift;
    for (std::uint64_t i = 0; i < count; ++i, src += Bpp, dst += Out) {
        std::uint32_t value = 0;
        // Builds the pixel as a little-endian number whatever the byte order of the machine. The
        // bytes 00 F8 become 0xF800; under mask 0xF800 with shift 11 that is 31, the top of the
        // range, so the channel is 255.
        for (unsigned k = 0; k < Bpp; ++k) value |= std::uint32_t(src[k]) << (8 * k);
        std::uint8_t q[4];
        if constexpr (Tables) {
            q[0] = t0[(value & m0) >> s0];
            q[1] = t1[(value & m1) >> s1];
            q[2] = t2[(value & m2) >> s2];
            q[3] = t3[(value & m3) >> s3];
        } else {
            // At least one channel has no table here, so each one decides for itself whether to
            // look up or to compute.
            for (unsigned c = 0; c < 4; ++c) q[c] = ch[c](value);
        }
        std::memcpy(dst, q, Out);
    }
}

template <unsigned Bpp, bool Tables>
void masked_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                   const Channel* ch, unsigned out) noexcept {
    switch (out) {
        case 1: masked_pixels<Bpp, Tables, 1>(src, dst, count, ch); break;
        case 2: masked_pixels<Bpp, Tables, 2>(src, dst, count, ch); break;
        case 3: masked_pixels<Bpp, Tables, 3>(src, dst, count, ch); break;
        // The default stands for 4, as decode_masked has already refused anything outside 1 to 4.
        default: masked_pixels<Bpp, Tables, 4>(src, dst, count, ch); break;
    }
}

template <unsigned Bpp>
void masked_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                   const Channel* ch, unsigned out) noexcept {
    // The faster loop reads all four tables unconditionally, so a single channel without one sends
    // the whole surface to the general loop. Unused and missing channels don't prevent it, since
    // they have one-entry tables.
    if (ch[0].table && ch[1].table && ch[2].table && ch[3].table) {
        masked_pixels<Bpp, true>(src, dst, count, ch, out);
    } else {
        masked_pixels<Bpp, false>(src, dst, count, ch, out);
    }
}

// Masks that each cover one whole byte of the pixel (or nothing) scale by
// 255 / 255: the channel is that byte. Such surfaces are a byte shuffle.
// pick[c] is the byte of output channel c: 0..Bpp-1, ZERO or OPAQUE.

// Pixels of Bpp (3 or 4) bytes to `out` (3 or 4) bytes by `pick`.
template <unsigned Bpp>
void byte_shuffle_to(const std::uint8_t* src, std::uint8_t* dst, unsigned out, std::uint64_t count,
                     const std::uint8_t* pick, cpu::Level level) noexcept {
    // The first index is the pixel size less 3, the second is 0 for three output bytes and 1 for
    // four. Any other `out` would pick the three-byte kernel, so callers must check it first.
    uncompressed_kernels::select(level).shuffle[Bpp - 3][out == 4](src, dst, count, pick);
}

// Fills `pick` and returns true when a shuffle can replace the scaling. On false, `pick` may be
// only partly written and must not be used.
template <unsigned Bpp>
bool byte_masks(const std::array<std::uint32_t, 4>& masks, unsigned channels,
                std::uint8_t pick[4]) noexcept {
    for (unsigned c = 0; c < 4; ++c) {
        if (c >= channels) {
            pick[c] = OPAQUE;
            continue;
        }
        const std::uint32_t m = masks[c];
        if (m == 0) {
            pick[c] = ZERO;
            continue;
        }
        // The lowest set bit names the byte, and the mask must then be exactly that byte.
        // 0x00FF0000 has 16 zero bits below it, so k = 2 and it passes; 0x00000FF0 gives k = 0 but
        // isn't 0xFF, so it fails. A byte beyond the pixel, such as k = 3 with three-byte pixels,
        // is refused because the shuffle would have no source for it.
        const int k = std::countr_zero(m) / 8;
        if (k >= int(Bpp) || m != std::uint32_t(0xFF) << (8 * k)) return false;
        pick[c] = std::uint8_t(k);
    }
    return true;
}

template <unsigned Bpp>
void masked_surface(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                    const Channel* ch, unsigned channels, unsigned out,
                    const std::array<std::uint32_t, 4>& masks, cpu::Level level) noexcept {
    std::uint8_t pick[4];
    // Shuffle kernels exist only for three or four output bytes, so one or two channels take the
    // mask loop even when every mask is a whole byte.
    if (out >= 3 && byte_masks<Bpp>(masks, channels, pick)) {
        byte_shuffle_to<Bpp>(src, dst, out, count, pick, level);
        return;
    }
    masked_pixels<Bpp>(src, dst, count, ch, out);
}

}  // namespace

uncompressed_kernels::Kernels uncompressed_kernels::scalar_kernels() noexcept {
    // The order must match the indexing in byte_shuffle_to: source pixel size first, then output
    // size.
    return {{{shuffle_scalar<3, 3>, shuffle_scalar<3, 4>}, {shuffle_scalar<4, 3>, shuffle_scalar<4, 4>}}};
}

void convert_pixels(const std::uint8_t* src, unsigned from, std::uint8_t* dst, unsigned to,
                    std::uint64_t count) noexcept {
    // Equal counts are copied as they are, which is more than a shortcut: two channels widened and
    // cut to two would turn v a into v v and lose the alpha. An empty image skips memcpy, whose
    // pointers must be valid even for a size of 0.
    if (from == to) {
        if (count) std::memcpy(dst, src, count * from);
        return;
    }
    switch (from) {
        case 1: convert_from<1>(src, dst, to, count); break;
        case 2: convert_from<2>(src, dst, to, count); break;
        case 3: convert_from<3>(src, dst, to, count); break;
        case 4: convert_from<4>(src, dst, to, count); break;
    }
}

Outcome<Surface> copy_packed(Bytes data, std::uint32_t height, std::uint32_t width,
                             unsigned channels, bool swap, unsigned out, cpu::Level level) {
    // Swapping needs four channels, because both swapping branches below read four bytes per
    // pixel.
    if (channels < 1 || channels > 4 || out < 1 || out > 4 || (swap && channels != 4)) {
        return Failure{"Unsupported DDS channel count"};
    }
    const std::uint64_t pixels = std::uint64_t(height) * width;
    // Only a shortfall is an error; bytes beyond the surface are ignored.
    if (data.size() < pixels * channels) return truncated();
    auto buf = new_surface(pixels * out);
    if (!buf.ok()) return buf.failure();
    const std::uint8_t* src = data.data();
    std::uint8_t* dst = buf.value().data();
    // The kernels serve the four-channel cases that really move or drop bytes. Unswapped four to
    // four is left to convert_pixels, which makes it a single memcpy.
    if (channels == 4 && out >= 3 && (swap || out == 3)) {
        // B, G, R, A in the file when swapped.
        static constexpr std::uint8_t BGRA[4] = {2, 1, 0, 3}, RGBA[4] = {0, 1, 2, 3};
        byte_shuffle_to<4>(src, dst, out, pixels, swap ? BGRA : RGBA, level);
    } else if (swap) {
        // Reached only with one or two output channels, for which there is no kernel. The pixel is
        // put into R, G, B, A order first, so that the channel kept first is red and not blue.
        for (std::uint64_t i = 0; i < pixels; ++i, src += 4) {
            const std::uint8_t q[4] = {src[2], src[1], src[0], src[3]};
            convert_pixels(q, 4, dst + i * out, out, 1);
        }
    } else {
        convert_pixels(src, channels, dst, out, pixels);
    }
    return Surface{std::move(buf.value()), height, width, out};
}

Outcome<Surface> decode_masked(Bytes data, std::uint32_t height, std::uint32_t width, bool alpha,
                               std::uint32_t bit_count, const std::array<std::uint32_t, 4>& masks,
                               unsigned out, cpu::Level level) {
    if (out < 1 || out > 4) return Failure{"Unsupported DDS channel count"};
    const unsigned channels = alpha ? 4 : 3;
    const std::uint32_t bpp = bit_count / 8;
    const std::uint64_t pixels = std::uint64_t(height) * width;
    if (bpp < 1 || bpp > 4 || data.size() < pixels * bpp) {
        return Failure{"Truncated or unsupported DDS"};
    }
    auto buf = new_surface(pixels * out);
    if (!buf.ok()) return buf.failure();

    // Small value ranges are scaled once through a table instead of once a pixel.
    constexpr std::uint64_t TABLE_SIZE = 4096;
    // Left uninitialised: each table is filled only up to its channel's max, the highest index
    // that can occur. The channels point into this array, so they are valid only during this call.
    std::uint8_t tables[4][TABLE_SIZE];
    Channel ch[4];
    for (unsigned c = 0; c < 4; ++c) {
        // Without alpha the fourth mask is ignored, whatever it holds, and the channel becomes
        // 255. A zero mask among the channels in use gives 0 instead.
        const std::uint32_t m = c < channels ? masks[c] : 0;
        ch[c].mask = m;
        if (m == 0) {
            ch[c].table = c < channels ? ZERO_TABLE : OPAQUE_TABLE;
            continue;
        }
        ch[c].shift = unsigned(std::countr_zero(m));
        ch[c].max = m >> ch[c].shift;
        // A table must fit and must not need more divisions than there are pixels. A 10-bit mask
        // has max 1023, so it gets a table from 1024 pixels upwards; a 16-bit mask never does.
        if (ch[c].max < TABLE_SIZE && ch[c].max < pixels) {
            for (std::uint64_t v = 0; v <= ch[c].max; ++v) {
                tables[c][v] = std::uint8_t((v * 255 + ch[c].max / 2) / ch[c].max);
            }
            ch[c].table = tables[c];
        }
    }

    const std::uint8_t* src = data.data();
    std::uint8_t* dst = buf.value().data();
    // One- and two-byte pixels go straight to the mask loop, as the shuffles take only three- or
    // four-byte pixels. The default is 4, the one size left after the check above.
    switch (bpp) {
        case 1: masked_pixels<1>(src, dst, pixels, ch, out); break;
        case 2: masked_pixels<2>(src, dst, pixels, ch, out); break;
        case 3: masked_surface<3>(src, dst, pixels, ch, channels, out, masks, level); break;
        default: masked_surface<4>(src, dst, pixels, ch, channels, out, masks, level); break;
    }
    return Surface{std::move(buf.value()), height, width, out};
}

Outcome<Surface> expand_palette(Bytes data, std::uint32_t height, std::uint32_t width,
                                unsigned out) {
    if (out < 1 || out > 4) return Failure{"Unsupported DDS channel count"};
    const std::uint64_t pixels = std::uint64_t(height) * width;
    // The palette takes 256 entries of 4 bytes, 1024 in all, ahead of the indices. Since it is
    // required in full, any index byte from 0 to 255 stays inside it.
    if (data.size() < pixels + 1024) return truncated();
    auto buf = new_surface(pixels * out);
    if (!buf.ok()) return buf.failure();
    const std::uint8_t* palette = data.data();
    const std::uint8_t* index = palette + 1024;
    std::uint8_t* dst = buf.value().data();
    if (out == 4) {
        for (std::uint64_t i = 0; i < pixels; ++i) std::memcpy(dst + 4 * i, palette + 4 * index[i], 4);
    } else {
        for (std::uint64_t i = 0; i < pixels; ++i) {
            // Other counts apply the channel rule to the chosen entry: three channels drop its
            // alpha, and one keeps its first byte.
            convert_pixels(palette + 4 * index[i], 4, dst + i * out, out, 1);
        }
    }
    return Surface{std::move(buf.value()), height, width, out};
}

}  // namespace kelvor::dds
