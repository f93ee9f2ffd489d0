// The flux rows of a block of interfaces (or a tile of the one pass) written
// into the two flux arrays.
#pragma once

#include "array_view.hpp"
#include "block_columns.hpp"

namespace rs {

// Rows of interfaces j = 0 .. n - 1: row begin + j + 1 of the left-edge array
// and row begin + j of the right-edge array, streamed when `stream`.  The
// eight columns of computefluxpente's arithmetic (columns 0, 1, 4 and 5 of
// each edge's flux), or the four of computeLRFluxes (the same flux through
// both edges).
void write_pente_rows(const PenteOutputs& out, Py_ssize_t n, const UncheckedAccess<2>& left_edge,
                      const UncheckedAccess<2>& right_edge, Py_ssize_t begin, bool stream);
void write_lr_rows(const Columns<4>& out, Py_ssize_t n, const UncheckedAccess<2>& left_edge,
                   const UncheckedAccess<2>& right_edge, Py_ssize_t begin, bool stream);

}  // namespace rs
