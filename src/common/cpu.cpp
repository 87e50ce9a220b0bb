// Feature detection, once per process, and the level cap the tests use.
#include "common/cpu.hpp"

#include <algorithm>
#include <atomic>

namespace kelvor::cpu {
namespace {

std::uint32_t detect() noexcept {
    std::uint32_t word = 0;
#if KELVOR_X86
    // The compiler's run-time check reads CPUID and, for AVX and AVX-512,
    // whether the operating system saves the wider registers.
    __builtin_cpu_init();
    word |= FEATURE_SSE2;
    if (__builtin_cpu_supports("avx2")) word |= FEATURE_AVX2;
    if (__builtin_cpu_supports("avx512f")) word |= FEATURE_AVX512F;
    if (__builtin_cpu_supports("avx512vl")) word |= FEATURE_AVX512VL;
    if (__builtin_cpu_supports("avx512bw")) word |= FEATURE_AVX512BW;
    if (__builtin_cpu_supports("avx512dq")) word |= FEATURE_AVX512DQ;
#endif
    return word;
}

Level level_of(std::uint32_t word) noexcept {
    constexpr std::uint32_t AVX512 =
        FEATURE_AVX2 | FEATURE_AVX512F | FEATURE_AVX512VL | FEATURE_AVX512BW | FEATURE_AVX512DQ;
    if ((word & AVX512) == AVX512) return Level::AVX512;
    if (word & FEATURE_AVX2) return Level::AVX2;
    if (word & FEATURE_SSE2) return Level::SSE2;
    return Level::Scalar;
}

std::atomic<Level> g_cap{Level::AVX512};

}  // namespace

std::uint32_t features() noexcept {
    static const std::uint32_t word = detect();
    return word;
}

Level detected() noexcept {
    static const Level highest = level_of(features());
    return highest;
}

Level level() noexcept { return std::min(detected(), g_cap.load(std::memory_order_relaxed)); }

const char* name(Level level) noexcept {
    switch (level) {
        case Level::Scalar: return "scalar";
        case Level::SSE2: return "SSE2";
        case Level::AVX2: return "AVX2";
        case Level::AVX512: return "AVX-512";
    }
    return "?";
}

namespace testing {

LevelCap::LevelCap(Level cap) noexcept : previous_(g_cap.exchange(cap)) {}

LevelCap::~LevelCap() { g_cap.store(previous_); }

std::vector<Level> levels() {
    std::vector<Level> out;
    for (Level l : {Level::Scalar, Level::SSE2, Level::AVX2, Level::AVX512}) {
        if (l <= detected()) out.push_back(l);
    }
    return out;
}

}  // namespace testing
}  // namespace kelvor::cpu
