// Spare arrays: arrays of doubles that NumPy's own zeros made for the
// module and that nobody references any more.
#pragma once

#include "views.hpp"

namespace rs {

// Arrays of doubles that NumPy's own zeros made for the module and that
// nobody references any more but this store.  A later zeros of the same shape
// takes one back, filled with zeros, instead of new memory: as nobody else
// can reach it, it cannot be told apart from a new array, and the call
// touches no fresh pages (for large arrays every new one costs a page fault
// per 4 KiB).  A few arrays of limited total size are kept.
class SpareArrays {
public:
    // to_view<ND>(zeros(shape)), `zeros` being the function looked up.
    template <int ND>
    View<ND> zeros(PyObject* zeros_fn, PyObject* shape);
    // The same, except that an array taken back is not filled: `zeroed`
    // says whether the array holds zeros.  When it does not, the caller
    // writes every element (keep_zero_outside helps) before anything else can
    // reach the array; one dropped before that holds nothing anyone can read.
    template <int ND>
    View<ND> zeros_or_spare(PyObject* zeros_fn, PyObject* shape, bool& zeroed);

private:
    struct Entry {
        Ref array;  // owned by the store; free while this is its only reference
        const char* data = nullptr;
        Py_ssize_t bytes = 0;
        int ndim = 0;
        Py_ssize_t dims[2] = {};
        unsigned long long last_use = 0;
    };
    static constexpr int kCapacity = 8;
    static constexpr Py_ssize_t kMaxBytes = Py_ssize_t{512} << 20;
    Entry* free_entry(int ndim, const Py_ssize_t* dims);
    void keep(Ref array, const char* data, int ndim, const Py_ssize_t* dims);
    Entry entries_[kCapacity];
    unsigned long long clock_ = 0;
};
extern SpareArrays& spare_arrays;
extern template View<1> SpareArrays::zeros<1>(PyObject*, PyObject*);
extern template View<2> SpareArrays::zeros<2>(PyObject*, PyObject*);
extern template View<2> SpareArrays::zeros_or_spare<2>(PyObject*, PyObject*, bool&);

// np.zeros(np.shape(a)), evaluated in Python's order, as a view; the second
// form takes an array back unfilled, as zeros_or_spare does.
View<2> zeros_like_shape(PyObject* a);
View<2> zeros_like_shape(PyObject* a, bool& zeroed);

// Writes zeros to the elements of a C-contiguous array (one that NumPy's
// zeros made) outside rows [first, end) and columns [0, columns): what is
// left of an unfilled array once a loop has written that block.
void keep_zero_outside(const View<2>& a, Py_ssize_t first, Py_ssize_t end, Py_ssize_t columns);

}  // namespace rs
