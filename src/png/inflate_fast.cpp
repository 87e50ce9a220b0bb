// The fast DEFLATE decoder (RFC 1950 and 1951), over the image data where it
// lies, in one piece or split over IDAT chunks. It only tells success from
// failure; the careful decoder (inflate_careful.cpp) words the failure.
//
// Table-driven: the literal/length table is indexed by the next 11 bits of
// the stream (longer codes through subtables) and its entries may hold up to
// three literals at once when their codes fit in those bits together (in
// blocks whose literal codes are short enough for that to pay). PNG
// image data, filtered rows of photographs especially, is mostly literals
// with codes of 3 to 6 bits, so one lookup usually yields two or three bytes;
// that is where this decoder beats a one-symbol-per-lookup one. Matches are
// copied 16 or 8 bytes at a time where their distance allows.
//
// The fast loop runs while the current piece has 16 bytes of input left and
// the output has room for a longest match plus the copies' overshoot; the
// careful step (one symbol, the input byte by byte across pieces, bounds
// checked) handles the rest.
#include "png/inflate.hpp"

#include <array>
#include <cstring>
#include <memory>

#include "png/inflate_format.hpp"

namespace kelvor::png {
namespace {

using namespace deflate;

constexpr int LITLEN_BITS = 11;
constexpr int DIST_BITS = 8;
constexpr std::uint64_t LITLEN_MASK = (1u << LITLEN_BITS) - 1;
constexpr std::uint64_t DIST_MASK = (1u << DIST_BITS) - 1;

// Table entries, 64 bits:
//   bits 0..7    bits the entry consumes: the code (or the codes of packed
//                literals), and for lengths and distances their extra bits
//                too; for a subtable pointer the main table's bits
//   bits 8..15   literals held (1 to 3), the code's own bits (lengths,
//                distances) or the subtable's index bits
//   bits 16..23  kind
//   bits 24..31  extra bits (lengths, distances)
//   bits 32..63  the literals (first in the lowest byte), or the subtable's
//                offset, or the length or distance base in bits 32..47 and
//                the mask of its extra bits in bits 48..63
// A zero entry stands for a code no symbol has, or a symbol not allowed.
constexpr std::uint64_t LITERALS = 1u << 16, LENGTH = 2u << 16, END = 4u << 16, SUBTABLE = 8u << 16,
                        DISTANCE = 16u << 16;

constexpr std::uint64_t entry(std::uint64_t kind, std::uint64_t consumed, std::uint64_t aux, std::uint64_t value) {
    return kind | consumed | (aux << 8) | (value << 32);
}
constexpr std::uint64_t coded_entry(std::uint64_t kind, std::uint64_t code_bits, std::uint64_t extra,
                                    std::uint64_t base) {
    return kind | (code_bits + extra) | (code_bits << 8) | (extra << 24) | (base << 32) |
           (((std::uint64_t{1} << extra) - 1) << 48);
}

// The value of an entry with extra bits, from the bit buffer as it was
// before the entry's bits were consumed.
inline std::uint64_t coded_value(std::uint64_t e, std::uint64_t bits) {
    return ((e >> 32) & 0xffff) + ((bits >> ((e >> 8) & 63)) & (e >> 48));
}

std::uint64_t litlen_entry(int sym, int len) {
    if (sym < 256) return entry(LITERALS, len, 1, sym);
    if (sym == 256) return entry(END, len, 0, 0);
    sym -= 257;
    if (sym >= LENGTH_CODES) return 0;
    return coded_entry(LENGTH, len, LENGTH_EXTRA[sym], LENGTH_BASE[sym]);
}

std::uint64_t dist_entry(int sym, int len) {
    if (sym >= DIST_CODES) return 0;
    return coded_entry(DISTANCE, len, DIST_EXTRA[sym], DIST_BASE[sym]);
}

// Room for a main table and the largest set of subtables a code can need:
// at most 288 (or 32) codes are longer than the main table's bits, each with
// its own subtable of at most 2^(15 - bits) entries.
constexpr std::size_t LITLEN_TABLE = (1u << LITLEN_BITS) + 288 * (1u << (MAX_BITS - LITLEN_BITS));
constexpr std::size_t DIST_TABLE = (1u << DIST_BITS) + 32 * (1u << (MAX_BITS - DIST_BITS));

// The bytes with their bits in reverse order.
constexpr std::array<std::uint8_t, 256> REVERSED_BYTES = [] {
    std::array<std::uint8_t, 256> r{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            if (b & (1u << i)) r[b] |= static_cast<std::uint8_t>(0x80u >> i);
    return r;
}();

// The `len` (1 to 15) low bits of `code`, in reverse order.
inline std::uint32_t reverse_bits(std::uint32_t code, int len) {
    const std::uint32_t r = std::uint32_t(REVERSED_BYTES[code & 0xff]) << 8 | REVERSED_BYTES[(code >> 8) & 0xff];
    return r >> (16 - len);
}

// Fills `table` for the code `lengths[0, n)`: a main table indexed by `bits`
// bits, and behind it one subtable per prefix of the longer codes, indexed by
// the bits past the prefix. False for an oversubscribed code, and for an
// incomplete one unless `allow_single` and at most one symbol has a code.
template <typename EntryOf>
bool build_table(std::uint64_t* table, int bits, const std::uint8_t* lengths, int n, bool allow_single,
                 EntryOf entry_of) {
    Huffman h;
    const Build b = build(h, lengths, n);
    if (b == Build::Oversubscribed) return false;
    if (b == Build::Incomplete) {
        if (!allow_single || used_codes(lengths, n) > 1) return false;
        std::memset(table, 0, sizeof(std::uint64_t) << bits);
    }
    int max_len = 0;
    for (int len = 1; len <= MAX_BITS; ++len)
        if (h.count[len]) max_len = len;
    const int sub_bits = max_len > bits ? max_len - bits : 0;
    std::size_t next_sub = std::size_t{1} << bits;
    std::uint32_t code = 0;
    std::uint32_t prefix = ~0u;
    std::size_t sub = 0;
    int index = 0;
    for (int len = 1; len <= max_len; ++len) {
        for (int k = 0; k < h.count[len]; ++k, ++code) {
            const int sym = h.symbol[index++];
            const std::uint32_t rev = reverse_bits(code, len);
            if (len <= bits) {
                const std::uint64_t e = entry_of(sym, len);
                for (std::uint32_t at = rev; at < (1u << bits); at += 1u << len) table[at] = e;
                continue;
            }
            // Codes are in increasing order, so those sharing a prefix (their
            // first `bits` bits) come one after another.
            const std::uint32_t p = rev & ((1u << bits) - 1);
            if (p != prefix) {
                prefix = p;
                sub = next_sub;
                next_sub += std::size_t{1} << sub_bits;
                if (b == Build::Incomplete) std::memset(table + sub, 0, sizeof(std::uint64_t) << sub_bits);
                table[p] = entry(SUBTABLE, bits, sub_bits, sub);
            }
            const std::uint64_t e = entry_of(sym, len - bits);
            for (std::uint32_t at = rev >> bits; at < (1u << sub_bits); at += 1u << (len - bits)) table[sub + at] = e;
        }
        code <<= 1;
    }
    return true;
}

// Packs literals whose codes follow one another within the main table's
// bits into single entries, up to three. Entry i describes the bit string
// i (least significant bit first); the entry at i >> len describes what
// follows a code of `len` bits, as far as it is known. Going downwards, every
// entry read is still a single-symbol entry.
void pack_literals(std::uint64_t* table) {
    for (std::uint32_t i = LITLEN_MASK + 1; i-- > 0;) {
        std::uint64_t e = table[i];
        if (!(e & LITERALS)) continue;
        unsigned used = e & 63;
        for (int k = 1; k < 3; ++k) {
            const std::uint64_t next = table[i >> used];
            const unsigned len = next & 63;
            if (!(next & LITERALS) || used + len > LITLEN_BITS) break;
            e = (e & ~std::uint64_t{0xffff}) + used + len + (std::uint64_t(k + 1) << 8) +
                ((next >> 32) << (32 + 8 * k));
            used += len;
        }
        table[i] = e;
    }
}

// Whether a block's literals pack well: under its code lengths literals take
// nine tenths of the code space (Kraft sum) at a mean of at most six bits.
// Packing a table costs about as much as building it, so blocks of streams
// with longer literal codes (16-bit samples, libpng's many short blocks)
// keep single-literal entries.
bool literals_pack_well(const std::uint8_t* lengths) {
    std::uint64_t space = 0, bits = 0;  // in units of 2^-15
    for (int s = 0; s < 256; ++s) {
        if (!lengths[s]) continue;
        const std::uint64_t w = std::uint64_t{1} << (MAX_BITS - lengths[s]);
        space += w;
        bits += w * lengths[s];
    }
    return space * 10 >= std::uint64_t{9} << MAX_BITS && bits <= 6 * space;
}

class FastInflater {
public:
    FastInflater(const std::vector<Piece>& pieces, std::uint8_t* out, std::uint64_t limit)
        : pieces_(pieces), out_(out), limit_(limit) {}

    bool run(std::uint64_t& produced) {
        const bool ok = decode();
        produced = pos_;
        return ok && overrun_bits_ok();
    }

    // Whether the stream's first block has codes of its own whose literals
    // pack well: the streams this decoder is the fastest on.
    bool literal_heavy() {
        if (!zlib_header()) return false;
        refill();
        take(1);
        if (take(2) != 2) return false;
        std::uint8_t lengths[320];
        int nlen = 0, ndist = 0;
        if (!read_lengths(lengths, nlen, ndist)) return false;
        return literals_pack_well(lengths);
    }

private:
    // The bits of the input not yet consumed: `count_` of them at the bottom
    // of `buf_`. Past the end of the data the buffer fills with zeros, and
    // reading them is caught at the end.
    void refill_careful() {
        buf_ &= count_ ? ~std::uint64_t{0} >> (64 - count_) : 0;
        while (count_ < 56) {
            while (p_ == end_ && piece_ < pieces_.size()) {
                p_ = pieces_[piece_].data;
                end_ = p_ + pieces_[piece_].size;
                ++piece_;
            }
            if (p_ == end_) {
                virtual_bits_ += 8;
            } else {
                buf_ |= std::uint64_t(*p_++) << count_;
            }
            count_ += 8;
        }
    }
    // At least 56 bits in the buffer.
    void refill() {
        if (end_ - p_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p_, 8);
            buf_ |= v << count_;
            p_ += (63 - count_) >> 3;
            count_ |= 56;
        } else {
            refill_careful();
        }
    }
    std::uint32_t take(int k) {
        auto v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << k) - 1));
        buf_ >>= k;
        count_ -= k;
        return v;
    }
    bool overrun_bits_ok() const { return static_cast<std::uint64_t>(count_) >= virtual_bits_; }

    // One symbol of a plain canonical code, for the code lengths' code.
    int code_length_symbol(const Huffman& h) {
        return decode_bitwise(h, [this] { return take(1); });
    }

    bool zlib_header() {
        refill_careful();
        const std::uint32_t cmf = take(8), flg = take(8);
        return zlib_header_ok(cmf, flg);
    }

    bool decode() {
        if (!zlib_header()) return false;
        bool last = false;
        while (!last) {
            refill();
            last = take(1) != 0;
            std::uint32_t type = take(2);
            bool ok = type == 0 ? stored() : type == 1 ? fixed() : type == 2 ? dynamic() : false;
            if (!ok || !overrun_bits_ok()) return false;
        }
        return true;
    }

    bool stored() {
        take(count_ & 7);
        refill_careful();
        std::uint32_t len = take(16), nlen = take(16);
        if ((len ^ 0xffffu) != nlen) return false;
        if (pos_ + len > limit_) return false;
        // Whole bytes still in the bit buffer first, then straight from the pieces.
        while (len && count_ >= 8) {
            out_[pos_++] = static_cast<std::uint8_t>(take(8));
            --len;
        }
        if (len == 0) return true;
        buf_ = 0;  // empty now; drop the look-ahead bits of the next byte
        if (virtual_bits_) return false;
        while (len) {
            while (p_ == end_ && piece_ < pieces_.size()) {
                p_ = pieces_[piece_].data;
                end_ = p_ + pieces_[piece_].size;
                ++piece_;
            }
            if (p_ == end_) return false;
            std::size_t k = std::min<std::size_t>(len, static_cast<std::size_t>(end_ - p_));
            std::memcpy(out_ + pos_, p_, k);
            pos_ += k;
            p_ += k;
            len -= static_cast<std::uint32_t>(k);
        }
        return true;
    }

    // The whole fixed code: distance symbols 30 and 31 get entries that
    // stop the decoder, which leaves them to the careful one.
    bool fixed() {
        const std::uint8_t* lengths = FIXED_LENGTHS.data();
        return tables(lengths, FIXED_LITLEN_CODES, lengths + FIXED_LITLEN_CODES, FIXED_DIST_CODES);
    }

    bool dynamic() {
        std::uint8_t lengths[320];
        int nlen = 0, ndist = 0;
        if (!read_lengths(lengths, nlen, ndist)) return false;
        std::uint8_t dist_lengths[32] = {};
        std::memcpy(dist_lengths, lengths + nlen, static_cast<std::size_t>(ndist));
        return tables(lengths, nlen, dist_lengths, ndist);
    }

    // The code lengths of a dynamic block: `nlen` literal/length ones, then
    // `ndist` distance ones.
    bool read_lengths(std::uint8_t* lengths, int& nlen, int& ndist) {
        refill();
        nlen = static_cast<int>(take(5)) + 257;
        ndist = static_cast<int>(take(5)) + 1;
        const int ncode = static_cast<int>(take(4)) + 4;
        if (nlen > MAX_LITLEN_CODES || ndist > DIST_CODES) return false;
        std::memset(lengths, 0, 320);
        refill();
        for (int i = 0; i < ncode; ++i) {
            if (i == 16) refill();  // 19 lengths take 57 bits
            lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(take(3));
        }
        Huffman code_lengths;
        if (build(code_lengths, lengths, 19) != Build::Complete) return false;
        std::memset(lengths, 0, 19);
        const auto symbol = [&] {
            refill();  // a symbol and its extra bits take at most 14 bits
            return code_length_symbol(code_lengths);
        };
        const auto extra = [this](int k) { return take(k); };
        if (read_code_lengths(lengths, nlen + ndist, symbol, extra) != CodeLengths::Ok) return false;
        return overrun_bits_ok() && lengths[256] != 0;
    }

    bool tables(const std::uint8_t* lit_lengths, int nlit, const std::uint8_t* dist_lengths, int ndist) {
        if (!build_table(litlen_.data(), LITLEN_BITS, lit_lengths, nlit, true, litlen_entry)) return false;
        if (!build_table(dist_.data(), DIST_BITS, dist_lengths, ndist, true, dist_entry)) return false;
        if (literals_pack_well(lit_lengths)) pack_literals(litlen_.data());
        return codes();
    }

    // The literal/length or distance entry at the front of the buffer,
    // through its subtable when it has one; `value` is the length or
    // distance, and all its bits are consumed.
    std::uint64_t symbol(const std::uint64_t* table, std::uint64_t mask, std::uint64_t& value) {
        std::uint64_t e = table[buf_ & mask];
        if (e & SUBTABLE) {
            take(e & 63);
            e = table[(e >> 32) + (buf_ & ((std::uint64_t{1} << ((e >> 8) & 63)) - 1))];
        }
        value = coded_value(e, buf_);
        take(e & 63);
        return e;
    }

    // Copies a match of `len` bytes from `dist` back; both were checked.
    // With `room`, up to 15 bytes past the match may be overwritten: whole
    // 16- or 8-byte words where the distance allows, else words advancing
    // by the distance, each of which starts with the repeating pattern.
    static void copy_match(std::uint8_t* dst, std::uint64_t dist, std::uint32_t len, bool room) {
        const std::uint8_t* src = dst - dist;
        if (!room) {
            for (std::uint32_t k = 0; k < len; ++k) dst[k] = src[k];
            return;
        }
        std::uint8_t* const end = dst + len;
        if (dist >= 16) {
            do {
                std::memcpy(dst, src, 16);
                dst += 16;
                src += 16;
            } while (dst < end);
        } else if (dist >= 8) {
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (dist == 1) {
            const std::uint64_t v = 0x0101010101010101ull * *src;
            do {
                std::memcpy(dst, &v, 8);
                dst += 8;
            } while (dst < end);
        } else {
            do {
                std::uint64_t v;
                std::memcpy(&v, src, 8);
                std::memcpy(dst, &v, 8);
                dst += dist;
                src += dist;
            } while (dst < end);
        }
    }

    // The symbols of one block up to its end code.
    bool codes() {
        // One round of the fast loop writes up to three literal entries of
        // four bytes, then a match of up to 258 bytes and 15 bytes past it,
        // so it keeps this much room before `limit_`.
        constexpr std::uint64_t OUT_ROOM = 320;
        const std::uint64_t fast_end = limit_ > OUT_ROOM ? limit_ - OUT_ROOM : 0;
        const std::uint64_t* const lit = litlen_.data();
        const std::uint64_t* const dist_table = dist_.data();
        std::uint8_t* const out = out_;
        for (;;) {
            // The fast loop: whole 8-byte refills within the current piece,
            // the next literal/length entry looked up ahead.
            std::uint64_t pos = pos_;
            std::uint64_t bb = buf_;
            int bc = count_;
            const std::uint8_t* ip = p_;
            auto fill = [&] {
                std::uint64_t v;
                std::memcpy(&v, ip, 8);
                bb |= v << bc;
                ip += (63 - bc) >> 3;
                bc |= 56;
            };
            auto consume = [&](std::uint64_t e) {
                bb >>= e & 63;
                bc -= static_cast<int>(e & 63);
            };
            auto put = [&](std::uint64_t e) {
                const auto bytes = static_cast<std::uint32_t>(e >> 32);
                std::memcpy(out + pos, &bytes, 4);
                pos += (e >> 8) & 63;
                consume(e);
            };
            auto leave = [&](bool ok) {
                buf_ = bb;
                count_ = bc;
                p_ = ip;
                pos_ = pos;
                return ok;
            };
            if (end_ - ip >= 16 && pos < fast_end) {
                fill();
                std::uint64_t e = lit[bb & LITLEN_MASK];
                while (end_ - ip >= 16 && pos < fast_end) {
                    if (e & LITERALS) {
                        // Four lookups take at most 44 of the 56 bits.
                        put(e);
                        e = lit[bb & LITLEN_MASK];
                        if (e & LITERALS) {
                            put(e);
                            e = lit[bb & LITLEN_MASK];
                            if (e & LITERALS) {
                                put(e);
                                e = lit[bb & LITLEN_MASK];
                                if (e & LITERALS) {
                                    put(e);
                                    fill();
                                    e = lit[bb & LITLEN_MASK];
                                    continue;
                                }
                            }
                        }
                        fill();
                    }
                    if (e & SUBTABLE) {
                        consume(e);
                        e = lit[(e >> 32) + (bb & ((std::uint64_t{1} << ((e >> 8) & 63)) - 1))];
                        if (e & LITERALS) {
                            put(e);
                            fill();
                            e = lit[bb & LITLEN_MASK];
                            continue;
                        }
                    }
                    if (!(e & LENGTH)) {
                        // The end of the block, or a code no symbol has.
                        consume(e);
                        return leave((e & END) != 0);
                    }
                    // A length (at most 15 + 5 bits) and a distance (at most
                    // 15 + 13 bits) fit in the 56 bits.
                    const std::uint64_t len = coded_value(e, bb);
                    consume(e);
                    std::uint64_t d = dist_table[bb & DIST_MASK];
                    if (d & SUBTABLE) {
                        consume(d);
                        d = dist_table[(d >> 32) + (bb & ((std::uint64_t{1} << ((d >> 8) & 63)) - 1))];
                    }
                    const std::uint64_t distance = coded_value(d, bb);
                    consume(d);
                    if (!(d & DISTANCE) || distance > pos) return leave(false);
                    fill();
                    e = lit[bb & LITLEN_MASK];
                    copy_match(out + pos, distance, static_cast<std::uint32_t>(len), true);
                    pos += len;
                }
                // The entry looked up ahead is looked up again below.
            }
            leave(true);

            // One symbol the careful way: the input near the end of a piece,
            // or the output near its limit.
            refill();
            std::uint64_t len = 0;
            const std::uint64_t e = symbol(lit, LITLEN_MASK, len);
            if (e & LITERALS) {
                const unsigned n = (e >> 8) & 63;
                for (unsigned k = 0; k < n; ++k) {
                    if (pos_ >= limit_) return false;
                    out_[pos_++] = static_cast<std::uint8_t>(e >> (32 + 8 * k));
                }
                continue;
            }
            if (e & END) return true;
            if (!(e & LENGTH)) return false;
            std::uint64_t distance = 0;
            const std::uint64_t d = symbol(dist_table, DIST_MASK, distance);
            if (!(d & DISTANCE)) return false;
            if (distance > pos_ || pos_ + len > limit_) return false;
            copy_match(out_ + pos_, distance, static_cast<std::uint32_t>(len), false);
            pos_ += len;
        }
    }

    const std::vector<Piece>& pieces_;
    std::uint8_t* out_;
    std::uint64_t limit_;
    std::size_t piece_ = 0;
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint64_t buf_ = 0;
    int count_ = 0;
    std::uint64_t virtual_bits_ = 0;
    std::uint64_t pos_ = 0;
    std::array<std::uint64_t, LITLEN_TABLE> litlen_;
    std::array<std::uint64_t, DIST_TABLE> dist_;
};

}  // namespace

bool inflate_pieces(const std::vector<Piece>& pieces, std::uint8_t* out, std::uint64_t limit,
                    std::uint64_t& produced) {
    auto inflater = std::make_unique<FastInflater>(pieces, out, limit);
    return inflater->run(produced);
}

bool pieces_decoder_suits(const std::vector<Piece>& pieces) {
    auto inflater = std::make_unique<FastInflater>(pieces, nullptr, 0);
    return inflater->literal_heavy();
}

}  // namespace kelvor::png
