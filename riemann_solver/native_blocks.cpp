// The native route of the interface loops, block by block, on the calling
// thread or shared out over threads.
#include "native_blocks.hpp"

#include "interface_math.hpp"
#include "py_convert.hpp"
#include "thread_switch.hpp"
#include "vector_clones.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rs {

namespace {

// Whether a law value lets its interface through (route.hpp) is tested
// without the division: A beyond rho * 2 kSmallestQuotient, on the side of
// rho's sign.

// The bits of A[k] * eps[k] and A[k] / rho for k < n, folded into one word
// (so that every product and quotient is made, with the floating-point
// exceptions it raises).
RS_VECTOR_CLONES std::uint64_t stress_and_quotient_bits(const double* A, const double* eps,
                                                        double rho, Py_ssize_t n) {
    std::uint64_t bits = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const double sig = A[k] * eps[k], quotient = A[k] / rho;
        std::uint64_t b[2];
        std::memcpy(&b[0], &sig, sizeof(double));
        std::memcpy(&b[1], &quotient, sizeof(double));
        bits ^= b[0] ^ b[1];
    }
    return bits;
}

// The law, which runs no Python code, and the test of its values.
class LawValues {
public:
    explicit LawValues(const NativeMedium& m)
        : law_(*m.law),
          rho_(m.rho),
          bound_(m.rho * (2.0 * kSmallestQuotient)),
          positive_(m.rho > 0.0) {}
    // The values of the left and right sides of interfaces [from, to), in
    // order, up to the first that does not let its interface through: the
    // first interface not let through comes back (`to` when all are), with
    // the values it has taken in `taken`.
    Py_ssize_t take(const double* DL, const double* epsL, double* AL, const double* DR,
                    const double* epsR, double* AR, Py_ssize_t from, Py_ssize_t to,
                    TakenValues& taken) const {
        // A function without context is called through its pointer alone.
        if (const CompiledLaw::Plain f = law_.without_context())
            return take_with(f, DL, epsL, AL, DR, epsR, AR, from, to, taken);
        if (law_.is_ufunc()) return take_batch(DL, epsL, AL, DR, epsR, AR, from, to, taken);
        return take_with(law_, DL, epsL, AL, DR, epsR, AR, from, to, taken);
    }

private:
    bool lets_through(double A) const { return positive_ ? A > bound_ : A < bound_; }

    // A ufunc's loop over the left sides, then over the right ones; then the
    // test of its values in the order of the serial loop.  (The loop has no
    // effect but its values, so that it may be called for interfaces beyond
    // the first that stops.)  The values are NumPy scalars to the arithmetic
    // of a call from Python: a Python error of the loop, or a floating-point
    // exception that NumPy would report in the loop or in A * eps or A / rho,
    // stops the group at its first interface.  An interface stops with no
    // values taken: the serial loop evaluates the ufunc again as it always
    // does.
    Py_ssize_t take_batch(const double* DL, const double* epsL, double* AL, const double* DR,
                          const double* epsR, double* AR, Py_ssize_t from, Py_ssize_t to,
                          TakenValues& taken) const {
        taken = TakenValues{};
        const Py_ssize_t n = to - from;
        if (n <= 0) return to;
        const FpExceptions fp;
        if (!law_.ufunc_loop(DL + from, epsL + from, AL + from, n) ||
            !law_.ufunc_loop(DR + from, epsR + from, AR + from, n))
            return from;
        std::uint64_t bits = stress_and_quotient_bits(AL + from, epsL + from, rho_, n) ^
                             stress_and_quotient_bits(AR + from, epsR + from, rho_, n);
        asm volatile("" : "+r"(bits));
        if (!fp.none()) return from;
        for (Py_ssize_t k = from; k < to; ++k)
            if (!lets_through(AL[k]) || !lets_through(AR[k])) return k;
        return to;
    }

    template <class Law>
    Py_ssize_t take_with(const Law& law, const double* DL, const double* epsL, double* AL,
                         const double* DR, const double* epsR, double* AR, Py_ssize_t from,
                         Py_ssize_t to, TakenValues& taken) const {
        // A = law(D, eps), and whether it lets its interface through.
        const auto let_through = [&](double D, double eps, double& A) {
            A = law(D, eps);
            return lets_through(A);
        };
        for (Py_ssize_t n = from; n < to; ++n) {
            if (!let_through(DL[n], epsL[n], AL[n])) {
                taken = TakenValues{1, {AL[n], 0.0}};
                return n;
            }
            if (!let_through(DR[n], epsR[n], AR[n])) {
                taken = TakenValues{2, {AL[n], AR[n]}};
                return n;
            }
        }
        return to;
    }

    const CompiledLaw law_;
    const double rho_;
    const double bound_;
    const bool positive_;
};

// What a block of computeLRFluxes keeps of every interface: the values
// read, then the law values.
namespace lr {
enum { DL, DR, bqL, bqR, pL, pR, epsL, epsR, rvL, rvR, AL, AR, kInputs };
}

// The reads of interfaces begin .. begin + count - 1, side by side.  The law
// runs no Python code, so nothing can change the state between the reads and
// the law calls: they may all come first.
RS_VECTOR_CLONES void pente_reads(UncheckedAccess<2> U, UncheckedAccess<2> S, Py_ssize_t begin,
                                  Py_ssize_t count, PenteInputs& __restrict in) {
    using namespace pente;
    auto& x = in.v;
    for (Py_ssize_t n = 0; n < count; ++n) {
        const Py_ssize_t i = begin + n, k = i + 1;
        x[rvL][n] = upper_half(U, S, i, 1);
        x[rvR][n] = lower_half(U, S, k, 1);
        x[DL][n] = upper_half(U, S, i, 2);
        x[DR][n] = lower_half(U, S, k, 2);
        x[epsL][n] = upper_half(U, S, i, 0);
        x[epsR][n] = lower_half(U, S, k, 0);
        x[bqL][n] = upper_half(U, S, i, 4);
        x[bqR][n] = lower_half(U, S, k, 4);
        x[pL][n] = upper_half(U, S, i, 5);
        x[pR][n] = lower_half(U, S, k, 5);
    }
}
// The same over rows of six contiguous entries: each row's half slopes are
// made once, for the interface above the row and the one below.
RS_VECTOR_CLONES void pente_reads_rows(const char* __restrict U, const char* __restrict S,
                                       Py_ssize_t begin, Py_ssize_t count,
                                       PenteInputs& __restrict in) {
    using namespace pente;
    constexpr Py_ssize_t kRow = 6 * Py_ssize_t{sizeof(double)}, d = sizeof(double);
    constexpr int kColumn[] = {1, 2, 0, 4, 5};
    constexpr int kLeft[] = {rvL, DL, epsL, bqL, pL}, kRight[] = {rvR, DR, epsR, bqR, pR};
    auto& x = in.v;
    // Row begin + r is the left side of interface r and the right side of
    // interface r - 1.
    for (Py_ssize_t r = 0; r <= count; ++r) {
        const char *u = U + (begin + r) * kRow, *s = S + (begin + r) * kRow;
        for (int c = 0; c < 5; ++c) {
            const double value = load_double(u + kColumn[c] * d);
            const double half = 0.5 * load_double(s + kColumn[c] * d);
            if (r < count) x[kLeft[c]][r] = value + half;
            if (r > 0) x[kRight[c]][r - 1] = value - half;
        }
    }
}
RS_VECTOR_CLONES void lr_reads(UncheckedAccess<2> U, Py_ssize_t begin, Py_ssize_t count,
                               Columns<lr::kInputs>& __restrict in) {
    using namespace lr;
    auto& x = in.v;
    for (Py_ssize_t n = 0; n < count; ++n) {
        const Py_ssize_t i = begin + n, k = i + 1;
        x[DL][n] = U(i, 2), x[DR][n] = U(k, 2);
        x[bqL][n] = U(i, 4), x[bqR][n] = U(k, 4);
        x[pL][n] = U(i, 5), x[pR][n] = U(k, 5);
        x[epsL][n] = U(i, 0), x[epsR][n] = U(k, 0);
        x[rvL][n] = U(i, 1), x[rvR][n] = U(k, 1);
    }
}

// The arithmetic of a block of computefluxpente, its star states natively.
// (Each output column a parameter of its own, so that the compiler knows
// that none overlaps another.)
[[gnu::always_inline]] inline void pente_arithmetic(const PenteColumns& in, double* __restrict y0,
                                                    double* __restrict y1, double* __restrict y2,
                                                    double* __restrict y3, double* __restrict y4,
                                                    double* __restrict y5, double* __restrict y6,
                                                    double* __restrict y7, Py_ssize_t from,
                                                    Py_ssize_t to, const NativeMedium& m) {
    using namespace pente;
    const auto& x = in.v;
    const double rho = m.rho, beta = m.beta;
    for (Py_ssize_t j = from; j < to; ++j) {
        const double sigL = x[AL][j] * x[epsL][j];
        const double cL = -std::sqrt(x[AL][j] / rho);
        const double sigR = x[AR][j] * x[epsR][j];
        const double cR = std::sqrt(x[AR][j] / rho);
        const InterfaceState left{x[rvL][j] / rho, sigL, x[pL][j] * m.lc2, x[bqL][j] / beta};
        const InterfaceState right{x[rvR][j] / rho, sigR, x[pR][j] * m.lc2, x[bqR][j] / beta};
        FluxRow upper_left_edge, lower_right_edge;
        star_state_fluxes(left, right, {cL, cR, m.cdL, m.cdR, rho, beta}, upper_left_edge,
                          lower_right_edge, PlainDivision{});
        y0[j] = upper_left_edge[0], y1[j] = upper_left_edge[1];
        y2[j] = upper_left_edge[4], y3[j] = upper_left_edge[5];
        y4[j] = lower_right_edge[0], y5[j] = lower_right_edge[1];
        y6[j] = lower_right_edge[4], y7[j] = lower_right_edge[5];
    }
}

// The arithmetic of a block of computeLRFluxes.
RS_VECTOR_CLONES void lr_arithmetic(const Columns<lr::kInputs>& __restrict in,
                                    Columns<4>& __restrict out, Py_ssize_t n,
                                    const NativeMedium& m) {
    using namespace lr;
    const auto& x = in.v;
    auto& y = out.v;
    const double rho = m.rho, beta = m.beta;
    const HllConstants constants{rho, beta, m.lc2, m.cdL, m.cdR};
    for (Py_ssize_t j = 0; j < n; ++j) {
        const double sigL = x[AL][j] * x[epsL][j];
        const double cL = std::sqrt(x[AL][j] / rho);
        const double sigR = x[AR][j] * x[epsR][j];
        const double cR = std::sqrt(x[AR][j] / rho);
        const CellPair cells{
            x[pL][j], x[pR][j], x[bqL][j] / beta, x[bqR][j] / beta, sigL,       sigR,
            cL,       cR,       x[rvL][j],        x[rvR][j],        x[epsL][j], x[epsR][j]};
        FluxRow flux;
        hll_flux(cells, constants, flux, PlainDivision{});
        y[0][j] = flux[0], y[1][j] = flux[1], y[2][j] = flux[4], y[3][j] = flux[5];
    }
}

// Rows first .. first + n - 1 of a flux array, row j of the block filled by
// row_of(j, row): made in a buffer and copied at once where the rows are
// contiguous, or streamed when `stream` (which needs them so).
template <class RowOf>
void write_rows(const UncheckedAccess<2>& fluxes, Py_ssize_t first, Py_ssize_t n, bool stream,
                RowOf&& row_of) {
    if (stream || fluxes.rows_contiguous(6)) {
        double rows[6 * kBlockInterfaces];
        for (Py_ssize_t j = 0; j < n; ++j) row_of(j, rows + 6 * j);
        char* const destination = fluxes.data() + first * 6 * Py_ssize_t{sizeof(double)};
        if (!stream) {
            std::memcpy(destination, rows, sizeof(double) * 6 * n);
            return;
        }
        stream_doubles(destination, rows, 6 * n);
        stream_fence();
        return;
    }
    const UncheckedAccess<2> f = fluxes;  // a copy the stores cannot reach
    for (Py_ssize_t j = 0; j < n; ++j) {
        FluxRow row;
        row_of(j, row);
        write_flux_row(f, first + j, row);
    }
}

}  // namespace

// The law values of a few interfaces at a time, each group's arithmetic
// after the law values of the next: the divisions of one group run while
// the law is called for the next.
RS_VECTOR_CLONES Py_ssize_t pente_values(const PenteColumns& in, const FluxColumns& out,
                                         Py_ssize_t count, const NativeMedium& m,
                                         TakenValues& taken) {
    using namespace pente;
    // (A ufunc's loop is called once for all of them.)
    const Py_ssize_t group = m.law->is_ufunc() ? count : 8;
    const auto& x = in.v;
    const LawValues law(m);
    const auto& y = out.v;
    // Law values taken for [0, through), arithmetic done for [0, done).
    for (Py_ssize_t done = 0, through = 0;;) {
        const Py_ssize_t end = std::min(count, through + group);
        const Py_ssize_t next =
            law.take(x[DL], x[epsL], x[AL], x[DR], x[epsR], x[AR], through, end, taken);
        const bool last = next < end || end == count;
        pente_arithmetic(in, y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], done,
                         last ? next : through, m);
        if (last) return next;
        done = through;
        through = next;
    }
}

namespace {

constexpr Py_ssize_t kRowBytes = 6 * Py_ssize_t{sizeof(double)};

// Whether write_aligned_rows can write rows of these arrays.
bool aligned_rows(const UncheckedAccess<2>& fluxes) {
#if defined(__x86_64__) && defined(__SSE2__)
    return fluxes.rows_contiguous(6) && reinterpret_cast<std::uintptr_t>(fluxes.data()) % 16 == 0;
#else
    (void)fluxes;
    return false;
#endif
}

// Rows (a[j], b[j], 0, 0, c[j], d[j]) of six contiguous entries from
// `destination` on, whose address is a multiple of 16 bytes: two rows at a
// time, as pairs of entries (streamed when `stream`).
void write_aligned_rows(char* destination, const double* a, const double* b, const double* c,
                        const double* d, Py_ssize_t n, bool stream) {
#if defined(__x86_64__) && defined(__SSE2__)
    auto* row = reinterpret_cast<double*>(destination);
    const auto put = [stream](double* p, __m128d v) {
        if (stream)
            _mm_stream_pd(p, v);
        else
            _mm_store_pd(p, v);
    };
    const __m128d zeros = _mm_setzero_pd();
    Py_ssize_t j = 0;
    for (; j + 2 <= n; j += 2, row += 12) {
        const __m128d A = _mm_loadu_pd(a + j), B = _mm_loadu_pd(b + j);
        const __m128d C = _mm_loadu_pd(c + j), D = _mm_loadu_pd(d + j);
        put(row, _mm_unpacklo_pd(A, B));
        put(row + 2, zeros);
        put(row + 4, _mm_unpacklo_pd(C, D));
        put(row + 6, _mm_unpackhi_pd(A, B));
        put(row + 8, zeros);
        put(row + 10, _mm_unpackhi_pd(C, D));
    }
    if (j < n) {
        put(row, _mm_set_pd(b[j], a[j]));
        put(row + 2, zeros);
        put(row + 4, _mm_set_pd(d[j], c[j]));
    }
    if (stream) stream_fence();
#else
    (void)destination, (void)a, (void)b, (void)c, (void)d, (void)n, (void)stream;
#endif
}

// Rows begin + 1 + j of the left-edge array from the four columns `left`
// and rows begin + j of the right-edge array from `right`, when both arrays
// can take them so; false, with nothing written, otherwise.
using FourColumns = const double* const[4];
bool write_aligned_pair(const UncheckedAccess<2>& left_edge, const UncheckedAccess<2>& right_edge,
                        Py_ssize_t begin, Py_ssize_t n, bool stream, FourColumns& left,
                        FourColumns& right) {
    if (!aligned_rows(left_edge) || !aligned_rows(right_edge)) return false;
    write_aligned_rows(left_edge.data() + (begin + 1) * kRowBytes, left[0], left[1], left[2],
                       left[3], n, stream);
    write_aligned_rows(right_edge.data() + begin * kRowBytes, right[0], right[1], right[2],
                       right[3], n, stream);
    return true;
}

}  // namespace

void write_pente_rows(const PenteOutputs& out, Py_ssize_t n, const UncheckedAccess<2>& left_edge,
                      const UncheckedAccess<2>& right_edge, Py_ssize_t begin, bool stream) {
    const auto& y = out.v;
    if (write_aligned_pair(left_edge, right_edge, begin, n, stream, {y[0], y[1], y[2], y[3]},
                           {y[4], y[5], y[6], y[7]}))
        return;
    write_rows(left_edge, begin + 1, n, stream, [&](Py_ssize_t j, double* row) {
        row[0] = y[0][j], row[1] = y[1][j], row[2] = 0.0, row[3] = 0.0;
        row[4] = y[2][j], row[5] = y[3][j];
    });
    write_rows(right_edge, begin, n, stream, [&](Py_ssize_t j, double* row) {
        row[0] = y[4][j], row[1] = y[5][j], row[2] = 0.0, row[3] = 0.0;
        row[4] = y[6][j], row[5] = y[7][j];
    });
}

Py_ssize_t pente_block(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S,
                       const UncheckedAccess<2>& left_edge, const UncheckedAccess<2>& right_edge,
                       const NativeMedium& m, Py_ssize_t begin, Py_ssize_t end,
                       TakenValues& taken) {
    PenteInputs in;
    if (U.rows_contiguous(6) && S.rows_contiguous(6))
        pente_reads_rows(U.data(), S.data(), begin, end - begin, in);
    else
        pente_reads(U, S, begin, end - begin, in);
    PenteOutputs out;
    const Py_ssize_t n = pente_values(columns_of(in), columns_of(out), end - begin, m, taken);
    write_pente_rows(out, n, left_edge, right_edge, begin, m.stream);
    return begin + n;
}

Py_ssize_t lr_block(const UncheckedAccess<2>& U, const UncheckedAccess<2>& left_edge,
                    const UncheckedAccess<2>& right_edge, const NativeMedium& m, Py_ssize_t begin,
                    Py_ssize_t end, TakenValues& taken) {
    using namespace lr;
    Columns<kInputs> in;
    auto& x = in.v;
    lr_reads(U, begin, end - begin, in);
    const Py_ssize_t n =
        LawValues(m).take(x[DL], x[epsL], x[AL], x[DR], x[epsR], x[AR], 0, end - begin, taken);

    Columns<4> out;  // columns 0, 1, 4, 5 of the flux row
    lr_arithmetic(in, out, n, m);
    const auto& y = out.v;
    // The same rows in both arrays.
    if (write_aligned_pair(left_edge, right_edge, begin, n, m.stream, {y[0], y[1], y[2], y[3]},
                           {y[0], y[1], y[2], y[3]}))
        return begin + n;
    const auto row_of = [&](Py_ssize_t j, double* row) {
        row[0] = y[0][j], row[1] = y[1][j], row[2] = 0.0, row[3] = 0.0;
        row[4] = y[2][j], row[5] = y[3][j];
    };
    if (m.stream) {
        write_rows(left_edge, begin + 1, n, true, row_of);
        write_rows(right_edge, begin, n, true, row_of);
        return begin + n;
    }
    // Each row made once, for both arrays.
    const UncheckedAccess<2> left = left_edge, right = right_edge;
    for (Py_ssize_t j = 0; j < n; ++j) {
        FluxRow flux;
        row_of(j, flux);
        write_flux_row(left, begin + j + 1, flux);
        write_flux_row(right, begin + j, flux);
    }
    return begin + n;
}

namespace {

// Shares of a few blocks taken in turns by the threads; a share whose block
// stops gives where, and shares beyond the first stop are not taken.
template <class Block>
Py_ssize_t on_threads(Py_ssize_t count, int threads, Block&& block) {
    constexpr Py_ssize_t kTake = 4 * kBlockInterfaces;
    std::optional<Py_ssize_t> stop;
    {
        const WithoutInterpreterLock unlocked;
        stop = share_out((count + kTake - 1) / kTake, threads, [&](int, Py_ssize_t s) {
            const Py_ssize_t end = std::min(count, (s + 1) * kTake);
            for (Py_ssize_t i = s * kTake; i < end;) {
                TakenValues taken;
                i = block(i, std::min(end, i + kBlockInterfaces), taken);
                if (taken.count != 0) return i;
            }
            return kNoStop;
        });
    }
    if (!stop) return 0;
    took(kTookThreads | kTookBlocks);
    return *stop == kNoStop ? count : *stop;
}

}  // namespace

Py_ssize_t pente_on_threads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S,
                            const UncheckedAccess<2>& left_edge,
                            const UncheckedAccess<2>& right_edge, const NativeMedium& m,
                            Py_ssize_t count, int threads) {
    return on_threads(count, threads, [&](Py_ssize_t begin, Py_ssize_t end, TakenValues& taken) {
        return pente_block(U, S, left_edge, right_edge, m, begin, end, taken);
    });
}

Py_ssize_t lr_on_threads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& left_edge,
                         const UncheckedAccess<2>& right_edge, const NativeMedium& m,
                         Py_ssize_t count, int threads) {
    return on_threads(count, threads, [&](Py_ssize_t begin, Py_ssize_t end, TakenValues& taken) {
        return lr_block(U, left_edge, right_edge, m, begin, end, taken);
    });
}

}  // namespace rs
