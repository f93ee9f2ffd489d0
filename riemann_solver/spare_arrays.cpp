// The store of spare arrays.
#include "spare_arrays.hpp"

#include "module_state.hpp"

#include <algorithm>
#include <cstring>

namespace rs {

// Never destroyed: like the names bound at start-up, the arrays stay until
// the process ends (NumPy may be gone by the time static objects die).
SpareArrays& spare_arrays = *new SpareArrays;

namespace {

// The dimensions np.zeros makes of `shape` when it is an int or a tuple of
// ints (what np.shape gives); false for anything else and for empty arrays.
bool zeros_dims(PyObject* shape, int ndim, Py_ssize_t* dims) {
    PyObject* items[2] = {shape, nullptr};
    if (PyTuple_CheckExact(shape)) {
        if (PyTuple_GET_SIZE(shape) != ndim) return false;
        for (int a = 0; a < ndim; ++a) items[a] = PyTuple_GET_ITEM(shape, a);
    } else if (ndim != 1) {
        return false;
    }
    for (int a = 0; a < ndim; ++a) {
        if (!PyLong_CheckExact(items[a])) return false;
        int overflow = 0;
        const long long d = PyLong_AsLongLongAndOverflow(items[a], &overflow);
        if (overflow != 0 || d <= 0 || d > PY_SSIZE_T_MAX) return false;
        dims[a] = static_cast<Py_ssize_t>(d);
    }
    return true;
}

// Referenced by its holder alone: no other reference and no weak one.
bool unshared(PyObject* o) {
    if (Py_REFCNT(o) != 1) return false;
    const Py_ssize_t offset = Py_TYPE(o)->tp_weaklistoffset;
    return offset <= 0 ||
           *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset) == nullptr;
}

}  // namespace

SpareArrays::Entry* SpareArrays::free_entry(int ndim, const Py_ssize_t* dims) {
    for (Entry& entry : entries_) {
        if (!entry.array || entry.ndim != ndim || !unshared(entry.array.get())) continue;
        bool same = true;
        for (int a = 0; a < ndim; ++a) same = same && entry.dims[a] == dims[a];
        if (same) return &entry;
    }
    return nullptr;
}

// Keeps a new array in an empty slot, or in place of the least recently used
// free one, within the size limit.
void SpareArrays::keep(Ref array, const char* data, int ndim, const Py_ssize_t* dims) {
    Py_ssize_t bytes = static_cast<Py_ssize_t>(sizeof(double));
    for (int a = 0; a < ndim; ++a) {
        if (dims[a] > kMaxBytes / bytes) return;
        bytes *= dims[a];
    }
    Entry* slot = nullptr;
    Py_ssize_t kept_bytes = 0;
    for (const Entry& entry : entries_) kept_bytes += entry.bytes;
    for (Entry& entry : entries_) {
        if (!entry.array) {
            slot = &entry;
            break;
        }
        if (unshared(entry.array.get()) && (slot == nullptr || entry.last_use < slot->last_use))
            slot = &entry;
    }
    if (slot == nullptr || kept_bytes - slot->bytes + bytes > kMaxBytes) return;
    // The slot is brought up to date before the array it held goes: freeing
    // an array runs no Python code, but the store stays consistent anyway.
    Ref old = std::move(slot->array);
    slot->array = std::move(array);
    slot->data = data;
    slot->bytes = bytes;
    slot->ndim = ndim;
    for (int a = 0; a < ndim; ++a) slot->dims[a] = dims[a];
    slot->last_use = ++clock_;
}

template <int ND>
View<ND> SpareArrays::zeros_or_spare(PyObject* zeros_fn, PyObject* shape, bool& zeroed) {
    Py_ssize_t dims[2] = {};
    const bool numpy_zeros =
        zeros_fn == module_state.numpy_function(NumpyAttr::zeros) && zeros_dims(shape, ND, dims);
    if (numpy_zeros) {
        if (Entry* entry = free_entry(ND, dims)) {
            entry->last_use = ++clock_;
            zeroed = false;
            return to_view<ND>(entry->array.get());
        }
    }
    Ref array = call(zeros_fn, {shape});
    View<ND> view = to_view<ND>(array.get());
    // NumPy's zeros gives a new C-contiguous array of doubles of that shape.
    if (numpy_zeros) keep(std::move(array), view.data(), ND, dims);
    zeroed = true;
    return view;
}

template <int ND>
View<ND> SpareArrays::zeros(PyObject* zeros_fn, PyObject* shape) {
    bool zeroed = true;
    View<ND> view = zeros_or_spare<ND>(zeros_fn, shape, zeroed);
    if (!zeroed) {
        Py_ssize_t count = 1;
        for (int a = 0; a < ND; ++a) count *= view.extent(a);
        std::memset(const_cast<char*>(view.data()), 0, static_cast<size_t>(count) * sizeof(double));
    }
    return view;
}

template View<1> SpareArrays::zeros<1>(PyObject*, PyObject*);
template View<2> SpareArrays::zeros<2>(PyObject*, PyObject*);
template View<2> SpareArrays::zeros_or_spare<2>(PyObject*, PyObject*, bool&);

View<2> zeros_like_shape(PyObject* a, bool& zeroed) {
    Ref zeros = numpy_attr(NumpyAttr::zeros);
    Ref shape_fn = numpy_attr(NumpyAttr::shape);
    Ref shape = shape_of(shape_fn.get(), a);
    return spare_arrays.zeros_or_spare<2>(zeros.get(), shape.get(), zeroed);
}

View<2> zeros_like_shape(PyObject* a) {
    bool zeroed = true;
    View<2> view = zeros_like_shape(a, zeroed);
    if (!zeroed) keep_zero_outside(view, 0, 0, 0);
    return view;
}

void keep_zero_outside(const View<2>& a, Py_ssize_t first, Py_ssize_t end, Py_ssize_t columns) {
    const Py_ssize_t N = a.extent(0), M = a.extent(1);
    char* data = const_cast<char*>(a.data());
    const auto zero = [&](Py_ssize_t from, Py_ssize_t count) {
        if (count > 0) std::memset(data + from * sizeof(double), 0, count * sizeof(double));
    };
    first = std::clamp<Py_ssize_t>(first, 0, N);
    end = std::clamp<Py_ssize_t>(end, first, N);
    columns = std::clamp<Py_ssize_t>(columns, 0, M);
    zero(0, first * M);
    for (Py_ssize_t i = first; columns < M && i < end; ++i) zero(i * M + columns, M - columns);
    zero(end * M, (N - end) * M);
}

}  // namespace rs
