// The tiles of the one pass of computefluxO2 and computeflux.
//
// A tile is a step of kTile rows.  With B its first row, it makes, in this
// order (each range cut to the rows or interfaces that exist and that the
// share of interfaces being done needs):
//   the half values of the state            rows       [B,     B + T)
//   the first fluxes                        interfaces [B - 1, B + T - 1)
//   the predicted state, then its ghost rows rows      [B - 1, B + T - 1)
//   the half values of the predicted state  rows       [B - 2, B + T - 2)
//   the final fluxes                        interfaces [B - 3, B + T - 3)
// (The half values of a row are its entries half a cell towards its upper
// and its lower edge, with its limited slopes: what the interfaces above and
// below it take of it.)
// Each step reads at most the rows its predecessor has made so far: those
// of this tile and the last kHistory rows of the tile before, which a
// window of rows keeps column by column, so that every step runs over
// contiguous entries.  (Interface i lies between rows i and i + 1; its
// fluxes go to row i + 1 of the left-edge array and row i of the right-edge
// array.)
#include "pass_tiles.hpp"

#include "interface_core.hpp"
#include "native_blocks.hpp"
#include "predictor.hpp"
#include "slopes.hpp"
#include "vector_clones.hpp"

#include <algorithm>
#include <new>

namespace rs {

namespace {

constexpr Py_ssize_t kColumns = kPassColumns;
constexpr Py_ssize_t kRowBytes = kColumns * Py_ssize_t{sizeof(double)};
constexpr Py_ssize_t kTile = kBlockInterfaces;  // no step does more interfaces than a block
constexpr Py_ssize_t kHistory = 4;
// How far ahead the rows of the state are asked for while a tile is read.
constexpr Py_ssize_t kPrefetchedRows = 64;

// What the final fluxes of interfaces `share` need of each step, and of the
// state.
struct Needs {
    Range state, h1, f1, ut, h2, f2;
};
Needs needs_of(const Range& share, Py_ssize_t N) {
    const Py_ssize_t c0 = share.begin, c1 = share.end;
    const auto from = [](Py_ssize_t i) { return std::max<Py_ssize_t>(0, i); };
    return {{from(c0 - 3), std::min(N, c1 + 4)},
            {from(c0 - 2), std::min(N, c1 + 3)},
            {from(c0 - 2), std::min(N - 1, c1 + 2)},
            {from(c0 - 1), std::min(N, c1 + 2)},
            {c0, std::min(N, c1 + 1)},
            share};
}

// The columns the steps read: the momentum, the damage, the strain, beta*q
// and p.  Column 3 of the state is carried along by the predictor, but no
// flux depends on it, and its slopes are never read: the pass leaves it out.
constexpr int kUsed[] = {0, 1, 2, 4, 5};
// Where the reconstructed values of each column go.
constexpr int kLeftSide[kColumns] = {pente::epsL, pente::rvL, pente::DL, -1, pente::bqL, pente::pL};
constexpr int kRightSide[kColumns] = {pente::epsR, pente::rvR, pente::DR,
                                      -1,          pente::bqR, pente::pR};

// Rows [origin, origin + kWindow) of one of the steps' arrays, column by
// column: the tile's own rows and the last kHistory of the tile before.
constexpr Py_ssize_t kWindow = kHistory + kTile + 2;
struct Window {
    double c[kColumns][kWindow];
};

// Entries [from, to) of a column's half values with a zero slope: upper
// u + 0.5 * 0.0 and lower u - 0.5 * 0.0, computed as such (u + 0.0 is +0.0
// for u = -0.0).
RS_VECTOR_CLONES void level_halves(const double* u, double* __restrict upper,
                                   double* __restrict lower, Py_ssize_t from, Py_ssize_t to) {
    double s = 0.0;
    fence(s);
    for (Py_ssize_t j = from; j < to; ++j) {
        upper[j] = upper_half_value(u[j], s);
        lower[j] = lower_half_value(u[j], s);
    }
}

// Columns 0, 1, 4 and 5 of the flux rows out of the block's arithmetic.
constexpr int kFluxColumns[] = {0, 1, 4, 5};

}  // namespace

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
            for (Window* w : {&up1_, &lo1_, &le1_, &re1_, &ut_, &up2_, &lo2_})
                for (const int c : kUsed) std::copy_n(w->c[c] + kTile, kHistory, w->c[c]);
        }
        return true;
    }

    // The fluxes of interfaces `share` with zero slopes (computeflux), tile
    // by tile.
    bool first_order(const Range& share) {
        for (Py_ssize_t a = share.begin; a < share.end; a += kTile) {
            const Range f{a, std::min(share.end, a + kTile)};
            origin_ = a;
            load_state({a, f.end + 1});
            for (const int c : kUsed) level_halves(u_.c[c], up1_.c[c], lo1_.c[c], 0, at(f.end + 1));
            if (fluxes(up1_, lo1_, f, k_.second, columns_of(out_)) < f.size()) return false;
            write_final_fluxes(f);
        }
        return true;
    }

private:
    Py_ssize_t at(Py_ssize_t r) const { return r - origin_; }
    double& entry(Window& w, int c, Py_ssize_t r) const { return w.c[c][at(r)]; }

    bool tile(Py_ssize_t B, const Needs& needs) {
        load_state(Range{B - 1, B + kTile + 1}.within(needs.state));
        halves(u_, up1_, lo1_, Range{B, B + kTile}.within(needs.h1));
        const Range f1 = Range{B - 1, B + kTile - 1}.within(needs.f1);
        if (f1.size() > 0) {
            // Straight into the windows of the first fluxes.
            FluxColumns first;
            for (int j = 0; j < 4; ++j) {
                const int c = kFluxColumns[j];
                first.v[j] = &entry(le1_, c, f1.begin + 1);
                first.v[4 + j] = &entry(re1_, c, f1.begin);
            }
            if (fluxes(up1_, lo1_, f1, k_.first, first) < f1.size()) return false;
        }
        predict(Range{B - 1, B + kTile - 1}.within(needs.ut));
        halves(ut_, up2_, lo2_, Range{B - 2, B + kTile - 2}.within(needs.h2));
        const Range f2 = Range{B - 3, B + kTile - 3}.within(needs.f2);
        if (f2.size() <= 0) return true;
        if (fluxes(up2_, lo2_, f2, k_.second, columns_of(out_)) < f2.size()) return false;
        write_final_fluxes(f2);
        return true;
    }

    // The flux rows of `interfaces` from out_ into the two returned arrays.
    void write_final_fluxes(const Range& interfaces) {
        constexpr Py_ssize_t strides[2] = {kRowBytes, sizeof(double)};
        write_pente_rows(out_, interfaces.size(), UncheckedAccess<2>(left_edge_, strides),
                         UncheckedAccess<2>(right_edge_, strides), interfaces.begin,
                         k_.second.stream);
    }

    // Rows `rows` of the state, column by column.
    void load_state(const Range& rows) {
        for (Py_ssize_t r = rows.begin; r < rows.end; ++r) {
            const char* row = U_ + r * kRowBytes;
            __builtin_prefetch(row + kPrefetchedRows * kRowBytes);
            for (const int c : kUsed)
                entry(u_, c, r) = load_double(row + c * Py_ssize_t{sizeof(double)});
        }
    }

    // Rows `rows` of the half values of `state` with its limited slopes
    // (slopes.hpp): the slopes of rows 0 and N - 1, and of every row for a
    // code other than 0 to 2 (and superbee's column 5), are zeros.
    void halves(const Window& state, Window& upper, Window& lower, const Range& rows) {
        if (rows.size() <= 0) return;
        const Range inner = rows.within({1, k_.N - 1});
        const auto level = [&](int c, const Range& r) {
            if (r.size() > 0)
                level_halves(state.c[c], upper.c[c], lower.c[c], at(r.begin), at(r.end));
        };
        for (const int c : kUsed) {
            if (!limits_column(k_.limiter, c)) {
                level(c, rows);
                continue;
            }
            if (inner.size() > 0) {
                // Entry f of the run is row inner.begin - 1 + f.
                const Py_ssize_t first = at(inner.begin - 1);
                limit_halves(k_.limiter, state.c[c] + first, upper.c[c] + first, lower.c[c] + first,
                             1, inner.size() + 1);
            }
            level(c, rows.within({0, 1}));
            level(c, rows.within({k_.N - 1, k_.N}));
        }
    }

    // The fluxes of `interfaces` into `out`, from the half values of their
    // rows: how many a law value let through.
    Py_ssize_t fluxes(Window& upper, Window& lower, const Range& interfaces, const NativeMedium& m,
                      const FluxColumns& out) {
        // Interface i takes the upper half of row i and the lower half of
        // row i + 1.
        const Py_ssize_t a = at(interfaces.begin);
        PenteColumns in;
        for (const int c : kUsed) {
            in.v[kLeftSide[c]] = upper.c[c] + a;
            in.v[kRightSide[c]] = lower.c[c] + a + 1;
        }
        in.v[pente::AL] = law_values_[0];
        in.v[pente::AR] = law_values_[1];
        TakenValues taken;
        return pente_values(in, out, interfaces.size(), m, taken);
    }

    // The predicted state of `rows`, then those of its ghost rows among
    // them, from the rows they mirror.
    void predict(const Range& rows) {
        if (rows.size() <= 0) return;
        const Py_ssize_t N = k_.N;
        const Py_ssize_t first = at(rows.begin), n = rows.size();
        // No interface below row 0 or above row N - 1: their fluxes are zero.
        for (const int c : kFluxColumns) {
            if (rows.contains(0)) entry(le1_, c, 0) = 0.0;
            if (rows.contains(N - 1)) entry(re1_, c, N - 1) = 0.0;
            half_step_run(reinterpret_cast<const char*>(u_.c[c] + first),
                          reinterpret_cast<const char*>(le1_.c[c] + first),
                          reinterpret_cast<const char*>(re1_.c[c] + first), k_.ratio,
                          reinterpret_cast<char*>(ut_.c[c] + first), 0, n, false);
        }
        // Column 2 has zero fluxes on both edges.
        const double zero_flux = (k_.ratio * (0.0 - 0.0)) * 0.5;
        for (Py_ssize_t j = first; j < first + n; ++j) ut_.c[2][j] = u_.c[2][j] - zero_flux;
        // The first tile has rows 0 to 3; rows N - 4 and N - 3 are at most
        // kHistory rows back.
        if (rows.begin == 0) {
            mirror(0, 3, k_.w);
            mirror(1, 2, k_.w);
        }
        if (rows.contains(N - 2)) mirror(N - 2, N - 3, 0.0, true);
        if (rows.contains(N - 1)) mirror(N - 1, N - 4, 0.0, true);
    }

    // Ghost row `ghost` of the predicted state from row `source`, by the
    // rule of the ghost rows (interface_core.hpp), `w` the left end's mirror.
    void mirror(Py_ssize_t ghost, Py_ssize_t source, double w, bool right = false) {
        for (const int c : kUsed) entry(ut_, c, ghost) = entry(ut_, c, source);
        const double momentum = entry(ut_, 1, source), last = entry(ut_, kColumns - 1, source);
        entry(ut_, 1, ghost) = right ? ghost::right_momentum(momentum)
                                     : ghost::left_momentum(w, momentum);
        entry(ut_, kColumns - 1, ghost) = ghost::last_column(last);
    }

    const Constants& k_;
    const char* const U_;
    char* const left_edge_;
    char* const right_edge_;
    Py_ssize_t origin_ = 0;
    // The state and its half values, the first fluxes (left and right
    // edges), the predicted state and its half values; the law values of a
    // step's interfaces and its final fluxes.
    Window u_, up1_, lo1_, le1_, re1_, ut_, up2_, lo2_;
    double law_values_[2][kTile];
    PenteOutputs out_;
};

void PassDeleter::operator()(Pass* pass) const { delete pass; }

PassPtr new_pass(const Constants& k, const char* U, char* left_edge, char* right_edge) {
    return PassPtr(new (std::nothrow) Pass(k, U, left_edge, right_edge));
}

bool second_order_share(Pass& pass, const Range& share) { return pass.run(share); }
bool first_order_share(Pass& pass, const Range& share) { return pass.first_order(share); }

}  // namespace rs
