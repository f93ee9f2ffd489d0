// View objects: the Python form of array views, their slots, the validation
// of exported buffers, the conversion of Python values to array views, and
// np.shape of a view.
#include "views.hpp"

#include "buffer_check.hpp"
#include "module_state.hpp"
#include "view_object.hpp"

namespace rs {

// ---------------------------------------------------------------------------
// View objects: buffer export, length, indexing, attributes
// ---------------------------------------------------------------------------
namespace {

// Gives the exporter's buffer back before freeing the object, because the Py_buffer record lies
// inside that memory. The data pointer leads into the exporter's memory, so it must not be used
// after this.
void view_dealloc(PyObject* self) {
    PyBuffer_Release(&as_view(self)->buffer);
    Py_TYPE(self)->tp_free(self);
}

// Takes over an acquired buffer (already validated).
Ref make_view_object(Py_buffer& buffer) {
    // Whatever happens here, the caller must not release the buffer afterwards: on failure no view
    // exists whose deallocation would do it, so it is released on the spot, and on success the
    // view owns it.
    Ref object(reinterpret_cast<PyObject*>(PyObject_New(ViewObject, &ViewType)));
    if (!object) {
        PyBuffer_Release(&buffer);
        rethrow_python_error();
    }
    ViewObject* v = as_view(object.get());
    v->buffer = buffer;
    v->ndim = buffer.ndim;
    v->data = static_cast<char*>(buffer.buf);
    // Without strides from the exporter the layout is taken as C order, worked out from the last
    // axis backwards: shape (3, 4) with 8-byte items gives strides[1] = 8, then step = 32 and
    // strides[0] = 32.
    Py_ssize_t step = buffer.itemsize;
    for (int a = buffer.ndim - 1; a >= 0; --a) {
        v->shape[a] = buffer.shape[a];
        v->strides[a] = buffer.strides ? buffer.strides[a] : step;
        step *= buffer.shape[a];
    }
    return object;
}

// Compares each stride with the one a packed row-by-row layout would have, last axis first: shape
// (3, 4) needs strides (32, 8). An axis of extent 1 is never stepped along, so its stride does not
// matter.
bool is_c_contiguous(const ViewObject* v) {
    Py_ssize_t step = sizeof(double);
    for (int a = v->ndim - 1; a >= 0; --a) {
        if (v->shape[a] > 1 && v->strides[a] != step) return false;
        step *= v->shape[a];
    }
    return true;
}

// The same test with the first axis varying fastest: shape (3, 4) needs strides (8, 24). A packed
// one-axis view passes both tests.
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
    // The contiguity flags are made of several bits and include those of PyBUF_STRIDES, so the
    // whole mask is compared; testing for a nonzero result would also catch requests that only ask
    // for strides.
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
    // A consumer that does not ask for strides will assume C order, so even a Fortran contiguous
    // view has to be refused here.
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "view is not C-contiguous");
        return -1;
    }
    Py_ssize_t count = 1;
    for (int a = 0; a < v->ndim; ++a) count *= v->shape[a];
    out->buf = v->data;
    // This reference keeps the view, and through it the exporter's buffer, alive until the
    // consumer releases its own buffer.
    out->obj = Py_NewRef(self);
    out->len = count * static_cast<Py_ssize_t>(sizeof(double));
    out->itemsize = sizeof(double);
    out->readonly = 0;
    out->ndim = v->ndim;
    out->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    // Shape and strides point into the view object itself, which the reference in out->obj keeps
    // in place. Nothing is allocated for an export, so the buffer slots need no release function.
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
        // A tuple must name every axis, so a one-axis view also takes v[(i,)], while a two-axis
        // view has no partial indexing.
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
            // -1 is also a valid index, so only a pending exception tells a failed conversion from
            // it.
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
        // Negative indices count from the end: with extent 5, -1 becomes 4, while -6 becomes -1
        // and fails the test below. The loop does not stop at a failure, so the last bad axis is
        // the one reported.
        if (index[a] < 0) index[a] += v->shape[a];
        if (index[a] < 0 || index[a] >= v->shape[a]) bad = a;
    }
    if (bad >= 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", bad);
        return nullptr;
    }
    char* p = v->data;
    // Strides are in bytes, hence the char pointer: with strides (32, 8), index (1, 2) lies 32 +
    // 16 = 48 bytes from the start.
    for (int a = 0; a < v->ndim; ++a) p += index[a] * v->strides[a];
    return p;
}

PyObject* view_getitem(PyObject* self, PyObject* key) {
    char* p = element_address(as_view(self), key);
    if (p == nullptr) return nullptr;
    return PyFloat_FromDouble(load_double(p));
}

int view_setitem(PyObject* self, PyObject* key, PyObject* value) {
    // Python calls this slot with a null value for "del v[i]".
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "view elements cannot be deleted");
        return -1;
    }
    // The value is converted before the index is tested.
    double d;
    // Exact floats are read directly; other values go through Python's float conversion, which may
    // run Python code and may raise. A failed conversion leaves the array unwritten and takes
    // precedence over a bad index.
    if (PyFloat_CheckExact(value)) {
        d = PyFloat_AS_DOUBLE(value);
    } else {
        d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return -1;
    }
    char* p = element_address(as_view(self), key);
    if (p == nullptr) return -1;
    store_double(p, d);
    return 0;
}

PyMappingMethods view_mapping = {view_length, view_getitem, view_setitem};
// Only the length is filled in here, so v[i] goes through the mapping slots and their index rules.
PySequenceMethods view_sequence = {view_length};

PyObject* tuple_of(const Py_ssize_t* values, int n) {
    Ref t(PyTuple_New(n));
    if (!t) return nullptr;
    for (int a = 0; a < n; ++a) {
        PyObject* item = PyLong_FromSsize_t(values[a]);
        // Returning early lets t free the partly filled tuple; its empty slots are null, which
        // tuple deallocation accepts.
        if (item == nullptr) return nullptr;
        PyTuple_SET_ITEM(t.get(), a, item);  // the tuple takes the new reference
    }
    return t.release();
}

PyObject* view_shape(PyObject* self, void*) { return view_shape_tuple(self); }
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

}  // namespace

// Without a base-type flag the type cannot be subclassed, so the exact type tests in to_view and
// shape_of recognise every view object. No tp_new is set either: views come from make_view_object,
// not from calling the type.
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
    t.tp_methods = view_methods;
    t.tp_iter = view_iter;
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
        // Only the number of axes is checked for an existing view, since its buffer went through
        // check_buffer before the object was made.
        if (v->ndim != ND) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer has wrong number of dimensions (expected %d, got %d)", ND,
                         v->ndim);
            rethrow_python_error();
        }
        return View<ND>(v->data, v->shape, v->strides, Ref::borrowed(value));
    }
    Py_buffer buffer;
    // PyBUF_RECORDS asks for a writable buffer with strides and format, so a read-only exporter
    // fails here, with nothing yet to release.
    if (PyObject_GetBuffer(value, &buffer, PyBUF_RECORDS) < 0) rethrow_python_error();
    // Only the check stands inside the try block: make_view_object releases the buffer itself when
    // it fails, and including it would release the buffer twice.
    try {
        check_buffer(buffer, ND);
    } catch (const PyErrorRaised&) {
        PyBuffer_Release(&buffer);
        throw;
    }
    Ref object = make_view_object(buffer);
    ViewObject* v = as_view(object.get());
    // Moving the Ref passes on ownership but leaves the Python object where it is, so v stays
    // valid while the other arguments are read.
    return View<ND>(v->data, v->shape, v->strides, std::move(object));
}

// The template's body is in this source alone and the header declares these two extern, so another
// number of axes needs its own instantiation here.
template View<1> to_view<1>(PyObject*);
template View<2> to_view<2>(PyObject*);

PyObject* view_shape_tuple(PyObject* view) {
    return tuple_of(as_view(view)->shape, as_view(view)->ndim);
}

// ---------------------------------------------------------------------------
// np.shape of a view
// ---------------------------------------------------------------------------
Ref shape_of(PyObject* shape_fn, PyObject* a) {
    // The shortcut needs all three conditions; the check of the function's code comes last and
    // runs only for a view passed to NumPy's own function. In all other cases the function found
    // is really called, so a replacement of np.shape takes effect.
    if (Py_TYPE(a) == &ViewType && shape_fn == module_state.numpy_function(NumpyAttr::shape) &&
        shape_code_unchanged())
        return Ref::checked(view_shape_tuple(a));
    return call(shape_fn, {a});
}

Ref numpy_shape_item(PyObject* a, Py_ssize_t index) {
    Ref shape_fn = numpy_attr(NumpyAttr::shape);
    Ref shape = shape_of(shape_fn.get(), a);
    return item_at(shape.get(), index);
}

}  // namespace rs
