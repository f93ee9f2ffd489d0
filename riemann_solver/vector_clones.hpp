// Loops compiled also for the wider vector units a processor may have, one
// version picked when the module is loaded: the same operations on more
// values at once, each with the same result (no contraction, no reordering).
// The sanitizer build leaves them out: its test run covers the baseline
// version, the normal run the one this machine picks.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(RIEMANN_SOLVER_BASELINE_ONLY)
#define RS_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define RS_VECTOR_CLONES
#endif

// Stores that go past the caches, for the outputs of passes over arrays too
// large for them: the next pass would not find the lines there anyway, and a
// plain store that misses first reads the line it writes.  The values are
// those of plain stores; stream_fence() orders them before what follows (for
// other threads too) and ends every routine that streams.
#include "array_view.hpp"

#include <cstdint>
#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rs {

// From this many entries of an array on, a pass streams its output.
inline constexpr Py_ssize_t kStreamedEntries = 6 * 65536;

inline void stream_doubles(char* destination, const double* values, Py_ssize_t n) {
    Py_ssize_t k = 0;
#if defined(__x86_64__) && defined(__SSE2__)
    const auto address = reinterpret_cast<std::uintptr_t>(destination);
    if (address % sizeof(double) == 0) {
        if (address % 16 != 0 && n > 0) {
            store_double(destination, values[0]);
            k = 1;
        }
        for (; k + 2 <= n; k += 2)
            _mm_stream_pd(reinterpret_cast<double*>(destination + k * Py_ssize_t{sizeof(double)}),
                          _mm_loadu_pd(values + k));
    }
#endif
    for (; k < n; ++k) store_double(destination + k * Py_ssize_t{sizeof(double)}, values[k]);
}

inline void stream_fence() {
#if defined(__x86_64__) && defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace rs
