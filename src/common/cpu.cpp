// Feature detection, once per process, and the level cap the tests use.
#include "common/cpu.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>

#if KELVOR_X86
#include <cpuid.h>
#endif

namespace kelvor::cpu {
namespace {

#if KELVOR_X86

constexpr Level LADDER[] = {Level::Scalar, Level::SSE2, Level::AVX2, Level::AVX512};

// The state components the operating system saves (XCR0), read with XGETBV.
std::uint64_t saved_state() noexcept {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

// CPUID and XGETBV, read here rather than through __builtin_cpu_supports,
// whose answers come from the compiler's runtime library: Zig's (for Linux
// and Windows alike) never fills them in, and every level but SSE2 would be
// lost there.
std::uint32_t detect() noexcept {
    std::uint32_t word = FEATURE_SSE2;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return word;
    constexpr unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((c & (OSXSAVE | AVX)) != (OSXSAVE | AVX)) return word;
    // AVX2 needs the YMM state saved (SSE and AVX bits), AVX-512 also the
    // opmask and ZMM state.
    constexpr std::uint64_t YMM_STATE = 0x06, ZMM_STATE = 0xE6;
    const std::uint64_t state = saved_state();
    if ((state & YMM_STATE) != YMM_STATE) return word;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return word;
    if (b & (1u << 5)) word |= FEATURE_AVX2;
    if ((state & ZMM_STATE) == ZMM_STATE) {
        if (b & (1u << 16)) word |= FEATURE_AVX512F;
        if (b & (1u << 17)) word |= FEATURE_AVX512DQ;
        if (b & (1u << 30)) word |= FEATURE_AVX512BW;
        if (b & (1u << 31)) word |= FEATURE_AVX512VL;
    }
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

#elif KELVOR_ARM

constexpr Level LADDER[] = {Level::Scalar, Level::NEON};

// NEON is part of every AArch64 processor. Optional extensions, once a
// kernel uses one, are read here from getauxval(AT_HWCAP) (<sys/auxv.h>).
std::uint32_t detect() noexcept { return FEATURE_NEON; }

Level level_of(std::uint32_t word) noexcept { return (word & FEATURE_NEON) ? Level::NEON : Level::Scalar; }

#else

constexpr Level LADDER[] = {Level::Scalar};

std::uint32_t detect() noexcept { return 0; }

Level level_of(std::uint32_t) noexcept { return Level::Scalar; }

#endif

constexpr Level TOP = LADDER[sizeof LADDER / sizeof LADDER[0] - 1];

std::atomic<Level> g_cap{TOP};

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
#if KELVOR_X86
        case Level::SSE2: return "SSE2";
        case Level::AVX2: return "AVX2";
        case Level::AVX512: return "AVX-512";
#elif KELVOR_ARM
        case Level::NEON: return "NEON";
#endif
    }
    return "?";
}

namespace testing {

LevelCap::LevelCap(Level cap) noexcept : previous_(g_cap.exchange(cap)) {}

LevelCap::~LevelCap() { g_cap.store(previous_); }

std::vector<Level> levels() { return {std::begin(LADDER), std::end(LADDER)}; }

bool available(Level level) noexcept { return level <= detected(); }

std::vector<Level> runnable_levels() {
    static const bool reported = [] {
        for (Level l : LADDER) {
            if (!available(l)) {
                std::fprintf(stderr, "level %s SKIPPED: this machine lacks it (highest here: %s)\n", name(l),
                             name(detected()));
            }
        }
        return true;
    }();
    static_cast<void>(reported);
    std::vector<Level> out;
    for (Level l : LADDER) {
        if (available(l)) out.push_back(l);
    }
    return out;
}

}  // namespace testing
}  // namespace kelvor::cpu
