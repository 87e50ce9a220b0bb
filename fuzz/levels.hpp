// Running an operation at every instruction-set level this machine has, for
// the fuzz targets that hold each vector path to the scalar one.
#pragma once

#include <cstring>

#include "common/buffer.hpp"
#include "common/cpu.hpp"
#include "common/outcome.hpp"

namespace fuzz {

using kelvor::cpu::Level;

// op() with the level capped at `level`.
template <class Op>
auto at_level(Level level, Op&& op) {
    kelvor::cpu::testing::LevelCap cap(level);
    return op();
}

inline bool same_bytes(const kelvor::Buffer& a, const kelvor::Buffer& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline bool same_value(const kelvor::Image& a, const kelvor::Image& b) {
    return a.height == b.height && a.width == b.width && a.channels == b.channels && same_bytes(a.pixels, b.pixels);
}

inline bool same_value(const kelvor::Buffer& a, const kelvor::Buffer& b) { return same_bytes(a, b); }

// The same result, or the same failure message.
template <class T>
bool same_outcome(const kelvor::Outcome<T>& a, const kelvor::Outcome<T>& b) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? same_value(a.value(), b.value()) : a.failure().message == b.failure().message;
}

// Whether op() gives the scalar level's outcome at every level.
template <class Op, class T>
bool every_level_agrees(Op&& op, const kelvor::Outcome<T>& scalar) {
    for (Level level : kelvor::cpu::testing::levels()) {
        if (!same_outcome(at_level(level, op), scalar)) return false;
    }
    return true;
}

}  // namespace fuzz
