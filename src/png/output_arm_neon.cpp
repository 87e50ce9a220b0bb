// The PNG reader's output transforms with NEON: 16-bit samples cut to their
// high byte, thirty-two at a time, the last ones by the scalar kernel.
#include "png/kernels_arm.hpp"

#if KELVOR_ARM

#include <arm_neon.h>

namespace kelvor::png::output_kernels {

void strip16_neon(const std::uint8_t* s, std::uint8_t* d, std::uint64_t n) {
    // The high byte comes first in the file: ld2 puts the even bytes, the
    // high ones, in its first vector.
    std::uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8x16x2_t a = vld2q_u8(s + 2 * i);
        const uint8x16x2_t b = vld2q_u8(s + 2 * i + 32);
        vst1q_u8(d + i, a.val[0]);
        vst1q_u8(d + i + 16, b.val[0]);
    }
    for (; i + 16 <= n; i += 16) vst1q_u8(d + i, vld2q_u8(s + 2 * i).val[0]);
    strip16_scalar(s, d, n, i);
}

}  // namespace kelvor::png::output_kernels

#endif  // KELVOR_ARM
