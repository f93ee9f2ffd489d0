// The floating-point side of the law values of a block.
#include "law_values.hpp"

#include "vector_clones.hpp"

#include <cstring>

namespace rs {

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

}  // namespace rs
