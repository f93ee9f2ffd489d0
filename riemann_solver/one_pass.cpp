// computefluxO2 and computeflux in one pass on the native route: the
// constants, the flux arrays and the threads of a pass whose tiles
// pass_tiles.cpp makes.
#include "one_pass.hpp"

#include "interface_core.hpp"
#include "pass_tiles.hpp"
#include "spare_arrays.hpp"
#include "thread_switch.hpp"
#include "vector_clones.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <vector>

namespace rs {

namespace {

// How many shares the pass over `count` interfaces makes for `threads`
// threads: up to kPassSharesPerThread for each thread, of kSmallestPassShare
// interfaces or more.  Each thread takes a run of consecutive shares
// (share_out), so that a loop of the caller's that splits the rows evenly
// over as many threads finds each row where the pass left it.
Py_ssize_t pass_shares(Py_ssize_t count, int threads) {
    const Py_ssize_t per_thread =
        std::clamp<Py_ssize_t>(count / (threads * kSmallestPassShare), 1, kPassSharesPerThread);
    return std::min<Py_ssize_t>(threads * per_thread, count / kSmallestPassShare);
}

// The pass over every interface, on up to `threads` threads, in shares of
// equal length (the last takes the rest, so that it has the rows its ghost
// rows mirror); `share_of` is second_order_share or first_order_share.
bool run_pass(const Constants& k, const char* U, char* left_edge, char* right_edge, int threads,
              bool (*share_of)(Pass&, const Range&)) {
    const Py_ssize_t count = k.N - 1;
    if (threads > 1) {
        const Py_ssize_t shares = pass_shares(count, threads);
        const Py_ssize_t share_size = shares > 0 ? count / shares : count;
        // A pass of each thread's own, made on its first share.
        std::vector<PassPtr> passes(threads);
        std::optional<Py_ssize_t> stop;
        {
            const WithoutInterpreterLock unlocked;
            stop = share_out(shares, threads, [&](int thread, Py_ssize_t s) {
                PassPtr& pass = passes[thread];
                if (!pass) pass = new_pass(k, U, left_edge, right_edge);
                const Range share{s * share_size, s + 1 == shares ? count : (s + 1) * share_size};
                return pass && share_of(*pass, share) ? kNoStop : s;
            });
        }
        if (k.first.law->is_ufunc()) CompiledLaw::forget_errors_of_unlocked_loops();
        if (stop) {
            took(kTookThreads);
            return *stop == kNoStop;
        }
    }
    const PassPtr pass = new_pass(k, U, left_edge, right_edge);
    return pass && share_of(*pass, {0, count});
}

// The constants of a pass over U, from those the plan found.
Constants pass_constants(const View<2>& U, const CallPlan& plan) {
    Constants k{};
    k.first = plan.pass;
    k.first.law = &plan.law;
    k.N = U.extent(0);
    k.second = k.first;
    k.second.stream = 6 * k.N >= kStreamedEntries;
    return k;
}

// The two flux arrays of the pass, as computefluxpente makes them (the
// right-edge array first), filled by it; nothing when the pass stops.
std::optional<FluxPair> flux_arrays_of_pass(const View<2>& U, const Constants& k,
                                            const CallPlan& plan,
                                            bool (*share_of)(Pass&, const Range&)) {
    const Py_ssize_t N = k.N;
    try {
        bool right_zeroed = true, left_zeroed = true;
        View<2> right_edge = zeros_like_shape(U.object(), right_zeroed);
        View<2> left_edge = zeros_like_shape(U.object(), left_zeroed);
        if (!left_edge.covers(N, kPassColumns) || !right_edge.covers(N, kPassColumns) ||
            !left_edge.unchecked().rows_contiguous(kPassColumns) ||
            !right_edge.unchecked().rows_contiguous(kPassColumns))
            return std::nullopt;
        // (The plan has threads only for a native law: one that runs no
        // Python code, or a numba ufunc, whose values a thread without the
        // lock tests without asking for Python errors: compiled_law.hpp.)
        const int threads = plan.interface_threads(N - 1);
        if (!run_pass(k, U.unchecked().data(), left_edge.unchecked().data(),
                      right_edge.unchecked().data(), threads, share_of)) {
            took(kOnePassStopped);
            return std::nullopt;
        }
        took(kTookOnePass);
        if (!left_zeroed) keep_zero_outside(left_edge, 1, N, kPassColumns);
        if (!right_zeroed) keep_zero_outside(right_edge, 0, N - 1, kPassColumns);
        return FluxPair{std::move(left_edge), std::move(right_edge)};
    } catch (const PyErrorRaised&) {
        // No memory for the arrays: the usual way raises what it raises.
        PyErr_Clear();
        return std::nullopt;
    }
}

}  // namespace

std::optional<FluxPair> second_order_in_one_pass(const View<2>& U, const Medium& medium,
                                                 const Step& step, const CallPlan& plan) {
    Constants k = pass_constants(U, plan);
    k.ratio = step.dt / step.dx;
    k.w = ghost::left_mirror(medium.rho, step.vd);
    k.limiter = limiter_of(step.limiter);
    return flux_arrays_of_pass(U, k, plan, second_order_share);
}

std::optional<FluxPair> first_order_in_one_pass(const View<2>& U, const CallPlan& plan) {
    return flux_arrays_of_pass(U, pass_constants(U, plan), plan, first_order_share);
}

}  // namespace rs
