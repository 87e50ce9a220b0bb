// The worker pool: one queue of jobs under one mutex, workers that each take
// chunks of the job at the front until its index range is used up, and a
// fresh pool for a child process after fork().
#include "warp/pool.hpp"

#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kelvor {
namespace {

#if defined(_WIN32)
// Windows has no fork(): one process id for the life of the pool.
using process_id = DWORD;
process_id current_process() { return GetCurrentProcessId(); }
#else
using process_id = pid_t;
process_id current_process() { return getpid(); }
#endif

struct Job {
    const std::function<void(std::uint64_t, std::uint64_t)>* body;
    std::uint64_t n;
    std::uint64_t chunk;
    std::atomic<std::uint64_t> next{0};
    unsigned users = 0;           // workers inside this job; guarded by Pool::mutex
    std::exception_ptr error;     // first failure; guarded by Pool::mutex
    std::condition_variable idle; // signalled when users drops to 0
};

class Pool {
public:
    explicit Pool(unsigned workers) : pid_(current_process()) {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    // Never destroyed: worker threads live for the life of the process, and
    // a pool inherited through fork() has no threads to join.
    Pool(const Pool&) = delete;

    process_id pid() const { return pid_; }

    void run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&job);
        }
        wake_.notify_all();
        drain(job);
        std::unique_lock lock(mutex_);
        auto it = std::find(queue_.begin(), queue_.end(), &job);
        if (it != queue_.end()) queue_.erase(it);
        job.idle.wait(lock, [&] { return job.users == 0; });
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    // Runs chunks of `job` until none is left.
    void drain(Job& job) {
        for (;;) {
            const std::uint64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
            if (begin >= job.n) return;
            const std::uint64_t end = std::min(job.n, begin + job.chunk);
            try {
                (*job.body)(begin, end);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!job.error) job.error = std::current_exception();
                job.next.store(job.n, std::memory_order_relaxed);
                return;
            }
        }
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            if (job->next.load(std::memory_order_relaxed) >= job->n) {
                queue_.pop_front();
                continue;
            }
            ++job->users;
            lock.unlock();
            drain(*job);
            lock.lock();
            if (--job->users == 0) job->idle.notify_all();
        }
    }

    process_id pid_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    std::vector<std::thread> threads_;
};

unsigned cpu_count() {
#if defined(_WIN32)
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        const int n = std::popcount(static_cast<std::uint64_t>(process_mask));
        if (n > 0) return static_cast<unsigned>(n);
    }
#elif defined(__linux__)
    // The processors this process may run on (taskset, cgroups' cpusets).
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

Pool& pool() {
    std::lock_guard lock(g_pool_mutex);
    // A child of fork() inherits the pointer but none of the threads: leave
    // the parent's pool untouched (its locks may be held) and start afresh.
    if (!g_pool || g_pool->pid() != current_process()) g_pool = new Pool(pool_threads() - 1);
    return *g_pool;
}

#if !defined(_WIN32)
void reset_after_fork() {
    // The inherited lock may have been held by another thread at fork time.
    new (&g_pool_mutex) std::mutex();
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, reset_after_fork);
#endif

}  // namespace

unsigned pool_threads() {
    static const unsigned n = cpu_count();
    return n;
}

void parallel_for(std::uint64_t n, unsigned max_threads,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    if (n == 0) return;
    const unsigned threads = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(max_threads ? max_threads : pool_threads()),
         static_cast<std::uint64_t>(pool_threads()), n});
    if (threads <= 1) {
        body(0, n);
        return;
    }
    Job job;
    job.body = &body;
    job.n = n;
    // Many small chunks: a thread that loses its core while holding one
    // delays the whole call by at most that chunk.
    job.chunk = std::max<std::uint64_t>(1, n / (std::uint64_t{threads} * 64));
    pool().run(job);
}

}  // namespace kelvor
