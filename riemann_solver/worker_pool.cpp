// The pool of threads.
//
// A run is posted as one word (join_): its number, the helpers it asks for,
// whether it is closed, and how many helpers are in it now.  A helper joins
// the run it is asked for only while that run is open; the caller closes it
// once its own part is done and then waits only for the helpers that joined.
// A helper that was late (asleep, or descheduled by another program's
// threads) finds the run closed and does nothing: no run waits for a thread
// that has not started.  Between runs the threads wait actively for a short
// while, yielding their CPU to any other thread that wants it, then sleep.
#include "worker_pool.hpp"

#include "openmp_threads.hpp"

#include <algorithm>
#include <cfenv>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <pthread.h>

namespace rs {

namespace {

constexpr int kMostThreads = 1024;

// How long a thread waits actively for the next run before it sleeps.  A
// call may hand out several runs in a row (slopes, fluxes, predictor, ...),
// and a time loop calls again soon; waking sleeping threads costs a call 70
// to 180 us (benchmarks/bench_neighbours.py --wake, docs/threads.md), and
// waiting much longer than that could save no more.  While it waits, the
// thread yields its CPU at every turn, so that the threads of another pool
// that the caller's code starts meanwhile run at once.
constexpr auto kSpin = std::chrono::microseconds(300);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits actively, for at most kSpin, until `ready` holds: first a few pauses
// (the answer is often there at once), then a yield of the CPU between
// looks.  Whether it holds.
template <class Ready>
bool spin_until(Ready&& ready) {
    for (int k = 0; k < 128; ++k) {
        if (ready()) return true;
        relax();
    }
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        if (ready()) return true;
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() > until) return ready();
    }
}

// A word to sleep on until it changes: `wait(seen)` returns at once unless
// the word is still `seen`, `wake()` wakes every sleeper.  The word carries
// no data: whoever wakes looks again at what it waits for.
class Bell {
public:
    std::uint32_t value() const { return word_.load(std::memory_order_seq_cst); }
    void wait(std::uint32_t seen) {
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen,
                nullptr, nullptr, 0);
#else
        word_.wait(seen, std::memory_order_seq_cst);
#endif
    }
    void ring() {
        word_.fetch_add(1, std::memory_order_seq_cst);
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX,
                nullptr, nullptr, 0);
#else
        word_.notify_all();
#endif
    }

private:
    std::atomic<std::uint32_t> word_{0};
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

// The fields of join_.
constexpr int kCountBits = 11;  // helpers in the run now
constexpr int kHelperBits = 11;  // helpers the run asks for
constexpr std::uint64_t kCountMask = (1ull << kCountBits) - 1;
constexpr std::uint64_t kClosed = 1ull << kCountBits;
constexpr int kHelperShift = kCountBits + 1;
constexpr std::uint64_t kHelperMask = (1ull << kHelperBits) - 1;
constexpr int kRunShift = kHelperShift + kHelperBits;
static_assert(kMostThreads <= static_cast<int>(kCountMask) &&
              kMostThreads <= static_cast<int>(kHelperMask));

constexpr std::uint64_t run_of(std::uint64_t j) { return j >> kRunShift; }
constexpr int helpers_of(std::uint64_t j) {
    return static_cast<int>((j >> kHelperShift) & kHelperMask);
}
constexpr std::uint64_t count_of(std::uint64_t j) { return j & kCountMask; }

// What a thread sleeps on, alone on its cache line.
struct alignas(64) Slot {
    Bell bell;
    std::atomic<bool> asleep{false};
};

class Pool {
public:
    Pool() : slots_(new Slot[kMostThreads]) {}

    bool run(int threads, const std::function<void(int)>& task) {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        try {
            while (static_cast<int>(workers_.size()) < threads - 1) {
                const int index = static_cast<int>(workers_.size()) + 1;
                workers_.emplace_back([this, index] { work(index); });
#if defined(__linux__)
                // As tools that list threads (top -H, py-spy) show it.
                pthread_setname_np(workers_.back().native_handle(), "riemann_solver");
#endif
            }
        } catch (...) {  // no more threads to be had: those there are will do
        }
        const int helpers = std::min(threads - 1, static_cast<int>(workers_.size()));
        if (helpers == 0) return false;
        // The previous run is closed and empty: no thread reads task_ now.
        task_ = &task;
        const std::uint64_t run = run_of(join_.load(std::memory_order_relaxed)) + 1;
        join_.store(run << kRunShift | static_cast<std::uint64_t>(helpers) << kHelperShift,
                    std::memory_order_seq_cst);
        wake_helpers_of(0, helpers);
        task(0);
        // Closed: no helper joins from now on; those in it are waited for.
        const auto empty = [this] {
            return count_of(join_.load(std::memory_order_seq_cst)) == 0;
        };
        if (count_of(join_.fetch_or(kClosed, std::memory_order_acq_rel)) != 0 &&
            !spin_until(empty)) {
            for (;;) {
                const std::uint32_t seen = left_.value();
                caller_sleeps_.store(true, std::memory_order_seq_cst);
                if (empty()) break;
                left_.wait(seen);
            }
            caller_sleeps_.store(false, std::memory_order_relaxed);
        }
        return true;
    }

    // The threads finish what they are doing and end.
    void stop() {
        stopping_.store(true, std::memory_order_seq_cst);
        for (std::size_t k = 1; k <= workers_.size(); ++k) slots_[k].bell.ring();
        for (std::thread& t : workers_)
            if (t.joinable()) t.join();
        workers_.clear();
    }

private:
    // Threads are woken along a tree, each by the one before it: thread k
    // (the caller is 0) wakes threads 2k + 1 and 2k + 2 of those the run asks
    // for, if they sleep, so that no thread, the caller least of all, spends
    // long in waking others.
    void wake_helpers_of(int k, int helpers) {
        for (int c = 2 * k + 1; c <= std::min(2 * k + 2, helpers); ++c)
            if (slots_[c].asleep.load(std::memory_order_seq_cst)) slots_[c].bell.ring();
    }

    // Joins run `run` if it is open and asks for thread `index`; whether it did.
    bool join(std::uint64_t run, int index) {
        std::uint64_t j = join_.load(std::memory_order_acquire);
        for (;;) {
            if (run_of(j) != run || (j & kClosed) || index > helpers_of(j)) return false;
            if (join_.compare_exchange_weak(j, j + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return true;
        }
    }

    void work(int index) {
        std::uint64_t seen = 0;  // the last run this thread looked at
        for (;;) {
            // A run this thread has not looked at that asks for it (or the end).
            const auto posted = [&] {
                const std::uint64_t j = join_.load(std::memory_order_seq_cst);
                return stopping_.load(std::memory_order_seq_cst) ||
                       (run_of(j) != seen && index <= helpers_of(j));
            };
            if (!spin_until(posted)) {
                Slot& slot = slots_[index];
                slot.asleep.store(true, std::memory_order_seq_cst);
                for (;;) {
                    const std::uint32_t bell = slot.bell.value();
                    if (posted()) break;
                    slot.bell.wait(bell);
                }
                slot.asleep.store(false, std::memory_order_relaxed);
            }
            if (stopping_.load(std::memory_order_acquire)) return;
            const std::uint64_t j = join_.load(std::memory_order_acquire);
            seen = run_of(j);
            if (j & kClosed) continue;  // too late
            wake_helpers_of(index, helpers_of(j));  // before it joins: nobody waits for it
            if (!join(seen, index)) continue;  // too late: closed, or a later run posted
            (*task_)(index);
            const std::uint64_t left = join_.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((left & kClosed) && count_of(left) == 0 &&
                caller_sleeps_.load(std::memory_order_seq_cst))
                left_.ring();
        }
    }

    std::mutex busy_;  // held by the call the pool works for
    std::vector<std::thread> workers_;  // changed by the call that holds busy_
    // Written before a run is posted, read by the threads that join it.
    const std::function<void(int)>* task_ = nullptr;
    // The posted run: its number, the helpers it asks for, closed or open,
    // and the helpers in it now (the fields above).
    std::atomic<std::uint64_t> join_{0};
    std::atomic<bool> caller_sleeps_{false};
    std::atomic<bool> stopping_{false};
    // slots_[k]: where thread k sleeps, rung when a run for it is posted
    const std::unique_ptr<Slot[]> slots_;
    Bell left_;  // rung when the last helper leaves a closed run
};

// The process's pool.  A child after fork has none of its threads: it leaves
// the inherited object alone (its locks may be held) and makes a new one.
Pool* pool = nullptr;
std::atomic<bool> openmp_allowed{true};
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
    forget_openmp_after_fork();
}

void use_openmp_threads(bool allowed) { openmp_allowed.store(allowed, std::memory_order_relaxed); }

bool run_on_threads(int threads, int team, const std::function<void(int)>& task) noexcept {
    threads = std::min(threads, kMostThreads);
    if (threads < 2) return false;
    // Every thread computes with the caller's rounding and traps.
    std::fenv_t caller;
    std::fegetenv(&caller);
    const std::function<void(int)> with_callers_environment = [&](int k) {
        if (k >= threads) return;
        if (k == 0) return task(0);
        std::fenv_t own;
        std::fegetenv(&own);
        std::fesetenv(&caller);
        task(k);
        std::fesetenv(&own);
    };
    if (openmp_allowed.load(std::memory_order_relaxed) &&
        run_on_openmp_threads(std::max(threads, std::min(team, kMostThreads)),
                              with_callers_environment))
        return true;
    try {
        {
            std::lock_guard<std::mutex> lock(pool_creation);
            if (pool == nullptr) pool = new Pool;
        }
        return pool->run(threads, with_callers_environment);
    } catch (...) {
        return false;
    }
}

}  // namespace rs
