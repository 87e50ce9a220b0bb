// Uncompressed DDS pixels with NEON: pixels whose channels are whole bytes
// (packed RGBA and BGRA, and bit masks of whole bytes) are one table look-up
// per output vector, sixteen pixels at a time: the 16 * Bpp source bytes are
// the table and every output byte names the one it takes. The last pixels go
// through the plain shuffle (uncompressed_kernels.hpp), whose bytes these
// match. Loads and stores cover the sixteen pixels exactly.
#include "dds/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

#include <bit>

#include <cstring>

namespace kelvor::dds::uncompressed_kernels {
namespace {

// Words from memory are taken as little-endian, as the vector loads see them.
static_assert(std::endian::native == std::endian::little);

// N vectors taken and given as one set: loaded and stored with the
// multi-register instructions, and a table for one look-up.
template <unsigned N>
struct Vectors;
template <>
struct Vectors<3> {
    using Set = uint8x16x3_t;
    static Set load(const std::uint8_t* src) noexcept { return vld1q_u8_x3(src); }
    static void store(std::uint8_t* dst, const Set& v) noexcept { vst1q_u8_x3(dst, v); }
    static uint8x16_t look_up(const Set& table, uint8x16_t index) noexcept { return vqtbl3q_u8(table, index); }
};
template <>
struct Vectors<4> {
    using Set = uint8x16x4_t;
    static Set load(const std::uint8_t* src) noexcept { return vld1q_u8_x4(src); }
    static void store(std::uint8_t* dst, const Set& v) noexcept { vst1q_u8_x4(dst, v); }
    static uint8x16_t look_up(const Set& table, uint8x16_t index) noexcept { return vqtbl4q_u8(table, index); }
};

// Returns how many pixels it shuffled (a multiple of 16).
template <unsigned Bpp, unsigned Out>
std::uint64_t shuffle_vector(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                             const std::uint8_t* pick) noexcept {
    // Byte k of output vector j is channel (16j + k) % Out of pixel
    // (16j + k) / Out: source byte pixel * Bpp + pick[channel], or nothing
    // (an index past the table gives 0) for ZERO and OPAQUE, which are then
    // filled in.
    std::uint32_t picks;
    std::memcpy(&picks, pick, 4);
    const uint8x16_t p = vreinterpretq_u8_u32(vdupq_n_u32(picks));
    const uint8x16_t source = vbslq_u8(vcltq_u8(p, vdupq_n_u8(ZERO)), p, vdupq_n_u8(0x80));
    const uint8x16_t opaque = vceqq_u8(p, vdupq_n_u8(OPAQUE));
    uint8x16_t index[Out], fill[Out];
    for (unsigned j = 0; j < Out; ++j) {
        alignas(16) std::uint8_t channel[16], offset[16];
        for (unsigned k = 0; k < 16; ++k) {
            channel[k] = std::uint8_t((16 * j + k) % Out);
            offset[k] = std::uint8_t((16 * j + k) / Out * Bpp);
        }
        const uint8x16_t c = vld1q_u8(channel);
        index[j] = vaddq_u8(vqtbl1q_u8(source, c), vld1q_u8(offset));
        fill[j] = vqtbl1q_u8(opaque, c);
    }
    std::uint64_t i = 0;
    for (; i + 16 <= count; i += 16, src += 16 * Bpp, dst += 16 * Out) {
        const typename Vectors<Bpp>::Set table = Vectors<Bpp>::load(src);
        typename Vectors<Out>::Set out;
        for (unsigned j = 0; j < Out; ++j) out.val[j] = vorrq_u8(Vectors<Bpp>::look_up(table, index[j]), fill[j]);
        Vectors<Out>::store(dst, out);
    }
    return i;
}

// The vector part, then the rest with the plain shuffle.
template <unsigned Bpp, unsigned Out>
constexpr ShuffleFn shuffle = shuffle_vector_then_scalar<Bpp, Out, shuffle_vector<Bpp, Out>>;

}  // namespace

Kernels kernels_neon() noexcept { return {{{shuffle<3, 3>, shuffle<3, 4>}, {shuffle<4, 3>, shuffle<4, 4>}}}; }

}  // namespace kelvor::dds::uncompressed_kernels

#endif  // KELVOR_ARM
