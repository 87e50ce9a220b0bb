// A careful, slow DEFLATE decoder for the image data of a PNG file. The fast
// path inflates with libdeflate, which only says "bad data"; this decoder
// runs when that happens (or when a stream cannot possibly fill the image)
// and tells what went wrong, where, and how much output came before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace kelvor::png

namespace kelvor::png {

// A piece of the zlib stream (the payload of one IDAT chunk).
struct Piece {
    const std::uint8_t* data;
    std::size_t size;
};

// Table-driven decoding of a zlib stream split over `pieces`, into
// out[0, limit), for files whose chunks are better not joined. Returns true
// when the final block ended with at most `limit` bytes decoded (stored in
// `produced`); false for anything else (damage, a short or overlong stream),
// which the caller then hands to inflate_checked for the verdict.
bool inflate_pieces(const std::vector<Piece>& pieces, std::uint8_t* out, std::uint64_t limit,
                    std::uint64_t& produced);

}  // namespace kelvor::png
