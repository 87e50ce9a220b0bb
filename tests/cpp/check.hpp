// A minimal check harness for the C++ unit tests: CHECK records a failure
// with its location (and the instruction-set level under test, if any) and
// the test's main returns the failure count.
#pragma once

#include <cstdio>
#include <vector>

#include "common/cpu.hpp"

namespace kelvor_test {
inline int failures = 0;

// The level whose kernels run, named by failing checks.
inline const char* level_under_test = nullptr;

// Marks the checks in its scope as checks of `level`.
class AtLevel {
public:
    explicit AtLevel(kelvor::cpu::Level level) : previous_(level_under_test) {
        level_under_test = kelvor::cpu::name(level);
    }
    ~AtLevel() { level_under_test = previous_; }
    AtLevel(const AtLevel&) = delete;
    AtLevel& operator=(const AtLevel&) = delete;

private:
    const char* previous_;
};

// The levels of the build's ladder this machine runs; the others are named
// as SKIPPED on stderr.
inline std::vector<kelvor::cpu::Level> levels() { return kelvor::cpu::testing::runnable_levels(); }

}  // namespace kelvor_test

#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            if (kelvor_test::level_under_test) {                                                           \
                std::fprintf(stderr, "%s:%d: CHECK failed at level %s: %s\n", __FILE__, __LINE__,          \
                             kelvor_test::level_under_test, #cond);                                        \
            } else {                                                                                       \
                std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);              \
            }                                                                                              \
            ++kelvor_test::failures;                                                                       \
        }                                                                                                  \
    } while (0)

#define CHECK_RESULT() (kelvor_test::failures == 0 ? 0 : 1)
