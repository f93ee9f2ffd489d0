// Arithmetic with its operands in the order written, NaNs included.
//
// Where both operands of an addition, subtraction, multiplication or
// division are NaN, the processor returns the first one (quieted); where one
// is, that one; a NaN made of numbers (inf - inf, 0 * inf, 0 / 0) is its
// default NaN.  The compiler may swap the operands of + and *, and move a
// negation across an operation (-a * -b into a * b, a / -b into -a / b).
// For numbers that changes nothing; for NaNs it changes which one comes out,
// and with it the sign.  An Ordered number's operations are each a single
// instruction with its operands as written, out of the compiler's reach.
//
// The routes compute in plain doubles where they are fast: when no NaN
// comes out, the result is the same in whatever order the operands were
// taken.  Where a NaN comes out, the interface (or entry) is done again in
// Ordered numbers, and every route gives the same bits.
#pragma once

#include "index.hpp"

#include <cmath>

namespace rs {

struct Ordered {
    double v;
    Ordered() = default;
    constexpr Ordered(double x) : v(x) {}  // NOLINT: a number is an Ordered number
};

// The double a value of either kind holds.
constexpr double value(double x) { return x; }
constexpr double value(Ordered x) { return x.v; }

#if defined(__x86_64__)
// dst = dst op src, dst the first operand (AT&T order: src, dst).
#define RS_ORDERED_OPERATION(op, instruction)                            \
    inline Ordered operator op(Ordered a, Ordered b) {                  \
        double r = a.v;                                                 \
        asm(instruction " %1, %0" : "+x"(r) : "x"(b.v));                \
        return r;                                                       \
    }
RS_ORDERED_OPERATION(+, "addsd")
RS_ORDERED_OPERATION(-, "subsd")
RS_ORDERED_OPERATION(*, "mulsd")
RS_ORDERED_OPERATION(/, "divsd")
#undef RS_ORDERED_OPERATION
#else
// Elsewhere the compiler's order (NaN signs may then differ by route).
inline Ordered operator+(Ordered a, Ordered b) { return a.v + b.v; }
inline Ordered operator-(Ordered a, Ordered b) { return a.v - b.v; }
inline Ordered operator*(Ordered a, Ordered b) { return a.v * b.v; }
inline Ordered operator/(Ordered a, Ordered b) { return a.v / b.v; }
#endif

// The sign bit flipped, as for a double.
inline Ordered operator-(Ordered a) { return -a.v; }

// Whether any of the values is NaN (without a branch: loops that ask it of
// every entry stay vector loops).
template <class... X>
constexpr bool any_nan(X... x) {
    return ((x != x) | ...);
}

// Whether entry j of any of the arrays is NaN, for some j in [from, to).
template <class... Arrays>
bool nan_among(Py_ssize_t from, Py_ssize_t to, const Arrays*... a) {
    unsigned nan = 0;
    for (Py_ssize_t j = from; j < to; ++j) nan |= unsigned{any_nan(a[j]...)};
    return nan != 0;
}

}  // namespace rs
