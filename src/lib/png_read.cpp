// PNG decoding to 8-bit samples: the chunk layer, the image data (libdeflate
// on the fast path, png_inflate on the failure path), row reconstruction,
// Adam7 and the output transformations.
#include "lib/png_read.hpp"
#include "lib/simd.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if KELVOR_X86_SIMD
#include <emmintrin.h>
#endif

#include "lib/png_inflate.hpp"
#include "lib/png_unfilter.hpp"

namespace kelvor {
namespace {

using png::InflateEnd;
using png::InflateReport;
using png::RowRun;
using u128 = unsigned __int128;

constexpr std::uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The limit applies to the sum of declared lengths of buffered chunks, not to each chunk: a total
// of exactly 2^30 bytes passes and one byte more fails.
constexpr std::uint64_t CHUNK_ALLOWANCE = 1ull << 30;   // buffered chunk contents
constexpr std::uint64_t MAX_OUTPUT = 0x7fffffffffffffffull;
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7fffffffu;
// A DEFLATE stream yields at most 258 bytes for 2 bits of input.
constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;
// Spare bytes added behind the pixel buffer, the separate row buffer and each scratch row; they
// are never counted in row or image sizes.
constexpr std::size_t PAD = 64;

// Packs the four characters first byte highest, the order be32 reads from the file, so a type
// field compares as one integer and can serve as a case label. "IHDR" becomes 0x49484452.
constexpr std::uint32_t tag(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::uint32_t IHDR = tag("IHDR"), PLTE = tag("PLTE"), IDAT = tag("IDAT"),
                        IEND = tag("IEND"), tRNS = tag("tRNS"), acTL = tag("acTL"),
                        fcTL = tag("fcTL"), fdAT = tag("fdAT");

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

Failure unreadable(const std::string& text) { return Failure{"Unreadable PNG: " + text}; }
Failure end_of_file() { return unreadable("unexpected end of file"); }
Failure not_enough_data() {
    return unreadable("IDAT or fDAT chunk does not have enough data for image.");
}
Failure bad_filter(std::uint8_t f) {
    return unreadable("Invalid filter type " + std::to_string(f) + " in image data.");
}

// One chunk type byte as text: printable characters as they are, the rest
// escaped (\t, \r, \n, \\, \', \" and \u{hex}); bytes above 0x7f are the
// Latin-1 characters of the same number.
void append_type_char(std::string& s, std::uint8_t b) {
    char buf[16];
    switch (b) {
        case '\t': s += "\\t"; return;
        case '\r': s += "\\r"; return;
        case '\n': s += "\\n"; return;
        case '\\': s += "\\\\"; return;
        case '\'': s += "\\'"; return;
        case '"': s += "\\\""; return;
        default: break;
    }
    if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) {
        std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(b));
        s += buf;
    } else if (b < 0x80) {
        s += static_cast<char>(b);
    } else {
        // Bytes from 0xa1 up become two bytes of UTF-8: 0xe9 turns into 0xc3 0xa9.
        s += static_cast<char>(0xc0 | (b >> 6));
        s += static_cast<char>(0x80 | (b & 0x3f));
    }
}

// Reads exactly four bytes at t. The flags come from bit 0x20 of each letter, which is set in
// lower case; the first one is inverted, because an upper case first letter means critical. For
// tRNS critical is false, and so are the other three.
std::string chunk_text(const std::uint8_t* t) {
    std::string s = "ChunkType { type: ";
    for (int i = 0; i < 4; ++i) append_type_char(s, t[i]);
    auto flag = [](bool v) { return v ? "true" : "false"; };
    s += ", critical: ";
    s += flag(!(t[0] & 0x20));
    s += ", private: ";
    s += flag(t[1] & 0x20);
    s += ", reserved: ";
    s += flag(t[2] & 0x20);
    s += ", safecopy: ";
    s += flag(t[3] & 0x20);
    s += " }";
    return s;
}

// Lower case without leading zeros, so a CRC of 0x0000ab12 appears as ab12.
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Chunks whose contents a decoder holds on to count against the allowance;
// image data, text and ICC profiles stream past without being kept.
bool is_buffered(std::uint32_t t) {
    switch (t) {
        case tag("IHDR"): case tag("PLTE"): case tag("tRNS"): case tag("acTL"):
        case tag("fcTL"): case tag("gAMA"): case tag("cHRM"): case tag("sRGB"):
        case tag("sBIT"): case tag("bKGD"): case tag("pHYs"): case tag("hIST"):
        case tag("sPLT"): case tag("tIME"): case tag("eXIf"): case tag("cICP"):
        case tag("mDCV"): case tag("cLLI"):
            return true;
        default:
            return false;
    }
}

// The default stands for colour type 6. That holds because parse_header rejects unknown types
// before it asks for a name.
const char* colour_name(std::uint8_t c) {
    switch (c) {
        case 0: return "Grayscale";
        case 2: return "Rgb";
        case 3: return "Indexed";
        case 4: return "GrayscaleAlpha";
        default: return "Rgba";
    }
}

const char* depth_name(std::uint8_t d) {
    switch (d) {
        case 1: return "One";
        case 2: return "Two";
        case 4: return "Four";
        case 8: return "Eight";
        default: return "Sixteen";
    }
}

// Counts samples as stored in the file, so an indexed pixel is one sample here even though it
// expands to three or four channels on output.
unsigned samples_per_pixel(std::uint8_t colour) {
    switch (colour) {
        case 0: case 3: return 1;
        case 2: return 3;
        case 4: return 2;
        default: return 4;
    }
}

struct Header {
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 0, colour = 0, interlace = 0;
};

// Needs 13 readable bytes at b, which the caller ensures by checking the IHDR length first. The
// checks run in a fixed order and the first that fails decides the message. On failure h may be
// partly filled and must not be used.
std::optional<Failure> parse_header(const std::uint8_t* b, Header& h) {
    h.width = be32(b);
    h.height = be32(b + 4);
    h.depth = b[8];
    h.colour = b[9];
    if (h.width == 0 || h.height == 0) return unreadable("Invalid image dimensions");
    if (h.depth != 1 && h.depth != 2 && h.depth != 4 && h.depth != 8 && h.depth != 16)
        return unreadable("Invalid bit depth " + std::to_string(h.depth) + ".");
    if (h.colour != 0 && h.colour != 2 && h.colour != 3 && h.colour != 4 && h.colour != 6)
        return unreadable("Invalid color type " + std::to_string(h.colour) + ".");
    // Greyscale takes each of the five depths, indexed colour stops at 8 bits, and the other types
    // need 8 or 16. Rgb with depth 4 therefore fails as Rgb/Four, although both values are valid
    // alone.
    bool combines = h.colour == 0 || (h.colour == 3 ? h.depth <= 8 : h.depth >= 8);
    if (!combines)
        return unreadable(std::string("Invalid color/depth combination in header: ") +
                          colour_name(h.colour) + "/" + depth_name(h.depth));
    if (b[10] != 0) return unreadable("Unknown compression method " + std::to_string(b[10]) + ".");
    if (b[11] != 0) return unreadable("Unknown filter method " + std::to_string(b[11]) + ".");
    if (b[12] > 1) return unreadable("Unknown interlace method " + std::to_string(b[12]) + ".");
    h.interlace = b[12];
    return std::nullopt;
}

// How filtered rows become output pixels.
enum class Transform { Copy, Strip16, GreyLow, GreyLowAlpha, Grey8Alpha, Grey16Alpha, Palette };

// Settled once, after the chunks before the image data are read, and then only read while rows are
// converted. `channels` describes the output pixel, `depth` the samples in the file.
struct Output {
    Transform kind = Transform::Copy;
    unsigned channels = 1;
    unsigned depth = 8;
    std::uint16_t key = 0;                         // grey tRNS value
    std::array<std::uint8_t, 256 * 4> palette{};  // RGBA, 256 entries
    // Holds the same bytes in memory order, so on a little-endian machine red is the lowest byte
    // and alpha the highest. The packing in transform_row relies on that.
    std::array<std::uint32_t, 256> palette_words{};  // the same, one word each
};

// Pixels of C bytes from a packed row to places `step` bytes apart.
template <unsigned C>
void scatter(const std::uint8_t* s, std::uint8_t* d, std::uint64_t w, std::size_t step) {
    for (std::uint64_t i = 0; i < w; ++i, d += step, s += C) std::memcpy(d, s, C);
}

// Pixels of `ch` bytes from a packed row to places `step` bytes apart.
void place(const std::uint8_t* s, std::uint8_t* d, std::uint64_t w, unsigned ch, std::size_t step) {
    // Neighbouring pixels touch when the step equals the pixel size, so one copy does the whole
    // row. Otherwise the gaps between pixels must stay as they are, since they belong to other
    // Adam7 passes.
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

// The high byte of each of `n` big-endian 16-bit samples.
void strip16(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n) {
    std::uint64_t i = 0;
#if KELVOR_X86_SIMD
    // A little-endian load puts the first byte of a sample, its high byte, into the low half of
    // the lane: bytes 0x12 0x34 load as 0x3412, and the mask leaves 0x12. Masked lanes are at most
    // 255, so the saturating pack changes nothing. Each round reads 32 bytes and writes 16; the
    // plain loop below takes the remainder.
    const __m128i low = _mm_set1_epi16(0xff);
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    }
#endif
    for (; i < n; ++i) d[i] = s[2 * i];
}

// Converts `w` reconstructed pixels in `s` to output pixels `step` bytes
// apart. Writes exactly the channels of each pixel, except that contiguous
// palette rows use one 4-byte store for every pixel but the last.
void transform_row(const Output& o, const std::uint8_t* s, std::uint8_t* d, std::uint64_t w,
                   std::size_t step) {
    const unsigned ch = o.channels;
    switch (o.kind) {
        case Transform::Copy:
            place(s, d, w, ch, step);
            return;
        case Transform::Strip16:
            if (step == ch) {
                strip16(s, d, w * ch);
                return;
            }
            for (std::uint64_t i = 0; i < w; ++i, d += step)
                for (unsigned c = 0; c < ch; ++c, s += 2) d[c] = s[0];
            return;
        case Transform::Grey16Alpha:
            for (std::uint64_t i = 0; i < w; ++i, d += step, s += 2) {
                d[0] = s[0];
                // The comparison uses the full 16-bit sample although only its high byte is
                // output. With key 0x1234 the sample 0x1234 is transparent and 0x1235 is opaque,
                // yet both show grey 0x12.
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
    // Finds the byte that holds pixel i and shifts its bits down. At depth 2, pixel 5 starts at
    // bit 10, which is byte 1 with 2 bits before it, so the shift is 8 - 2 - 2 = 4 and bits 5 and
    // 4 are taken. At depth 8 the shift is 0. These depths divide 8, so a sample never straddles
    // two bytes.
    auto sample = [&](std::uint64_t i) -> unsigned {
        std::uint64_t bit = i * depth;
        return (s[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
    };
    if (o.kind == Transform::Palette) {
        const std::uint8_t* pal = o.palette.data();
        if (ch == 4) {
            for (std::uint64_t i = 0; i < w; ++i, d += step) std::memcpy(d, pal + 4 * sample(i), 4);
        } else if (step == 3) {
            // Pixels here lie side by side, so a 4-byte store may spill one byte into the next
            // pixel, which is then overwritten. The last pixel must write just 3 bytes: the byte
            // after the row can be the filter byte of an unread row in the shared buffer, or, in
            // the last Adam7 pass, a finished pixel of the next line.
            std::uint64_t i = 0;
            if (depth == 8 && std::endian::native == std::endian::little) {
                // Four pixels, twelve bytes, two stores.
                const std::uint32_t* pw = o.palette_words.data();
                // The strict comparison leaves at least one pixel for the exact store after the
                // loops. With w = 8 one group of four is packed here, three pixels follow singly,
                // and the eighth is written last.
                for (; i + 4 < w; i += 4, d += 12) {
                    std::uint32_t a = pw[s[i]], b = pw[s[i + 1]], c = pw[s[i + 2]], e = pw[s[i + 3]];
                    // The low word takes pixels one and two whole plus red and green of the third;
                    // the shift by 48 pushes the rest of c out. The high word takes the blue of
                    // the third and all of the fourth, whose alpha is shifted out. Together they
                    // fill exactly twelve bytes.
                    std::uint64_t lo = (a & 0xffffffu) | (std::uint64_t(b & 0xffffffu) << 24) |
                                       (std::uint64_t(c) << 48);
                    std::uint32_t hi = ((c >> 16) & 0xffu) | (e << 8);
                    std::memcpy(d, &lo, 8);
                    std::memcpy(d + 8, &hi, 4);
                }
            }
            if (depth == 8)
                for (; i + 1 < w; ++i, d += 3) std::memcpy(d, pal + 4 * s[i], 4);
            else
                for (; i + 1 < w; ++i, d += 3) std::memcpy(d, pal + 4 * sample(i), 4);
            // Here i is w - 1, which requires w to be at least 1. The row loop in read_png ensures
            // this by skipping empty passes.
            std::memcpy(d, pal + 4 * sample(i), 3);
        } else {
            for (std::uint64_t i = 0; i < w; ++i, d += step) std::memcpy(d, pal + 4 * sample(i), 3);
        }
        return;
    }
    // Spreads the sample range over 0 to 255 without rounding: the factor is 255 for 1 bit, 85 for
    // 2 bits and 17 for 4 bits, so the largest 4-bit sample gives 15 * 17 = 255.
    const unsigned scale = 255 / mask;
    const unsigned key = o.key & 0xff;
    if (o.kind == Transform::GreyLow) {
        for (std::uint64_t i = 0; i < w; ++i, d += step) d[0] = static_cast<std::uint8_t>(sample(i) * scale);
    } else {
        for (std::uint64_t i = 0; i < w; ++i, d += step) {
            // The key is compared with the unscaled sample, because tRNS is given in the depth of
            // the file. At depth 2 with key 2, sample 2 yields grey 170 with alpha 0. A key above
            // the sample range matches nothing.
            unsigned v = sample(i);
            d[0] = static_cast<std::uint8_t>(v * scale);
            d[1] = v == key ? 0 : 255;
        }
    }
}

// A reduced image: its pixel (i, r) belongs at column x0 + i * dx and row y0 + r * dy of the full
// image. Width and height count the pixels of the pass itself and may be 0.
struct Pass {
    std::uint64_t x0, y0, dx, dy, width, height;
};

// Gives one pass covering the whole image when it is not interlaced, else seven. Empty passes stay
// in the list, so an index means the same pass here and in the row list built from it.
std::vector<Pass> passes_of(const Header& h) {
    if (!h.interlace) return {{0, 0, 1, 1, h.width, h.height}};
    static constexpr std::uint8_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                                 {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                                 {0, 1, 1, 2}};
    std::vector<Pass> out;
    for (auto& a : adam7) {
        // Rounds up the number of columns from the start of the pass onwards. For width 5, the
        // sixth pass starts at column 1 with step 2 and gets (5 - 1 + 1) / 2 = 2 pixels, columns 1
        // and 3. The comparison keeps the subtraction from wrapping: at width 4 the second pass,
        // which starts at column 4, gets 0.
        std::uint64_t w = h.width > a[0] ? (h.width - a[0] + a[2] - 1) / a[2] : 0;
        std::uint64_t hh = h.height > a[1] ? (h.height - a[1] + a[3] - 1) / a[3] : 0;
        out.push_back({a[0], a[1], a[2], a[3], w, hh});
    }
    return out;
}

// The image data as the chunk layer delivered it, and how its delivery ended.
struct ImageData {
    // Pointers into the caller's file data, in stream order and without a copy, so they last only
    // as long as that data. Chunks of length 0 appear here too.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
    std::uint64_t total = 0;
    std::optional<Failure> stop;  // the failure that ended the sequence, if any
};

// Reads IDAT chunks from `pos` (the first one's header) until another chunk
// type's length and type have been read.
ImageData collect_image_data(const std::uint8_t* p, std::size_t n, std::size_t pos) {
    // The caller must have checked that 8 bytes are readable at pos and that they announce an IDAT
    // chunk; the end of the loop restores the same condition before the next round.
    ImageData d;
    for (;;) {
        std::uint32_t len = be32(p + pos);
        const std::uint8_t* type = p + pos + 4;
        if (len > MAX_CHUNK_LENGTH) {
            d.stop = unreadable("Chunk length wrong: " + chunk_text(type));
            return d;
        }
        const std::uint8_t* body = p + pos + 8;
        std::size_t left = n - pos - 8;
        // The sum is formed in 64 bits so that a length near the maximum cannot wrap. What exists
        // of a cut-off chunk is still kept, because damage inside it is reported in preference to
        // the end of the file.
        if (left < std::uint64_t(len) + 4) {
            std::size_t part = std::min<std::size_t>(left, len);
            d.pieces.emplace_back(body, part);
            d.total += part;
            d.stop = end_of_file();
            return d;
        }
        // The piece is added before its CRC is compared, so the contents of a chunk with a wrong
        // CRC still reach the careful decoder, which may find a more precise cause.
        d.pieces.emplace_back(body, len);
        d.total += len;
        std::uint32_t stored = be32(body + len);
        std::uint32_t computed = libdeflate_crc32(libdeflate_crc32(0, type, 4), body, len);
        if (stored != computed) {
            d.stop = unreadable("CRC error: expected 0x" + hex(stored) + " have 0x" + hex(computed) +
                                " while decoding " + chunk_text(type) + " chunk.");
            return d;
        }
        pos += 12 + std::size_t(len);
        // Another chunk header must follow even when the image data is already complete; a file
        // that ends right after an IDAT chunk is reported as cut off.
        if (n - pos < 8) {
            d.stop = end_of_file();
            return d;
        }
        if (be32(p + pos + 4) != IDAT) return d;
    }
}

// Outcome of the careful decoder when it ran into something or the stream
// fell short of `needed` bytes; nothing when the image is complete.
std::optional<Failure> judge(const InflateReport& r, std::uint64_t needed) {
    // Finished and InputEnded share the default branch, where only the number of bytes counts. A
    // stream that breaks off after the last needed row is therefore accepted, and a finished one
    // that is too short is not.
    switch (r.end) {
        case InflateEnd::Corrupt:
            return unreadable(std::string("Corrupt deflate stream. ") + r.reason);
        case InflateEnd::BadFilter:
            return bad_filter(r.filter);
        default:
            if (r.produced < needed) return not_enough_data();
            return std::nullopt;
    }
}

// Frees the decompressor on each way out of the block that uses it. `d` is null when the
// allocation failed, so callers test it before use.
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};

// First complete row in raw[0, produced) whose filter type is unknown.
std::optional<Failure> scan_filters(const std::uint8_t* raw, std::uint64_t produced,
                                    const std::vector<RowRun>& rows) {
    // Tracks the offset of the current row's filter byte. The scan ends at the first row that is
    // not wholly inside the produced bytes, because the filter type of an incomplete row is not
    // judged. Empty passes have count 0 and add nothing.
    std::uint64_t at = 0;
    for (auto& run : rows)
        for (std::uint64_t r = 0; r < run.count; ++r, at += run.length) {
            if (at + run.length > produced) return std::nullopt;
            if (raw[at] > 4) return bad_filter(raw[at]);
        }
    return std::nullopt;
}

}  // namespace

// Works in strict stages: chunks up to the first IDAT, output layout, sizes, collection of the
// image data, decompression into filtered rows, then reconstruction row by row. The order decides
// which failure is reported when a file has several, so moving a check changes messages. Chunks
// after the image data are not examined beyond the header of the next one.
Outcome<Image> read_png(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    if (n < 8) return end_of_file();
    if (std::memcmp(p, SIGNATURE, 8) != 0) return unreadable("Invalid PNG signature.");

    // Chunks up to the first image data.
    Header h;
    bool have_header = false, have_palette = false, have_trns = false;
    Output out;
    // Entries start out opaque and black, so a palette index beyond the PLTE chunk still reads a
    // defined colour.
    for (std::size_t i = 0; i < 256; ++i) out.palette[4 * i + 3] = 255;
    std::uint32_t palette_entries = 0;
    // Points into the file data and is only read after the chunk loop, when the colour type
    // decides its meaning.
    const std::uint8_t* trns = nullptr;
    std::uint32_t trns_len = 0;
    std::uint32_t next_sequence = 0;
    std::uint64_t buffered = 0;
    std::size_t pos = 8;
    for (;;) {
        // pos never exceeds n, since it advances only after the whole chunk was found to be
        // present, so this subtraction cannot wrap.
        if (n - pos < 8) return end_of_file();
        const std::uint32_t len = be32(p + pos);
        const std::uint8_t* type = p + pos + 4;
        const std::uint32_t t = be32(type);
        const bool critical = !(type[0] & 0x20);
        if (!have_header && t != IHDR)
            return unreadable(chunk_text(type) + " chunk appeared before IHDR chunk");
        // Leaves pos at the header of this chunk, which is where collect_image_data starts; its
        // length is checked there.
        if (t == IDAT) break;
        if (t == fdAT) return unreadable("Unexpected restart of " + chunk_text(type) + " chunk sequence");
        // IEND is let through so that it can reach its own message about missing image data below.
        if (critical && t != IHDR && t != PLTE && t != IEND)
            return unreadable("Unrecognized critical chunk: " + chunk_text(type));
        if ((t == IHDR && have_header) || (t == PLTE && have_palette))
            return unreadable("Chunk " + chunk_text(type) + " must appear at most once.");
        if ((t == IHDR && len != 13) || (t == PLTE && len > 768) || (t == IEND && len != 0) ||
            (t == fcTL && len != 26))
            return unreadable("Chunk length wrong: " + chunk_text(type));
        if (is_buffered(t)) {
            // Counted from the declared length before the body is known to exist, so an oversized
            // claim fails with the limit message even in a tiny file. Chunks that are later
            // dropped for a bad CRC count as well.
            buffered += len;
            if (buffered > CHUNK_ALLOWANCE) return unreadable("limits are exceeded");
        }
        if (n - pos - 8 < std::uint64_t(len) + 4) return end_of_file();
        const std::uint8_t* body = p + pos + 8;
        // Steps over length, type, body and CRC (4 + 4 + len + 4) before the CRC is judged, so
        // that dropping a damaged chunk with `continue` resumes at the next one.
        pos += 12 + std::size_t(len);
        const std::uint32_t stored = be32(body + len);
        const std::uint32_t computed = libdeflate_crc32(libdeflate_crc32(0, type, 4), body, len);
        if (stored != computed) {
            if (critical)
                return unreadable("CRC error: expected 0x" + hex(stored) + " have 0x" +
                                  hex(computed) + " while decoding " + chunk_text(type) + " chunk.");
            continue;  // a damaged ancillary chunk is dropped
        }
        switch (t) {
            case IHDR:
                if (auto f = parse_header(body, h)) return *f;
                have_header = true;
                break;
            case PLTE:
                have_palette = true;
                // Leftover bytes are ignored: a length of 7 gives 2 entries. The length check
                // above caps this at 768 / 3 = 256, the size of the table.
                palette_entries = len / 3;
                for (std::uint32_t e = 0; e < palette_entries; ++e)
                    std::memcpy(&out.palette[4 * e], body + 3 * e, 3);
                break;
            case IEND:
                return unreadable("IDAT or fdAT chunk is missing.");
            case tRNS:
                // Kept only once, where it can apply, and well formed.
                if (have_trns || h.colour == 4 || h.colour == 6) break;
                if (h.colour == 3 && !have_palette) break;
                if ((h.colour == 0 && len != 2) || (h.colour == 2 && len != 6)) break;
                have_trns = true;
                trns = body;
                trns_len = len;
                break;
            case fcTL: {
                // The fixed offsets up to 25 are covered by the length check of 26. A frame
                // control chunk dropped for its CRC never gets here and so does not advance the
                // expected number.
                std::uint32_t seq = be32(body);
                if (seq != next_sequence)
                    return unreadable("Sequence is not in order, expected #" +
                                      std::to_string(next_sequence) + " got #" +
                                      std::to_string(seq) + ".");
                next_sequence = seq + 1;
                if (body[24] > 2) return unreadable("Invalid dispose op " + std::to_string(body[24]) + ".");
                if (body[25] > 1) return unreadable("Invalid blend op " + std::to_string(body[25]) + ".");
                // A frame announced ahead of the image data must match the image exactly: same
                // width and height, at offset 0, 0.
                if (be32(body + 4) != h.width || be32(body + 8) != h.height || be32(body + 12) != 0 ||
                    be32(body + 16) != 0)
                    return unreadable("Sub frame is out-of-bounds.");
                break;
            }
            default:
                break;  // acTL and every other ancillary chunk: nothing to keep
        }
    }
    if (h.colour == 3 && !have_palette) return unreadable("Missing palette of indexed image.");

    // Output layout from the colour type and the transparency.
    const unsigned spp = samples_per_pixel(h.colour);
    out.depth = h.depth;
    // Indexed pixels become RGB, or RGBA further down when transparency applies, although each is
    // a single sample in the file.
    out.channels = h.colour == 3 ? 3 : spp;
    switch (h.colour) {
        case 0:
            if (have_trns) {
                out.key = static_cast<std::uint16_t>((trns[0] << 8) | trns[1]);
                out.channels = 2;
                out.kind = h.depth < 8    ? Transform::GreyLowAlpha
                           : h.depth == 8 ? Transform::Grey8Alpha
                                          : Transform::Grey16Alpha;
            } else {
                out.kind = h.depth < 8    ? Transform::GreyLow
                           : h.depth == 8 ? Transform::Copy
                                          : Transform::Strip16;
            }
            break;
        case 3:
            out.kind = Transform::Palette;
            if (have_trns) {
                out.channels = 4;
                // A tRNS chunk with more entries than the palette is disregarded as a whole and
                // the colours stay opaque, but the output keeps its alpha channel. A shorter one
                // leaves the remaining entries at 255.
                if (trns_len <= palette_entries)
                    for (std::uint32_t e = 0; e < trns_len; ++e) out.palette[4 * e + 3] = trns[e];
            }
            break;
        default:
            out.kind = h.depth == 16 ? Transform::Strip16 : Transform::Copy;
            break;
    }
    // Has to follow the palette and tRNS handling, because the words are plain copies of the
    // finished entries.
    for (std::size_t e = 0; e < 256; ++e) std::memcpy(&out.palette_words[e], &out.palette[4 * e], 4);
    const unsigned ch = out.channels;
    // Width and height can each come close to 2^32, and with 4 channels the product approaches
    // 2^66, beyond 64 bits. The limit check must come before the cast that follows it.
    const u128 out_row = u128(h.width) * ch;
    const u128 out_size = out_row * h.height;
    if (out_size > MAX_OUTPUT) return Failure{"PNG too large"};
    const std::uint64_t out_bytes = static_cast<std::uint64_t>(out_size);

    // Filtered rows, pass by pass.
    const unsigned bits = spp * h.depth;
    // The distance in bytes to the matching byte of the pixel on the left, as the filters need it.
    // Pixels smaller than a byte use 1: 2-bit grey gives 2 / 8 = 0, raised to 1, while 16-bit RGBA
    // gives 8.
    const unsigned bpp = std::max(1u, bits / 8);
    const auto passes = passes_of(h);
    std::vector<RowRun> rows;
    u128 raw_size = 0;
    for (auto& ps : passes) {
        if (ps.width == 0 || ps.height == 0) {
            // The stream holds no bytes for an empty pass, not even filter bytes. The placeholder
            // keeps rows[k] in step with passes[k].
            rows.push_back({0, 0});
            continue;
        }
        // Rounds the pixels up to whole bytes and adds the filter byte: 10 pixels of 1 bit take 17
        // / 8 = 2 bytes, so the row length is 3.
        std::uint64_t len = (ps.width * bits + 7) / 8 + 1;
        rows.push_back({ps.height, len});
        raw_size += u128(len) * ps.height;
    }

    ImageData idat = collect_image_data(p, n, pos);

    const std::uint64_t needed =
        raw_size > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(raw_size);
    std::vector<png::Piece> pieces;
    for (auto& piece : idat.pieces)
        if (piece.second) pieces.push_back({piece.first, piece.second});
    const std::size_t zn = idat.total;

    // One contiguous zlib stream: in place when a single chunk holds it, else
    // joined, unless the copy would cost more memory than it saves time; then
    // the chunks are inflated where they lie.
    Buffer joined;
    const std::uint8_t* z = pieces.size() == 1 ? pieces[0].data : p;
    // May be called repeatedly: it does nothing for a single piece or once the copy exists. Until
    // it has run, z does not point at the stream when there are several pieces. False means that
    // the allocation failed.
    auto join = [&]() -> bool {
        if (pieces.size() <= 1 || joined.data()) return true;
        auto b = Buffer::uninitialised(zn);
        if (!b) return false;
        joined = std::move(*b);
        std::uint8_t* w = joined.data();
        for (auto& piece : pieces) {
            std::memcpy(w, piece.data, piece.size);
            w += piece.size;
        }
        z = joined.data();
        return true;
    };
    // The filtered rows share the output buffer unless the image is
    // interlaced (rows land all over it) or 16-bit (the buffer would be twice
    // the image and the array would keep it so).
    const bool interlaced = h.interlace != 0;
    const bool separate = interlaced || out.kind == Transform::Strip16;
    const u128 working = separate ? raw_size + out_size : std::max(raw_size, out_size);
    // Compares the peak with a joined copy against three times the image. For 1000 x 1000 RGB at 8
    // bits the image is 3,000,000 bytes and the rows 3,001,000, so the chunks are joined until
    // they exceed 5,999,000 bytes. At 16 bits the rows take 6,001,000 and the separate buffers
    // 9,001,000 together, so several chunks are always inflated in place.
    const bool streamed = pieces.size() > 1 && working + zn > 3 * out_size;

    // Failures that need no output buffer: the chunk sequence broke off, or
    // the stream is too short to fill the image whatever it holds.
    if (idat.stop || raw_size > u128(zn) * MAX_INFLATE_RATIO + 2 * MAX_INFLATE_RATIO) {
        if (!join()) return Failure::no_memory(zn);
        // Passing no output buffer decodes purely for the verdict. Damage or a bad filter type in
        // the data received takes precedence over the failure that stopped the chunk sequence.
        InflateReport r = png::inflate_checked(z, zn, nullptr, needed, rows);
        if (r.end == InflateEnd::Corrupt || r.end == InflateEnd::BadFilter) return *judge(r, needed);
        if (idat.stop) return *idat.stop;
        if (auto f = judge(r, needed)) return *f;
        return not_enough_data();  // unreachable: the size check above rules it out
    }

    // The output buffer; when shared, the filtered rows sit at its end and
    // are consumed from the front as output rows fill it.
    const std::uint64_t capacity = separate ? out_bytes : std::max(out_bytes, needed);
    auto image_buffer = Buffer::uninitialised(capacity + PAD);
    if (!image_buffer) return Failure::no_memory(capacity + PAD);
    Buffer pixels = std::move(*image_buffer);
    Buffer separate_raw;
    std::uint8_t* raw;
    if (separate) {
        auto b = Buffer::uninitialised(needed + PAD);
        if (!b) return Failure::no_memory(needed + PAD);
        separate_raw = std::move(*b);
        raw = separate_raw.data();
    } else {
        // Output never overtakes unread rows. For 100 x 10 indexed pixels to RGB the image takes
        // 3000 bytes and the rows 1010, so the rows start at 1990. After nine rows the output ends
        // at 2700 and the unread row starts at 2899; after the tenth both stand at 3000.
        raw = pixels.data() + (capacity - needed);
    }

    // Inflate: libdeflate (or the chunk-wise decoder) first, the careful
    // decoder when it objects.
    bool done = false;
    if (streamed) {
        std::uint64_t got = 0;
        if (png::inflate_pieces(pieces, raw, needed, got)) {
            if (got < needed) {  // a clean stream that ends early
                // No filter type has been checked on this path yet. A bad one in a complete row is
                // reported before the shortage, the same order in which the careful decoder would
                // meet them.
                if (auto f = scan_filters(raw, got, rows)) return *f;
                return not_enough_data();
            }
            done = true;
        }
    } else if (!join()) {
        return Failure::no_memory(zn);
    } else if (zn >= 2) {
        const std::uint32_t cmf = z[0], flg = z[1];
        // Accepts the zlib header only with method 8, a window of at most 32 KiB, a valid check
        // value and no preset dictionary. Bytes 0x78 0x9c pass: 120 * 256 + 156 = 30876 = 31 *
        // 996. Any other header goes to the careful decoder, which names the reason.
        if ((cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20)) {
            Decompressor dec;
            if (!dec.d) return Failure::no_memory(1 << 16);
            std::size_t got = 0;
            // Starts behind the 2-byte header and decodes bare DEFLATE, so the Adler-32 trailer is
            // not compared. A stream that yields more than `needed` bytes does not fit and fails
            // here; the careful decoder then accepts it and drops the surplus.
            auto res = libdeflate_deflate_decompress_ex(dec.d, z + 2, zn - 2, raw, needed, nullptr, &got);
            if (res == LIBDEFLATE_SUCCESS) {
                if (got < needed) {
                    if (auto f = scan_filters(raw, got, rows)) return *f;
                    return not_enough_data();
                }
                done = true;
            }
        }
    }
    if (!done) {
        // The chunk-wise path has not joined anything yet, and the careful decoder needs one
        // contiguous stream. It starts over from the first byte and overwrites whatever the failed
        // attempt left in raw.
        if (!join()) return Failure::no_memory(zn);
        InflateReport r = png::inflate_checked(z, zn, raw, needed, rows);
        if (auto f = judge(r, needed)) return *f;
    }
    // Releases the joined copy before the scratch rows are allocated. z may point into it, so z
    // must not be used from here on.
    joined = Buffer();

    // Reconstruct and transform the rows.
    std::uint64_t max_row = 0;
    for (auto& run : rows) max_row = std::max(max_row, run.length);
    const std::uint64_t scratch_row = max_row + png::ROW_SLACK + PAD;
    // One allocation for four rows. The first stays zero throughout and serves as the row above
    // the first row of each pass, which the filters take as zeros; it must never become a
    // destination.
    auto scratch_buffer = Buffer::zeroed(4 * scratch_row);
    if (!scratch_buffer) return Failure::no_memory(4 * scratch_row);
    std::uint8_t* zero = scratch_buffer->data();
    std::uint8_t* cur = zero + scratch_row;
    std::uint8_t* prev_buf = cur + scratch_row;
    std::uint8_t* high = prev_buf + scratch_row;
    // Filters work byte by byte, each byte from the same byte of the
    // neighbouring pixels: the high bytes of 16-bit samples reconstruct on
    // their own, and the low bytes are never needed for cut samples.
    const bool high_only = out.kind == Transform::Strip16;
    std::uint8_t* image = pixels.data();
    const std::uint8_t* src = raw;
    for (std::size_t k = 0; k < passes.size(); ++k) {
        const Pass& ps = passes[k];
        if (ps.width == 0 || ps.height == 0) continue;
        const std::uint64_t rb = rows[k].length - 1;
        const std::uint8_t* prev = zero;
        const std::size_t step = static_cast<std::size_t>(ps.dx) * ch;
        const std::uint64_t out_stride = static_cast<std::uint64_t>(out_row);
        // src runs on from one pass to the next, because the passes follow each other in the
        // stream without gaps.
        for (std::uint64_t r = 0; r < ps.height; ++r, src += rb + 1) {
            const std::uint8_t f = src[0];
            // When the fast path succeeded, this is the first look at the filter types, so a bad
            // one can still fail the image after earlier rows were written.
            if (f > 4) return bad_filter(f);
            std::uint8_t* dst_row = image + (ps.y0 + r * ps.dy) * out_stride + ps.x0 * ch;
            if (!interlaced && out.kind == Transform::Copy) {
                // Reconstructed in place, one byte lower per row.
                png::unfilter_row(f, dst_row, src + 1, prev, rb, bpp);
                prev = dst_row;
                continue;
            }
            if (high_only) {
                // Halving the row also halves the filter distance: 16-bit RGB has 6 bytes per
                // pixel, so its high bytes are filtered at distance 3.
                strip16(src + 1, high, rb / 2);
                if (!interlaced) {
                    png::unfilter_row(f, dst_row, high, prev, rb / 2, bpp / 2);
                    // The finished output row doubles as the previous row, since it holds exactly
                    // the reconstructed high bytes and nothing overwrites it later.
                    prev = dst_row;
                    continue;
                }
                png::unfilter_row(f, cur, high, prev, rb / 2, bpp / 2);
                place(cur, dst_row, ps.width, ch, step);
                prev = cur;
                // After the swap prev refers to prev_buf, so the next row is built in the other
                // buffer and does not destroy the row its filter refers to.
                std::swap(cur, prev_buf);
                continue;
            }
            png::unfilter_row(f, cur, src + 1, prev, rb, bpp);
            transform_row(out, cur, dst_row, ps.width, step);
            // Filters refer to the reconstructed samples, not to the converted pixels, so the
            // previous row has to be kept in scratch memory here.
            prev = cur;
            std::swap(cur, prev_buf);
        }
    }

    // Cuts off the padding and, where the filtered rows were larger than the image, the tail that
    // only they needed.
    pixels.truncate(out_bytes);
    Image result;
    result.pixels = std::move(pixels);
    result.height = h.height;
    result.width = h.width;
    result.channels = ch;
    return result;
}

}  // namespace kelvor
