// The PNG reader's output transforms with NEON: 16-bit samples cut to their
// high byte, 64 at a time, the last ones by the scalar kernel.
#include "png/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

namespace kelvor::png::output_kernels {

void strip16_neon(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n) {
    // The high byte comes first in the file: the even bytes, which uzp1
    // gathers from a pair of vectors.
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const uint8x16x4_t a = vld1q_u8_x4(s + 2 * i);
        const uint8x16x4_t b = vld1q_u8_x4(s + 2 * i + 64);
        const uint8x16x4_t high{{vuzp1q_u8(a.val[0], a.val[1]), vuzp1q_u8(a.val[2], a.val[3]),
                                 vuzp1q_u8(b.val[0], b.val[1]), vuzp1q_u8(b.val[2], b.val[3])}};
        vst1q_u8_x4(d + i, high);
    }
    for (; i + 16 <= n; i += 16) vst1q_u8(d + i, vuzp1q_u8(vld1q_u8(s + 2 * i), vld1q_u8(s + 2 * i + 16)));
    strip16_scalar(s, d, n, i);
}

}  // namespace kelvor::png::output_kernels

#endif  // KELVOR_ARM
