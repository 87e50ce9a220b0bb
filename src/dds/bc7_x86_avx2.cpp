// The BC7 decoder with SSE2 endpoint arithmetic and AVX2 pixel writing:
// each table of eight palette entries sits in a vector register and one lane
// permutation looks up eight pixels (two block rows); larger palettes blend
// the look-ups of their further tables in by entry number.
#include "dds/kernels_x86.hpp"

#if KELVOR_X86

#include <immintrin.h>

#include "dds/bc7_lanes_x86_sse2.hpp"

namespace kelvor::dds {
namespace bc7 {
namespace {

// The block decoder itself is compiled for the baseline instruction set; only
// the writer, never inlined into it, uses AVX2.
template <int Tables>
KELVOR_TARGET_AVX2 __attribute__((noinline)) void write_tables(const u32* palette, const u64 (&entries)[2], u8* dst,
                                                               std::size_t pitch) noexcept {
    __m256i table[Tables];
    // Each half is loaded on its own: the palette was just written 16 bytes at
    // a time, and a load that spans two pending stores would wait for both.
    for (int k = 0; k < Tables; ++k) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette + 8 * k));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette + 8 * k + 4));
        table[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    for (int half = 0; half < 2; ++half) {
        const __m256i entry = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(entries[half])));
        __m256i px = _mm256_permutevar8x32_epi32(table[0], entry);
        for (int k = 1; k < Tables; ++k) {
            const __m256i in_table = _mm256_cmpgt_epi32(entry, _mm256_set1_epi32(8 * k - 1));
            px = _mm256_blendv_epi8(px, _mm256_permutevar8x32_epi32(table[k], entry), in_table);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * half * pitch), _mm256_castsi256_si128(px));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * half + 1) * pitch), _mm256_extracti128_si256(px, 1));
    }
}

struct Avx2Writer : WordEntries {
    template <int Entries>
    static void write(const u32* palette, const EntryWords& entries, u8* dst, std::size_t pitch) noexcept {
        write_tables<(Entries + 7) / 8>(palette, entries.word, dst, pitch);
    }
};

}  // namespace
}  // namespace bc7

namespace bc7_kernels {
namespace {

// Flattened: the whole mode switch and its decoders in one function, which the
// row loop calls. Left to the inliner, the row loop took the switch in and
// called some mode decoders out of line, 5 % slower per block (read_dds of a
// 1024x1024 BC7 texture, 1.41 ms against 1.34 ms).
[[gnu::flatten]] void decode_avx2(const std::uint8_t* block, std::uint8_t* dst, std::size_t pitch) noexcept {
    bc7::decode_block<bc7::Sse2Lanes, bc7::Avx2Writer>(block, dst, pitch);
}

}  // namespace

blocks_kernels::Rows rows_avx2() noexcept { return blocks_kernels::block_rows<Block<decode_avx2>>(); }

}  // namespace bc7_kernels
}  // namespace kelvor::dds

#endif  // KELVOR_X86
