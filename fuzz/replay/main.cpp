// Runs a fuzz target over files, without libFuzzer: each file's bytes go to
// LLVMFuzzerTestOneInput once. Used where libFuzzer is not at hand, such as a
// cross build for another processor run under emulation; the target's own
// checks (every level against the scalar one) abort on a difference.
//
//   replay_<target> FILE...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Only a custom mutator calls this, and nothing mutates during a replay.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t*, std::size_t, std::size_t) {
    std::fprintf(stderr, "replay: LLVMFuzzerMutate called outside libFuzzer\n");
    std::abort();
}

int main(int argc, char** argv) {
    int unreadable = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            ++unreadable;
            continue;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A heap copy of exactly the file's size, as libFuzzer passes it.
        auto* copy = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (copy == nullptr) {
            std::fprintf(stderr, "replay: out of memory for %s\n", argv[i]);
            return 1;
        }
        std::copy(bytes.begin(), bytes.end(), copy);
        LLVMFuzzerTestOneInput(copy, bytes.size());
        std::free(copy);
    }
    std::printf("replayed %d files\n", argc - 1 - unreadable);
    return unreadable == 0 ? 0 : 1;
}
