// Array views, view objects, argument binding and the conversion rules.
#include "common.hpp"

#include <frameobject.h>

#include <climits>
#include <cstring>
#include <string>

namespace rs {

// ---------------------------------------------------------------------------
// Errors and traceback entries
// ---------------------------------------------------------------------------
void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorRaised{};
}

void raise_index_error(int axis) {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    throw PyErrorRaised{};
}

namespace {

// "riemann_solver/<file>.cpp" from the compiler's path of a source file.
std::string source_name(const char* path) {
    const std::string p(path);
    const auto slash = p.find_last_of('/');
    const auto prev = slash == std::string::npos || slash == 0 ? std::string::npos
                                                               : p.find_last_of('/', slash - 1);
    return prev == std::string::npos ? p : p.substr(prev + 1);
}

}  // namespace

void add_traceback(const char* name, const std::source_location& where) {
    PyFrameObject* frame = nullptr;
    {
        const HeldException held;
        const std::string file = source_name(where.file_name());
        PyCodeObject* code = PyCode_NewEmpty(file.c_str(), name, static_cast<int>(where.line()));
        if (code != nullptr) {
            Ref globals = names.dict ? Ref::borrowed(names.dict) : Ref(PyDict_New());
            if (globals) frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
            Py_DECREF(code);
        }
        if (frame == nullptr) PyErr_Clear();
    }
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// ---------------------------------------------------------------------------
// Integer conversions
// ---------------------------------------------------------------------------
namespace {

// An int, or the result of the value's __int__.
Ref integer_of(PyObject* value) {
    if (PyLong_Check(value)) return Ref::borrowed(value);
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) raise(PyExc_TypeError, "an integer is required");
    Ref result(nb->nb_int(value));
    if (!result) {
        if (!PyErr_Occurred()) raise(PyExc_TypeError, "an integer is required");
        rethrow_python_error();
    }
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            rethrow_python_error();
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0)
            rethrow_python_error();
    }
    return result;
}

long long integer_value(PyObject* value, long long lo, long long hi) {
    Ref integer = integer_of(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) rethrow_python_error();
    if (overflow != 0 || v < lo || v > hi)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return v;
}

}  // namespace

int to_int(PyObject* value) { return static_cast<int>(integer_value(value, INT_MIN, INT_MAX)); }

Py_ssize_t to_index(PyObject* value) {
    return static_cast<Py_ssize_t>(integer_value(value, PY_SSIZE_T_MIN, PY_SSIZE_T_MAX));
}

// ---------------------------------------------------------------------------
// View objects
// ---------------------------------------------------------------------------
struct ViewObject {
    PyObject_HEAD
    Py_buffer buffer;  // the exporter's buffer, held while the view lives
    int ndim;
    char* data;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

namespace {

ViewObject* as_view(PyObject* self) { return reinterpret_cast<ViewObject*>(self); }

void view_dealloc(PyObject* self) {
    PyBuffer_Release(&as_view(self)->buffer);
    Py_TYPE(self)->tp_free(self);
}

// Takes over an acquired buffer (already validated).
Ref make_view_object(Py_buffer& buffer) {
    ViewObject* v = PyObject_New(ViewObject, &ViewType);
    if (v == nullptr) {
        PyBuffer_Release(&buffer);
        rethrow_python_error();
    }
    v->buffer = buffer;
    v->ndim = buffer.ndim;
    v->data = static_cast<char*>(buffer.buf);
    Py_ssize_t step = buffer.itemsize;
    for (int a = buffer.ndim - 1; a >= 0; --a) {
        v->shape[a] = buffer.shape[a];
        v->strides[a] = buffer.strides ? buffer.strides[a] : step;
        step *= buffer.shape[a];
    }
    return Ref(reinterpret_cast<PyObject*>(v));
}

bool is_c_contiguous(const ViewObject* v) {
    Py_ssize_t step = sizeof(double);
    for (int a = v->ndim - 1; a >= 0; --a) {
        if (v->shape[a] > 1 && v->strides[a] != step) return false;
        step *= v->shape[a];
    }
    return true;
}

bool is_f_contiguous(const ViewObject* v) {
    Py_ssize_t step = sizeof(double);
    for (int a = 0; a < v->ndim; ++a) {
        if (v->shape[a] > 1 && v->strides[a] != step) return false;
        step *= v->shape[a];
    }
    return true;
}

int view_getbuffer(PyObject* self, Py_buffer* out, int flags) {
    ViewObject* v = as_view(self);
    const bool c_contiguous = is_c_contiguous(v);
    const bool f_contiguous = is_f_contiguous(v);
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "view is not C-contiguous");
        return -1;
    }
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f_contiguous) {
        PyErr_SetString(PyExc_BufferError, "view is not Fortran contiguous");
        return -1;
    }
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c_contiguous && !f_contiguous) {
        PyErr_SetString(PyExc_BufferError, "view is not contiguous");
        return -1;
    }
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "view is not C-contiguous");
        return -1;
    }
    Py_ssize_t count = 1;
    for (int a = 0; a < v->ndim; ++a) count *= v->shape[a];
    out->buf = v->data;
    out->obj = Py_NewRef(self);
    out->len = count * static_cast<Py_ssize_t>(sizeof(double));
    out->itemsize = sizeof(double);
    out->readonly = 0;
    out->ndim = v->ndim;
    out->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    out->shape = (flags & PyBUF_ND) ? v->shape : nullptr;
    out->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? v->strides : nullptr;
    out->suboffsets = nullptr;
    out->internal = nullptr;
    return 0;
}

PyBufferProcs view_buffer_procs = {view_getbuffer, nullptr};

Py_ssize_t view_length(PyObject* self) { return as_view(self)->shape[0]; }

// Integer indices of an element, one per axis, after the index rules.
char* element_address(ViewObject* v, PyObject* key) {
    // Indices beyond the Py_ssize_t range are clipped to it, so that they
    // fail the bounds test like any other index outside the extent.
    Py_ssize_t index[2] = {0, 0};
    Py_ssize_t given = 1;
    if (PyTuple_Check(key)) {
        given = PyTuple_GET_SIZE(key);
        if (given != v->ndim) {
            PyErr_Format(PyExc_TypeError, "a view with %d ax%s takes %d integer ind%s", v->ndim,
                         v->ndim == 1 ? "is" : "es", v->ndim, v->ndim == 1 ? "ex" : "ices");
            return nullptr;
        }
        for (Py_ssize_t a = 0; a < given; ++a) {
            PyObject* item = PyTuple_GET_ITEM(key, a);
            if (!PyIndex_Check(item)) {
                PyErr_Format(PyExc_TypeError, "view indices must be integers, not %.200s",
                             Py_TYPE(item)->tp_name);
                return nullptr;
            }
            index[a] = PyNumber_AsSsize_t(item, nullptr);
            if (index[a] == -1 && PyErr_Occurred()) return nullptr;
        }
    } else {
        if (v->ndim != 1) {
            PyErr_Format(PyExc_TypeError, "a view with %d axes takes %d integer indices", v->ndim,
                         v->ndim);
            return nullptr;
        }
        if (!PyIndex_Check(key)) {
            PyErr_Format(PyExc_TypeError, "view indices must be integers, not %.200s",
                         Py_TYPE(key)->tp_name);
            return nullptr;
        }
        index[0] = PyNumber_AsSsize_t(key, nullptr);
        if (index[0] == -1 && PyErr_Occurred()) return nullptr;
    }
    int bad = -1;
    for (int a = 0; a < v->ndim; ++a) {
        if (index[a] < 0) index[a] += v->shape[a];
        if (index[a] < 0 || index[a] >= v->shape[a]) bad = a;
    }
    if (bad >= 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", bad);
        return nullptr;
    }
    char* p = v->data;
    for (int a = 0; a < v->ndim; ++a) p += index[a] * v->strides[a];
    return p;
}

PyObject* view_getitem(PyObject* self, PyObject* key) {
    char* p = element_address(as_view(self), key);
    if (p == nullptr) return nullptr;
    double value;
    std::memcpy(&value, p, sizeof value);
    return PyFloat_FromDouble(value);
}

int view_setitem(PyObject* self, PyObject* key, PyObject* value) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "view elements cannot be deleted");
        return -1;
    }
    // The value is converted before the index is tested.
    double d;
    if (PyFloat_CheckExact(value)) {
        d = PyFloat_AS_DOUBLE(value);
    } else {
        d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return -1;
    }
    char* p = element_address(as_view(self), key);
    if (p == nullptr) return -1;
    std::memcpy(p, &d, sizeof d);
    return 0;
}

PyMappingMethods view_mapping = {view_length, view_getitem, view_setitem};
PySequenceMethods view_sequence = {view_length};

PyObject* tuple_of(const Py_ssize_t* values, int n) {
    PyObject* t = PyTuple_New(n);
    if (t == nullptr) return nullptr;
    for (int a = 0; a < n; ++a) {
        PyObject* item = PyLong_FromSsize_t(values[a]);
        if (item == nullptr) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, a, item);
    }
    return t;
}

PyObject* view_shape(PyObject* self, void*) { return tuple_of(as_view(self)->shape, as_view(self)->ndim); }
PyObject* view_strides(PyObject* self, void*) {
    return tuple_of(as_view(self)->strides, as_view(self)->ndim);
}
PyObject* view_ndim(PyObject* self, void*) { return PyLong_FromLong(as_view(self)->ndim); }
PyObject* view_itemsize(PyObject*, void*) { return PyLong_FromLong(sizeof(double)); }

PyGetSetDef view_getset[] = {
    {"shape", view_shape, nullptr, nullptr, nullptr},
    {"strides", view_strides, nullptr, nullptr, nullptr},
    {"ndim", view_ndim, nullptr, nullptr, nullptr},
    {"itemsize", view_itemsize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* view_repr(PyObject* self) {
    Ref shape(view_shape(self, nullptr));
    if (!shape) return nullptr;
    return PyUnicode_FromFormat("<riemann_solver view of doubles, shape %R>", shape.get());
}

// ---------------------------------------------------------------------------
// Buffer validation
// ---------------------------------------------------------------------------
const char* describe_element(char code, bool complex) {
    switch (code) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'O': return "Python object";
        case 's': case 'p': return "a string";
        case 'T': return "a struct";
        case '\0': return "end";
        default: return nullptr;
    }
}

// The element format must describe exactly one native double.
void check_format(const char* format) {
    const char* p = format ? format : "B";
    for (;; ++p) {
        if (*p == '@' || *p == '=' || *p == '<' || *p == '^') continue;
        if (*p == '>' || *p == '!')
            raise(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
        break;
    }
    const bool complex = *p == 'Z';
    if (complex) ++p;
    const char code = *p;
    if (code == 'd' && !complex) {
        if (p[1] == '\0') return;
        const char* tail = describe_element(p[1], false);
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                     "end", "", tail ? tail : "unparsable format string");
        rethrow_python_error();
    }
    const char* got = describe_element(code, complex);
    if (got == nullptr || (complex && code != 'f' && code != 'd' && code != 'g')) {
        PyErr_Format(PyExc_ValueError,
                     "Does not understand character buffer dtype format string ('%c')", code);
        rethrow_python_error();
    }
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 "double", "'", got);
    rethrow_python_error();
}

void check_buffer(const Py_buffer& b, int ndim) {
    if (b.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     ndim, b.ndim);
        rethrow_python_error();
    }
    check_format(b.format);
    if (b.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zd byte%s) does not match size of 'double' (8 bytes)",
                     b.itemsize, b.itemsize == 1 ? "" : "s");
        rethrow_python_error();
    }
    if (b.len > 0 && b.suboffsets != nullptr) {
        for (int a = 0; a < ndim; ++a) {
            if (b.suboffsets[a] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", a);
                rethrow_python_error();
            }
        }
    }
}

}  // namespace

PyTypeObject ViewType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "riemann_solver.view";
    t.tp_basicsize = sizeof(ViewObject);
    t.tp_dealloc = view_dealloc;
    t.tp_repr = view_repr;
    t.tp_as_sequence = &view_sequence;
    t.tp_as_mapping = &view_mapping;
    t.tp_as_buffer = &view_buffer_procs;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_getset = view_getset;
    return t;
}();

// ---------------------------------------------------------------------------
// Conversion of a Python value to an array view
// ---------------------------------------------------------------------------
template <int ND>
View<ND> to_view(PyObject* value) {
    if (value == Py_None) return View<ND>();
    if (Py_TYPE(value) == &ViewType) {
        ViewObject* v = as_view(value);
        if (v->ndim != ND) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer has wrong number of dimensions (expected %d, got %d)", ND, v->ndim);
            rethrow_python_error();
        }
        return View<ND>(v->data, v->shape, v->strides, Ref::borrowed(value));
    }
    Py_buffer buffer;
    if (PyObject_GetBuffer(value, &buffer, PyBUF_RECORDS) < 0) rethrow_python_error();
    try {
        check_buffer(buffer, ND);
    } catch (const PyErrorRaised&) {
        PyBuffer_Release(&buffer);
        throw;
    }
    Ref object = make_view_object(buffer);
    ViewObject* v = as_view(object.get());
    return View<ND>(v->data, v->shape, v->strides, std::move(object));
}

template View<1> to_view<1>(PyObject*);
template View<2> to_view<2>(PyObject*);

// ---------------------------------------------------------------------------
// Spare arrays
// ---------------------------------------------------------------------------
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
    return offset <= 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset) ==
                              nullptr;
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
View<ND> SpareArrays::zeros(PyObject* zeros_fn, PyObject* shape) {
    Py_ssize_t dims[2] = {};
    const bool numpy_zeros = zeros_fn == names.numpy_fn[static_cast<int>(NumpyAttr::zeros)] &&
                             zeros_dims(shape, ND, dims);
    if (numpy_zeros) {
        if (Entry* entry = free_entry(ND, dims)) {
            std::memset(const_cast<char*>(entry->data), 0, static_cast<size_t>(entry->bytes));
            entry->last_use = ++clock_;
            return to_view<ND>(entry->array.get());
        }
    }
    Ref array = call(zeros_fn, {shape});
    View<ND> view = to_view<ND>(array.get());
    // NumPy's zeros gives a new C-contiguous array of doubles of that shape.
    if (numpy_zeros) keep(std::move(array), view.data(), ND, dims);
    return view;
}

template View<1> SpareArrays::zeros<1>(PyObject*, PyObject*);
template View<2> SpareArrays::zeros<2>(PyObject*, PyObject*);

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------
namespace {

[[noreturn]] void count_error(const Signature& sig, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, "exactly", sig.count, sig.count == 1 ? "" : "s", given);
    rethrow_python_error();
}

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

// Position of `name` among the keywords, or -1.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return k;
    for (Py_ssize_t k = 0; k < n; ++k)
        if (same_name(PyTuple_GET_ITEM(kwnames, k), name)) return k;
    return -1;
}

Py_ssize_t find_parameter(const Signature& sig, PyObject* key) {
    for (Py_ssize_t p = 0; p < sig.count; ++p)
        if (sig.interned[p] == key) return p;
    for (Py_ssize_t p = 0; p < sig.count; ++p)
        if (same_name(key, sig.interned[p])) return p;
    return -1;
}

}  // namespace

void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > sig.count) count_error(sig, nargs);
    for (Py_ssize_t p = 0; p < nargs; ++p) out[p] = args[p];
    if (nkw == 0) {
        if (nargs != sig.count) count_error(sig, nargs);
        return;
    }
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t used = 0;
    for (Py_ssize_t p = nargs; p < sig.count; ++p) {
        const Py_ssize_t k = find_keyword(kwnames, sig.interned[p]);
        if (k < 0) count_error(sig, p);
        out[p] = kwvalues[k];
        ++used;
    }
    if (used == nkw) return;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t p = find_parameter(sig, key);
        if (p >= nargs) continue;
        if (p >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         key);
        rethrow_python_error();
    }
}

}  // namespace rs
