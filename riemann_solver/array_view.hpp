// Array views: typed access to doubles with one or two axes over memory that
// another object exports through the buffer protocol.
//
// One index rule for every element access: a negative index counts from the
// end of its axis, and an index outside [0, extent) raises IndexError
// "Out of bounds on buffer access (axis %d)"; in a two-axis access both
// indices are tested and axis 1 is named when both fail.
//
// A View is the checked accessor.  Its `unchecked()` copy skips the tests and
// serves loops whose every index was shown to lie in range before they
// started; `with_access` picks one of the two for a whole loop.
#pragma once

#include "py_errors.hpp"

#include <cstring>

namespace rs {

// Elements are native doubles, possibly unaligned within the exporter's
// memory: they are always read and written through memcpy.
inline double load_double(const char* p) noexcept {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_double(char* p, double v) noexcept { std::memcpy(p, &v, sizeof v); }

// Address arithmetic without index tests: start + index * stride per axis.
// Held by value, so the compiler can keep it in registers.
template <int ND>
class UncheckedAccess {
    static_assert(ND == 1 || ND == 2);

public:
    UncheckedAccess(char* data, const Py_ssize_t* strides) noexcept : data_(data) {
        for (int a = 0; a < ND; ++a) strides_[a] = strides[a];
    }
    double operator()(Py_ssize_t i) const {
        static_assert(ND == 1);
        return load_double(data_ + i * strides_[0]);
    }
    double operator()(Py_ssize_t i, Py_ssize_t j) const {
        static_assert(ND == 2);
        return load_double(data_ + i * strides_[0] + j * strides_[1]);
    }
    void set(Py_ssize_t i, double value) const {
        static_assert(ND == 1);
        store_double(data_ + i * strides_[0], value);
    }
    void set(Py_ssize_t i, Py_ssize_t j, double value) const {
        static_assert(ND == 2);
        store_double(data_ + i * strides_[0] + j * strides_[1], value);
    }

    // Whether the elements lie row after row without gaps, `columns` to a
    // row: element (i, j) is then entry i * columns + j from the start.
    bool rows_contiguous(Py_ssize_t columns) const {
        static_assert(ND == 2);
        return strides_[1] == Py_ssize_t{sizeof(double)} &&
               strides_[0] == columns * Py_ssize_t{sizeof(double)};
    }
    char* data() const { return data_; }

private:
    char* data_;
    Py_ssize_t strides_[ND];
};

template <int ND>
class View {
    static_assert(ND == 1 || ND == 2);

public:
    // The unset view: no data, every extent 0; its Python form is None.
    View() = default;
    // A view over `data` that keeps `owner` (its view object) alive.
    View(char* data, const Py_ssize_t* shape, const Py_ssize_t* strides, Ref owner) noexcept
        : data_(data), owner_(std::move(owner)) {
        for (int a = 0; a < ND; ++a) {
            shape_[a] = shape[a];
            strides_[a] = strides[a];
        }
    }
    Py_ssize_t extent(int axis) const noexcept { return shape_[axis]; }
    const char* data() const noexcept { return data_; }

    // Python form, borrowed: the view object, or None for the unset view.
    PyObject* object() const noexcept { return owner_ ? owner_.get() : Py_None; }

    double operator()(Py_ssize_t i) const {
        static_assert(ND == 1);
        return load_double(address(i));
    }
    double operator()(Py_ssize_t i, Py_ssize_t j) const {
        static_assert(ND == 2);
        return load_double(address(i, j));
    }
    void set(Py_ssize_t i, double value) const {
        static_assert(ND == 1);
        store_double(address(i), value);
    }
    void set(Py_ssize_t i, Py_ssize_t j, double value) const {
        static_assert(ND == 2);
        store_double(address(i, j), value);
    }

    // Whether rows [0, rows) and columns [0, cols) all exist.
    bool covers(Py_ssize_t rows, Py_ssize_t cols) const {
        static_assert(ND == 2);
        return rows <= shape_[0] && cols <= shape_[1];
    }
    bool covers(Py_ssize_t n) const {
        static_assert(ND == 1);
        return n <= shape_[0];
    }

    UncheckedAccess<ND> unchecked() const noexcept { return UncheckedAccess<ND>(data_, strides_); }

private:
    char* address(Py_ssize_t i) const {
        static_assert(ND == 1);
        const Py_ssize_t n = shape_[0];
        if (i < 0) i += n;
        if (i < 0 || i >= n) [[unlikely]]
            raise_index_error(0);
        return data_ + i * strides_[0];
    }
    char* address(Py_ssize_t i, Py_ssize_t j) const {
        static_assert(ND == 2);
        int bad = -1;
        if (i < 0) i += shape_[0];
        if (i < 0 || i >= shape_[0]) bad = 0;
        if (j < 0) j += shape_[1];
        if (j < 0 || j >= shape_[1]) bad = 1;
        if (bad >= 0) [[unlikely]]
            raise_index_error(bad);
        return data_ + i * strides_[0] + j * strides_[1];
    }

    char* data_ = nullptr;
    Py_ssize_t shape_[ND] = {};
    Py_ssize_t strides_[ND] = {};
    Ref owner_;
};

// Runs `body` with one accessor per view: the unchecked ones when `in_range`
// holds (every index the body will use lies in range), else the views
// themselves, which test every index.
// (Always inlined: the body is then compiled into its caller's loop.)
template <class Body, class... Views>
[[gnu::always_inline]] inline decltype(auto) with_access(bool in_range, Body&& body,
                                                         const Views&... views) {
    if (in_range) return body(views.unchecked()...);
    return body(views...);
}

}  // namespace rs
