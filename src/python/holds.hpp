// Read-only and writable holds on array memory for the duration of a call.
// Plain C++: an array is represented by the byte range its elements span.
#pragma once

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
        bool writable;
    };
    static bool overlaps(const Range& a, const Range& b) {
        return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace kelvor
