// Output digests for the uninitialised-memory replay of fuzz/run.sh: with
// KELVOR_FUZZ_DIGEST naming a file, every decode appends one line (its shape
// and a hash of its bytes, or its failure message). The corpus is replayed
// twice with different ASan malloc fill bytes; a decoder that leaves output
// bytes unwritten gives two different digests for the same input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/buffer.hpp"

namespace fuzz {

inline std::FILE* digest_file() {
    static std::FILE* out = [] {
        const char* path = std::getenv("KELVOR_FUZZ_DIGEST");
        return path ? std::fopen(path, "a") : nullptr;
    }();
    return out;
}

inline void digest_bytes(const char* label, const std::uint8_t* p, std::uint64_t n) {
    std::FILE* out = digest_file();
    if (!out) return;
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    std::fprintf(out, "%s %llu %016llx\n", label, (unsigned long long)n, (unsigned long long)h);
    std::fflush(out);
}

inline void digest(const kelvor::Outcome<kelvor::Image>& r) {
    if (!digest_file()) return;
    if (!r.ok()) {
        std::fprintf(digest_file(), "F %s\n", r.failure().message.c_str());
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
