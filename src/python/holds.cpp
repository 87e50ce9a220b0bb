// The hold registry: a list of the byte ranges held for the calls in flight,
// under one mutex; a new hold is refused when it conflicts with one of them.
#include "python/holds.hpp"

#include <algorithm>

namespace kelvor {

std::uint64_t HoldRegistry::acquire(Range range, bool writable) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if ((writable || e.writable) && overlaps(e.range, range)) return 0;
    }
    const std::uint64_t id = next_id_++;
    entries_.push_back({id, range, writable});
    return id;
}

void HoldRegistry::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const Entry& e) { return e.id == id; });
    if (it != entries_.end()) {
        *it = entries_.back();
        entries_.pop_back();
    }
}

std::size_t HoldRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kelvor
