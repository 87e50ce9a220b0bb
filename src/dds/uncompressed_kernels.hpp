// The pixel shuffle kernels of uncompressed DDS surfaces: the kernel type,
// the plain C++ shuffle (which finishes the vector kernels' pixels) and the
// chooser. The vector kernels of each architecture are declared in
// kernels_x86.hpp and kernels_arm.hpp and chosen in select_x86.cpp and
// select_arm.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/cpu.hpp"

namespace kelvor::dds::uncompressed_kernels {

// A byte shuffle takes output channel c of every pixel from source byte
// pick[c] (0 to bpp - 1), or makes it ZERO or OPAQUE (255).
inline constexpr std::uint8_t ZERO = 4, OPAQUE = 5;

// Shuffles `count` pixels of bpp bytes at `src` to pixels of `out` bytes at
// `dst` by `pick`.
using ShuffleFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                           const std::uint8_t* pick) noexcept;

// The kernels of one level: shuffle[bpp - 3][out - 3] for bpp and out 3 or 4.
struct Kernels {
    ShuffleFn shuffle[2][2];
};

Kernels scalar_kernels() noexcept;

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes.
Kernels select(cpu::Level level) noexcept;

// The plain shuffle, which the vector kernels finish their pixels with.
template <unsigned Bpp, unsigned Out>
void shuffle_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                    const std::uint8_t* pick) noexcept {
    const unsigned p0 = pick[0], p1 = pick[1], p2 = pick[2], p3 = pick[3];
    for (std::uint64_t i = 0; i < count; ++i, src += Bpp, dst += Out) {
        std::uint8_t q[6];
        std::memcpy(q, src, Bpp);
        q[ZERO] = 0;
        q[OPAQUE] = 255;
        dst[0] = q[p0];
        dst[1] = q[p1];
        dst[2] = q[p2];
        if constexpr (Out == 4) dst[3] = q[p3];
    }
}

// A vector kernel's shuffle: `Vector` (with the parameters of ShuffleFn)
// shuffles the pixels it can and returns how many, a prefix of them; the
// plain shuffle does the rest. The two are kept apart, as a vector loop
// finished in place would keep both pointers live and step them as well as
// the index.
template <unsigned Bpp, unsigned Out, auto Vector>
void shuffle_vector_then_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t count,
                                const std::uint8_t* pick) noexcept {
    const std::uint64_t done = Vector(src, dst, count, pick);
    shuffle_scalar<Bpp, Out>(src + done * Bpp, dst + done * Out, count - done, pick);
}

}  // namespace kelvor::dds::uncompressed_kernels
