// The storage of a block of interfaces (or a tile of the one pass): one
// array per quantity, an entry per interface, and which quantity is where.
#pragma once

#include "index.hpp"

namespace rs {

inline constexpr Py_ssize_t kBlockInterfaces = 128;

// The values of a block of interfaces (or a tile of one_pass.hpp), one array
// per quantity, an entry per interface.
template <int Count>
struct Columns {
    double v[Count][kBlockInterfaces];
};

// What a block of computefluxpente keeps of every interface: the values of
// both sides reconstructed from the state and the slopes (the momentum rho*v,
// the damage D, the strain eps, beta*q and p), then the law values; and what
// its arithmetic makes of them: columns 0, 1, 4 and 5 of the flux through the
// left edge of the upper cell, then of the flux through the right edge of
// the lower cell.
namespace pente {
enum { rvL, rvR, DL, DR, epsL, epsR, bqL, bqR, pL, pR, AL, AR, kInputs };
}
using PenteInputs = Columns<pente::kInputs>;
using PenteOutputs = Columns<8>;
// Where those values are, and where the arithmetic puts each of its eight
// columns: an array per quantity, entry j for the block's interface j.
template <int Count>
struct ColumnPointers {
    double* v[Count];
};
using PenteColumns = ColumnPointers<pente::kInputs>;
using FluxColumns = ColumnPointers<8>;
template <int Count>
ColumnPointers<Count> columns_of(Columns<Count>& c) {
    ColumnPointers<Count> pointers;
    for (int j = 0; j < Count; ++j) pointers.v[j] = c.v[j];
    return pointers;
}

}  // namespace rs
