// The PNG reader's output layout, row transforms and plain C++ output
// kernel.
#include "png/output.hpp"

#include <bit>
#include <cstring>

namespace kelvor::png {
namespace {

// Pixels of C bytes from a packed row to places `step` bytes apart.
template <unsigned C>
void scatter(const std::uint8_t* s, std::uint8_t* d, std::uint64_t w, std::size_t step) {
    // The constant size C lets each copy compile to a plain move. Bytes between pixels stay
    // untouched when step is larger than C.
    for (std::uint64_t i = 0; i < w; ++i, d += step, s += C) std::memcpy(d, s, C);
}

}  // namespace

// Settles once per image what transform_row then does per row. The output has 8 bits per channel
// whatever the source depth.
Output choose_output(const Metadata& m) {
    const Header& h = m.header;
    Output out;
    out.palette = m.palette;
    const unsigned spp = samples_per_pixel(h.colour);
    out.depth = h.depth;
    // A palette pixel is a single index in the row but three colour bytes in the output.
    out.channels = h.colour == 3 ? 3 : spp;
    switch (h.colour) {
        case 0:
            if (m.trns) {
                // The grey key is stored high byte first: bytes 1 and 44 give 300. It stays in the
                // source's sample range, unscaled.
                out.key = static_cast<std::uint16_t>((m.trns[0] << 8) | m.trns[1]);
                out.channels = 2;
                out.kind = h.depth < 8    ? Transform::GreyLowAlpha
                           : h.depth == 8 ? Transform::Grey8Alpha
                                          : Transform::Grey16Alpha;
            } else {
                out.kind = h.depth < 8 ? Transform::GreyLow : h.depth == 8 ? Transform::Copy : Transform::Strip16;
            }
            break;
        case 3:
            out.kind = Transform::Palette;
            if (m.trns) {
                out.channels = 4;
                // tRNS may be shorter than the palette; later entries keep the alpha they came
                // with. One longer than the palette changes no entry.
                if (m.trns_length <= m.palette_entries)
                    for (std::uint32_t e = 0; e < m.trns_length; ++e) out.palette[4 * e + 3] = m.trns[e];
            }
            break;
        default:
            out.kind = h.depth == 16 ? Transform::Strip16 : Transform::Copy;
            break;
    }
    // Runs after the switch so that the words include the alpha values written above.
    for (std::size_t e = 0; e < 256; ++e) std::memcpy(&out.palette_words[e], &out.palette[4 * e], 4);
    return out;
}

// Pixels already lie in output form, so adjacent ones go in a single copy. s and d must not
// overlap.
void place(const std::uint8_t* s, std::uint8_t* d, std::uint64_t w, unsigned ch, std::size_t step) {
    if (step == ch) {
        std::memcpy(d, s, w * ch);
        return;
    }
    switch (ch) {
        case 1: scatter<1>(s, d, w, step); return;
        case 2: scatter<2>(s, d, w, step); return;
        case 3: scatter<3>(s, d, w, step); return;
        default: scatter<4>(s, d, w, step); return;
    }
}

namespace output_kernels {

// PNG stores 16-bit samples high byte first, so taking the even bytes truncates: 0x12ff becomes
// 0x12. Starting at `from` lets a caller finish a row whose first samples are done.
void strip16_scalar(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n, std::uint64_t from) {
    for (std::uint64_t i = from; i < n; ++i) d[i] = s[2 * i];
}

namespace {
void strip16_row(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n) { strip16_scalar(s, d, n, 0); }
}  // namespace

Kernels scalar_kernels() noexcept { return {strip16_row}; }

}  // namespace output_kernels

// Writes w pixels of o.channels bytes, `step` bytes apart. Kinds that need no bit unpacking return
// from inside the switch; the others share the sampling code after it.
void transform_row(const output_kernels::Kernels& kernels, const Output& o, const std::uint8_t* s, std::uint8_t* d, std::uint64_t w,
                   std::size_t step) {
    const unsigned ch = o.channels;
    switch (o.kind) {
        case Transform::Copy:
            place(s, d, w, ch, step);
            return;
        case Transform::Strip16:
            if (step == ch) {
                // Kernels write without gaps, hence the step test; four channels and 10 pixels
                // make 40 samples.
                kernels.strip16(s, d, w * ch);
                return;
            }
            for (std::uint64_t i = 0; i < w; ++i, d += step)
                for (unsigned c = 0; c < ch; ++c, s += 2) d[c] = s[0];
            return;
        case Transform::Grey16Alpha:
            for (std::uint64_t i = 0; i < w; ++i, d += step, s += 2) {
                d[0] = s[0];
                // Compares all 16 bits before the low byte is lost: 0x1234 and 0x1235 both show as
                // 0x12, but only the one equal to the key turns transparent.
                d[1] = ((std::uint16_t(s[0]) << 8) | s[1]) == o.key ? 0 : 255;
            }
            return;
        case Transform::Grey8Alpha: {
            const std::uint8_t key = static_cast<std::uint8_t>(o.key & 0xff);
            for (std::uint64_t i = 0; i < w; ++i, d += step) {
                d[0] = s[i];
                d[1] = s[i] == key ? 0 : 255;
            }
            return;
        }
        default:
            break;
    }
    // Samples of 1, 2, 4 or 8 bits, most significant bits first.
    const unsigned depth = o.depth;
    const unsigned mask = (1u << depth) - 1;
    auto sample = [&](std::uint64_t i) -> unsigned {
        std::uint64_t bit = i * depth;
        // Depth divides 8, so no sample straddles two bytes. With depth 2, sample 5 starts at bit
        // 10: byte 1, shifted right by 4.
        return (s[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
    };
    if (o.kind == Transform::Palette) {
        const std::uint8_t* pal = o.palette.data();
        if (ch == 4) {
            for (std::uint64_t i = 0; i < w; ++i, d += step) std::memcpy(d, pal + 4 * sample(i), 4);
        } else if (step == 3) {
            std::uint64_t i = 0;
            // The shifts below rely on a palette entry's first byte being the lowest of its word.
            if (depth == 8 && std::endian::native == std::endian::little) {
                // Four pixels, twelve bytes, two stores.
                const std::uint32_t* pw = o.palette_words.data();
                // The strict bound leaves at least one pixel for the final copy: with w = 8 one
                // round runs and pixels 4 to 7 remain.
                for (; i + 4 < w; i += 4, d += 12) {
                    std::uint32_t a = pw[s[i]], b = pw[s[i + 1]], c = pw[s[i + 2]], e = pw[s[i + 3]];
                    // Holds a, b and the first two bytes of c; the shift by 48 pushes out the rest
                    // of c.
                    std::uint64_t lo = (a & 0xffffffu) | (std::uint64_t(b & 0xffffffu) << 24) |
                                       (std::uint64_t(c) << 48);
                    // Adds the third byte of c, then e, whose alpha is shifted out.
                    std::uint32_t hi = ((c >> 16) & 0xffu) | (e << 8);
                    std::memcpy(d, &lo, 8);
                    std::memcpy(d + 8, &hi, 4);
                }
            }
            if (depth == 8)
                for (; i + 1 < w; ++i, d += 3) std::memcpy(d, pal + 4 * s[i], 4);
            else
                for (; i + 1 < w; ++i, d += 3) std::memcpy(d, pal + 4 * sample(i), 4);
            // Exactly three bytes, to stay inside the row. It runs outside any loop, so w must be
            // at least 1.
            std::memcpy(d, pal + 4 * sample(i), 3);
        } else {
            // With gaps between pixels the fourth byte would not be overwritten by the next one,
            // so just three are copied.
            for (std::uint64_t i = 0; i < w; ++i, d += step) std::memcpy(d, pal + 4 * sample(i), 3);
        }
        return;
    }
    // Divides evenly for depths 1, 2 and 4, giving 255, 85 and 17, so the largest sample becomes
    // 255.
    const unsigned scale = 255 / mask;
    const unsigned key = o.key & 0xff;
    if (o.kind == Transform::GreyLow) {
        for (std::uint64_t i = 0; i < w; ++i, d += step) d[0] = static_cast<std::uint8_t>(sample(i) * scale);
    } else {
        for (std::uint64_t i = 0; i < w; ++i, d += step) {
            unsigned v = sample(i);
            d[0] = static_cast<std::uint8_t>(v * scale);
            // Tests the raw sample, as the key is unscaled: at depth 2 with key 1, sample 1 gives
            // grey 85 and alpha 0.
            d[1] = v == key ? 0 : 255;
        }
    }
}

}  // namespace kelvor::png
