// A minimal check harness for the C++ unit tests: CHECK records a failure
// with its location and the test's main returns the failure count.
#pragma once

#include <cstdio>

namespace kelvor_test {
inline int failures = 0;
}

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                 \
            ++kelvor_test::failures;                                             \
        }                                                                        \
    } while (0)

#define CHECK_RESULT() (kelvor_test::failures == 0 ? 0 : 1)
