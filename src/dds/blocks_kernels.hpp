// The block kernels (BC1-BC5 here, BC7 in bc7_kernels.hpp): the row kernel
// type, what the decoders of every level share, the plain C++ rows and the
// chooser. The vector kernels of each architecture are declared in
// kernels_x86.hpp and kernels_arm.hpp and chosen in select_x86.cpp and
// select_arm.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"
#include "common/cpu.hpp"
#include "dds/blocks.hpp"

namespace kelvor::dds::blocks_kernels {

// A run of `count` whole blocks of one block row, written side by side into
// a surface of 3 or 4 channels (the row function's own) with the given row
// pitch.
using RowFn = void (*)(const std::uint8_t* blocks, std::uint64_t count, std::uint8_t* out,
                       std::size_t pitch) noexcept;

// The row kernels of one format into 3- and 4-channel surfaces.
struct Rows {
    RowFn rgb;
    RowFn rgba;
    RowFn into(unsigned channels) const noexcept { return channels == 3 ? rgb : rgba; }
};

// The kernels of one level, BC1 to BC5 (bc[0] to bc[4]).
struct Kernels {
    Rows bc[5];
    const Rows& of(BlockFormat format) const noexcept { return bc[static_cast<int>(format)]; }
};

Kernels scalar_kernels() noexcept;

// The kernels for `level` (at most cpu::detected()); every level gives the
// same bytes.
Kernels select(cpu::Level level) noexcept;

// The 3-bit indices of an interpolated channel (bytes 2..7), pixel 0 lowest.
inline std::uint64_t alpha_indices(const std::uint8_t* b) noexcept { return load_le64(b) >> 16; }

// Copies the first `rows` x `cols` pixels of a staging tile (4-byte pixels,
// pitch 16) to the surface, keeping the first Out bytes of each.
template <unsigned Out>
inline void crop(const std::uint8_t* tile, unsigned rows, unsigned cols, std::uint8_t* dst,
                 std::size_t pitch) noexcept {
    for (unsigned r = 0; r < rows; ++r, tile += 16, dst += pitch) {
        if constexpr (Out == 4) {
            std::memcpy(dst, tile, 4 * cols);
        } else if constexpr (Out == 3) {
            // Four-byte stores overlap the next pixel, which is written after;
            // the last pixel of the row gets exactly three bytes.
            unsigned c = 0;
            for (; c + 1 < cols; ++c) std::memcpy(dst + 3 * c, tile + 4 * c, 4);
            std::memcpy(dst + 3 * c, tile + 4 * c, 3);
        } else {
            for (unsigned c = 0; c < cols; ++c) std::memcpy(dst + Out * c, tile + 4 * c, Out);
        }
    }
}

// A run of whole blocks of K (K::size bytes each, K::decode writing the 16
// four-byte pixels of one at dst + y * pitch + 4x): each block straight into
// an RGBA surface, or through a staging tile into a 3-channel one.
template <class K, unsigned Out>
void block_row(const std::uint8_t* blocks, std::uint64_t count, std::uint8_t* out, std::size_t pitch) noexcept {
    if constexpr (Out == 4) {
        for (std::uint64_t i = 0; i < count; ++i) K::decode(blocks + i * K::size, out + 16 * i, pitch);
    } else {
        alignas(16) std::uint8_t tile[64];
        for (std::uint64_t i = 0; i < count; ++i) {
            K::decode(blocks + i * K::size, tile, 16);
            crop<Out>(tile, 4, 4, out + 4 * Out * i, pitch);
        }
    }
}

template <class K>
Rows block_rows() noexcept {
    return {block_row<K, 3>, block_row<K, 4>};
}

}  // namespace kelvor::dds::blocks_kernels
