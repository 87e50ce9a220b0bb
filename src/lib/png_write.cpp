// PNG encoding of 8-bit RGB and RGBA images: signature, IHDR, the zlib
// stream in IDAT chunks, IEND. Every row is filtered with the candidate of
// the smallest sum of signed-byte magnitudes; the filtered image is
// compressed in one piece with libdeflate, straight into the output buffer.

#include "lib/png_write.hpp"
#include "lib/simd.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/png_encode.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if KELVOR_X86_SIMD
#include <immintrin.h>
#define KELVOR_PNG_X86 1
#endif

namespace kelvor::png {
namespace {

// ---------------------------------------------------------------- scalar

inline std::uint8_t paeth_predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    const int b_or_c = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : b_or_c);
}

inline std::uint8_t predict(FilterType type, int a, int b, int c) {
    switch (type) {
        case FILTER_SUB: return static_cast<std::uint8_t>(a);
        case FILTER_UP: return static_cast<std::uint8_t>(b);
        case FILTER_AVERAGE: return static_cast<std::uint8_t>((a + b) >> 1);
        case FILTER_PAETH: return paeth_predictor(a, b, c);
        default: return 0;
    }
}

// |v| of a byte read as a signed 8-bit number (0x80 counts 128).
inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// The scalar loops keep their sums in locals (stores through the byte
// pointers could alias the scores and would pin them to memory) and take
// the first pixel, whose left neighbours are zero, on its own.
void score_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from, std::uint64_t to,
                  unsigned bpp, RowScores& s) {
    std::uint64_t sub = 0, avg = 0, pae = 0;
    auto add = [&](int x, int a, int b, int c) {
        sub += magnitude(static_cast<std::uint8_t>(x - a));
        avg += magnitude(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
        pae += magnitude(static_cast<std::uint8_t>(x - paeth_predictor(a, b, c)));
    };
    std::uint64_t i = from;
    for (; i < to && i < bpp; ++i) add(row[i], 0, prev[i], 0);
    for (; i < to; ++i) add(row[i], row[i - bpp], prev[i], prev[i - bpp]);
    s.score[FILTER_SUB] += sub;
    s.score[FILTER_AVERAGE] += avg;
    s.score[FILTER_PAETH] += pae;
}

std::uint64_t score_up_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                              std::uint64_t to) {
    std::uint64_t s = 0;
    for (std::uint64_t i = from; i < to; ++i) s += magnitude(static_cast<std::uint8_t>(row[i] - prev[i]));
    return s;
}

template <FilterType T>
void filter_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from, std::uint64_t to,
                   unsigned bpp, std::uint8_t* out) {
    std::uint64_t i = from;
    for (; i < to && i < bpp; ++i) out[i] = static_cast<std::uint8_t>(row[i] - predict(T, 0, prev[i], 0));
    for (; i < to; ++i) out[i] = static_cast<std::uint8_t>(row[i] - predict(T, row[i - bpp], prev[i], prev[i - bpp]));
}

void filter_scalar(FilterType type, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t from,
                   std::uint64_t to, unsigned bpp, std::uint8_t* out) {
    switch (type) {
        case FILTER_SUB: return filter_scalar<FILTER_SUB>(row, prev, from, to, bpp, out);
        case FILTER_UP: return filter_scalar<FILTER_UP>(row, prev, from, to, bpp, out);
        case FILTER_AVERAGE: return filter_scalar<FILTER_AVERAGE>(row, prev, from, to, bpp, out);
        default: return filter_scalar<FILTER_PAETH>(row, prev, from, to, bpp, out);
    }
}

#ifdef KELVOR_PNG_X86

// ---------------------------------------------------------------- SSE2

namespace sse2 {
#define KATTR [[gnu::always_inline]] inline
using V = __m128i;
constexpr std::uint64_t W = 16;
KATTR V zero() { return _mm_setzero_si128(); }
KATTR V ld(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
KATTR void st(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
KATTR V sub8(V x, V y) { return _mm_sub_epi8(x, y); }
KATTR V avg_floor(V a, V b) {
    // pavgb rounds up; take back the half where a + b is odd.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}
KATTR V le_u8(V x, V y) { return _mm_cmpeq_epi8(_mm_subs_epu8(x, y), _mm_setzero_si128()); }
KATTR V absdiff(V x, V y) { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }
KATTR V select(V mask, V t, V f) { return _mm_or_si128(_mm_and_si128(mask, t), _mm_andnot_si128(mask, f)); }
KATTR V paeth(V a, V b, V c) {
    // pa = |b - c|, pb = |a - c|, pc = |(b - c) + (a - c)|: the sum of pa and
    // pb when b - c and a - c have the same sign, else their difference. A
    // sum above 255 saturates, which keeps every comparison with pa and pb.
    const V pa = absdiff(b, c);
    const V pb = absdiff(a, c);
    const V same_sign = _mm_cmpeq_epi8(le_u8(c, b), le_u8(c, a));
    const V pc = select(same_sign, _mm_adds_epu8(pa, pb), absdiff(pa, pb));
    const V take_a = _mm_and_si128(le_u8(pa, pb), le_u8(pa, pc));
    const V take_b = le_u8(pb, pc);
    return select(take_a, a, select(take_b, b, c));
}
KATTR V magsum(V acc, V f) {
    const V m = _mm_min_epu8(f, _mm_sub_epi8(_mm_setzero_si128(), f));
    return _mm_add_epi64(acc, _mm_sad_epu8(m, _mm_setzero_si128()));
}
KATTR std::uint64_t hsum(V acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}
#include "lib/png_filter_kernels.inc"
#undef KATTR
}  // namespace sse2

// ---------------------------------------------------------------- AVX2

namespace avx2 {
#define KATTR [[gnu::always_inline, gnu::target("avx2")]] inline
using V = __m256i;
constexpr std::uint64_t W = 32;
KATTR V zero() { return _mm256_setzero_si256(); }
KATTR V ld(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
KATTR void st(std::uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
KATTR V sub8(V x, V y) { return _mm256_sub_epi8(x, y); }
KATTR V avg_floor(V a, V b) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}
KATTR V le_u8(V x, V y) { return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x); }
KATTR V absdiff(V x, V y) { return _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y)); }
KATTR V paeth(V a, V b, V c) {
    const V pa = absdiff(b, c);
    const V pb = absdiff(a, c);
    const V same_sign = _mm256_cmpeq_epi8(le_u8(c, b), le_u8(c, a));
    const V pc = _mm256_blendv_epi8(absdiff(pa, pb), _mm256_adds_epu8(pa, pb), same_sign);
    const V take_a = _mm256_and_si256(le_u8(pa, pb), le_u8(pa, pc));
    const V take_b = le_u8(pb, pc);
    return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, take_b), a, take_a);
}
KATTR V magsum(V acc, V f) {
    return _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_abs_epi8(f), _mm256_setzero_si256()));
}
KATTR std::uint64_t hsum(V acc) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}
#undef KATTR
#define KATTR [[gnu::target("avx2")]]
#include "lib/png_filter_kernels.inc"
#undef KATTR
}  // namespace avx2

#endif  // KELVOR_PNG_X86

// The vector part of a row starts after its first pixel, where the left
// neighbours exist; the rest is done byte by byte.
std::uint64_t vector_start(std::uint64_t n, unsigned bpp) { return std::min<std::uint64_t>(n, bpp); }

std::uint64_t score_up(FilterIsa isa, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n) {
    std::uint64_t s = 0, i = 0;
#ifdef KELVOR_PNG_X86
    if (isa == FilterIsa::AVX2) i = avx2::score_up_vector(row, prev, n, i, s);
    if (isa != FilterIsa::SCALAR) i = sse2::score_up_vector(row, prev, n, i, s);
#else
    (void)isa;
#endif
    return s + score_up_scalar(row, prev, i, n);
}

void score_others(FilterIsa isa, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                  unsigned bpp, RowScores& s) {
    std::uint64_t i = vector_start(n, bpp);
    score_scalar(row, prev, 0, i, bpp, s);
#ifdef KELVOR_PNG_X86
    if (isa == FilterIsa::AVX2) i = avx2::score_vector(row, prev, n, bpp, i, s);
    if (isa != FilterIsa::SCALAR) i = sse2::score_vector(row, prev, n, bpp, i, s);
#else
    (void)isa;
#endif
    score_scalar(row, prev, i, n, bpp, s);
}

// The filter chosen for one row, found with as little scoring as the
// candidate order allows.
FilterType pick_filter(FilterIsa isa, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                       unsigned bpp) {
    RowScores s;
    s.score[FILTER_UP] = score_up(isa, row, prev, n);
    if (s.score[FILTER_UP] == 0) return FILTER_UP;
    score_others(isa, row, prev, n, bpp, s);
    return choose_filter(s);
}

// Asks the kernel to back a large buffer with huge pages, which spares most
// page faults on its first write. Advice only: nothing changes if declined.
void advise_huge_pages([[maybe_unused]] Buffer& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
    if (buffer.size() < 2 * HUGE_PAGE) return;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
    const std::uintptr_t last = (start + buffer.size()) & ~std::uintptr_t{HUGE_PAGE - 1};
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// CRC-32 of a chunk's type and data, which lie next to each other at `type`.
std::uint32_t chunk_crc(const std::uint8_t* type, std::uint64_t data_length) {
    return libdeflate_crc32(0, type, static_cast<std::size_t>(4 + data_length));
}

constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint64_t HEADER_SIZE = 8 + 25;  // signature, IHDR chunk
constexpr std::uint64_t CHUNK_OVERHEAD = 12;    // length, type, CRC
constexpr std::uint64_t IEND_SIZE = 12;
constexpr int COMPRESSION_LEVEL = 6;

}  // namespace

FilterType choose_filter(const RowScores& scores) {
    constexpr FilterType order[4] = {FILTER_UP, FILTER_SUB, FILTER_AVERAGE, FILTER_PAETH};
    FilterType choice = FILTER_UP;
    std::uint64_t best = UINT64_MAX;
    for (FilterType t : order) {
        if (scores.score[t] <= best) {
            best = scores.score[t];
            choice = t;
            if (best == 0) break;
        }
    }
    return choice;
}

bool filter_isa_available(FilterIsa isa) {
    switch (isa) {
        case FilterIsa::SCALAR: return true;
#ifdef KELVOR_PNG_X86
        case FilterIsa::SSE2: return true;
        case FilterIsa::AVX2: return __builtin_cpu_supports("avx2");
#endif
        default: return false;
    }
}

FilterIsa best_filter_isa() {
    static const FilterIsa best = filter_isa_available(FilterIsa::AVX2)   ? FilterIsa::AVX2
                                  : filter_isa_available(FilterIsa::SSE2) ? FilterIsa::SSE2
                                                                          : FilterIsa::SCALAR;
    return best;
}

RowScores score_row(FilterIsa isa, const std::uint8_t* row, const std::uint8_t* prev, std::uint64_t n,
                    unsigned bpp) {
    if (!filter_isa_available(isa)) isa = FilterIsa::SCALAR;
    RowScores s;
    s.score[FILTER_UP] = score_up(isa, row, prev, n);
    score_others(isa, row, prev, n, bpp, s);
    return s;
}

void filter_row(FilterIsa isa, FilterType type, const std::uint8_t* row, const std::uint8_t* prev,
                std::uint64_t n, unsigned bpp, std::uint8_t* out) {
    if (!filter_isa_available(isa)) isa = FilterIsa::SCALAR;
    std::uint64_t i = vector_start(n, bpp);
    filter_scalar(type, row, prev, 0, i, bpp, out);
#ifdef KELVOR_PNG_X86
    if (isa == FilterIsa::AVX2) i = avx2::filter_vector(type, row, prev, n, bpp, i, out);
    if (isa != FilterIsa::SCALAR) i = sse2::filter_vector(type, row, prev, n, bpp, i, out);
#endif
    filter_scalar(type, row, prev, i, n, bpp, out);
}

Outcome<Buffer> encode_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                           std::uint64_t channels, std::uint64_t idat_limit, FilterIsa isa) {
    if (width == 0) return Failure{"Zero width not allowed"};
    if (height == 0) return Failure{"Zero height not allowed"};
    if (channels != 3 && channels != 4) return Failure{"Expected an RGB or RGBA image"};
    if (width > MAX_IDAT_CHUNK || height > MAX_IDAT_CHUNK)
        return Failure{"Image dimensions exceed the PNG limit of 2147483647"};
    if (idat_limit == 0 || idat_limit > MAX_IDAT_CHUNK) idat_limit = MAX_IDAT_CHUNK;
    if (!filter_isa_available(isa)) isa = FilterIsa::SCALAR;

    // Both extents are below 2^31 and channels at most 4, so none of these
    // products reaches 2^64.
    const unsigned bpp = static_cast<unsigned>(channels);
    const std::uint64_t row_size = width * channels;
    const std::uint64_t stride = row_size + 1;
    const std::uint64_t raw_size = height * stride;
    if (raw_size > SIZE_MAX) return Failure::no_memory(raw_size);

    // The filtered image: one filter-type byte and the filtered row per row.
    auto filtered = Buffer::uninitialised(raw_size);
    if (!filtered) return Failure::no_memory(raw_size);
    advise_huge_pages(*filtered);
    {
        auto zero_row = Buffer::zeroed(row_size);
        if (!zero_row) return Failure::no_memory(row_size);
        std::uint8_t* dst = filtered->data();
        const std::uint8_t* prev = zero_row->data();
        const std::uint8_t* row = pixels;
        for (std::uint64_t y = 0; y < height; ++y) {
            const FilterType type = pick_filter(isa, row, prev, row_size, bpp);
            dst[0] = type;
            filter_row(isa, type, row, prev, row_size, bpp, dst + 1);
            prev = row;
            row += row_size;
            dst += stride;
        }
    }

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(COMPRESSION_LEVEL));
    if (!compressor) return Failure{"Could not allocate the DEFLATE compressor", true};

    // Worst case: the whole stream, split into as many chunks as its bound
    // needs, each with its own framing. A bound below the input size means
    // the library's arithmetic wrapped: no such buffer could exist.
    const std::uint64_t bound = libdeflate_zlib_compress_bound(compressor.get(), static_cast<std::size_t>(raw_size));
    const std::uint64_t max_chunks = (bound + idat_limit - 1) / idat_limit;
    const std::uint64_t framing = HEADER_SIZE + max_chunks * CHUNK_OVERHEAD + IEND_SIZE;
    if (bound < raw_size || bound > UINT64_MAX - framing) return Failure{"The compressed image would not fit in memory", true};
    const std::uint64_t capacity = bound + framing;
    auto out_buffer = Buffer::uninitialised(capacity);
    if (!out_buffer) return Failure::no_memory(capacity);
    advise_huge_pages(*out_buffer);
    std::uint8_t* out = out_buffer->data();

    // Signature and IHDR.
    std::memcpy(out, SIGNATURE, 8);
    put_be32(out + 8, 13);
    std::memcpy(out + 12, "IHDR", 4);
    put_be32(out + 16, static_cast<std::uint32_t>(width));
    put_be32(out + 20, static_cast<std::uint32_t>(height));
    out[24] = 8;                        // bit depth
    out[25] = channels == 4 ? 6 : 2;    // colour type: RGBA or RGB
    out[26] = 0;                        // compression method
    out[27] = 0;                        // filter method
    out[28] = 0;                        // no interlacing
    put_be32(out + 29, chunk_crc(out + 12, 13));

    // The zlib stream goes where the first IDAT chunk's data begins.
    std::uint8_t* stream = out + HEADER_SIZE + 8;
    const std::uint64_t stream_size = libdeflate_zlib_compress(
        compressor.get(), filtered->data(), static_cast<std::size_t>(raw_size), stream, static_cast<std::size_t>(bound));
    *filtered = Buffer();  // no longer needed: give the memory back now
    compressor.reset();
    if (stream_size < 2 || stream[0] != 0x78 || stream[1] != 0x9C)
        return Failure{"DEFLATE compression did not produce a level-6 zlib stream"};

    // Spread the stream over its chunks, the last first, so that each moves
    // up into space no unmoved chunk still occupies.
    const std::uint64_t chunks = (stream_size + idat_limit - 1) / idat_limit;
    for (std::uint64_t k = chunks; k-- > 0;) {
        const std::uint64_t length = std::min(idat_limit, stream_size - k * idat_limit);
        std::uint8_t* chunk = out + HEADER_SIZE + k * (idat_limit + CHUNK_OVERHEAD);
        if (k != 0) std::memmove(chunk + 8, stream + k * idat_limit, static_cast<std::size_t>(length));
        put_be32(chunk, static_cast<std::uint32_t>(length));
        std::memcpy(chunk + 4, "IDAT", 4);
        put_be32(chunk + 8 + length, chunk_crc(chunk + 4, length));
    }
    std::uint64_t end = HEADER_SIZE + stream_size + chunks * CHUNK_OVERHEAD;

    // IEND: no data, so its CRC is that of the type alone.
    put_be32(out + end, 0);
    std::memcpy(out + end + 4, "IEND", 4);
    put_be32(out + end + 8, chunk_crc(out + end + 4, 0));
    end += IEND_SIZE;

    out_buffer->truncate(end);
    return std::move(*out_buffer);
}

}  // namespace kelvor::png

namespace kelvor {

Outcome<Buffer> write_png(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                          std::uint64_t channels) {
    return png::encode_png(pixels, height, width, channels, png::MAX_IDAT_CHUNK, png::best_filter_isa());
}

}  // namespace kelvor
