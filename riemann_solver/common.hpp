// Shared declarations of the riemann_solver extension: owned references,
// the error channel between C++ and the interpreter, array views over
// buffer-protocol exporters, conversion rules for arguments, and the names
// the kernels look up in the module namespace at call time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <source_location>
#include <utility>

namespace rs {

// ---------------------------------------------------------------------------
// Errors.  A C++ routine that finds a Python exception set (raised by the
// interpreter, by NumPy, by the caller's material law or by one of our own
// checks) throws PyErrorRaised.  Python-visible functions catch it at their
// boundary and return NULL, so no C++ exception ever reaches the interpreter.
// ---------------------------------------------------------------------------
struct PyErrorRaised {};

[[noreturn]] inline void rethrow_python_error() { throw PyErrorRaised{}; }
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_index_error(int axis);

// Holds the exception being raised aside for the lifetime of the object and
// raises it again afterwards (anything raised meanwhile must be cleared).
class HeldException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    HeldException() : exc_(PyErr_GetRaisedException()) {}
    ~HeldException() { PyErr_SetRaisedException(exc_); }
#else
    HeldException() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~HeldException() { PyErr_Restore(type_, value_, tb_); }
#endif
    HeldException(const HeldException&) = delete;
    HeldException& operator=(const HeldException&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
#endif
};

// Appends a traceback entry named `name` to the exception being raised.
void add_traceback(const char* name, const std::source_location& where);

// Runs `body`; an exception leaving it gets a traceback entry `name`.
template <class F>
decltype(auto) traced(const char* name, F&& body,
                      const std::source_location where = std::source_location::current()) {
    try {
        return body();
    } catch (const PyErrorRaised&) {
        add_traceback(name, where);
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_traceback(name, where);
        throw PyErrorRaised{};
    }
}

// ---------------------------------------------------------------------------
// Owned reference.
// ---------------------------------------------------------------------------
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    // Takes a new reference returned by the C API; throws when it is NULL.
    static Ref checked(PyObject* owned) {
        if (owned == nullptr) rethrow_python_error();
        return Ref(owned);
    }
    static Ref borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref new_float(double value) { return Ref::checked(PyFloat_FromDouble(value)); }

// ---------------------------------------------------------------------------
// Conversions of Python values to typed values.
// ---------------------------------------------------------------------------
// Double: an exact float is taken directly, anything else goes through the
// interpreter's float conversion.
inline double to_double(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) rethrow_python_error();
    return d;
}

// 32-bit signed int: ints by value, other values through their __int__.
int to_int(PyObject* value);
// The same rules for a count or an index that lives in Py_ssize_t.
Py_ssize_t to_index(PyObject* value);

// Division of two typed doubles.
inline double divide(double numerator, double divisor) {
    if (divisor == 0.0) raise(PyExc_ZeroDivisionError, "float division");
    return numerator / divisor;
}

// ---------------------------------------------------------------------------
// Array views: typed, bounds-checked access to doubles with one or two axes.
// ---------------------------------------------------------------------------
struct ViewObject;  // the Python form of a view (defined in views.cpp)
extern PyTypeObject ViewType;

template <int ND>
class View {
    static_assert(ND == 1 || ND == 2);

public:
    // The unset view: no data, every extent 0; its Python form is None.
    View() = default;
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

    double operator()(Py_ssize_t i) const requires(ND == 1) { return load(address(i)); }
    double operator()(Py_ssize_t i, Py_ssize_t j) const requires(ND == 2) {
        return load(address(i, j));
    }
    void set(Py_ssize_t i, double value) const requires(ND == 1) { store(address(i), value); }
    void set(Py_ssize_t i, Py_ssize_t j, double value) const requires(ND == 2) {
        store(address(i, j), value);
    }

    // Whether rows [0, rows) and columns [0, cols) all exist.
    bool covers(Py_ssize_t rows, Py_ssize_t cols) const requires(ND == 2) {
        return rows <= shape_[0] && cols <= shape_[1];
    }
    bool covers(Py_ssize_t n) const requires(ND == 1) { return n <= shape_[0]; }

    class Strided;
    // Access without index tests, for loops whose every index was shown to
    // lie in range (0 <= index < extent) before they started.
    Strided strided() const noexcept { return Strided(data_, strides_); }

private:
    static double load(const char* p) noexcept {
        double v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(char* p, double v) noexcept { __builtin_memcpy(p, &v, sizeof v); }

    // Negative indices count from the end; anything outside the extent fails.
    char* address(Py_ssize_t i) const requires(ND == 1) {
        const Py_ssize_t n = shape_[0];
        if (i < 0) i += n;
        if (i < 0 || i >= n) [[unlikely]] raise_index_error(0);
        return data_ + i * strides_[0];
    }
    // Both indices are tested; when both fail, axis 1 is reported.
    char* address(Py_ssize_t i, Py_ssize_t j) const requires(ND == 2) {
        int bad = -1;
        if (i < 0) i += shape_[0];
        if (i < 0 || i >= shape_[0]) bad = 0;
        if (j < 0) j += shape_[1];
        if (j < 0 || j >= shape_[1]) bad = 1;
        if (bad >= 0) [[unlikely]] raise_index_error(bad);
        return data_ + i * strides_[0] + j * strides_[1];
    }

    char* data_ = nullptr;
    Py_ssize_t shape_[ND] = {};
    Py_ssize_t strides_[ND] = {};
    Ref owner_;
};

// A by-value copy of a view's address arithmetic: the compiler can keep it in
// registers, since stores of elements cannot change it.
template <int ND>
class View<ND>::Strided {
public:
    Strided(char* data, const Py_ssize_t* strides) noexcept : data_(data) {
        for (int a = 0; a < ND; ++a) strides_[a] = strides[a];
    }
    double operator()(Py_ssize_t i) const requires(ND == 1) { return load(data_ + i * strides_[0]); }
    double operator()(Py_ssize_t i, Py_ssize_t j) const requires(ND == 2) {
        return load(data_ + i * strides_[0] + j * strides_[1]);
    }
    void set(Py_ssize_t i, double value) const requires(ND == 1) {
        store(data_ + i * strides_[0], value);
    }
    void set(Py_ssize_t i, Py_ssize_t j, double value) const requires(ND == 2) {
        store(data_ + i * strides_[0] + j * strides_[1], value);
    }

private:
    char* data_;
    Py_ssize_t strides_[ND];
};

// Converts a Python value to a view with ND axes (None gives the unset view).
template <int ND>
View<ND> to_view(PyObject* value);
extern template View<1> to_view<1>(PyObject*);
extern template View<2> to_view<2>(PyObject*);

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
    static constexpr Py_ssize_t kMaxBytes = Py_ssize_t{32} << 20;
    Entry* free_entry(int ndim, const Py_ssize_t* dims);
    void keep(Ref array, const char* data, int ndim, const Py_ssize_t* dims);
    Entry entries_[kCapacity];
    unsigned long long clock_ = 0;
};
extern SpareArrays& spare_arrays;
extern template View<1> SpareArrays::zeros<1>(PyObject*, PyObject*);
extern template View<2> SpareArrays::zeros<2>(PyObject*, PyObject*);

// ---------------------------------------------------------------------------
// Argument binding: positional-or-keyword, every parameter required.
// ---------------------------------------------------------------------------
struct Signature {
    const char* name;
    Py_ssize_t count;
    const char* const* parameters;
    PyObject** interned;  // filled at module start-up
};

// Fills `out` (borrowed references) with one value per parameter.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// Runs a Python-visible function body: exceptions get the function's
// traceback entry and become a NULL return.
template <class F>
PyObject* python_entry(const char* name, F&& body,
                       const std::source_location where = std::source_location::current()) noexcept {
    try {
        Ref result = traced(name, std::forward<F>(body), where);
        return result.release();
    } catch (const PyErrorRaised&) {
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "riemann_solver: unexpected internal failure");
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The module namespace, seen from the kernels.
// ---------------------------------------------------------------------------
enum class NumpyAttr { sqrt, zeros, shape, asarray, copy };
inline constexpr int kNumpyAttrCount = 5;

struct Names {
    PyObject* module = nullptr;       // the initialised module (owned)
    PyObject* dict = nullptr;         // its namespace (borrowed from module)
    PyObject* builtins = nullptr;     // the builtins module (owned)
    PyObject* np = nullptr;           // interned "np"
    PyObject* computefluxpente = nullptr;  // interned "computefluxpente"
    PyObject* attr[kNumpyAttrCount] = {};   // interned attribute names
    // What start-up bound: the NumPy module, its functions, its float64 type
    // and our own kernel function object.  They identify the pristine state.
    PyObject* numpy = nullptr;
    PyObject* numpy_fn[kNumpyAttrCount] = {};
    PyTypeObject* float64 = nullptr;
    PyObject* kernel_fn = nullptr;
};
extern Names names;

// Looks a name up in the module namespace, then among the builtins; raises
// NameError when it is in neither.
Ref lookup_global(PyObject* name);
// np.<attr>, with `np` looked up at the moment of use.
Ref numpy_attr(NumpyAttr attr);

// Whether `np` in the namespace is still the NumPy module bound at start-up
// with its functions unchanged, one bit per NumpyAttr.  The module namespace
// and NumPy's are watched, and the bits are recomputed only after one of them
// changed: where the interpreter reports changes of a dictionary, through a
// watcher; before that, through the version every dictionary carries, which
// changes with every modification.
struct PristineState {
    bool watching = false;
    bool namespaces_changed = true;
    unsigned bits = 0;
#if PY_VERSION_HEX < 0x030C0000
    PyObject* numpy_dict = nullptr;  // borrowed from the NumPy module
    uint64_t module_version = 0, numpy_version = 0;
#endif
};
extern PristineState pristine;
// Recomputes the bits (all of them while watching, else those of `wanted`).
unsigned refresh_pristine(unsigned wanted);

// Whether the bits still hold: neither namespace changed since they were
// computed.
inline bool namespaces_unchanged() {
#if PY_VERSION_HEX >= 0x030C0000
    return pristine.watching && !pristine.namespaces_changed;
#else
    const auto version = [](PyObject* dict) {
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    };
    return pristine.watching && version(names.dict) == pristine.module_version &&
           version(pristine.numpy_dict) == pristine.numpy_version;
#endif
}
// True while np.<attr> is the function NumPy had at start-up: the kernels
// may then skip the Python round trip for that use.
inline bool numpy_pristine(NumpyAttr attr) {
    const unsigned bit = 1u << static_cast<int>(attr);
    // A change of the module's class is no change of a dictionary: it is
    // tested every time.
    if (namespaces_unchanged()) return (pristine.bits & bit) != 0 && PyModule_CheckExact(names.numpy);
    return (refresh_pristine(bit) & bit) != 0;
}
// Starts tracking changes of the namespaces the check above depends on.
void watch_namespaces();

inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return Ref::checked(PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()),
                                            args.size(), nullptr));
}
// np.zeros(np.shape(a)), evaluated in Python's order, as a view.
View<2> numpy_zeros_like_shape(PyObject* a);
// sequence[index], with Python indexing
Ref item_at(PyObject* sequence, Py_ssize_t index);
// np.shape(a)[index]
Ref numpy_shape_item(PyObject* a, Py_ssize_t index);

}  // namespace rs
