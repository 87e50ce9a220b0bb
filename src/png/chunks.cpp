// The PNG chunk layer: the chunks before the image data, one function per
// kind and one for the rules every chunk follows, and the IDAT sequence.
// CRCs (ISO 3309, as PNG specifies them) come from libdeflate.
#include "png/chunks.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.hpp"

namespace kelvor::png {
namespace {

constexpr std::uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint64_t CHUNK_ALLOWANCE = 1ull << 30;  // buffered chunk contents
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7fffffffu;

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
        // The remaining bytes become two-byte UTF-8. For 0xe9 the top two bits give 0xc3 and the
        // low six give 0xa9.
        s += static_cast<char>(0xc0 | (b >> 6));
        s += static_cast<char>(0x80 | (b & 0x3f));
    }
}

// Lower case and without leading zeros: 0x00ab gives "ab". Callers add the 0x prefix themselves.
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

// The default covers colour 6, so this relies on read_ihdr having already refused values outside
// 0, 2, 3, 4 and 6.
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

// The checksum covers the type and the contents but not the length field. The first call's result
// seeds the second, which gives the same CRC as one run over both.
std::uint32_t chunk_crc(const std::uint8_t* type, const std::uint8_t* body, std::uint32_t len) {
    return libdeflate_crc32(libdeflate_crc32(0, type, 4), body, len);
}

// In the message, "expected" is the value stored in the file and "have" is the one computed from
// its bytes.
Failure crc_error(std::uint32_t stored, std::uint32_t computed, const std::uint8_t* type) {
    return unreadable("CRC error: expected 0x" + hex(stored) + " have 0x" + hex(computed) + " while decoding " +
                      chunk_text(type) + " chunk.");
}

// IHDR: the image's size and sample format.
std::optional<Failure> read_ihdr(const std::uint8_t* b, Header& h) {
    h.width = load_be32(b);
    h.height = load_be32(b + 4);
    h.depth = b[8];
    h.colour = b[9];
    if (h.width == 0 || h.height == 0) return unreadable("Invalid image dimensions");
    if (h.depth != 1 && h.depth != 2 && h.depth != 4 && h.depth != 8 && h.depth != 16)
        return unreadable("Invalid bit depth " + std::to_string(h.depth) + ".");
    if (h.colour != 0 && h.colour != 2 && h.colour != 3 && h.colour != 4 && h.colour != 6)
        return unreadable("Invalid color type " + std::to_string(h.colour) + ".");
    // Grey takes all five depths, indexed takes 1 to 8, and the other colours take 8 or 16. Colour
    // 2 with depth 4 therefore fails, and is reported as Rgb/Four.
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

// PLTE: up to 256 RGB entries.
void read_plte(const std::uint8_t* body, std::uint32_t len, Metadata& m) {
    m.have_palette = true;
    m.palette_entries = len / 3;
    // Entries are four bytes apart in the palette and three in the file: entry 2 goes from body
    // bytes 6 to 8 into palette bytes 8 to 10. The fourth byte keeps the 255 that read_metadata
    // put there.
    for (std::uint32_t e = 0; e < m.palette_entries; ++e) std::memcpy(&m.palette[4 * e], body + 3 * e, 3);
}

// tRNS: kept only once, where it can apply (grey, RGB, or a palette already
// read), and only well formed.
void read_trns(const std::uint8_t* body, std::uint32_t len, Metadata& m) {
    const std::uint8_t colour = m.header.colour;
    if (m.trns || colour == 4 || colour == 6) return;
    if (colour == 3 && !m.have_palette) return;
    if ((colour == 0 && len != 2) || (colour == 2 && len != 6)) return;
    m.trns = body;
    m.trns_length = len;
}

// fcTL before the image data: the default image is the first frame, so its
// frame must cover the whole image; sequence numbers count up from 0.
std::optional<Failure> read_fctl(const std::uint8_t* body, const Header& h, std::uint32_t& next_sequence) {
    const std::uint32_t seq = load_be32(body);
    if (seq != next_sequence)
        return unreadable("Sequence is not in order, expected #" + std::to_string(next_sequence) + " got #" +
                          std::to_string(seq) + ".");
    next_sequence = seq + 1;
    if (body[24] > 2) return unreadable("Invalid dispose op " + std::to_string(body[24]) + ".");
    if (body[25] > 1) return unreadable("Invalid blend op " + std::to_string(body[25]) + ".");
    if (load_be32(body + 4) != h.width || load_be32(body + 8) != h.height || load_be32(body + 12) != 0 ||
        load_be32(body + 16) != 0)
        return unreadable("Sub frame is out-of-bounds.");
    return std::nullopt;
}

// The rules of a chunk before the image data that its header alone decides:
// order, kind, repetition and length.
std::optional<Failure> check_chunk(const std::uint8_t* type, std::uint32_t t, std::uint32_t len, const Metadata& m,
                                   bool have_header) {
    // Bit 0x20 is what separates lower case from upper case in ASCII. An upper-case first letter,
    // as in PLTE, marks a chunk the decoder must understand; a lower-case one, as in tRNS, marks
    // one it may skip.
    const bool critical = !(type[0] & 0x20);
    if (t == fdAT) return unreadable("Unexpected restart of " + chunk_text(type) + " chunk sequence");
    if (critical && t != IHDR && t != PLTE && t != IEND)
        return unreadable("Unrecognized critical chunk: " + chunk_text(type));
    if ((t == IHDR && have_header) || (t == PLTE && m.have_palette))
        return unreadable("Chunk " + chunk_text(type) + " must appear at most once.");
    // The chunk readers depend on these lengths for their fixed offsets and, for PLTE, for the
    // size of the copy.
    if ((t == IHDR && len != 13) || (t == PLTE && len > 768) || (t == IEND && len != 0) || (t == fcTL && len != 26))
        return unreadable("Chunk length wrong: " + chunk_text(type));
    return std::nullopt;
}

}  // namespace

Failure unreadable(const std::string& text) { return Failure{"Unreadable PNG: " + text}; }
Failure end_of_file() { return unreadable("unexpected end of file"); }
Failure not_enough_data() { return unreadable("IDAT or fDAT chunk does not have enough data for image."); }
Failure bad_filter(std::uint8_t f) {
    return unreadable("Invalid filter type " + std::to_string(f) + " in image data.");
}

// Needs four readable bytes at `t`. Each flag is bit 0x20 of one letter, in order, so tEXt gives
// critical false, private false, reserved false and safecopy true.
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

// An indexed pixel counts as one sample, its palette index, not the three colours it stands for.
unsigned samples_per_pixel(std::uint8_t colour) {
    switch (colour) {
        case 0: case 3: return 1;
        case 2: return 3;
        case 4: return 2;
        default: return 4;
    }
}

// Walks the chunks up to the first IDAT, whose header is left unread for collect_image_data. `pos`
// never passes the end of the file, so `n - pos` can't wrap.
Outcome<Metadata> read_metadata(std::span<const std::uint8_t> file) {
    const std::uint8_t* p = file.data();
    const std::size_t n = file.size();
    if (n < 8) return end_of_file();
    if (std::memcmp(p, SIGNATURE, 8) != 0) return unreadable("Invalid PNG signature.");

    Metadata m;
    // Every palette entry starts opaque, because PLTE supplies only red, green and blue.
    for (std::size_t i = 0; i < 256; ++i) m.palette[4 * i + 3] = 255;
    bool have_header = false;
    std::uint32_t next_sequence = 0;
    std::uint64_t buffered = 0;
    std::size_t pos = 8;
    for (;;) {
        if (n - pos < 8) return end_of_file();
        const std::uint32_t len = load_be32(p + pos);
        const std::uint8_t* type = p + pos + 4;
        const std::uint32_t t = load_be32(type);
        if (!have_header && t != IHDR) return unreadable(chunk_text(type) + " chunk appeared before IHDR chunk");
        // Leaves before `pos` moves, so `image_data` is the offset of the IDAT length field, with
        // at least eight bytes known to follow it.
        if (t == IDAT) break;
        if (auto f = check_chunk(type, t, len, m, have_header)) return *f;
        if (is_buffered(t)) {
            // The declared length is counted before the contents are known to be present or
            // intact. An oversized claim is thus reported as a limit error rather than end of
            // file, and damaged chunks use up allowance too. The 64-bit sum doesn't wrap, and a
            // total of exactly 1 << 30 still passes.
            buffered += len;
            if (buffered > CHUNK_ALLOWANCE) return unreadable("limits are exceeded");
        }
        // Contents plus the four CRC bytes must fit. Widening `len` first keeps the addition from
        // wrapping at 32 bits.
        if (n - pos - 8 < std::uint64_t(len) + 4) return end_of_file();
        const std::uint8_t* body = p + pos + 8;
        // Twelve is the length, type and CRC fields at four bytes each. Moving on before the CRC
        // test lets the `continue` below land on the next chunk.
        pos += 12 + std::size_t(len);
        const std::uint32_t stored = load_be32(body + len);
        const std::uint32_t computed = chunk_crc(type, body, len);
        if (stored != computed) {
            // A dropped chunk never reaches the switch, so a damaged fcTL leaves `next_sequence`
            // unchanged.
            if (!(type[0] & 0x20)) return crc_error(stored, computed, type);
            continue;  // a damaged ancillary chunk is dropped
        }
        switch (t) {
            case IHDR:
                if (auto f = read_ihdr(body, m.header)) return *f;
                have_header = true;
                break;
            case PLTE: read_plte(body, len, m); break;
            case IEND: return unreadable("IDAT or fdAT chunk is missing.");
            case tRNS: read_trns(body, len, m); break;
            case fcTL:
                if (auto f = read_fctl(body, m.header, next_sequence)) return *f;
                break;
            default: break;  // acTL and every other ancillary chunk: nothing to keep
        }
    }
    // Can only be decided here, since PLTE may stand anywhere between IHDR and the first IDAT.
    if (m.header.colour == 3 && !m.have_palette) return unreadable("Missing palette of indexed image.");
    m.image_data = pos;
    return m;
}

// Reads IDAT chunks from `pos` (the first one's header) until another chunk
// type's length and type have been read.
ImageData collect_image_data(std::span<const std::uint8_t> file, std::size_t pos) {
    const std::uint8_t* p = file.data();
    const std::size_t n = file.size();
    ImageData d;
    for (;;) {
        std::uint32_t len = load_be32(p + pos);
        const std::uint8_t* type = p + pos + 4;
        if (len > MAX_CHUNK_LENGTH) {
            d.stop = unreadable("Chunk length wrong: " + chunk_text(type));
            return d;
        }
        const std::uint8_t* body = p + pos + 8;
        std::size_t left = n - pos - 8;
        if (left < std::uint64_t(len) + 4) {
            // Keeps whatever contents are there. With len 100 and 102 bytes left, all 100 are kept
            // and only the CRC is cut short; with 60 left, the piece is 60 bytes.
            std::size_t part = std::min<std::size_t>(left, len);
            d.pieces.emplace_back(body, part);
            d.total += part;
            d.stop = end_of_file();
            return d;
        }
        // Added before the CRC test, so the contents of a damaged chunk are still among the pieces
        // when `stop` reports it.
        d.pieces.emplace_back(body, len);
        d.total += len;
        std::uint32_t stored = load_be32(body + len);
        std::uint32_t computed = chunk_crc(type, body, len);
        if (stored != computed) {
            d.stop = crc_error(stored, computed, type);
            return d;
        }
        pos += 12 + std::size_t(len);
        if (n - pos < 8) {
            d.stop = end_of_file();
            return d;
        }
        // The normal end: another chunk type follows, and this function has set no `stop`.
        if (load_be32(p + pos + 4) != IDAT) return d;
    }
}

}  // namespace kelvor::png
