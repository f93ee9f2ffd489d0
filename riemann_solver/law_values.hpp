// The law values of a block: the compiled law called for each side of each
// interface, in the order of the serial loop, and the test that lets an
// interface through (native_medium.hpp): every value tested as it comes, so that the
// block's arithmetic cannot fail.
#pragma once

#include "compiled_law.hpp"
#include "native_medium.hpp"

#include <cstdint>

namespace rs {

// Law values that the interface which ended a block has already taken.
struct TakenValues {
    int count = 0;  // 0, 1 (its left side) or 2 (both sides)
    double A[2] = {};
};

// The bits of A[k] * eps[k] and A[k] / rho for k < n, folded into one word
// (so that every product and quotient is made, with the floating-point
// exceptions it raises).
std::uint64_t stress_and_quotient_bits(const double* A, const double* eps, double rho,
                                       Py_ssize_t n);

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
    // does.  On a thread without the interpreter lock a Python error of the
    // loop cannot be asked about: the value it left NaN stops the group at
    // its interface instead (ufunc_loop).  The floating-point flags are
    // cleared and read on the thread that runs the loop, which alone sets
    // them.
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

}  // namespace rs
