// The processor's features, and the instruction-set level the vector kernels
// may use.
//
// Every kernel family (the warp's rows, PNG unfiltering and filter choice,
// BC1-BC5 and BC7 blocks, uncompressed DDS pixel shuffles) has a plain C++
// path that every processor runs, and on x86-64 vector paths for higher
// levels, which give the same bytes. The features are read once, into one
// word; each family asks level() once per call and picks its kernels from the
// answer, so the question "may this processor run that kernel?" has one
// answer for the whole module.
//
// Vector code lives in files named after their instruction set
// (name_x86_sse2.cpp, name_x86_avx2.cpp, name_x86_avx512.cpp) and marks each
// of its functions with KELVOR_TARGET_AVX2 or KELVOR_TARGET_AVX512. No file is
// compiled with -mavx2: an inline helper built for AVX2 could then be the copy
// the linker keeps for callers on older processors. SSE2 is part of x86-64
// and needs no attribute.
//
// Tests cap the level (testing::LevelCap) to run each family at every level
// the machine has and compare the bytes with the scalar level. The module
// itself never sets a cap and reads no configuration.
#pragma once

#include <cstdint>
#include <vector>

// Whether the x86-64 vector code is compiled in. -DKELVOR_PORTABLE leaves it
// out, which is how the tests exercise what other processors run.
#if defined(__x86_64__) && !defined(KELVOR_PORTABLE)
#define KELVOR_X86 1
#else
#define KELVOR_X86 0
#endif

#define KELVOR_TARGET_AVX2 __attribute__((target("avx2")))
#define KELVOR_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))

namespace kelvor::cpu {

// Bits of the feature word.
enum Feature : std::uint32_t {
    FEATURE_SSE2 = 1u << 0,
    FEATURE_AVX2 = 1u << 1,
    FEATURE_AVX512F = 1u << 2,
    FEATURE_AVX512VL = 1u << 3,
    FEATURE_AVX512BW = 1u << 4,
    FEATURE_AVX512DQ = 1u << 5,
};

// What this processor (and its operating system, for the wider registers)
// supports, read on first use. Zero where the vector code is not compiled in.
std::uint32_t features() noexcept;

// Instruction-set levels, each including the ones below it.
enum class Level : std::uint8_t {
    Scalar,  // plain C++, the path of every processor
    SSE2,
    AVX2,
    AVX512,  // AVX-512 F, VL, BW and DQ
};

const char* name(Level level) noexcept;

// The highest level the features allow.
Level detected() noexcept;

// The level kernels use: detected(), or lower under a test's cap.
Level level() noexcept;

namespace testing {

// Caps level() at `cap` for the object's lifetime, then restores the previous
// cap. For tests only, and only while no call is deciding its kernels on
// another thread.
class LevelCap {
public:
    explicit LevelCap(Level cap) noexcept;
    ~LevelCap();
    LevelCap(const LevelCap&) = delete;
    LevelCap& operator=(const LevelCap&) = delete;

private:
    Level previous_;
};

// Scalar up to detected(), lowest first.
std::vector<Level> levels();

}  // namespace testing
}  // namespace kelvor::cpu
