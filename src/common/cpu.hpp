// The processor's features, and the instruction-set level the vector kernels
// may use.
//
// Every kernel family (the warp's rows and alpha scan, PNG unfiltering, the
// 16-bit strip and the filter choice, BC1-BC5 and BC7 blocks, uncompressed
// DDS pixel shuffles) has a plain C++ path that every processor runs, and
// vector paths for higher levels, which give the same bytes. Each
// architecture has its own ladder of levels:
//
//   x86-64    Scalar, SSE2, AVX2, AVX512 (F, VL, BW and DQ)
//   AArch64   Scalar, NEON
//
// SSE2 is part of x86-64 and NEON (Advanced SIMD) part of AArch64, so both
// are compile-time facts; the others are read from the processor once, into
// one feature word per architecture (CPUID on x86-64, getauxval(AT_HWCAP) on
// AArch64 for optional extensions, of which none is used yet). A build with
// -DKELVOR_PORTABLE has no vector code and the ladder Scalar alone, which is
// how the tests exercise what other processors run.
//
// Each family has one chooser, `select(level)` in its namespace, which
// returns the family's kernels for a level. The choosers of an architecture
// live together in one file per subsystem (select_x86.cpp, select_arm.cpp,
// and select_none.cpp for builds without vector code), beside a header that
// declares that architecture's kernels (kernels_x86.hpp, kernels_arm.hpp).
// Each call asks level() once and selects its kernels from the answer, so
// the question "may this processor run that kernel?" has one answer for the
// whole module.
//
// Vector code lives in files named after their instruction set
// (name_x86_sse2.cpp, name_x86_avx2.cpp, name_x86_avx512.cpp,
// name_arm_neon.cpp). x86 files mark each of their functions with
// KELVOR_TARGET_AVX2 or KELVOR_TARGET_AVX512; no file is compiled with
// -mavx2: an inline helper built for AVX2 could then be the copy the linker
// keeps for callers on older processors.
//
// Tests cap the level (testing::LevelCap) to run each family at every level
// of the ladder and compare the bytes with the scalar level. The module
// itself never sets a cap and reads no configuration.
#pragma once

#include <cstdint>
#include <vector>

// The architecture whose vector code is compiled in: at most one of these
// is 1, and neither under -DKELVOR_PORTABLE.
#if defined(__x86_64__) && !defined(KELVOR_PORTABLE)
#define KELVOR_X86 1
#else
#define KELVOR_X86 0
#endif
#if defined(__aarch64__) && !defined(KELVOR_PORTABLE)
#define KELVOR_ARM 1
#else
#define KELVOR_ARM 0
#endif

#if KELVOR_X86
#define KELVOR_TARGET_AVX2 __attribute__((target("avx2")))
#define KELVOR_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
#endif

namespace kelvor::cpu {

#if KELVOR_X86

// Bits of the feature word.
enum Feature : std::uint32_t {
    FEATURE_SSE2 = 1u << 0,
    FEATURE_AVX2 = 1u << 1,
    FEATURE_AVX512F = 1u << 2,
    FEATURE_AVX512VL = 1u << 3,
    FEATURE_AVX512BW = 1u << 4,
    FEATURE_AVX512DQ = 1u << 5,
};

// Instruction-set levels, each including the ones below it.
enum class Level : std::uint8_t {
    Scalar,  // plain C++, the path of every processor
    SSE2,
    AVX2,
    AVX512,  // AVX-512 F, VL, BW and DQ
};

#elif KELVOR_ARM

enum Feature : std::uint32_t {
    FEATURE_NEON = 1u << 0,  // always present
};

enum class Level : std::uint8_t {
    Scalar,
    NEON,
};

#else

enum Feature : std::uint32_t {};

enum class Level : std::uint8_t {
    Scalar,
};

#endif

// What this processor (and its operating system, for the wider registers)
// supports, read on first use. Zero where no vector code is compiled in.
std::uint32_t features() noexcept;

// "scalar", "SSE2", "AVX2", "AVX-512" or "NEON".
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

// The build architecture's whole ladder, lowest first.
std::vector<Level> levels();

// Whether this machine can run `level`.
bool available(Level level) noexcept;

// The levels of the ladder this machine can run, lowest first. The first
// call names each level it leaves out on stderr ("level AVX-512 SKIPPED:
// ..."), so that a run that did not test a level says so.
std::vector<Level> runnable_levels();

}  // namespace testing
}  // namespace kelvor::cpu
