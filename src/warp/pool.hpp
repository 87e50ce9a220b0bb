// A small data-parallel worker pool: an indexed range of independent jobs,
// run on worker threads and the calling thread, the caller blocking until
// every index is done. Started on first use, restarted in a forked child.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvor {

// Number of threads a parallel_for may use (workers plus the caller).
unsigned pool_threads();

// Calls body(begin, end) over disjoint chunks covering [0, n). With
// max_threads == 1, or a range too small to share, everything runs on the
// calling thread and no worker is started. An exception thrown by body on any
// thread stops the remaining chunks and is rethrown here.
void parallel_for(std::uint64_t n, unsigned max_threads,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body);

}  // namespace kelvor
