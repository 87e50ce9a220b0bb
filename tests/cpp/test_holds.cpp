// The hold registry: read-only holds share memory, a writable hold excludes
// every other hold on overlapping memory, and released holds free it again.
#include "python/holds.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "check.hpp"

using kelvor::HoldRegistry;

namespace {

// Threads taking read-only holds on a range while one thread takes writable
// holds inside it: a writable hold is never granted while an overlapping
// read-only one is held, nor the other way round. Each holder marks itself
// inside and then looks for the other kind (both atomics in one total order,
// so of two holders inside at once, at least one sees the other).
void readers_and_a_writer_exclude_each_other() {
    HoldRegistry reg;
    std::atomic<int> readers_inside{0}, writer_inside{0}, overlaps_seen{0};
    std::atomic<long> reads_granted{0}, writes_granted{0};
    constexpr int ROUNDS = 20000, READERS = 3;
    std::atomic<int> readers_running{READERS};
    auto reader = [&](std::uintptr_t offset) {
        for (int i = 0; i < ROUNDS; ++i) {
            const auto id = reg.acquire({offset, offset + 100}, false);
            if (!id) continue;
            readers_inside.fetch_add(1);
            if (writer_inside.load()) overlaps_seen.fetch_add(1);
            readers_inside.fetch_sub(1);
            reg.release(id);
            reads_granted.fetch_add(1);
        }
        readers_running.fetch_sub(1);
    };
    // The writer tries for as long as readers run, then once more: on a
    // loaded machine (or under emulation) the readers may hold the range
    // through every try while they run, and once all have released it the
    // last try must be granted.
    auto writer = [&] {
        for (int i = 0;; ++i) {
            const bool last = i >= ROUNDS && readers_running.load() == 0;
            if (const auto id = reg.acquire({50, 60}, true)) {
                writer_inside.store(1);
                if (readers_inside.load()) overlaps_seen.fetch_add(1);
                writer_inside.store(0);
                reg.release(id);
                writes_granted.fetch_add(1);
            }
            if (last) break;
        }
    };
    std::vector<std::thread> threads;
    for (std::uintptr_t k = 0; k < READERS; ++k) threads.emplace_back(reader, k * 10);
    threads.emplace_back(writer);
    for (auto& t : threads) t.join();
    CHECK(overlaps_seen.load() == 0);
    CHECK(reads_granted.load() > 0);
    CHECK(writes_granted.load() > 0);
    CHECK(reg.size() == 0);
}

}  // namespace

int main() {
    HoldRegistry reg;
    // Read-only holds share, also on the same memory.
    auto a = reg.acquire({100, 200}, false);
    auto b = reg.acquire({150, 250}, false);
    CHECK(a != 0 && b != 0 && a != b);
    // A writer is refused while readers overlap, accepted beside them.
    CHECK(reg.acquire({199, 300}, true) == 0);
    auto w = reg.acquire({250, 300}, true);
    CHECK(w != 0);
    // Readers are refused while a writer overlaps; empty ranges never conflict.
    CHECK(reg.acquire({260, 270}, false) == 0);
    CHECK(reg.acquire({260, 260}, false) != 0);
    reg.release(w);
    CHECK(reg.acquire({260, 270}, false) != 0);
    reg.release(a);
    reg.release(b);
    reg.release(12345);  // unknown ids are ignored
    CHECK(reg.size() == 2);
    readers_and_a_writer_exclude_each_other();
    return CHECK_RESULT();
}
