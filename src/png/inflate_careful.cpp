// The careful DEFLATE decoder (RFC 1950 and 1951): slow, bit by bit, and
// exact about what went wrong. It runs when libdeflate or the fast decoder
// has objected to a stream, or when a stream cannot possibly fill the
// image, and says what the damage is, where, how much output came before it,
// and whether a complete row names an unknown filter type first.
#include "png/inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "png/inflate_format.hpp"

namespace kelvor::png {
namespace {

using namespace deflate;

constexpr std::uint64_t WINDOW = 1u << 16;  // a power of two above 32 KiB

struct Stop {};  // unwinds the decoder once the report is final

class Inflater {
public:
    Inflater(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint64_t limit,
             const std::vector<RowRun>& rows, bool stop_at_limit)
        : in_(in), n_(n), out_(out), limit_(limit), rows_(rows), stop_at_limit_(stop_at_limit),
          window_(new std::uint8_t[WINDOW]) {
        start_run(0);
    }

    InflateReport run() {
        try {
            decode();
            report_.end = InflateEnd::Finished;
        } catch (const Stop&) {
        }
        report_.produced = produced_;
        return report_;
    }

private:
    [[noreturn]] void input_ended() {
        report_.end = InflateEnd::InputEnded;
        throw Stop{};
    }
    [[noreturn]] void corrupt(const char* reason) {
        report_.end = InflateEnd::Corrupt;
        report_.reason = reason;
        throw Stop{};
    }

    std::uint32_t bits(int k) {
        while (count_ < k) {
            if (pos_ >= n_) input_ended();
            buf_ |= static_cast<std::uint64_t>(in_[pos_++]) << count_;
            count_ += 8;
        }
        auto v = static_cast<std::uint32_t>(buf_ & ((1ull << k) - 1));
        buf_ >>= k;
        count_ -= k;
        return v;
    }

    int decode_symbol(const Huffman& h, const char* invalid) {
        const int sym = decode_bitwise(h, [this] { return bits(1); });
        if (sym < 0) corrupt(invalid);
        return sym;
    }

    void start_run(std::size_t from) {
        run_ = from;
        while (run_ < rows_.size() && rows_[run_].count == 0) ++run_;
        if (run_ >= rows_.size()) {
            watch_ = UINT64_MAX;
            return;
        }
        rows_left_ = rows_[run_].count;
        watch_ = row_start_;
    }

    // Called for every stored byte; does work only at row boundaries.
    void watch(std::uint8_t b) {
        if (produced_ != watch_) return;
        if (bad_pending_) {
            ++produced_;
            report_.end = InflateEnd::BadFilter;
            report_.filter = bad_filter_;
            throw Stop{};
        }
        std::uint64_t len = rows_[run_].length;
        if (b > 4) {  // reported once the whole row exists
            bad_pending_ = true;
            bad_filter_ = b;
            watch_ = row_start_ + len - 1;
            if (len <= 1) watch(b);
            return;
        }
        row_start_ += len;
        if (--rows_left_ == 0) {
            start_run(run_ + 1);
        } else {
            watch_ = row_start_;
        }
    }

    void emit(std::uint8_t b) {
        window_[produced_ & (WINDOW - 1)] = b;
        if (produced_ < limit_) {
            if (out_) out_[produced_] = b;
            watch(b);
        }
        ++produced_;
        if (stop_at_limit_ && produced_ >= limit_) {
            report_.end = InflateEnd::Finished;
            throw Stop{};
        }
    }

    void decode() {
        const std::uint32_t cmf = bits(8), flg = bits(8);
        if (!zlib_header_ok(cmf, flg)) corrupt("BadZlibHeader");
        bool last = false;
        while (!last) {
            last = bits(1) != 0;
            switch (bits(2)) {
                case 0: stored(); break;
                case 1: fixed(); break;
                case 2: dynamic(); break;
                default: corrupt("InvalidBlockType");
            }
        }
    }

    void stored() {
        buf_ = 0;  // drop the bits up to the byte boundary
        count_ = 0;
        std::uint32_t len = bits(16), nlen = bits(16);
        if ((len ^ 0xffffu) != nlen) corrupt("InvalidUncompressedBlockLength");
        for (std::uint32_t i = 0; i < len; ++i) emit(static_cast<std::uint8_t>(bits(8)));
    }

    // The fixed code with its distance code cut to the 30 symbols that can
    // occur: the codes of symbols 30 and 31 (11110 and 11111) are then no
    // code at all, read bit by bit up to 15 bits as in a dynamic block whose
    // code is incomplete. The verdict is InvalidDistanceCode as it would be
    // with the whole code, except that a stream ending within those bits is
    // reported as ended.
    void fixed() {
        const std::uint8_t* lengths = FIXED_LENGTHS.data();
        build(lit_, lengths, FIXED_LITLEN_CODES);
        build(dist_, lengths + FIXED_LITLEN_CODES, DIST_CODES);
        codes();
    }

    void dynamic() {
        int nlen = static_cast<int>(bits(5)) + 257;
        int ndist = static_cast<int>(bits(5)) + 1;
        int ncode = static_cast<int>(bits(4)) + 4;
        if (nlen > MAX_LITLEN_CODES) corrupt("InvalidHlit");
        if (ndist > DIST_CODES) corrupt("InvalidHdist");
        std::uint8_t lengths[320] = {};
        for (int i = 0; i < ncode; ++i) lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(bits(3));
        Huffman cl;
        if (build(cl, lengths, 19) != Build::Complete) corrupt("BadCodeLengthHuffmanTree");
        const auto symbol = [&] { return decode_bitwise(cl, [this] { return bits(1); }); };
        const auto extra = [this](int k) { return bits(k); };
        switch (read_code_lengths(lengths, nlen + ndist, symbol, extra)) {
            case CodeLengths::Ok: break;
            case CodeLengths::NoCode: corrupt("BadCodeLengthHuffmanTree");
            case CodeLengths::RunFirst: corrupt("InputStartsWithRun");
            case CodeLengths::RunPastEnd: corrupt("InvalidCodeLengthRepeat");
        }
        // Over-subscribed codes are damage; an incomplete code is accepted
        // only in its degenerate forms (one code, or no distance code).
        if (lengths[256] == 0) corrupt("BadLiteralLengthHuffmanTree");
        Build b = build(lit_, lengths, nlen);
        if (b == Build::Oversubscribed ||
            (b == Build::Incomplete && used_codes(lengths, nlen) != 1))
            corrupt("BadLiteralLengthHuffmanTree");
        b = build(dist_, lengths + nlen, ndist);
        if (b == Build::Oversubscribed ||
            (b == Build::Incomplete && used_codes(lengths + nlen, ndist) > 1))
            corrupt("BadDistanceHuffmanTree");
        codes();
    }

    void codes() {
        for (;;) {
            int sym = decode_symbol(lit_, "InvalidLiteralLengthCode");
            if (sym < 256) {
                emit(static_cast<std::uint8_t>(sym));
                continue;
            }
            if (sym == 256) return;
            sym -= 257;
            if (sym >= LENGTH_CODES) corrupt("InvalidLiteralLengthCode");
            std::uint32_t len = LENGTH_BASE[sym] + bits(LENGTH_EXTRA[sym]);
            int dsym = decode_symbol(dist_, "InvalidDistanceCode");
            if (dsym >= DIST_CODES) corrupt("InvalidDistanceCode");
            std::uint64_t dist = DIST_BASE[dsym] + bits(DIST_EXTRA[dsym]);
            if (dist > produced_) corrupt("DistanceTooFarBack");
            for (; len && produced_ < limit_; --len) emit(window_[(produced_ - dist) & (WINDOW - 1)]);
            produced_ += len;  // past the limit bytes are only counted, never looked at
        }
    }

    const std::uint8_t* in_;
    std::size_t n_;
    std::uint8_t* out_;
    std::uint64_t limit_;
    const std::vector<RowRun>& rows_;
    bool stop_at_limit_;
    std::unique_ptr<std::uint8_t[]> window_;

    std::size_t pos_ = 0;
    std::uint64_t buf_ = 0;
    int count_ = 0;
    std::uint64_t produced_ = 0;
    Huffman lit_, dist_;

    std::size_t run_ = 0;
    bool bad_pending_ = false;
    std::uint64_t rows_left_ = 0;
    std::uint64_t row_start_ = 0;
    std::uint64_t watch_ = 0;
    std::uint8_t bad_filter_ = 0;

    InflateReport report_;
};

}  // namespace

InflateReport inflate_checked(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                              std::uint64_t limit, const std::vector<RowRun>& rows,
                              bool stop_at_limit) {
    Inflater inflater(in, n, out, limit, rows, stop_at_limit);
    return inflater.run();
}

}  // namespace kelvor::png
