// The law of an interface loop of the serial route (flux_kernels.cpp): the
// caller's law, the native route's constants while blocks may take the
// loop's interfaces, the values a block that stopped has taken, and a
// ufunc's values computed ahead.
#pragma once

#include "error_notes.hpp"
#include "interface_core.hpp"
#include "material.hpp"
#include "native_blocks.hpp"
#include "route.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

namespace rs {

// ---------------------------------------------------------------------------
// Notes on failures at an interface (error_notes.hpp)
// ---------------------------------------------------------------------------
// computeLRFluxes refuses a left cell without elastic wave speed, and a
// zero rho: ZeroDivisionError "float division", noted with the values (a
// zero rho is noted by the function itself, api.cpp).
[[noreturn, gnu::cold, gnu::noinline]] inline void raise_left_cell_refused(double rho, double cL) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    add_note([&] {
        if (rho == 0.0) return std::string();
        return "(rho + rho)*(cL*cL) = 0.0, with rho = " + number_text(rho) +
               " and the left cell's wave speed cL = " + number_text(cL) +
               (cL == 0.0 ? " (c = sqrt(A/rho) is 0, as with a modulus A of 0)" : "") +
               ": computeLRFluxes refuses a left cell without elastic wave speed";
    });
    rethrow_python_error();
}

// Division in the HLL flux, as CheckedDivision: a zero divisor fails, noted
// with the speeds it came from.
struct HllDivision {
    const CellPair& cells;
    const InnerSpeeds& inner;
    [[noreturn, gnu::cold, gnu::noinline]] void raise() const {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        add_note([&] {
            if (inner.cdR - inner.cdL == 0.0)
                return "the HLL flux divides by cdR - cdL = 0.0: the inner wave speeds cdL = " +
                       number_text(inner.cdL) + " and cdR = " + number_text(inner.cdR) +
                       " are 0 (sqrt(lc*lc/beta) is 0, as with lc = 0)";
            return "the HLL flux divides by cL + cR = 0.0, with the wave speeds cL = " +
                   number_text(cells.cL) + " and cR = " + number_text(cells.cR);
        });
        rethrow_python_error();
    }
    template <class T>
    T operator()(T numerator, T divisor) const {
        if (value(divisor) == 0.0) [[unlikely]]
            raise();
        return numerator / divisor;
    }
};

// For a ufunc law, the law's values of the interfaces [i, i + n) computed
// ahead in one call of its loop (left side, then right, interface by
// interface, as the loop below evaluates them).  Only where no read can fail.
template <class Mat, class Sides>
void compute_ahead(MaterialLaw& law, const Mat& U, Py_ssize_t i, Py_ssize_t count, Sides&& sides) {
    if constexpr (!std::is_same_v<Mat, View<2>>) {
        if (!law.compiled.batches() || i % (MaterialLaw::kAhead / 2) != 0 ||
            !numpy_untouched(NumpyAttr::sqrt))
            return;
        const Py_ssize_t n = std::min<Py_ssize_t>(MaterialLaw::kAhead / 2, count - i);
        double D[MaterialLaw::kAhead], eps[MaterialLaw::kAhead];
        for (Py_ssize_t m = 0; m < n; ++m) sides(i + m, D + 2 * m, eps + 2 * m);
        law.compute_ahead(D, eps, static_cast<int>(2 * n));
    } else {
        (void)law, (void)U, (void)i, (void)count, (void)sides;
    }
}

// Whether the accessors are the unchecked ones: only those loops may hand
// blocks to the native route.
template <class Mat>
constexpr bool kUnchecked = std::is_same_v<Mat, UncheckedAccess<2>>;

// The law of an interface loop, with the native route's constants while it
// may take blocks (only loops whose every index is in range may), and the law
// values it has taken for the interface at which it stopped (done by the
// serial loop).
template <class Mat>
class LoopLaw {
public:
    LoopLaw(const Medium& medium, const CallPlan& plan, bool star_states, bool stream)
        : law(medium, plan.law_now(medium.law)), medium_(medium), plan_(plan), stream_(stream) {
        resume(star_states);
    }
    // A failure is noted with the side and its values, and the interface.
    Side side(int s, double D, double eps) {
        try {
            if (s < taken.count) return float_value_side(law, taken.A[s], eps);
            return material_state(law, D, eps);
        } catch (const PyErrorRaised&) {
            note_side(s, D, eps);
            throw;
        }
    }
    // After the interface at which the native route stopped: it may go on
    // if it still can.
    void resume(bool star_states) {
        taken = TakenValues{};
        native_blocks =
            kUnchecked<Mat> && native_constants(plan_, law.compiled, medium_, star_states, native);
        native.stream = stream_;
    }

    // The threads the blocks may be shared out over: those the plan gave a
    // law that runs no Python code, a pointer's or a numba ufunc's of nopython
    // kernels (route.cpp); a ufunc classified again after Python code ran
    // stays on the calling thread.
    int threads(Py_ssize_t count) const {
        if (!native_blocks) return 1;
        const bool sharable = native.law->python_free() ||
                              (native.law->batches() && !plan_.python_may_have_run);
        return sharable ? plan_.interface_threads(count) : 1;
    }
    // The serial loop does interface i: Python code may run from here on.
    void serial_interface(Py_ssize_t i) {
        took(kTookSerial);
        plan_.python_may_have_run = true;
        interface_ = i;
    }
    // Interfaces from i on as far as a block, block(begin, end, taken), takes
    // them; whether the serial loop is to do interface i next.  Values a
    // ufunc's loop computed ahead for the serial loop are dropped first; a
    // block that stops without law values (at a ufunc's values that would
    // fail or that NumPy would report something for) leaves the rest of its
    // interfaces to the serial loop.
    template <class Block>
    bool serial_at(Py_ssize_t& i, Py_ssize_t count, Block&& block) {
        if (!native_blocks || i < serial_until_) return true;
        law.drop_ahead();
        const Py_ssize_t end = std::min(count, i + kBlockInterfaces);
        const Py_ssize_t from = i;
        i = block(i, end, taken);
        if (i > from) took(kTookBlocks);
        if (i < end && taken.count == 0) serial_until_ = end;
        return i < end;
    }

    MaterialLaw law;
    NativeMedium native;
    bool native_blocks = false;
    TakenValues taken;

    // An exception that leaves the serial loop at an interface is noted
    // with the interface, unless the law's side has noted it already.
    ~LoopLaw() {
        if (interface_ >= 0 && !noted_ && PyErr_Occurred()) [[unlikely]]
            add_note([&] { return "at " + interface_text(); });
    }

private:
    std::string interface_text() const {
        return "the interface between rows " + std::to_string(interface_) + " and " +
               std::to_string(interface_ + 1);
    }
    [[gnu::cold, gnu::noinline]] void note_side(int s, double D, double eps) {
        noted_ = true;
        add_note([&] {
            std::string text = std::string("for the ") + (s == 0 ? "left" : "right") + " side of " +
                               (interface_ >= 0 ? interface_text() : "an interface") +
                               ", where D = " + number_text(D) + " and eps = " + number_text(eps);
            if (s < taken.count) text += ", with the law's value A = " + number_text(taken.A[s]);
            return text;
        });
    }

    const Medium& medium_;
    const CallPlan& plan_;
    const bool stream_;
    Py_ssize_t serial_until_ = 0;
    Py_ssize_t interface_ = -1;  // the serial loop's interface
    bool noted_ = false;         // a failure was noted by side()
};

}  // namespace rs
