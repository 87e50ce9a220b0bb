// The fast decoder against the careful one and the original bytes, on
// streams from libdeflate at every level, split into pieces of every size.
#include <libdeflate.h>

#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "png/inflate.hpp"

using namespace kelvor::png;

// Literals from a mix of 8 and 256 values (`alphabet` 0), from 16 values only
// with few matches (short literal codes: the fast decoder packs several
// literals per table entry) or from all 256 (8-bit codes: it keeps one
// literal per entry); matches among them.
static std::vector<std::uint8_t> sample(std::mt19937& rng, std::size_t n, unsigned alphabet = 0) {
    std::vector<std::uint8_t> v(n);
    const unsigned match_odds = alphabet == 16 ? 60 : 3;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 300 && rng() % match_odds == 0) {
            std::size_t back = 1 + rng() % 300, len = 3 + rng() % 40;
            for (std::size_t k = 0; k < len && i < n; ++k, ++i) v[i] = v[i - back];
            --i;
        } else {
            const unsigned values = alphabet ? alphabet : rng() % 2 ? 256 : 8;
            v[i] = static_cast<std::uint8_t>(rng() % values);
        }
    }
    return v;
}

static std::vector<Piece> split(std::mt19937& rng, const std::vector<std::uint8_t>& z) {
    std::vector<Piece> pieces;
    std::size_t at = 0;
    while (at < z.size()) {
        std::size_t k = rng() % 4 == 0 ? 0 : 1 + rng() % (rng() % 2 ? 9 : 3000);
        k = std::min(k, z.size() - at);
        pieces.push_back({z.data() + at, k});
        at += k;
    }
    return pieces;
}

int main() {
    std::mt19937 rng(42);
    const std::vector<RowRun> no_rows;
    for (int round = 0; round < 60; ++round) {
        int level = round % 13;
        // Long streams, short ones (fixed codes) and one repeated pattern
        // (a single distance code, which leaves that code incomplete).
        const unsigned alphabet = round % 5 == 1 ? 16 : round % 5 == 2 ? 256 : 0;
        auto data = sample(rng, round % 5 == 3 ? 1 + rng() % 60 : 1 + rng() % 200000, alphabet);
        if (round % 5 == 4)
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>("pattern"[i % 7] + i / 5000);
        auto* c = libdeflate_alloc_compressor(level);
        std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(c, data.size()));
        z.resize(libdeflate_zlib_compress(c, data.data(), data.size(), z.data(), z.size()));
        libdeflate_free_compressor(c);
        CHECK(!z.empty());

        std::vector<std::uint8_t> out(data.size() + 64);
        std::uint64_t got = 0;
        CHECK(inflate_pieces(split(rng, z), out.data(), data.size(), got));
        CHECK(got == data.size());
        CHECK(std::memcmp(out.data(), data.data(), data.size()) == 0);

        // A limit below the stream's length is refused, not overrun.
        if (data.size() > 10) CHECK(!inflate_pieces(split(rng, z), out.data(), data.size() - 1, got));
        // Truncated before the final block ends: refused.
        std::vector<std::uint8_t> cut(z.begin(), z.begin() + z.size() / 2);
        CHECK(!inflate_pieces(split(rng, cut), out.data(), data.size(), got));

        // Damage: whatever the fast decoder accepts, the careful one
        // accepts too, with the same bytes.
        for (int flip = 0; flip < 20; ++flip) {
            auto bad = z;
            bad[2 + rng() % (bad.size() - 2)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            std::vector<std::uint8_t> a(data.size() + 64), b(data.size() + 64);
            bool ok = inflate_pieces(split(rng, bad), a.data(), data.size(), got);
            InflateReport r = inflate_checked(bad.data(), bad.size(), b.data(), data.size(), no_rows);
            if (ok) {
                CHECK(r.end == InflateEnd::Finished);
                CHECK(r.produced == got);
                CHECK(std::memcmp(a.data(), b.data(), got) == 0);
            }
        }
        InflateReport r = inflate_checked(z.data(), z.size(), out.data(), data.size(), no_rows);
        CHECK(r.end == InflateEnd::Finished && r.produced == data.size());
        CHECK(std::memcmp(out.data(), data.data(), data.size()) == 0);
    }
    return CHECK_RESULT();
}
