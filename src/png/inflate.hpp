// Inflating the PNG image data: one interface, ImageStream, over three
// DEFLATE decoders (RFC 1950 and 1951).
//
//   inflate_pieces      the fast decoder (inflate_fast.cpp), on the stream
//                       where it lies, in one piece or split over chunks; it
//                       decodes up to three literals per table lookup, which
//                       makes it much the fastest on streams of mostly
//                       literals with short codes (most filtered rows of
//                       photographs), and it needs no joined copy;
//   libdeflate          on the whole zlib stream (the IDAT chunks joined when
//                       there are several), faster on streams of many short
//                       matches;
//   inflate_checked     the careful decoder (inflate_careful.cpp), which runs
//                       when either of the others objects (they only say
//                       "bad data") or when a stream cannot possibly fill the
//                       image, and tells what went wrong and where.
//
// The first block's codes choose between the first two.
//
// The Adler-32 checksum at the end of the stream is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/buffer.hpp"
#include "common/outcome.hpp"
#include "png/chunks.hpp"

namespace kelvor::png {

// How the decoded bytes divide into filtered rows: `count` rows of `length`
// bytes each (filter type byte included), segment after segment. Lets the
// decoder spot an unknown filter type at the moment its row is complete.
struct RowRun {
    std::uint64_t count;
    std::uint64_t length;
};

enum class InflateEnd {
    Finished,     // the final block ended; anything after it is ignored
    InputEnded,   // the data stopped inside the stream
    Corrupt,      // `reason` names the damage
    BadFilter,    // a complete row starts with an unknown filter type
};

struct InflateReport {
    InflateEnd end = InflateEnd::Finished;
    const char* reason = nullptr;   // Corrupt: the reason name
    std::uint8_t filter = 0;        // BadFilter: the offending type byte
    std::uint64_t produced = 0;     // bytes decoded before the end
};

// Decodes the zlib stream `in` (2-byte header, DEFLATE blocks; the Adler-32
// trailer is never looked at). Bytes below `limit` are stored to `out` (when
// `out` is not null); later ones are decoded and checked but dropped, and
// rows are only watched below `limit`. Decoding stops at the first problem,
// or once `limit` bytes exist when `stop_at_limit` is set.
InflateReport inflate_checked(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                              std::uint64_t limit, const std::vector<RowRun>& rows,
                              bool stop_at_limit = false);


// A piece of the zlib stream (the payload of one IDAT chunk).
struct Piece {
    const std::uint8_t* data;
    std::size_t size;
};

// Table-driven decoding of a zlib stream split over `pieces` (or in one),
// into out[0, limit). Returns true when the final block ended with at most
// `limit` bytes decoded (stored in `produced`); false for anything else
// (damage, a short or overlong stream), which the caller then hands to
// inflate_checked for the verdict. Writes nothing at or past out[limit].
bool inflate_pieces(const std::vector<Piece>& pieces, std::uint8_t* out, std::uint64_t limit,
                    std::uint64_t& produced);

// Whether inflate_pieces is the faster decoder for this stream, as far as
// its first block tells: a block with codes of its own under which literals
// take nine tenths of the code space at a mean of at most six bits.
bool pieces_decoder_suits(const std::vector<Piece>& pieces);

// The zlib stream of the image data, as the IDAT chunks hold it.
class ImageStream {
public:
    explicit ImageStream(const ImageData& data);

    // Bytes of the stream, and the number of (non-empty) chunks holding them.
    std::uint64_t size() const noexcept { return size_; }
    std::size_t chunks() const noexcept { return pieces_.size(); }

    // What can be told without an output buffer: the chunk sequence broke
    // off, or the stream is too short to fill `needed` bytes whatever it
    // holds. Then the failure (damage or an unknown filter type found first
    // wins over the chunk sequence's own failure); else nothing.
    std::optional<Failure> failure_before_output(std::uint64_t needed, const std::vector<RowRun>& rows);

    // Inflates raw[0, needed): the image's filtered rows, `rows` describing
    // them. `chunkwise` insists on the decoder that leaves the chunks where
    // they lie (for streams that cost more memory to join than they save
    // time); otherwise the stream's first block chooses. Nothing when the
    // rows are complete, else the failure.
    std::optional<Failure> inflate(std::uint8_t* raw, std::uint64_t needed, const std::vector<RowRun>& rows,
                                   bool chunkwise);

private:
    // The whole stream in one piece (joined once, when it is split); false
    // when the memory for that is short.
    bool join();

    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    std::optional<Failure> stop_;
    const std::uint8_t* whole_ = nullptr;
    Buffer joined_;
};

}  // namespace kelvor::png
