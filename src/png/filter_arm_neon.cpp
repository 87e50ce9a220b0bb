// PNG row filters and their scores with NEON, sixteen bytes at a time: the
// byte operations the shared kernels (filter_vector.inc) are written in.
#include "png/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

namespace kelvor::png::filter_kernels::neon {
namespace {

#define KATTR __attribute__((always_inline)) inline
using V = uint8x16_t;
constexpr std::uint64_t W = 16;
KATTR V zero() { return vdupq_n_u8(0); }
KATTR V ld(const std::uint8_t* p) { return vld1q_u8(p); }
KATTR void st(std::uint8_t* p, V v) { vst1q_u8(p, v); }
KATTR V sub8(V x, V y) { return vsubq_u8(x, y); }
KATTR V avg_floor(V a, V b) { return vhaddq_u8(a, b); }
KATTR V paeth(V a, V b, V c) {
    // pa = |b - c|, pb = |a - c|, pc = |(b - c) + (a - c)|: the sum of pa and
    // pb when b - c and a - c have the same sign, else their difference. A
    // sum above 255 saturates, which keeps every comparison with pa and pb.
    const V pa = vabdq_u8(b, c);
    const V pb = vabdq_u8(a, c);
    const V same_sign = vceqq_u8(vcleq_u8(c, b), vcleq_u8(c, a));
    const V pc = vbslq_u8(same_sign, vqaddq_u8(pa, pb), vabdq_u8(pa, pb));
    const V take_a = vandq_u8(vcleq_u8(pa, pb), vcleq_u8(pa, pc));
    const V take_b = vcleq_u8(pb, pc);
    return vbslq_u8(take_a, a, vbslq_u8(take_b, b, c));
}
// The accumulator holds two 64-bit totals; each byte adds its magnitude as
// a signed byte (128 for -128).
KATTR V magsum(V acc, V f) {
    const uint8x16_t m = vreinterpretq_u8_s8(vabsq_s8(vreinterpretq_s8_u8(f)));
    const uint32x4_t sums = vpaddlq_u16(vpaddlq_u8(m));
    return vreinterpretq_u8_u64(vpadalq_u32(vreinterpretq_u64_u8(acc), sums));
}
KATTR std::uint64_t hsum(V acc) { return vaddvq_u64(vreinterpretq_u64_u8(acc)); }
#undef KATTR

// The bytes after the last whole vector, in scalar code.
using Finish = ScalarFinish;

}  // namespace

#define KATTR
#include "png/filter_vector.inc"
#undef KATTR

}  // namespace kelvor::png::filter_kernels::neon

#endif  // KELVOR_ARM
