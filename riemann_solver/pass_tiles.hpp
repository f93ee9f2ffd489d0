// The tiles of the one pass (one_pass.hpp): a share of interfaces of the
// state, a tile of rows at a time, each tile through every step.
#pragma once

#include "limiter.hpp"
#include "native_medium.hpp"

#include <algorithm>
#include <memory>

namespace rs {

// Rows or interfaces [begin, end).
struct Range {
    Py_ssize_t begin, end;
    Range within(const Range& r) const { return {std::max(begin, r.begin), std::min(end, r.end)}; }
    bool contains(Py_ssize_t i) const { return begin <= i && i < end; }
    Py_ssize_t size() const { return end - begin; }
};

// The constants of a pass.
struct Constants {
    NativeMedium first, second;  // the medium of each flux evaluation
    double ratio;                // dt / dx
    double w;                    // (rho + rho) * vd, the left end's momentum mirror
    Limiter limiter;
    Py_ssize_t N;  // rows of the state
};

// The state's columns, and how a pass on threads is cut into shares: as
// many shares of equal length as make up to four for each thread, none
// shorter than 256 interfaces (each share redoes only the few rows of the
// steps before its first interface; 2,048 interfaces make eight shares,
// 10,000 cells two for each of 15 threads).
inline constexpr Py_ssize_t kPassColumns = 6;
inline constexpr Py_ssize_t kSmallestPassShare = 256;
inline constexpr Py_ssize_t kPassSharesPerThread = 4;

// The windows of a pass, too large for the stacks of all threads.
class Pass;
struct PassDeleter {
    void operator()(Pass* pass) const;
};
using PassPtr = std::unique_ptr<Pass, PassDeleter>;
// A pass over the state U into the two flux arrays (rows of six contiguous
// entries each); nothing when there is no memory for it.
PassPtr new_pass(const Constants& k, const char* U, char* left_edge, char* right_edge);

// The final fluxes of computefluxO2 for interfaces `share`, and those of
// computeflux (zero slopes); false when a law value stops the pass.
bool second_order_share(Pass& pass, const Range& share);
bool first_order_share(Pass& pass, const Range& share);

}  // namespace rs
