// Output digests for the uninitialised-memory replay of fuzz/run.sh: with
// KELVOR_FUZZ_DIGEST naming a file, every decode appends one line (a hash of
// the input, then the output's shape and a hash of its bytes, or the failure
// message). The corpus is replayed
// twice with different ASan malloc fill bytes; a decoder that leaves output
// bytes unwritten gives two different digests for the same input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>

#include "common/buffer.hpp"
#include "common/outcome.hpp"

namespace fuzz {

inline std::FILE* digest_file() {
    static std::FILE* out = [] {
        const char* path = std::getenv("KELVOR_FUZZ_DIGEST");
        return path ? std::fopen(path, "a") : nullptr;
    }();
    return out;
}

inline std::uint64_t fnv(const std::uint8_t* p, std::uint64_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The input now being run: every digest line starts with its hash, so that
// the two replays can be compared line for line after sorting.
inline std::uint64_t& current_input() {
    static std::uint64_t h = 0;
    return h;
}
inline void begin(const std::uint8_t* data, std::size_t size) {
    if (digest_file()) current_input() = fnv(data, size);
}

inline void digest_bytes(const char* label, const std::uint8_t* p, std::uint64_t n) {
    std::FILE* out = digest_file();
    if (!out) return;
    std::fprintf(out, "%016llx %s %llu %016llx\n", (unsigned long long)current_input(), label,
                 (unsigned long long)n, (unsigned long long)fnv(p, n));
    std::fflush(out);
}

inline void digest(const kelvor::Outcome<kelvor::Image>& r) {
    if (!digest_file()) return;
    if (!r.ok()) {
        std::fprintf(digest_file(), "%016llx F %s\n", (unsigned long long)current_input(),
                     r.failure().message.c_str());
        std::fflush(digest_file());
        return;
    }
    const kelvor::Image& im = r.value();
    char label[96];
    std::snprintf(label, sizeof label, "%llu %llu %llu", (unsigned long long)im.height,
                  (unsigned long long)im.width, (unsigned long long)im.channels);
    digest_bytes(label, im.pixels.data(), im.pixels.size());
}

}  // namespace fuzz
