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
