// Running an operation at every instruction-set level of the build's ladder
// that this machine has, for the fuzz targets that hold each vector path to
// the scalar one. The levels the machine lacks are named as SKIPPED on
// stderr once per run.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/buffer.hpp"
#include "common/cpu.hpp"
#include "common/outcome.hpp"

namespace fuzz {

using kelvor::cpu::Level;

// The levels to run.
inline std::vector<Level> levels() { return kelvor::cpu::testing::runnable_levels(); }

// `what`, naming the level it happened at.
inline std::string at_level_named(const char* what, Level level) {
    return std::string(what) + " (at level " + kelvor::cpu::name(level) + ")";
}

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

// The first level at which op() does not give the scalar level's outcome.
template <class Op, class T>
std::optional<Level> disagreeing_level(Op&& op, const kelvor::Outcome<T>& scalar) {
    for (Level level : levels()) {
        if (!same_outcome(at_level(level, op), scalar)) return level;
    }
    return std::nullopt;
}

}  // namespace fuzz
