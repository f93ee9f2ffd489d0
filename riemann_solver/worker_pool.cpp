// The pool of threads.
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#include <pthread.h>

namespace rs {

namespace {

constexpr int kMostThreads = 1024;

// How long a thread waits busily for the next task (or the caller for the
// last helper) before it sleeps: a call hands out several tasks in a row
// (slopes, fluxes, predictor, ...), and waking a sleeping thread costs more
// than a small task.
constexpr auto kSpin = std::chrono::microseconds(200);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `ready` holds or the time is up; whether it holds.
template <class Ready>
bool spin_until(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() > until) return ready();
    }
}

class Pool {
public:
    bool run(int threads, const std::function<void(int)>& task) {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        try {
            std::lock_guard<std::mutex> lock(m_);
            while (static_cast<int>(workers_.size()) < threads - 1) {
                const int index = static_cast<int>(workers_.size()) + 1;
                workers_.emplace_back([this, index] { work(index); });
            }
        } catch (...) {  // no more threads to be had: those there are will do
        }
        const int helpers = std::min(threads - 1, static_cast<int>(workers_.size()));
        if (helpers == 0) return false;
        task_ = &task;
        remaining_.store(helpers, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(m_);
            const unsigned long long runs =
                (posted_.load(std::memory_order_relaxed) >> kHelperBits);
            posted_.store((runs + 1) << kHelperBits | static_cast<unsigned long long>(helpers),
                          std::memory_order_release);
        }
        wake_.notify_all();
        task(0);
        const auto finished = [this] { return remaining_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(finished)) {
            std::unique_lock<std::mutex> lock(m_);
            done_.wait(lock, finished);
        }
        task_ = nullptr;
        return true;
    }

    // The threads finish what they are doing and end.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_.store(true);
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            if (t.joinable()) t.join();
        workers_.clear();
    }

private:
    void work(int index) {
        unsigned long long seen = 0;
        for (;;) {
            const auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(posted)) {
                std::unique_lock<std::mutex> lock(m_);
                wake_.wait(lock, [&] { return stopping_.load() || posted(); });
            }
            if (stopping_.load()) return;
            // The run and how many helpers it needs, from one load.  A thread
            // the run needs is waited for, so that task_ stays that run's
            // until it is done; one it does not need reads nothing else (by
            // then a later run may be posting its own task).
            seen = posted_.load(std::memory_order_acquire);
            if (index > static_cast<int>(seen & kHelperMask)) continue;  // not needed this time
            (*task_)(index);
            if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(m_);
                done_.notify_one();
            }
        }
    }

    std::mutex busy_;  // held by the call the pool works for
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    // Written before a run is posted, read by the threads it needs.
    const std::function<void(int)>* task_ = nullptr;
    // The posted run: the number of runs so far, and in the low bits how
    // many helpers the last one needs.
    static constexpr int kHelperBits = 16;  // more than kMostThreads
    static constexpr unsigned long long kHelperMask = (1ull << kHelperBits) - 1;
    static_assert(kMostThreads <= static_cast<int>(kHelperMask));
    std::atomic<unsigned long long> posted_{0};
    std::atomic<int> remaining_{0};
    std::atomic<bool> stopping_{false};
};

// The process's pool.  A child after fork has none of its threads: it leaves
// the inherited object alone (its locks may be held) and makes a new one.
Pool* pool = nullptr;
std::mutex pool_creation;

void forget_pool_in_child() {
    pool = nullptr;
    new (&pool_creation) std::mutex;
}

}  // namespace

int usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::min(CPU_COUNT(&set), kMostThreads);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min<long>(n, kMostThreads));
}

void stop_pool() {
    // The object stays: a daemon thread may still be inside a call.
    if (pool != nullptr) pool->stop();
}

void forget_pool_after_fork() {
    static bool done = false;
    if (done) return;
    done = true;
    pthread_atfork(nullptr, nullptr, forget_pool_in_child);
}

bool run_on_threads(int threads, const std::function<void(int)>& task) noexcept {
    threads = std::min(threads, kMostThreads);
    if (threads < 2) return false;
    try {
        {
            std::lock_guard<std::mutex> lock(pool_creation);
            if (pool == nullptr) pool = new Pool;
        }
        return pool->run(threads, task);
    } catch (...) {
        return false;
    }
}

}  // namespace rs
