// The hold registry: lists of the byte ranges held for the calls in flight,
// each under its own mutex; a new hold is refused when it conflicts with one
// of them.
//
// Why a read-only hold never misses a writable one taken at the same time: a
// reader registers its hold first and then looks at writers_; a writer counts
// itself in writers_ first and then looks at every list. Whichever looks
// second sees the other (the mutexes order a reader's registration before a
// writer's look at that list, or the writer's count before the reader's
// look). A reader that sees writers takes the writable list's mutex, which a
// writer holds for its whole acquisition, so it checks against the writable
// holds as they stand once that acquisition is done.
#include "python/holds.hpp"

#include <algorithm>

namespace kelvor {
namespace {

// The list of read-only holds this thread uses: threads take the lists in
// turn, so that up to READ_LISTS threads at once each have one of their own.
unsigned thread_list(unsigned lists) {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % lists;
    return index;
}

}  // namespace

HoldRegistry::HoldRegistry() {
    // Room for a few holds from the start: the lists' first entries then lie
    // on separate cache lines, and holding needs no allocation.
    for (List& list : lists_) list.entries.reserve(8);
}

// The three helpers below expect the caller to hold list.mutex.
std::uint64_t HoldRegistry::add(List& list, unsigned index, Range range) {
    const std::uint64_t id = (list.next++ << ID_BITS) | index;
    list.entries.push_back({id, range});
    return id;
}

bool HoldRegistry::remove(List& list, std::uint64_t id) {
    auto it = std::find_if(list.entries.begin(), list.entries.end(),
                           [id](const Entry& e) { return e.id == id; });
    if (it == list.entries.end()) return false;
    *it = list.entries.back();
    list.entries.pop_back();
    return true;
}

bool HoldRegistry::any_overlap(const List& list, Range range) {
    return std::any_of(list.entries.begin(), list.entries.end(),
                       [&](const Entry& e) { return overlaps(e.range, range); });
}

std::uint64_t HoldRegistry::acquire(Range range, bool writable) {
    List& writers = lists_[WRITE_LIST];
    if (writable) {
        std::lock_guard lock(writers.mutex);
        writers_.fetch_add(1, std::memory_order_seq_cst);
        bool conflict = any_overlap(writers, range);
        for (unsigned i = 0; i < READ_LISTS && !conflict; ++i) {
            std::lock_guard read_lock(lists_[i].mutex);
            conflict = any_overlap(lists_[i], range);
        }
        if (conflict) {
            writers_.fetch_sub(1, std::memory_order_seq_cst);
            return 0;
        }
        return add(writers, WRITE_LIST, range);
    }

    const unsigned index = thread_list(READ_LISTS);
    List& list = lists_[index];
    if (writers_.load(std::memory_order_seq_cst) != 0) {
        // Writable holds exist: decide and register in one step, with no
        // writer looking meanwhile.
        std::lock_guard lock(writers.mutex);
        if (any_overlap(writers, range)) return 0;
        std::lock_guard read_lock(list.mutex);
        return add(list, index, range);
    }
    std::uint64_t id;
    {
        std::lock_guard read_lock(list.mutex);
        id = add(list, index, range);
    }
    if (writers_.load(std::memory_order_seq_cst) != 0) {
        // A writer started meanwhile: it either saw this hold (and refuses
        // itself) or registers before this check can look.
        std::lock_guard lock(writers.mutex);
        if (any_overlap(writers, range)) {
            std::lock_guard read_lock(list.mutex);
            remove(list, id);
            return 0;
        }
    }
    return id;
}

void HoldRegistry::release(std::uint64_t id) {
    const std::uint64_t index = id & ((std::uint64_t{1} << ID_BITS) - 1);
    if (index > WRITE_LIST) return;  // not an id this registry handed out
    List& list = lists_[index];
    std::lock_guard lock(list.mutex);
    if (remove(list, id) && index == WRITE_LIST) {
        writers_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

std::size_t HoldRegistry::size() const {
    std::size_t n = 0;
    for (const List& list : lists_) {
        std::lock_guard lock(list.mutex);
        n += list.entries.size();
    }
    return n;
}

}  // namespace kelvor
