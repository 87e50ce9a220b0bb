// The image data's one way in: ImageStream picks the decoder and turns what
// the careful decoder reports into the reader's failures.
#include "png/inflate.hpp"

#include <libdeflate.h>

#include <cstring>
#include <string>

#include "png/inflate_format.hpp"

namespace kelvor::png {
namespace {

// A DEFLATE stream yields at most 258 bytes for 2 bits of input.
constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;

// Where an empty stream "lies": never read, but never null either.
constexpr std::uint8_t NO_BYTES[1] = {0};

using u128 = unsigned __int128;

// Outcome of the careful decoder when it ran into something or the stream
// fell short of `needed` bytes; nothing when the image is complete.
std::optional<Failure> judge(const InflateReport& r, std::uint64_t needed) {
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

// First complete row in raw[0, produced) whose filter type is unknown.
std::optional<Failure> scan_filters(const std::uint8_t* raw, std::uint64_t produced,
                                    const std::vector<RowRun>& rows) {
    std::uint64_t at = 0;
    for (auto& run : rows)
        for (std::uint64_t r = 0; r < run.count; ++r, at += run.length) {
            if (at + run.length > produced) return std::nullopt;
            if (raw[at] > 4) return bad_filter(raw[at]);
        }
    return std::nullopt;
}

// A clean stream that ended after `got` of `needed` bytes: an unknown filter
// type in a complete row first, else too little data.
Failure short_stream(const std::uint8_t* raw, std::uint64_t got, const std::vector<RowRun>& rows) {
    if (auto f = scan_filters(raw, got, rows)) return *f;
    return not_enough_data();
}

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};

bool valid_zlib_header(const std::uint8_t* z) { return deflate::zlib_header_ok(z[0], z[1]); }

}  // namespace

ImageStream::ImageStream(const ImageData& data) : size_(data.total), stop_(data.stop) {
    for (auto& piece : data.pieces)
        if (piece.second) pieces_.push_back({piece.first, piece.second});
    whole_ = pieces_.size() == 1 ? pieces_[0].data : NO_BYTES;
}

bool ImageStream::join() {
    if (pieces_.size() <= 1 || joined_.data()) return true;
    auto b = Buffer::uninitialised(size_);
    if (!b) return false;
    joined_ = std::move(*b);
    std::uint8_t* w = joined_.data();
    for (auto& piece : pieces_) {
        std::memcpy(w, piece.data, piece.size);
        w += piece.size;
    }
    whole_ = joined_.data();
    return true;
}

std::optional<Failure> ImageStream::failure_before_output(std::uint64_t needed, const std::vector<RowRun>& rows) {
    if (!stop_ && u128(needed) <= u128(size_) * MAX_INFLATE_RATIO + 2 * MAX_INFLATE_RATIO) return std::nullopt;
    if (!join()) return Failure::no_memory(size_);
    const InflateReport r = inflate_checked(whole_, size_, nullptr, needed, rows);
    if (r.end == InflateEnd::Corrupt || r.end == InflateEnd::BadFilter) return judge(r, needed);
    if (stop_) return stop_;
    if (auto f = judge(r, needed)) return f;
    return not_enough_data();  // unreachable: the size check above rules it out
}

std::optional<Failure> ImageStream::inflate(std::uint8_t* raw, std::uint64_t needed, const std::vector<RowRun>& rows,
                                            bool chunkwise) {
    // The fast decoder or libdeflate first, the careful decoder when it
    // objects.
    if (chunkwise || pieces_decoder_suits(pieces_)) {
        std::uint64_t got = 0;
        if (inflate_pieces(pieces_, raw, needed, got)) {
            if (got < needed) return short_stream(raw, got, rows);
            return std::nullopt;
        }
    } else if (!join()) {
        return Failure::no_memory(size_);
    } else if (size_ >= 2 && valid_zlib_header(whole_)) {
        Decompressor dec;
        if (!dec.d) return Failure::no_memory(1 << 16);
        std::size_t got = 0;
        const auto res = libdeflate_deflate_decompress_ex(dec.d, whole_ + 2, size_ - 2, raw, needed, nullptr, &got);
        if (res == LIBDEFLATE_SUCCESS) {
            if (got < needed) return short_stream(raw, got, rows);
            return std::nullopt;
        }
    }
    if (!join()) return Failure::no_memory(size_);
    return judge(inflate_checked(whole_, size_, raw, needed, rows), needed);
}

}  // namespace kelvor::png
