// What view objects offer Python code besides the buffer protocol, indexing
// and their attributes: tolist(), iteration over axis 0 (floats for one
// axis, rows as lists for two) and a repr with the values.
#include "view_object.hpp"

#include "array_view.hpp"

#include <new>
#include <string>

namespace rs {

namespace {

double element(const ViewObject* v, Py_ssize_t i, Py_ssize_t j) {
    const char* p = v->data + i * v->strides[0] + (v->ndim == 2 ? j * v->strides[1] : 0);
    return load_double(p);
}

// Row i of a two-axis view as a list, or element i of a one-axis view.
Ref item(const ViewObject* v, Py_ssize_t i) {
    if (v->ndim == 1) return Ref::checked(PyFloat_FromDouble(element(v, i, 0)));
    Ref row = Ref::checked(PyList_New(v->shape[1]));
    for (Py_ssize_t j = 0; j < v->shape[1]; ++j)
        PyList_SET_ITEM(row.get(), j, Ref::checked(PyFloat_FromDouble(element(v, i, j))).release());
    return row;
}

PyObject* view_tolist(PyObject* self, PyObject*) {
    try {
        const ViewObject* v = as_view(self);
        Ref list = Ref::checked(PyList_New(v->shape[0]));
        for (Py_ssize_t i = 0; i < v->shape[0]; ++i)
            PyList_SET_ITEM(list.get(), i, item(v, i).release());
        return list.release();
    } catch (const PyErrorRaised&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Iteration: live, like indexing, so it sees writes made meanwhile
// ---------------------------------------------------------------------------
struct ViewIterator {
    PyObject_HEAD Ref view;
    Py_ssize_t next;
};

void iterator_dealloc(PyObject* self) {
    reinterpret_cast<ViewIterator*>(self)->view.~Ref();
    Py_TYPE(self)->tp_free(self);
}

PyObject* iterator_next(PyObject* self) {
    ViewIterator* it = reinterpret_cast<ViewIterator*>(self);
    if (!it->view) return nullptr;
    const ViewObject* v = as_view(it->view.get());
    if (it->next >= v->shape[0]) {
        it->view = Ref();  // exhausted for good
        return nullptr;
    }
    try {
        return item(v, it->next++).release();
    } catch (const PyErrorRaised&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// repr: view([1.0, 2.0]) or view([[...], ...]); long axes shortened
// ---------------------------------------------------------------------------
constexpr Py_ssize_t kShown = 3;    // leading and trailing entries of a long axis
constexpr Py_ssize_t kLong = 1000;  // more elements than this: shortened

bool append_float(std::string& out, double x) {
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return false;
    out += text;
    PyMem_Free(text);
    return true;
}

// Entries [0, n) of an axis, or the first and last kShown of them.
template <class Each>
bool append_axis(std::string& out, Py_ssize_t n, bool shorten, Each&& each) {
    out += '[';
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (shorten && k == kShown && n > 2 * kShown) {
            out += "..., ";
            k = n - kShown;
        }
        if (!each(k)) return false;
        if (k + 1 < n) out += ", ";
    }
    out += ']';
    return true;
}

}  // namespace

PyMethodDef view_methods[] = {
    {"tolist", view_tolist, METH_NOARGS, "The values as a list (of lists for two axes)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ViewIteratorType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "riemann_solver.view_iterator";
    t.tp_basicsize = sizeof(ViewIterator);
    t.tp_dealloc = iterator_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = iterator_next;
    return t;
}();

PyObject* view_iter(PyObject* self) {
    ViewIterator* it = PyObject_New(ViewIterator, &ViewIteratorType);
    if (it == nullptr) return nullptr;
    new (&it->view) Ref(Ref::borrowed(self));
    it->next = 0;
    return reinterpret_cast<PyObject*>(it);
}

PyObject* view_repr(PyObject* self) {
    const ViewObject* v = as_view(self);
    Py_ssize_t count = 1;
    for (int a = 0; a < v->ndim; ++a) count *= v->shape[a];
    const bool shorten = count > kLong;
    std::string out = "view(";
    const auto row = [&](Py_ssize_t i) {
        return append_axis(out, v->shape[1], shorten,
                           [&](Py_ssize_t j) { return append_float(out, element(v, i, j)); });
    };
    const bool ok =
        v->ndim == 1
            ? append_axis(out, v->shape[0], shorten,
                          [&](Py_ssize_t i) { return append_float(out, element(v, i, 0)); })
            : append_axis(out, v->shape[0], shorten, row);
    if (!ok) return nullptr;
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace rs
