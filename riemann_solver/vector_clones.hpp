// Loops compiled also for the wider vector units a processor may have (AVX2,
// and AVX-512, whose 512-bit operations let twice as many interfaces be in
// flight), one version picked when the module is loaded: the same
// operations on more values at once, each with the same result (no
// contraction, no reordering).
// The sanitizer build leaves them out: its test run covers the baseline
// version, the normal run the one this machine picks.
//
// Also: stores that go past the caches, for the outputs of passes over
// arrays too large for them.  The next pass would not find the lines there
// anyway, and a plain store that misses first reads the line it writes.  The
// values are those of plain stores; stream_fence() orders them before what
// follows (for other threads too) and ends every routine that streams.
#pragma once

#include "array_view.hpp"

#include <algorithm>
#include <cstdint>
#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

// A test build may take one version alone (RIEMANN_SOLVER_ONLY_CLONE=v3 or v4,
// for a machine that has it), so that every version can be compared.
#if defined(RIEMANN_SOLVER_ONLY_CLONE)
#define RS_CLONE_TARGET(v) __attribute__((target("arch=x86-64-" #v)))
#define RS_CLONE_OF(v) RS_CLONE_TARGET(v)
#define RS_VECTOR_CLONES RS_CLONE_OF(RIEMANN_SOLVER_ONLY_CLONE)
#elif defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(RIEMANN_SOLVER_BASELINE_ONLY)
#define RS_VECTOR_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define RS_VECTOR_CLONES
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

// Entries [from, to) of an output array that starts at `destination`, made
// by fill(out, begin, end), which writes entry f at out + (f - begin)
// doubles: straight into the array, or, when streaming, a run at a time
// into a buffer streamed to the array.  (Inlined into the vector loops that
// call it.)
template <class Fill>
[[gnu::always_inline]] inline void write_entries(char* destination, Py_ssize_t from, Py_ssize_t to,
                                                 bool stream, Fill&& fill) {
    constexpr Py_ssize_t d = sizeof(double), kRun = 512;
    if (!stream) return fill(destination + from * d, from, to);
    double run[kRun];
    for (Py_ssize_t f = from; f < to; f += kRun) {
        const Py_ssize_t n = std::min(kRun, to - f);
        fill(reinterpret_cast<char*>(run), f, f + n);
        stream_doubles(destination + f * d, run, n);
    }
    stream_fence();
}

}  // namespace rs
