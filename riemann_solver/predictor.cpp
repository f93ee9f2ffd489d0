// The half-step predictor of computefluxO2.
#include "predictor.hpp"

#include "error_notes.hpp"
#include "py_convert.hpp"
#include "thread_switch.hpp"
#include "vector_clones.hpp"

namespace rs {

namespace {

// Entry by entry, through accessors of any layout.
template <class Mat>
void half_step_entries(const Mat& U, const Mat& left_edge, const Mat& right_edge, double ratio,
                       const Mat& Utemp, Py_ssize_t N, Py_ssize_t M) {
    for (Py_ssize_t i = 0; i < N; ++i) {
        for (Py_ssize_t j = 0; j < M; ++j) {
            const double u = U(i, j);
            const double right = right_edge(i, j);
            const double left = left_edge(i, j);
            Utemp.set(i, j, u - ((ratio * (right - left)) * 0.5));
        }
    }
}

// dt / dx; a zero dx is noted with the values.
double step_ratio(double dt, double dx) {
    try {
        return divide(dt, dx);
    } catch (const PyErrorRaised&) {
        add_note([&] {
            return "the half-step predictor of computefluxO2 divides dt = " + number_text(dt) +
                   " by dx = " + number_text(dx);
        });
        throw;
    }
}

}  // namespace

// (Utemp is not declared apart from the others: the compiler then tests for
// overlap before it takes several entries at once.)
RS_VECTOR_CLONES void half_step_run(const char* u, const char* left_edge, const char* right_edge,
                                    double ratio, char* utemp, Py_ssize_t from, Py_ssize_t to,
                                    bool stream) {
    constexpr Py_ssize_t d = sizeof(double);
    write_entries(utemp, from, to, stream,
                  [&](char* out, Py_ssize_t begin, Py_ssize_t end) __attribute__((always_inline)) {
                      for (Py_ssize_t f = begin; f < end; ++f) {
                          const double value = load_double(u + f * d);
                          const double right = load_double(right_edge + f * d);
                          const double left = load_double(left_edge + f * d);
                          store_double(out + (f - begin) * d,
                                       value - ((ratio * (right - left)) * 0.5));
                      }
                  });
}

void half_step(const View<2>& U, const FluxPair& f, double dt, double dx, View<2>& Utemp,
               int threads, bool fresh) {
    const Py_ssize_t N = U.extent(0), M = U.extent(1);
    if (N == 0 || M == 0) return;
    const double ratio = step_ratio(dt, dx);
    if (f.right_edge.covers(N, M) && f.left_edge.covers(N, M) && Utemp.covers(N, M)) {
        const auto u = U.unchecked(), left = f.left_edge.unchecked(),
                   right = f.right_edge.unchecked(), utemp = Utemp.unchecked();
        if (u.rows_contiguous(M) && left.rows_contiguous(M) && right.rows_contiguous(M) &&
            utemp.rows_contiguous(M)) {
            const bool stream = fresh && N * M >= kStreamedEntries;
            const auto run = [&](Py_ssize_t begin, Py_ssize_t end) {
                half_step_run(u.data(), left.data(), right.data(), ratio, utemp.data(), begin, end,
                              stream);
            };
            if (threads < 2 || !shared_over_threads(N * M, threads, run)) run(0, N * M);
            return;
        }
    }
    with_access(
        f.right_edge.covers(N, M) && f.left_edge.covers(N, M) && Utemp.covers(N, M),
        [&](const auto& u, const auto& left_edge, const auto& right_edge, const auto& utemp) {
            half_step_entries(u, left_edge, right_edge, ratio, utemp, N, M);
        },
        U, f.left_edge, f.right_edge, Utemp);
}

}  // namespace rs
