// PNG encoder: the row filters of every instruction set against a textbook
// transcription, over every (left, above, upper-left) byte triple; the
// filter choice; the IDAT chunk splitting with small limits.

#include <libdeflate.h>

#include <bitset>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "common/cpu.hpp"
#include "png/filter.hpp"
#include "png/filter_kernels.hpp"
#include "png/write.hpp"

using namespace kelvor::png;

// Under AddressSanitizer, impossible allocations must return null as they do
// in ordinary builds, not abort.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __asan_default_options() { return "allocator_may_return_null=1"; }
using Bytes = std::vector<std::uint8_t>;

namespace {

// ----------------------------------------------------------- references

int ref_paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

Bytes ref_filter(int type, const Bytes& row, const Bytes& prev, unsigned bpp) {
    Bytes out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int x = row[i], b = prev[i];
        const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
        int pred = 0;
        switch (type) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: pred = ref_paeth(a, b, c); break;
        }
        out[i] = static_cast<std::uint8_t>((x - pred) & 0xFF);
    }
    return out;
}

std::uint64_t ref_score(const Bytes& filtered) {
    std::uint64_t s = 0;
    for (std::uint8_t v : filtered) s += v < 128 ? v : 256 - v;
    return s;
}

using kelvor::cpu::Level;
std::vector<Level> levels() { return kelvor_test::levels(); }

void check_row(const Bytes& row, const Bytes& prev, unsigned bpp) {
    Bytes ref[5];
    for (int t = 1; t <= 4; ++t) ref[t] = ref_filter(t, row, prev, bpp);
    for (Level level : levels()) {
        kelvor_test::AtLevel at(level);
        const auto kernels = kelvor::png::filter_kernels::select(level);
        const RowScores s = score_row(kernels, row.data(), prev.data(), row.size(), bpp);
        Bytes out(row.size());
        for (int t = 1; t <= 4; ++t) {
            filter_row(kernels, static_cast<FilterType>(t), row.data(), prev.data(), row.size(), bpp, out.data());
            CHECK(out == ref[t]);
            CHECK(s.score[t] == ref_score(ref[t]));
        }
    }
}

// A sequence holding every ordered pair of byte values as neighbours: the
// Lyndon words of length 1 and 2 in order (a de Bruijn sequence of order 2),
// with its first value repeated at the end.
std::vector<std::uint8_t> all_pairs() {
    std::vector<std::uint8_t> seq;
    for (int i = 0; i < 256; ++i) {
        seq.push_back(static_cast<std::uint8_t>(i));
        for (int j = i + 1; j < 256; ++j) {
            seq.push_back(static_cast<std::uint8_t>(i));
            seq.push_back(static_cast<std::uint8_t>(j));
        }
    }
    seq.push_back(seq.front());
    return seq;
}

void test_every_triple() {
    const auto seq = all_pairs();
    std::bitset<65536> seen;
    for (std::size_t j = 1; j < seq.size(); ++j) seen.set(seq[j - 1] * 256u + seq[j]);
    CHECK(seen.all());

    // Above row: each channel walks the sequence pixel by pixel, so byte i
    // sees c = seq[j - 1] and b = seq[j]; the current row is one value a.
    for (unsigned bpp : {3u, 4u}) {
        Bytes prev(seq.size() * bpp);
        for (std::size_t j = 0; j < seq.size(); ++j)
            for (unsigned ch = 0; ch < bpp; ++ch) prev[j * bpp + ch] = seq[j];
        for (int a = 0; a < 256; a += bpp == 3 ? 1 : 5) {
            Bytes row(prev.size(), static_cast<std::uint8_t>(a));
            check_row(row, prev, bpp);
        }
    }
}

void test_random_rows() {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 3000; ++iter) {
        const unsigned bpp = 3 + iter % 2;
        const std::size_t n = bpp * (1 + rng() % 120);
        Bytes row(n), prev(n);
        const int spread = 1 << (rng() % 9);  // smooth to noisy
        int base = rng() % 256;
        for (std::size_t i = 0; i < n; ++i) {
            row[i] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % spread));
            prev[i] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % spread));
        }
        check_row(row, prev, bpp);
    }
}

void test_choice() {
    struct Case {
        std::uint64_t sub, up, avg, paeth;
        FilterType want;
    };
    const Case cases[] = {
        {7, 7, 7, 7, FILTER_PAETH},    // all alike: the last wins
        {0, 0, 0, 0, FILTER_UP},       // Up scores 0 first
        {0, 5, 0, 0, FILTER_SUB},      // Sub's 0 stops the search
        {3, 5, 3, 9, FILTER_AVERAGE},  // tie goes to the later candidate
        {4, 5, 6, 7, FILTER_SUB},
        {9, 1, 2, 3, FILTER_UP},
        {9, 8, 7, 0, FILTER_PAETH},
        {9, 8, 0, 1, FILTER_AVERAGE},
    };
    for (const Case& c : cases) {
        RowScores s;
        s.score[FILTER_SUB] = c.sub;
        s.score[FILTER_UP] = c.up;
        s.score[FILTER_AVERAGE] = c.avg;
        s.score[FILTER_PAETH] = c.paeth;
        CHECK(choose_filter(s) == c.want);
    }
}

// ------------------------------------------------------------- chunks

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Bitwise CRC-32 (polynomial 0xEDB88320), independent of the encoder's.
std::uint32_t ref_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

struct Parsed {
    bool ok = false;
    std::vector<std::uint64_t> idat_lengths;
    Bytes stream;
};

// Walks the file chunk by chunk, checking lengths, types, CRCs and order.
Parsed parse(const kelvor::Buffer& file, std::uint32_t width, std::uint32_t height, std::uint8_t colour) {
    Parsed r;
    const std::uint8_t* p = file.data();
    const std::uint64_t size = file.size();
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size < 8 + 25 + 12 || std::memcmp(p, sig, 8) != 0) return r;
    std::uint64_t pos = 8;
    int index = 0;
    bool seen_iend = false;
    while (pos + 12 <= size && !seen_iend) {
        const std::uint32_t len = be32(p + pos);
        if (pos + 12 + len > size) return r;
        if (ref_crc(p + pos + 4, 4 + len) != be32(p + pos + 8 + len)) return r;
        const char* type = reinterpret_cast<const char*>(p + pos + 4);
        const std::uint8_t* data = p + pos + 8;
        if (index == 0) {
            if (std::memcmp(type, "IHDR", 4) != 0 || len != 13) return r;
            if (be32(data) != width || be32(data + 4) != height) return r;
            if (data[8] != 8 || data[9] != colour || data[10] || data[11] || data[12]) return r;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            r.idat_lengths.push_back(len);
            r.stream.insert(r.stream.end(), data, data + len);
        } else if (std::memcmp(type, "IEND", 4) == 0 && len == 0) {
            seen_iend = true;
        } else {
            return r;
        }
        pos += 12 + len;
        ++index;
    }
    r.ok = seen_iend && pos == size && !r.idat_lengths.empty();
    return r;
}

void test_chunk_splitting() {
    std::mt19937 rng(11);
    for (std::uint64_t channels : {3u, 4u}) {
        const std::uint32_t w = 23, h = 17;
        Bytes pixels(w * h * channels);
        for (auto& v : pixels) v = static_cast<std::uint8_t>(rng());

        auto whole = encode_png(pixels.data(), h, w, channels, MAX_IDAT_CHUNK, kelvor::cpu::level());
        CHECK(whole.ok());
        if (!whole.ok()) continue;
        const Parsed one = parse(whole.value(), w, h, channels == 4 ? 6 : 2);
        CHECK(one.ok);
        CHECK(one.idat_lengths.size() == 1);
        const std::uint64_t n = one.stream.size();
        CHECK(whole.value().size() == 57 + n);
        CHECK(n > 2 && one.stream[0] == 0x78 && one.stream[1] == 0x9C);

        // The stream inflates to one filter byte and the row per row.
        Bytes raw(h * (w * channels + 1));
        std::size_t got = 0;
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        CHECK(libdeflate_zlib_decompress(d, one.stream.data(), n, raw.data(), raw.size(), &got) ==
              LIBDEFLATE_SUCCESS);
        libdeflate_free_decompressor(d);
        CHECK(got == raw.size());

        for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{13}, std::uint64_t{100},
                                    n - 1, n, n + 1}) {
            auto split = encode_png(pixels.data(), h, w, channels, limit, kelvor::cpu::level());
            CHECK(split.ok());
            if (!split.ok()) continue;
            const Parsed parts = parse(split.value(), w, h, channels == 4 ? 6 : 2);
            CHECK(parts.ok);
            CHECK(parts.stream == one.stream);
            const std::uint64_t chunks = (n + limit - 1) / limit;
            CHECK(parts.idat_lengths.size() == chunks);
            for (std::size_t k = 0; k < parts.idat_lengths.size(); ++k)
                CHECK(parts.idat_lengths[k] == (k + 1 < chunks ? limit : n - (chunks - 1) * limit));
            CHECK(split.value().size() == 57 + n + 12 * (chunks - 1));
        }

        // Every instruction set writes the scalar level's file.
        const auto plain = encode_png(pixels.data(), h, w, channels, MAX_IDAT_CHUNK, Level::Scalar);
        CHECK(plain.ok());
        if (!plain.ok()) continue;
        for (Level level : levels()) {
            kelvor_test::AtLevel at(level);
            auto other = encode_png(pixels.data(), h, w, channels, MAX_IDAT_CHUNK, level);
            CHECK(other.ok() && other.value().size() == plain.value().size() &&
                  std::memcmp(other.value().data(), plain.value().data(), plain.value().size()) == 0);
        }
    }
}

void test_zero_extents() {
    const std::uint8_t px[4] = {1, 2, 3, 4};
    struct Case {
        std::uint64_t h, w;
        const char* message;
    };
    const Case cases[] = {{5, 0, "Zero width not allowed"},
                          {0, 0, "Zero width not allowed"},
                          {0, 5, "Zero height not allowed"}};
    for (const Case& c : cases) {
        auto r = kelvor::write_png(px, c.h, c.w, 3);
        CHECK(!r.ok() && r.failure().message == c.message && !r.failure().out_of_memory);
    }
    auto big = kelvor::write_png(px, 1, std::uint64_t{1} << 31, 3);
    CHECK(!big.ok() && !big.failure().out_of_memory);
    CHECK(!big.ok() && big.failure().message == "Image dimensions exceed the PNG limit of 2147483647");
}

// Sizes no allocator can serve fail as out of memory before a pixel is read
// (the pixel pointer here covers four bytes only). The smallest, 192 TiB, is
// still past a 47-bit address space: Wine keeps a byte per page of every
// reservation it is asked for, so a request that fits (48 TiB) costs it 12 GB
// of memory and half a minute before it fails.
void test_out_of_memory() {
    const std::uint8_t px[4] = {1, 2, 3, 4};
    const std::uint64_t side = MAX_IDAT_CHUNK;
    for (auto [h, w, c] : {std::tuple{side, side, std::uint64_t{4}}, std::tuple{side, side, std::uint64_t{3}},
                           std::tuple{std::uint64_t{1} << 23, std::uint64_t{1} << 23, std::uint64_t{3}}}) {
        auto r = kelvor::write_png(px, h, w, c);
        CHECK(!r.ok() && r.failure().out_of_memory);
    }
}

}  // namespace

int main() {
    test_choice();
    test_random_rows();
    test_every_triple();
    test_chunk_splitting();
    test_zero_extents();
    test_out_of_memory();
    return CHECK_RESULT();
}
