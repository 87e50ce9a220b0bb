// DDS header checks and the choice of decoder.
#include "dds/container.hpp"

#include <cstring>

namespace kelvor::dds {

namespace {

// Builds the little-endian value byte by byte, so it needs no alignment and gives the same result
// on any host: 00 01 00 00 reads as 256. The caller must have checked that four bytes are there.
std::uint32_t read32(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

bool is_fourcc(const std::uint8_t* p, const char* code) noexcept {
    return std::memcmp(p, code, 4) == 0;
}

Failure fail(std::string message) { return Failure{std::move(message)}; }

// Covers code points up to U+FFFF, in at most three bytes. The replacement character U+FFFD comes
// out as EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string fourcc_text(const std::uint8_t* p) {
    // Well-formed UTF-8: a lead byte fixes the length and the range of the
    // second byte; later continuation bytes are 80..BF. An ill-formed
    // sequence is replaced by one U+FFFD per maximal subpart: the longest
    // prefix of a well-formed sequence, or a single byte.
    std::string out;
    const std::size_t n = 4;
    std::size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            out += char(b);
            ++i;
            continue;
        }
        // A length still 0 after these tests marks a byte that cannot start a sequence: 80..C1 or
        // F5..FF.
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // The narrowed second-byte ranges shut out overlong forms (after E0 and F0),
            // surrogates (after ED) and values above U+10FFFF (after F4).
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        // Stops at the first byte that does not fit or at the end of the four. For E2 82 41 42, j
        // stops at 2, so E2 82 becomes one U+FFFD and "AB" follows unchanged.
        std::size_t j = i + 1;
        while (j < n && j < i + len) {
            const unsigned c = p[j];
            const bool ok = (j == i + 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++j;
        }
        if (j == i + len) {
            out.append(reinterpret_cast<const char*>(p + i), len);
        } else {
            append_utf8(out, 0xFFFD);
        }
        // The byte that broke the sequence is looked at again as a possible lead. Since j is at
        // least i + 1, the loop always advances.
        i = j;
    }
    return out;
}

Outcome<Selection> select_format(Bytes file) {
    const std::uint8_t* d = file.data();
    // The size test must come first: it covers the magic comparison and every later read below
    // offset 128.
    if (file.size() < DDS_HEADER_SIZE || !is_fourcc(d, "DDS ")) return fail("Invalid DDS header");

    Selection s;
    s.height = read32(d + 12);
    s.width = read32(d + 16);
    // With both sides capped at 16384, a surface has at most 2^28 pixels.
    if (s.width < 1 || s.width > MAX_DDS_DIMENSION || s.height < 1 ||
        s.height > MAX_DDS_DIMENSION) {
        return fail("Unsupported DDS size " + std::to_string(s.width) + "x" +
                    std::to_string(s.height));
    }

    const std::uint32_t flags = read32(d + 80);
    const std::uint8_t* fourcc = d + 84;
    // A DX10 code in a file too short for the second header leaves this false, so the FourCC
    // branch, if reached, rejects it by name.
    const bool dx10 = is_fourcc(fourcc, "DX10") && file.size() >= DX10_HEADER_END;
    // An alpha mode of 3 means opaque, so the fourth channel is dropped. This is settled before
    // the path is chosen and holds for whichever one follows.
    s.out_channels = (dx10 && (read32(d + 144) & 7) == 3) ? 3 : 4;

    using Path = Selection::Path;
    // The order of these tests decides when several flags are set: RGB wins over luminance, then
    // palette, then the DX10 header, then a plain FourCC.
    if (flags & DDPF_RGB) {
        s.path = Path::Masked;
        s.alpha = (flags & DDPF_ALPHAPIXELS) != 0;
        s.bit_count = read32(d + 88);
        // Without the alpha flag the file's alpha mask is ignored and stored as 0.
        s.masks = {read32(d + 92), read32(d + 96), read32(d + 100), s.alpha ? read32(d + 104) : 0};
        return s;
    }
    if (flags & DDPF_LUMINANCE) {
        s.path = Path::Packed;
        const std::uint32_t bits = read32(d + 88);
        if (bits == 8) {
            s.channels = 1;
        } else if (bits == 16 && (flags & DDPF_ALPHAPIXELS)) {
            s.channels = 2;
        } else {
            return fail("Unsupported DDS luminance (" + std::to_string(bits) + " bits)");
        }
        return s;
    }
    if (flags & DDPF_PALETTEINDEXED8) {
        s.path = Path::Palette;
        return s;
    }
    // The pixel data starts after the second header here, at 148 instead of the default 128.
    if (dx10) {
        const std::uint32_t dxgi = read32(d + 128);
        s.offset = DX10_HEADER_END;
        auto blocks = [&](BlockFormat f) {
            s.path = Path::Blocks;
            s.format = f;
        };
        auto packed = [&](bool swap) {
            s.path = Path::Packed;
            s.channels = 4;
            s.swap = swap;
        };
        // Typeless, UNORM and sRGB variants of a layout share a case, as no colour conversion is
        // selected. The signed BC4 and BC5 codes, 81 and 84, fall to the default and are refused.
        switch (dxgi) {
            case 27: case 28: case 29: packed(false); break;
            case 87: case 90: case 91: packed(true); break;
            case 70: case 71: case 72: blocks(BlockFormat::BC1); break;
            case 73: case 74: case 75: blocks(BlockFormat::BC2); break;
            case 76: case 77: case 78: blocks(BlockFormat::BC3); break;
            case 79: case 80: blocks(BlockFormat::BC4); break;
            case 82: case 83: blocks(BlockFormat::BC5); break;
            case 97: case 98: case 99: blocks(BlockFormat::BC7); break;
            default: return fail("Unsupported DDS format (DXGI " + std::to_string(dxgi) + ")");
        }
        return s;
    }
    if (flags & DDPF_FOURCC) {
        s.path = Path::Blocks;
        if (is_fourcc(fourcc, "DXT1")) {
            s.format = BlockFormat::BC1;
        } else if (is_fourcc(fourcc, "DXT3")) {
            s.format = BlockFormat::BC2;
        } else if (is_fourcc(fourcc, "DXT5")) {
            s.format = BlockFormat::BC3;
        } else if (is_fourcc(fourcc, "ATI1") || is_fourcc(fourcc, "BC4U")) {
            s.format = BlockFormat::BC4;
        } else if (is_fourcc(fourcc, "ATI2") || is_fourcc(fourcc, "BC5U")) {
            s.format = BlockFormat::BC5;
        } else {
            // The code may hold arbitrary bytes, so it goes through fourcc_text to keep the
            // message valid UTF-8.
            return fail("Unsupported DDS format (" + fourcc_text(fourcc) + ")");
        }
        return s;
    }
    return fail("Unsupported DDS pixel format");
}

}  // namespace kelvor::dds
