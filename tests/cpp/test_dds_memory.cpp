// When the surface cannot be allocated, read_dds reports the out-of-memory
// failure with the byte count it asked for, and nothing else goes wrong.
// The address space is capped so that the largest texture's surface (1 GiB)
// cannot be had while its 128 MiB of BC1 blocks can. Where no cap can be set
// (Windows has no setrlimit; its cap would be a job object's memory limit),
// or one is accepted but not enforced (qemu-user takes setrlimit(RLIMIT_AS)
// and ignores it), the test says so and exits with 77, which ctest reports as
// skipped.
#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "dds/read_dds.hpp"

namespace {

std::vector<std::uint8_t> bc1_file(std::uint32_t size) {
    const std::uint64_t blocks = std::uint64_t(size / 4) * (size / 4);
    std::vector<std::uint8_t> file(128 + blocks * 8, 0x5A);
    std::memset(file.data(), 0, 128);
    std::memcpy(file.data(), "DDS ", 4);
    auto put = [&](std::size_t off, std::uint32_t v) { std::memcpy(file.data() + off, &v, 4); };
    put(4, 124);
    put(12, size);
    put(16, size);
    put(76, 32);
    put(80, 0x4);
    std::memcpy(file.data() + 84, "DXT1", 4);
    return file;
}

constexpr int skipped = 77;  // SKIP_RETURN_CODE in tests/cpp/CMakeLists.txt

int skip(const char* reason) {
    std::fprintf(stderr, "skipped: %s\n", reason);
    return skipped;
}

#if !defined(_WIN32)
// Whether `bytes` of address space can be mapped now.
bool can_map(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, bytes);
    return true;
}
#endif

}  // namespace

int main() {
#if defined(__SANITIZE_ADDRESS__)
    return skip("AddressSanitizer's shadow memory needs the address space the test caps");
#elif defined(_WIN32)
    return skip("no setrlimit address-space cap on Windows");
#else
    const auto file = bc1_file(16384);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    rlimit capped = limit;
    capped.rlim_cur = rlim_t(768) << 20;
    if (setrlimit(RLIMIT_AS, &capped) != 0) return skip("setrlimit(RLIMIT_AS) fails here");
    if (can_map(std::size_t(1) << 30)) {
        setrlimit(RLIMIT_AS, &limit);
        return skip("setrlimit(RLIMIT_AS) succeeded but a 1 GiB mapping still does (not enforced here)");
    }

    auto result = kelvor::read_dds({file.data(), file.size()});
    CHECK(!result.ok());
    if (!result.ok()) {
        CHECK(result.failure().out_of_memory);
        CHECK(result.failure().message == "Could not allocate 1073741824 bytes");
    }
    // A smaller texture still decodes under the same cap.
    const auto small = bc1_file(1024);
    auto ok = kelvor::read_dds({small.data(), small.size()});
    CHECK(ok.ok() && ok.value().pixels.size() == 1024u * 1024u * 4u);

    setrlimit(RLIMIT_AS, &limit);
    return CHECK_RESULT();
#endif
}
