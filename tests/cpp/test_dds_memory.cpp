// When the surface cannot be allocated, read_dds reports the out-of-memory
// failure with the byte count it asked for, and nothing else goes wrong.
// The address space is capped so that the largest texture's surface (1 GiB)
// cannot be had while its 128 MiB of BC1 blocks can. Windows has no
// setrlimit (its cap would be a job object's memory limit): there the test
// reports itself skipped (exit status 77).
#if !defined(_WIN32)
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

}  // namespace

int main() {
#if defined(__SANITIZE_ADDRESS__)
    return 0;  // the sanitizer's shadow memory needs the address space
#elif defined(_WIN32)
    std::puts("skipped: no setrlimit address-space cap on Windows");
    return 77;
#else
    const auto file = bc1_file(16384);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    rlimit capped = limit;
    capped.rlim_cur = rlim_t(768) << 20;
    if (setrlimit(RLIMIT_AS, &capped) != 0) return 0;  // cannot cap here: nothing to show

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
