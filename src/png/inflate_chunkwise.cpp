// The chunk-wise DEFLATE decoder (RFC 1950 and 1951): table-driven, for
// image data split over many IDAT chunks that are better inflated where they
// lie than joined first. It only tells success from failure; the careful
// decoder words the failure.
#include "png/inflate.hpp"

#include <array>
#include <cstring>
#include <memory>

#include "png/inflate_huffman.hpp"

namespace kelvor::png {
namespace {

using namespace huffman;

constexpr int FAST_BITS = 10;
// The flag lies just above the four length bits, so an entry tested against 0xf0000 shows a direct
// hit and a long code cannot be mistaken for one.
constexpr std::uint32_t LONG_CODE = 1u << 20;

// Primary lookup on FAST_BITS bits (least significant first): symbol in the
// low 16 bits, code length in bits 16..19; LONG_CODE for longer codes, 0 for
// bit patterns no code starts with.
struct FastTable {
    std::uint32_t entry[1 << FAST_BITS];
    Huffman canon;  // for the codes longer than FAST_BITS
};

constexpr std::array<std::uint8_t, 256> make_reversed() {
    std::array<std::uint8_t, 256> r{};
    for (int i = 0; i < 256; ++i) {
        int v = 0;
        for (int b = 0; b < 8; ++b) v |= ((i >> b) & 1) << (7 - b);
        r[i] = static_cast<std::uint8_t>(v);
    }
    return r;
}
constexpr std::array<std::uint8_t, 256> REVERSED = make_reversed();

// The canonical tables come first because their verdict decides whether the code is usable. With
// allow_single, an incomplete code passes if it has one code or none, as in a block without
// matches. On false the entries are left as they were, so t must not be decoded with.
bool build_fast(FastTable& t, const std::uint8_t* lengths, int n, bool allow_single) {
    Build b = build(t.canon, lengths, n);
    if (b == Build::Oversubscribed) return false;
    if (b == Build::Incomplete && !(allow_single && used_codes(lengths, n) <= 1)) return false;
    std::memset(t.entry, 0, sizeof t.entry);
    std::uint32_t next[MAX_BITS + 2] = {};
    std::uint32_t code = 0;
    std::uint16_t count[MAX_BITS + 1] = {};
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    // Symbols without a code have length 0; counting them would shift the first code of length 1.
    count[0] = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
        // Lengths 1, 2, 2 give first codes 0 for length 1 and (0 + 1) << 1 = 2 for length 2, so
        // the codes are 0, 10 and 11.
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (!len) continue;
        std::uint32_t c = next[len]++;
        // Huffman codes arrive highest bit first but the buffer is indexed from its lowest bit,
        // hence the reversal. Code 110 of length 3: REVERSED[6] is 96, 96 << 8 is 24576, and >> 13
        // leaves 3, which is 011.
        std::uint32_t rev = (std::uint32_t(REVERSED[c & 0xff]) << 8 | REVERSED[(c >> 8) & 0xff]) >> (16 - len);
        // A short code owns every index that ends in its bits, whatever follows: a 3-bit code
        // fills 128 entries, 8 apart.
        if (len <= FAST_BITS) {
            for (std::uint32_t k = rev; k < (1u << FAST_BITS); k += 1u << len)
                t.entry[k] = std::uint32_t(s) | (std::uint32_t(len) << 16);
        } else {
            // Long codes with the same first ten bits share this mark; symbol() tells them apart
            // through canon.
            t.entry[rev & ((1u << FAST_BITS) - 1)] = LONG_CODE;
        }
    }
    return true;
}

// Decodes one stream, once: run() calls decode(), which reads the header and hands each block to
// stored(), fixed() or dynamic(); the last two build lit_ and dist_ and then enter codes(). They
// share one bit buffer and one output position, and each leaves both exactly where the next block
// begins. Matches read from the output itself, so out must hold everything from the first byte on.
class PieceInflater {
public:
    PieceInflater(const std::vector<Piece>& pieces, std::uint8_t* out, std::uint64_t limit)
        : pieces_(pieces), out_(out), limit_(limit) {}

    // The count is set on failure too, and then covers the bytes written before decoding stopped.
    bool run(std::uint64_t& produced) {
        bool ok = decode();
        produced = pos_;
        return ok && overrun_bits_ok();
    }

private:
    // Keeps at least 56 bits in the buffer; past the end of the data the
    // buffer fills with zeros, and reading them is caught at the end.
    void refill() {
        if (count_ >= 56) return;
        // The first input byte has to land in the lowest bits, which this load gives on a
        // little-endian machine.
        if (end_ - p_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p_, 8);
            buf_ |= v << count_;
            // Only whole bytes that fit are counted: with 13 bits held, p_ moves 6 bytes and 13 |
            // 56 gives 61. Bits of the next byte may already lie above count_; a later refill ORs
            // the same values over them, which changes nothing.
            p_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            // A loop rather than a test, so that empty pieces are passed over.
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
    std::uint32_t take(int k) {
        auto v = static_cast<std::uint32_t>(buf_ & ((1ull << k) - 1));
        buf_ >>= k;
        count_ -= k;
        return v;
    }
    // Invented zero bits sit above the real ones, so none has been read while count_ covers them
    // all. With 16 invented bits, a count of 20 leaves 4 real ones and a count of 12 means 4 were
    // invented. Refilling past the end raises both numbers alike, so an overrun stays visible.
    bool overrun_bits_ok() const { return static_cast<std::uint64_t>(count_) >= virtual_bits_; }

    // One symbol; -1 when no code matches.
    int symbol(const FastTable& t) {
        // Needs 15 bits in the buffer, the longest code; nothing is consumed unless a code
        // matches.
        std::uint32_t e = t.entry[buf_ & ((1u << FAST_BITS) - 1)];
        if (e & 0xf0000u) {
            take(static_cast<int>((e >> 16) & 0xf));
            return static_cast<int>(e & 0xffff);
        }
        if (!(e & LONG_CODE)) return -1;
        // Walks the canonical code by length: first is the first code of the current length and
        // index the place of its symbol. In small, with codes 0, 10 and 11, the bits 1, 0 fail at
        // length 1, then code 2 equals first 2 and selects symbol[1].
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= MAX_BITS; ++len) {
            code |= static_cast<int>((buf_ >> (len - 1)) & 1);
            int c = t.canon.count[len];
            if (code - c < first) {
                take(len);
                return t.canon.symbol[index + (code - first)];
            }
            index += c;
            first += c;
            first <<= 1;
            code <<= 1;
        }
        // Reached when a lone long code shares its first ten bits with the input but differs
        // later.
        return -1;
    }

    bool decode() {
        refill();
        std::uint32_t cmf = take(8), flg = take(8);
        // Requires method 8, a window of at most 32 KiB, a header divisible by 31 and no preset
        // dictionary. Bytes 0x78 0x9c pass: 120 * 256 + 156 = 30876 = 31 * 996.
        if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20))
            return false;
        bool last = false;
        while (!last) {
            refill();
            last = take(1) != 0;
            std::uint32_t type = take(2);
            bool ok = type == 0 ? stored() : type == 1 ? fixed() : type == 2 ? dynamic() : false;
            // Checked after each block, since zeros past the end could otherwise be decoded as
            // further blocks.
            if (!ok || !overrun_bits_ok()) return false;
        }
        // The checksum after the last block is not read here.
        return true;
    }

    bool stored() {
        // Input enters in whole bytes, so count_ & 7 is what remains of the current byte: 61 bits
        // held means 5 are dropped.
        take(count_ & 7);
        refill();
        std::uint32_t len = take(16), nlen = take(16);
        if ((len ^ 0xffffu) != nlen) return false;
        if (pos_ + len > limit_) return false;
        // Whole bytes still in the bit buffer first, then straight from the pieces.
        while (len && count_ >= 8) {
            // These bytes may be invented zeros if the input has ended; decode() catches that
            // after the return.
            out_[pos_++] = static_cast<std::uint8_t>(take(8));
            --len;
        }
        if (len == 0) return true;
        buf_ = 0;  // empty now; drop the look-ahead bits of the next byte
        // The buffer is used up here, so any invented bits have been read and the data is too
        // short.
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

    bool fixed() {
        std::uint8_t lengths[288 + 32];
        int s = 0;
        for (; s < 144; ++s) lengths[s] = 8;
        for (; s < 256; ++s) lengths[s] = 9;
        for (; s < 280; ++s) lengths[s] = 7;
        for (; s < 288; ++s) lengths[s] = 8;
        // All 32 distance codes are needed to make the code complete; dist_entry() turns symbols
        // 30 and 31 into 0, which stops codes(). As both codes are complete, the build results
        // need no test.
        for (int d = 0; d < 32; ++d) lengths[288 + d] = 5;
        build_fast(lit_, lengths, 288, true);
        build_fast(dist_, lengths + 288, 32, true);
        return codes();
    }

    bool dynamic() {
        refill();
        int nlen = static_cast<int>(take(5)) + 257;
        int ndist = static_cast<int>(take(5)) + 1;
        int ncode = static_cast<int>(take(4)) + 4;
        if (nlen > 286 || ndist > 30) return false;
        static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
        // Room for at most 286 + 30 lengths. Zeroed because code lengths the stream does not send
        // count as unused.
        std::uint8_t lengths[320] = {};
        refill();
        for (int i = 0; i < ncode; ++i) lengths[order[i]] = static_cast<std::uint8_t>(take(3));
        {
            Huffman check;
            if (build(check, lengths, 19) != Build::Complete) return false;
        }
        // lit_ is borrowed for the code-length code and rebuilt below once the real lengths are
        // known.
        if (!build_fast(lit_, lengths, 19, false)) return false;
        // At least 258 entries are written from here, so the 19 code-length lengths at the front
        // are all replaced.
        int i = 0;
        while (i < nlen + ndist) {
            refill();
            int sym = symbol(lit_);
            if (sym < 0) return false;
            if (sym < 16) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            int rep;
            if (sym == 16) {
                if (i == 0) return false;
                // Literal/length and distance lengths form one sequence, so a run may cross from
                // one set into the other.
                value = lengths[i - 1];
                rep = 3 + static_cast<int>(take(2));
            } else if (sym == 17) {
                rep = 3 + static_cast<int>(take(3));
            } else {
                rep = 11 + static_cast<int>(take(7));
            }
            if (i + rep > nlen + ndist) return false;
            while (rep--) lengths[i++] = value;
        }
        // Without a code for symbol 256 the block could not end.
        if (!overrun_bits_ok() || lengths[256] == 0) return false;
        std::uint8_t dist_lengths[32] = {};
        std::memcpy(dist_lengths, lengths + nlen, static_cast<std::size_t>(ndist));
        if (!build_fast(lit_, lengths, nlen, true)) return false;
        if (!build_fast(dist_, dist_lengths, ndist, true)) return false;
        return codes();
    }

    // E_LIT and E_DIST may share a bit because they occur in different tables.
    static constexpr std::uint32_t E_LIT = 1u << 12, E_LEN = 1u << 13, E_EOB = 1u << 14,
                                   E_DIST = 1u << 12, E_LONG = 1u << 15;

    // Table entry of a decoded symbol: code length in bits 0..3 (so that the
    // entry itself can be the shift count), extra bits in 8..11, kind in
    // 12..15, value (literal, length or distance base) in 16..31; 0 for
    // symbols that are not allowed.
    static std::uint32_t lit_entry(int sym, std::uint32_t len) {
        static constexpr std::uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                                   15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
                                                   67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                   1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                   4, 4, 4, 4, 5, 5, 5, 5, 0};
        if (sym < 256) return (std::uint32_t(sym) << 16) | len | E_LIT;
        if (sym == 256) return len | E_EOB;
        sym -= 257;
        // Symbols 286 and 287 have codes in the fixed block but no meaning.
        if (sym >= 29) return 0;
        return (std::uint32_t(base[sym]) << 16) | len | (std::uint32_t(extra[sym]) << 8) | E_LEN;
    }
    static std::uint32_t dist_entry(int sym, std::uint32_t len) {
        static constexpr std::uint16_t base[30] = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static constexpr std::uint8_t extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,
                                                   4, 4, 5, 5, 6, 6, 7, 7,  8,  8,
                                                   9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        if (sym < 0 || sym >= 30) return 0;
        return (std::uint32_t(base[sym]) << 16) | len | (std::uint32_t(extra[sym]) << 8) | E_DIST;
    }

    // The symbol at the front of the bit buffer through the slow route (codes
    // longer than FAST_BITS), as a table entry whose length is already spent.
    std::uint32_t slow_entry(const FastTable& t, bool lit) {
        int sym = symbol(t);
        if (sym < 0) return 0;
        // Length 0, because symbol() has already taken the code's bits.
        return lit ? lit_entry(sym, 0) : dist_entry(sym, 0);
    }

    // Works on local copies of the buffer, input and output positions; the members are stale until
    // sync(). Each round writes output or leaves the loop, so zeros past the end cannot keep it
    // running.
    bool codes() {
        std::uint32_t lt[1 << FAST_BITS], dt[1 << FAST_BITS];
        // Resolves symbols to bases and extra bits once per block, so that the loop needs one
        // lookup for each short code.
        for (std::uint32_t k = 0; k < (1u << FAST_BITS); ++k) {
            std::uint32_t e = lit_.entry[k];
            lt[k] = (e & 0xf0000u)       ? lit_entry(static_cast<int>(e & 0xffff), (e >> 16) & 0xf)
                    : (e & LONG_CODE) ? E_LONG
                                      : 0;
            e = dist_.entry[k];
            dt[k] = (e & 0xf0000u)       ? dist_entry(static_cast<int>(e & 0xffff), (e >> 16) & 0xf)
                    : (e & LONG_CODE) ? E_LONG
                                      : 0;
        }
        std::uint8_t* const out = out_;
        const std::uint64_t limit = limit_;
        std::uint64_t pos = pos_;
        std::uint64_t bb = buf_;
        int bc = count_;
        const std::uint8_t* ip = p_;
        const std::uint8_t* iend = end_;
        constexpr std::uint32_t MASK = (1u << FAST_BITS) - 1;
        auto sync = [&] {
            buf_ = bb;
            count_ = bc;
            p_ = ip;
            pos_ = pos;
        };
        // pos is not reloaded, as neither refill() nor symbol() changes pos_; iend is, since
        // refill() may open another piece.
        auto load = [&] {
            bb = buf_;
            bc = count_;
            ip = p_;
            iend = end_;
        };
        // At least 56 bits in the buffer: eight bytes at once where the input
        // has them, else through the careful refill.
        auto top_up = [&] {
            if (bc >= 56) return;
            if (iend - ip >= 8) {
                std::uint64_t v;
                std::memcpy(&v, ip, 8);
                bb |= v << bc;
                ip += (63 - bc) >> 3;
                bc |= 56;
            } else {
                sync();
                refill();
                load();
            }
        };
        bool result = false;
        for (;;) {
            top_up();
            std::uint32_t e = lt[bb & MASK];
            if (e & E_LIT) {
                // Literals while the buffer surely holds the next code.
                bool stop = false;
                do {
                    bb >>= (e & 63);
                    bc -= static_cast<int>(e & 63);
                    if (pos >= limit) {
                        stop = true;
                        break;
                    }
                    out[pos++] = static_cast<std::uint8_t>(e >> 16);
                    // Fifteen bits guarantee a whole next code. From 56 bits, 8-bit literals run
                    // 48, 40, 32, 24, 16, 8: six are written before a refill.
                    if (bc < 15) break;
                    e = lt[bb & MASK];
                } while (e & E_LIT);
                if (stop) break;
                if (bc < 15 || (e & E_LIT)) continue;
                // Refilling adds bits only above those held, so e, looked up but not yet consumed,
                // stays valid. The worst case is 15 + 5 + 15 + 13 = 48 bits.
                top_up();  // room for a length, a distance and their extra bits
            }
            if (e & (E_LEN | E_EOB)) {
                bb >>= (e & 63);
                bc -= static_cast<int>(e & 63);
            } else {
                if (!(e & E_LONG)) break;
                sync();
                e = slow_entry(lit_, true);
                load();
                if (e & E_LIT) {
                    if (pos >= limit) break;
                    out[pos++] = static_cast<std::uint8_t>(e >> 16);
                    continue;
                }
                if (!(e & (E_LEN | E_EOB))) break;
            }
            if (e & E_EOB) {
                result = true;
                break;
            }
            int xn = (e >> 8) & 0xf;
            // Symbol 265 has base 11 and one extra bit, so a set bit gives length 12.
            std::uint32_t len = (e >> 16) + static_cast<std::uint32_t>(bb & ((1ull << xn) - 1));
            bb >>= xn;
            bc -= xn;
            std::uint32_t d = dt[bb & MASK];
            if (d & E_DIST) {
                bb >>= (d & 63);
                bc -= static_cast<int>(d & 63);
            } else {
                if (!(d & E_LONG)) break;
                sync();
                d = slow_entry(dist_, false);
                load();
                if (!(d & E_DIST)) break;
            }
            xn = (d >> 8) & 0xf;
            std::uint64_t dist = (d >> 16) + (bb & ((1ull << xn) - 1));
            bb >>= xn;
            bc -= xn;
            // A match may neither reach back before the first output byte nor run past the limit.
            if (dist > pos || pos + len > limit) break;
            std::uint8_t* dst = out + pos;
            const std::uint8_t* src = dst - dist;
            // From 8 bytes back, each word read is already written. The copy may overshoot by up
            // to 7 bytes, which the second test keeps inside the output: length 258 writes 264.
            if (dist >= 8 && pos + len + 8 <= limit) {
                for (std::uint32_t k = 0; k < len; k += 8) {
                    std::uint64_t v;
                    std::memcpy(&v, src + k, 8);
                    std::memcpy(dst + k, &v, 8);
                }
            } else {
                // Going byte by byte lets a match read what it has just written: distance 2 after
                // "ab" with length 5 gives "ababa".
                for (std::uint32_t k = 0; k < len; ++k) dst[k] = src[k];
            }
            pos += len;
        }
        // Needed on failure as well, for the count run() reports.
        sync();
        return result;
    }

    const std::vector<Piece>& pieces_;
    std::uint8_t* out_;
    std::uint64_t limit_;
    // Index of the next piece to open; p_ and end_ delimit the unread rest of the current one.
    std::size_t piece_ = 0;
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint64_t buf_ = 0;
    int count_ = 0;
    std::uint64_t virtual_bits_ = 0;
    std::uint64_t pos_ = 0;
    FastTable lit_, dist_;
};

}  // namespace

// out must have room for limit bytes; a stream that would write more fails.
bool inflate_pieces(const std::vector<Piece>& pieces, std::uint8_t* out, std::uint64_t limit,
                    std::uint64_t& produced) {
    // On the heap because the two tables alone hold 8 KiB of entries.
    auto inflater = std::make_unique<PieceInflater>(pieces, out, limit);
    return inflater->run(produced);
}

}  // namespace kelvor::png
