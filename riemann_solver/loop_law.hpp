// The law of an interface loop of the serial route (flux_kernels.cpp): the
// caller's law, the native route's constants while blocks may take the
// loop's interfaces, the values a block that stopped has taken, and a
// ufunc's values computed ahead.
#pragma once

#include "interface_core.hpp"
#include "material.hpp"
#include "native_blocks.hpp"
#include "route.hpp"

#include <algorithm>
#include <type_traits>

namespace rs {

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
    Side side(int s, double D, double eps) {
        if (s < taken.count) return float_value_side(law, taken.A[s], eps);
        return material_state(law, D, eps);
    }
    // After the interface at which the native route stopped: it may go on
    // if it still can.
    void resume(bool star_states) {
        taken = TakenValues{};
        native_blocks =
            kUnchecked<Mat> && native_constants(plan_, law.compiled, medium_, star_states, native);
        native.stream = stream_;
    }

    // The threads the blocks may be shared out over: only those of a law
    // that runs no Python code (a ufunc's are done on the calling thread).
    int threads(Py_ssize_t count) const {
        return native_blocks && native.law->python_free() ? plan_.interface_threads(count) : 1;
    }
    // The serial loop does an interface: Python code may run from here on.
    void serial_interface() const {
        took(kTookSerial);
        plan_.python_may_have_run = true;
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

private:
    const Medium& medium_;
    const CallPlan& plan_;
    const bool stream_;
    Py_ssize_t serial_until_ = 0;
};

}  // namespace rs
