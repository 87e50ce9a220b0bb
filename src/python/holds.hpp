// Read-only and writable holds on array memory for the duration of a call.
// Plain C++: an array is represented by the byte range its elements span.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelvor {

class HoldRegistry {
public:
    struct Range {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;  // exclusive
    };

    HoldRegistry();

    // Registers a hold on `range`. A read-only hold conflicts with a writable
    // hold on overlapping memory; a writable hold conflicts with any hold.
    // Returns an id for release(), or 0 on conflict.
    std::uint64_t acquire(Range range, bool writable);
    void release(std::uint64_t id);

    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t id;
        Range range;
    };
    // A list of holds under its own mutex, on cache lines of its own.
    struct alignas(64) List {
        mutable std::mutex mutex;
        std::vector<Entry> entries;
        std::uint64_t next = 1;  // ids handed out from this list, counted
    };

    // Read-only holds never conflict with each other, and calls on different
    // threads are the common case: each thread registers its read-only holds
    // in one of several lists, so that threads holding at once write no
    // memory in common. Writable holds (rare) go to a list of their own and
    // check every list; a read-only hold checks the writable ones only while
    // some are registered or being registered (writers_ counts them).
    static constexpr unsigned READ_LISTS = 16;
    static constexpr unsigned WRITE_LIST = READ_LISTS;
    static constexpr unsigned ID_BITS = 5;  // the list's index in an id's low bits

    static bool overlaps(const Range& a, const Range& b) {
        return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
    }
    static std::uint64_t add(List& list, unsigned index, Range range);
    static bool remove(List& list, std::uint64_t id);
    static bool any_overlap(const List& list, Range range);

    List lists_[READ_LISTS + 1];
    alignas(64) std::atomic<std::size_t> writers_{0};
};

}  // namespace kelvor
