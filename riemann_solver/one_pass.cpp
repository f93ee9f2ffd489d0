// computefluxO2 in one pass on the native route, tile by tile.
//
// A tile is a step of kTile rows.  With B its first row, it makes, in this
// order (each range cut to the rows or interfaces that exist and that the
// share of interfaces being done needs):
//   the slopes of the state                 rows       [B,     B + T)
//   the first fluxes                        interfaces [B - 1, B + T - 1)
//   the predicted state, then its ghost rows rows      [B - 1, B + T - 1)
//   the slopes of the predicted state       rows       [B - 2, B + T - 2)
//   the final fluxes                        interfaces [B - 3, B + T - 3)
// Each step reads at most the rows its predecessor has made so far: those
// of this tile and the last kHistory rows of the tile before, which a
// window of rows keeps.  (Interface i lies between rows i and i + 1; its
// fluxes go to row i + 1 of the left-edge array and row i of the right-edge
// array.)
#include "one_pass.hpp"

#include "module_state.hpp"
#include "native_blocks.hpp"
#include "predictor.hpp"
#include "slopes.hpp"
#include "spare_arrays.hpp"
#include "vector_clones.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace rs {

namespace {

constexpr Py_ssize_t kColumns = 6;
constexpr Py_ssize_t kRowBytes = kColumns * Py_ssize_t{sizeof(double)};
constexpr Py_ssize_t kTile = kBlockInterfaces;  // no step does more interfaces than a block
constexpr Py_ssize_t kHistory = 4;
// The pass takes states of this many rows and more (fewer leave no room for
// the ghost rows of both ends and the rows they mirror).
constexpr Py_ssize_t kSmallestState = 8;
// Interfaces a thread takes at a time.
constexpr Py_ssize_t kShare = 8192;

struct Range {
    Py_ssize_t begin, end;
    Range within(const Range& r) const { return {std::max(begin, r.begin), std::min(end, r.end)}; }
    bool contains(Py_ssize_t i) const { return begin <= i && i < end; }
    Py_ssize_t size() const { return end - begin; }
};

// The constants of a pass.
struct Constants {
    NativeMedium first, second;  // the medium of each flux evaluation
    double ratio;                // dt / dx
    double w;                    // (rho + rho) * vd, the left end's momentum mirror
    int limiter;
    Py_ssize_t N;  // rows of the state
};

// What the final fluxes of interfaces `share` need of each step.
struct Needs {
    Range s1, f1, ut, s2, f2;
};
Needs needs_of(const Range& share, Py_ssize_t N) {
    const Py_ssize_t c0 = share.begin, c1 = share.end;
    return {{std::max<Py_ssize_t>(0, c0 - 2), std::min(N, c1 + 3)},
            {std::max<Py_ssize_t>(0, c0 - 2), std::min(N - 1, c1 + 2)},
            {std::max<Py_ssize_t>(0, c0 - 1), std::min(N, c1 + 2)},
            {c0, std::min(N, c1 + 1)},
            share};
}

class Pass {
public:
    Pass(const Constants& k, const char* U, char* left_edge, char* right_edge)
        : k_(k), U_(U), left_edge_(left_edge), right_edge_(right_edge) {}

    // The final fluxes of interfaces `share`; false when a law value stops
    // the pass.
    bool run(const Range& share) {
        const Needs needs = needs_of(share, k_.N);
        for (Py_ssize_t B = share.begin - 2; B - 3 < share.end; B += kTile) {
            origin_ = B - kHistory;
            if (!tile(B, needs)) return false;
            for (Window* w : {&s1_, &le1_, &re1_, &ut_, &s2_})
                std::memmove(w->v, w->v + kTile * kColumns, sizeof(double) * kHistory * kColumns);
        }
        return true;
    }

private:
    // Rows [origin_, origin_ + kHistory + kTile) of one of the step's arrays.
    struct Window {
        double v[(kHistory + kTile) * kColumns];
    };
    char* row(Window& w, Py_ssize_t r) const {
        return reinterpret_cast<char*>(w.v + (r - origin_) * kColumns);
    }
    double* entries(Window& w, Py_ssize_t r) const { return w.v + (r - origin_) * kColumns; }
    const char* state_row(Py_ssize_t r) const { return U_ + r * kRowBytes; }
    static UncheckedAccess<2> rows_from(const char* first) {
        static constexpr Py_ssize_t strides[2] = {kRowBytes, sizeof(double)};
        return UncheckedAccess<2>(const_cast<char*>(first), strides);
    }

    bool tile(Py_ssize_t B, const Needs& needs) {
        const Range s1 = Range{B, B + kTile}.within(needs.s1);
        const Range f1 = Range{B - 1, B + kTile - 1}.within(needs.f1);
        const Range ut = Range{B - 1, B + kTile - 1}.within(needs.ut);
        const Range s2 = Range{B - 2, B + kTile - 2}.within(needs.s2);
        const Range f2 = Range{B - 3, B + kTile - 3}.within(needs.f2);

        slopes([&](Py_ssize_t r) { return state_row(r); }, s1_, s1);
        if (!fluxes(state_row(f1.begin), row(s1_, f1.begin), row(le1_, f1.begin),
                    row(re1_, f1.begin), f1, k_.first))
            return false;
        predict(ut);
        slopes([&](Py_ssize_t r) { return row(ut_, r); }, s2_, s2);
        return fluxes(row(ut_, f2.begin), row(s2_, f2.begin), left_edge_ + f2.begin * kRowBytes,
                      right_edge_ + f2.begin * kRowBytes, f2, k_.second);
    }

    // Rows `rows` of the limited slopes of the state whose row r is at
    // state(r): rows 0 and N - 1, and every row for a code other than 0 to
    // 2, are zeros.
    template <class RowOf>
    void slopes(RowOf&& state, Window& out, const Range& rows) {
        if (rows.size() <= 0) return;
        const bool limited = k_.limiter >= 0 && k_.limiter <= 2;
        const Range inner = rows.within({1, k_.N - 1});
        if (limited && inner.size() > 0) {
            limit_entries(k_.limiter, state(inner.begin - 1), row(out, inner.begin - 1), kColumns,
                          kColumns, kColumns * (inner.size() + 1), false);
            if (k_.limiter == 2)
                for (Py_ssize_t r = inner.begin; r < inner.end; ++r) entries(out, r)[5] = 0.0;
        }
        for (Py_ssize_t r = rows.begin; r < rows.end; ++r)
            if (!limited || !inner.contains(r)) std::fill_n(entries(out, r), kColumns, 0.0);
    }

    // The fluxes of `interfaces`, the first between the rows at `state` and
    // the next, with the slopes at `slopes`; written from the rows at
    // `left_edge` + 1 row and `right_edge` on.
    static bool fluxes(const char* state, const char* slopes, char* left_edge, char* right_edge,
                       const Range& interfaces, const NativeMedium& m) {
        const Py_ssize_t n = interfaces.size();
        if (n <= 0) return true;
        TakenValues taken;
        return pente_block(rows_from(state), rows_from(slopes), rows_from(left_edge),
                           rows_from(right_edge), m, 0, n, taken) == n;
    }

    // The predicted state of `rows`, then those of its ghost rows among
    // them, from the rows they mirror.
    void predict(const Range& rows) {
        if (rows.size() <= 0) return;
        const Py_ssize_t N = k_.N;
        // No interface below row 0 or above row N - 1: their fluxes are zero.
        if (rows.contains(0)) std::fill_n(entries(le1_, 0), kColumns, 0.0);
        if (rows.contains(N - 1)) std::fill_n(entries(re1_, N - 1), kColumns, 0.0);
        half_step_run(state_row(rows.begin), row(le1_, rows.begin), row(re1_, rows.begin), k_.ratio,
                      row(ut_, rows.begin), 0, kColumns * rows.size(), false);
        // The first tile has rows 0 to 3; rows N - 4 and N - 3 are at most
        // kHistory rows back.
        if (rows.begin == 0) {
            mirror(0, 3, k_.w);
            mirror(1, 2, k_.w);
        }
        if (rows.contains(N - 2)) mirror(N - 2, N - 3, 0.0, true);
        if (rows.contains(N - 1)) mirror(N - 1, N - 4, 0.0, true);
    }

    // Ghost row `ghost` of the predicted state from row `source`: a copy,
    // the momentum mirrored about `w` on the left and about zero on the
    // right, the last column negated.
    void mirror(Py_ssize_t ghost, Py_ssize_t source, double w, bool right = false) {
        double* g = entries(ut_, ghost);
        const double* s = entries(ut_, source);
        for (Py_ssize_t c = 0; c < kColumns - 1; ++c) g[c] = s[c];
        g[1] = right ? -s[1] : w - s[1];
        g[kColumns - 1] = -s[kColumns - 1];
    }

    const Constants& k_;
    const char* const U_;
    char* const left_edge_;
    char* const right_edge_;
    Py_ssize_t origin_ = 0;
    // The slopes of the state, the first fluxes (left and right edges), the
    // predicted state and its slopes.
    Window s1_, le1_, re1_, ut_, s2_;
};

// The pass over every interface, on up to `threads` threads that take shares
// of kShare interfaces in turns (the last share takes the rest, so that it
// has the rows its ghost rows mirror).
bool run_pass(const Constants& k, const char* U, char* left_edge, char* right_edge, int threads) {
    const Py_ssize_t count = k.N - 1;
    if (threads > 1 && count >= kThreadedInterfaces) {
        const Py_ssize_t shares = count / kShare;
        std::atomic<Py_ssize_t> next{0};
        std::atomic<bool> stopped{false};
        const std::function<void(int)> task = [&](int) {
            Pass pass(k, U, left_edge, right_edge);
            while (!stopped.load(std::memory_order_relaxed)) {
                const Py_ssize_t s = next.fetch_add(1, std::memory_order_relaxed);
                if (s >= shares) return;
                const Range share{s * kShare, s + 1 == shares ? count : (s + 1) * kShare};
                if (!pass.run(share)) stopped.store(true, std::memory_order_relaxed);
            }
        };
        bool ran = false;
        Py_BEGIN_ALLOW_THREADS ran = run_on_threads(threads, task);
        Py_END_ALLOW_THREADS if (ran) return !stopped.load();
    }
    return Pass(k, U, left_edge, right_edge).run({0, count});
}

}  // namespace

std::optional<FluxPair> second_order_in_one_pass(const View<2>& U, const Medium& medium,
                                                 const Step& step, int threads) {
    const Py_ssize_t N = U.extent(0);
    if (threads == 0 || U.extent(1) != kColumns || N < kSmallestState ||
        N != Py_ssize_t{step.nCells} + 4 || step.dx == 0.0 ||
        !U.unchecked().rows_contiguous(kColumns))
        return std::nullopt;
    if (!numpy_untouched(NumpyAttr::shape) || !numpy_untouched(NumpyAttr::asarray))
        return std::nullopt;
    // The module's own kernel is what the lookups by name would find (a
    // plain dictionary: the lookup runs no code).
    PyObject* kernel = PyDict_GetItemWithError(module_state.dict, module_state.kernel_name.get());
    if (kernel != module_state.kernel_fn.get()) {
        PyErr_Clear();
        return std::nullopt;
    }
    const MaterialLaw law(medium);
    Constants k{};
    if (!native_route(law, medium, true, k.first)) return std::nullopt;
    k.second = k.first;
    k.second.stream = 6 * N >= kStreamedEntries;
    k.ratio = step.dt / step.dx;
    k.w = (medium.rho + medium.rho) * step.vd;
    k.limiter = step.limiter;
    k.N = N;
    try {
        // As computefluxpente makes them: the right-edge array first.
        bool right_zeroed = true, left_zeroed = true;
        View<2> right_edge = zeros_like_shape(U.object(), right_zeroed);
        View<2> left_edge = zeros_like_shape(U.object(), left_zeroed);
        if (!left_edge.covers(N, kColumns) || !right_edge.covers(N, kColumns) ||
            !left_edge.unchecked().rows_contiguous(kColumns) ||
            !right_edge.unchecked().rows_contiguous(kColumns))
            return std::nullopt;
        if (!run_pass(k, U.unchecked().data(), left_edge.unchecked().data(),
                      right_edge.unchecked().data(), std::max(threads, 1)))
            return std::nullopt;
        if (!left_zeroed) keep_zero_outside(left_edge, 1, N, kColumns);
        if (!right_zeroed) keep_zero_outside(right_edge, 0, N - 1, kColumns);
        return FluxPair{std::move(left_edge), std::move(right_edge)};
    } catch (const PyErrorRaised&) {
        // No memory for the arrays: the usual way raises what it raises.
        PyErr_Clear();
        return std::nullopt;
    }
}

}  // namespace rs
