// The native route of the interface loops: a compiled law, NumPy untouched,
// no index that needs a test.
//
// Interfaces are taken in blocks.  The values of the block are read first
// (the law runs no Python code, so nothing can change the state meanwhile);
// then the law is called interface by interface, left side then right, in
// the order of the serial loop, every value tested at once (a numba ufunc's
// loop instead runs once over the left sides and once over the right sides
// of the block, and its values are tested after); the arithmetic,
// which nothing the test let through can make fail, is done side by side
// for a few interfaces at a time (each group after the law values of the
// next), and the fluxes are written.  An interface whose law value fails the
// test ends the block: the serial loop does that interface, with the law
// values it has taken.
#pragma once

#include "array_view.hpp"
#include "block_columns.hpp"
#include "flux_rows.hpp"
#include "law_values.hpp"
#include "native_medium.hpp"

namespace rs {

// The law values of `count` interfaces whose values `in` points to (its
// law-value columns AL and AR are written), in order, up to the first that
// does not let its interface through, then the arithmetic of those let
// through into `out`: their number comes back, with the values the next one
// has taken in `taken`.
Py_ssize_t pente_values(const PenteColumns& in, const FluxColumns& out, Py_ssize_t count,
                        const NativeMedium& m, TakenValues& taken);

// Interfaces [begin, end) of computefluxpente and of computeLRFluxes: the
// first interface not done comes back, with `taken` when it is below `end`.
Py_ssize_t pente_block(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S,
                       const UncheckedAccess<2>& left_edge, const UncheckedAccess<2>& right_edge,
                       const NativeMedium& medium, Py_ssize_t begin, Py_ssize_t end,
                       TakenValues& taken);
Py_ssize_t lr_block(const UncheckedAccess<2>& U, const UncheckedAccess<2>& left_edge,
                    const UncheckedAccess<2>& right_edge, const NativeMedium& medium,
                    Py_ssize_t begin, Py_ssize_t end, TakenValues& taken);

// The same interfaces [0, count) shared out over up to `threads` threads,
// block by block, with the interpreter lock released meanwhile.  The first
// interface not done comes back: `count` when all are, or the first one at
// which a block stopped (its law values are dropped: the law is a compiled
// function without effects, and the serial loop takes them again), 0 when no
// thread could be had.  Every interface before it is done, as the serial loop
// does it.
Py_ssize_t pente_on_threads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S,
                            const UncheckedAccess<2>& left_edge,
                            const UncheckedAccess<2>& right_edge, const NativeMedium& medium,
                            Py_ssize_t count, int threads);
Py_ssize_t lr_on_threads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& left_edge,
                         const UncheckedAccess<2>& right_edge, const NativeMedium& medium,
                         Py_ssize_t count, int threads);

}  // namespace rs
