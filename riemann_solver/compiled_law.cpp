// Recognising compiled material laws.
#include "compiled_law.hpp"

#include "module_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace rs {

namespace {

constexpr const char* kPlainSignature = "double (double, double)";
constexpr const char* kContextSignature = "double (double, double, void *)";
// ctypes' flag of the plain C calling convention; any other flag (errno or
// last-error swapping, the Python API) changes what a call from Python does.
constexpr long kFuncFlagCdecl = 1;

// An attribute of a module that is already imported, or NULL (no error):
// a law can only be a ctypes object once ctypes has been imported.
Ref attribute_of_imported(const char* module_name, const char* attribute) {
    Ref module(PyImport_GetModule(Ref::checked(PyUnicode_FromString(module_name)).get()));
    if (!module) {
        PyErr_Clear();
        return Ref();
    }
    Ref value(PyObject_GetAttrString(module.get(), attribute));
    if (!value) PyErr_Clear();
    return value;
}

// ctypes' function pointer type and c_double, looked up once ctypes is
// there and kept from then on.
bool ctypes_types(PyTypeObject*& funcptr, PyObject*& c_double) {
    ModuleState& s = module_state;
    if (!s.ctypes_funcptr) {
        Ref f = attribute_of_imported("_ctypes", "CFuncPtr");
        Ref d = attribute_of_imported("ctypes", "c_double");
        if (!f || !d || !PyType_Check(f.get())) return false;
        s.ctypes_funcptr = std::move(f);
        s.ctypes_c_double = std::move(d);
    }
    funcptr = reinterpret_cast<PyTypeObject*>(s.ctypes_funcptr.get());
    c_double = s.ctypes_c_double.get();
    return true;
}

bool attribute_is(PyObject* o, const Ref& name, PyObject* expected) {
    Ref value(PyObject_GetAttr(o, name.get()));
    if (!value) PyErr_Clear();
    return value && value.get() == expected;
}

bool argtypes_are_two(PyObject* law, PyObject* c_double) {
    Ref argtypes(PyObject_GetAttr(law, module_state.argtypes_name.get()));
    if (!argtypes) PyErr_Clear();
    return argtypes && PyTuple_Check(argtypes.get()) && PyTuple_GET_SIZE(argtypes.get()) == 2 &&
           PyTuple_GET_ITEM(argtypes.get(), 0) == c_double &&
           PyTuple_GET_ITEM(argtypes.get(), 1) == c_double;
}

bool plain_c_convention(PyObject* law) {
    Ref flags(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(law)), module_state.flags_name.get()));
    if (!flags) PyErr_Clear();
    if (!flags || !PyLong_Check(flags.get())) return false;
    const long value = PyLong_AsLong(flags.get());
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value == kFuncFlagCdecl;
}

// The address a ctypes function pointer holds: its buffer is that address.
bool function_address(PyObject* law, void*& address) {
    Py_buffer b;
    if (PyObject_GetBuffer(law, &b, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool ok = b.len == static_cast<Py_ssize_t>(sizeof address);
    if (ok) std::memcpy(&address, b.buf, sizeof address);
    PyBuffer_Release(&b);
    return ok;
}

// Whether a ctypes function pointer keeps a callback into Python alive:
// ctypes keeps the thunk of a pointer made from a Python callable in the
// pointer's _objects, and so do pointers cast from it (through the pointer
// they were cast from).
bool keeps_python_callback(PyObject* law, PyTypeObject* funcptr, int depth) {
    Ref objects(PyObject_GetAttr(law, module_state.objects_name.get()));
    if (!objects) PyErr_Clear();
    if (!objects || !PyDict_CheckExact(objects.get())) return false;
    Ref values(PyDict_Values(objects.get()));
    if (!values) {
        PyErr_Clear();
        return true;  // unknown: taken as a callback
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(values.get()); ++k) {
        PyObject* value = PyList_GET_ITEM(values.get(), k);
        if (std::strcmp(Py_TYPE(value)->tp_name, "_ctypes.CThunkObject") == 0) return true;
        if (depth > 0 && value != law && PyObject_TypeCheck(value, funcptr) &&
            keeps_python_callback(value, funcptr, depth - 1))
            return true;
    }
    return false;
}

// The capsule of a bare capsule or of a LowLevelCallable (a tuple subclass,
// not callable, whose first item is a capsule).
PyObject* capsule_of(PyObject* law) {
    if (PyCapsule_CheckExact(law)) return law;
    if (PyTuple_Check(law) && !PyTuple_CheckExact(law) && PyTuple_GET_SIZE(law) >= 1 &&
        PyCapsule_CheckExact(PyTuple_GET_ITEM(law, 0)) && !PyCallable_Check(law))
        return PyTuple_GET_ITEM(law, 0);
    return nullptr;
}

// The leading fields of NumPy's ufunc object, laid out as its public C
// header declares them.
struct UfuncObject {
    PyObject_HEAD int nin, nout, nargs;
    int identity;
    void** functions;
    void* const* data;
    int ntypes;
    int reserved1;
    const char* name;
    const char* types;
    const char* doc;
    void* ptr;
    PyObject* obj;
    PyObject* userloops;
    int core_enabled;
};
constexpr char kNumpyDouble = 12;  // NumPy's type number of float64

// Whether objects of `type`, a subclass of numba's DUFunc, are called as a
// DUFunc is: the __call__ their type finds is numba's DUFunc.__call__ (which
// hands floats on to the ufunc), not one a subclass put in its place.
bool find_calls_as_dufunc(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t k = 0; mro != nullptr && k < PyTuple_GET_SIZE(mro); ++k) {
        PyObject* base = PyTuple_GET_ITEM(mro, k);
        Ref module(PyObject_GetAttrString(base, "__module__"));
        Ref name(PyObject_GetAttrString(base, "__qualname__"));
        if (!module || !name) {
            PyErr_Clear();
            return false;
        }
        if (PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
            PyUnicode_CompareWithASCIIString(module.get(), "numba.np.ufunc.dufunc") == 0 &&
            PyUnicode_CompareWithASCIIString(name.get(), "DUFunc") == 0) {
            Ref found(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__call__"));
            Ref own(PyObject_GetAttrString(base, "__call__"));
            if (!found || !own) PyErr_Clear();
            return found && own && found.get() == own.get();
        }
    }
    return false;
}

// The same, remembered for the last type asked about while its version tag
// holds (the interpreter gives a type a new tag whenever an attribute of it
// or of a base changes).
bool calls_as_dufunc(PyTypeObject* type) {
    static PyTypeObject* last_type = nullptr;
    static unsigned int last_tag = 0;
    static bool last_answer = false;
    if (type == last_type && last_tag != 0 && type->tp_version_tag == last_tag &&
        (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0)
        return last_answer;
    const bool answer = find_calls_as_dufunc(type);
    last_type = type;
    last_tag = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
    last_answer = answer;
    return answer;
}

// The ufunc of `law`: the law itself, or the ufunc a numba DUFunc holds.
Ref ufunc_of(PyObject* law) {
    PyObject* type = module_state.ufunc.get();
    if (type == nullptr) return Ref();
    if (PyObject_TypeCheck(law, reinterpret_cast<PyTypeObject*>(type))) return Ref::borrowed(law);
    PyObject* mro = Py_TYPE(law)->tp_mro;
    bool dufunc = false;
    for (Py_ssize_t k = 0; mro != nullptr && k < PyTuple_GET_SIZE(mro); ++k)
        dufunc = dufunc ||
                 std::strcmp(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k))->tp_name,
                             "numba._DUFunc") == 0;
    if (!dufunc || !calls_as_dufunc(Py_TYPE(law))) return Ref();
    Ref inner(PyObject_GetAttrString(law, "ufunc"));
    if (!inner) PyErr_Clear();
    if (!inner || !PyObject_TypeCheck(inner.get(), reinterpret_cast<PyTypeObject*>(type)))
        return Ref();
    return inner;
}

// Whether numba's compiled loops give every element the value a call on
// that element alone gives: true unless numba vectorises its loops with
// SVML, whose vector functions may round otherwise than the scalar ones.
bool loops_are_elementwise() {
    Ref config = attribute_of_imported("numba", "config");
    if (!config) return false;
    Ref svml(PyObject_GetAttrString(config.get(), "USING_SVML"));
    if (!svml) PyErr_Clear();
    return svml && svml.get() == Py_False;
}

// Whether NumPy gives two Python floats to the float64 loop:
// ufunc.resolve_dtypes((float, float, None)) is three float64 dtypes.
bool resolves_to_doubles(PyObject* ufunc) {
    Ref none = Ref::borrowed(Py_None);
    Ref float_type = Ref::borrowed(reinterpret_cast<PyObject*>(&PyFloat_Type));
    Ref key(PyTuple_Pack(3, float_type.get(), float_type.get(), none.get()));
    Ref method(key ? PyObject_GetAttrString(ufunc, "resolve_dtypes") : nullptr);
    Ref dtypes(method ? PyObject_CallOneArg(method.get(), key.get()) : nullptr);
    bool doubles = dtypes && PyTuple_Check(dtypes.get()) && PyTuple_GET_SIZE(dtypes.get()) == 3;
    for (Py_ssize_t k = 0; doubles && k < 3; ++k)
        doubles = PyObject_RichCompareBool(PyTuple_GET_ITEM(dtypes.get(), k),
                                           module_state.float64.get(), Py_EQ) == 1;
    if (PyErr_Occurred()) PyErr_Clear();
    return doubles;
}

}  // namespace

CompiledLaw CompiledLaw::ufunc_law(PyObject* ufunc) {
    CompiledLaw c;
    const auto* u = reinterpret_cast<const UfuncObject*>(ufunc);
    if (u->nin != 2 || u->nout != 1 || u->nargs != 3 || u->core_enabled != 0 ||
        u->functions == nullptr || u->types == nullptr || !resolves_to_doubles(ufunc))
        return c;
    for (int k = 0; k < u->ntypes; ++k) {
        const char* t = u->types + 3 * k;
        if (t[0] == kNumpyDouble && t[1] == kNumpyDouble && t[2] == kNumpyDouble) {
            if (u->functions[k] == nullptr) return c;
            c.kind_ = Kind::ufunc;
            c.loop_ = reinterpret_cast<Loop>(u->functions[k]);
            c.loop_data_ = u->data != nullptr ? u->data[k] : nullptr;
            return c;
        }
    }
    return c;
}

namespace {

// The thread state this thread holds now, or NULL: none on the pool's
// threads, none on the caller's while it has let the lock go.
PyThreadState* held_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet();
#else
    // Before 3.12 the current thread state is that of the thread holding the
    // lock, whichever thread that is (a worker of the pool may be asking
    // while numba's loop on another one holds it): this thread's own state
    // only when it is that one.
    PyThreadState* own = PyGILState_GetThisThreadState();
    return own != nullptr && _PyThreadState_UncheckedGet() == own ? own : nullptr;
#endif
}

}  // namespace

bool CompiledLaw::ufunc_loop(const double* D, const double* eps, double* A, Py_ssize_t n) const {
    const bool locked = held_thread_state() != nullptr;
    if (!locked) std::fill_n(A, n, std::numeric_limits<double>::quiet_NaN());
    char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(D)),
                     reinterpret_cast<char*>(const_cast<double*>(eps)), reinterpret_cast<char*>(A)};
    const Py_ssize_t steps[3] = {sizeof(double), sizeof(double), sizeof(double)};
    loop_(args, &n, steps, loop_data_);
    if (!locked) return true;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool CompiledLaw::ufunc_values(const double* D, const double* eps, double* A, Py_ssize_t n) const {
    const FpExceptions fp;
    return ufunc_loop(D, eps, A, n) && fp.none();
}

bool CompiledLaw::ufunc_value(double D, double eps, double& A) const {
    return ufunc_values(&D, &eps, &A, 1);
}

bool CompiledLaw::ufunc_may_run_python(PyObject* law) {
    // law._dispatcher.overloads: {signature: compile result}, each result's
    // objectmode false for a nopython kernel.  (A type of the caller's with
    // an attribute lookup of its own counts as Python code: the lookup would
    // run it.)
    if (Py_TYPE(law)->tp_getattro != PyObject_GenericGetAttr) return true;
    Ref dispatcher(PyObject_GetAttrString(law, "_dispatcher"));
    Ref overloads(dispatcher ? PyObject_GetAttrString(dispatcher.get(), "overloads") : nullptr);
    if (!overloads || !PyDict_Check(overloads.get())) {
        PyErr_Clear();
        return true;
    }
    Ref results(PyDict_Values(overloads.get()));
    bool python = !results || PyList_GET_SIZE(results.get()) == 0;
    for (Py_ssize_t k = 0; !python && k < PyList_GET_SIZE(results.get()); ++k) {
        Ref objectmode(PyObject_GetAttrString(PyList_GET_ITEM(results.get(), k), "objectmode"));
        python = !objectmode || objectmode.get() != Py_False;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return python;
}

void CompiledLaw::raise_null() {
    raise(PyExc_ValueError, "damagedTangentModulus is a NULL function pointer");
}

CompiledLaw CompiledLaw::of(PyObject* law) {
    CompiledLaw c;
    if (PyFunction_Check(law) || PyMethod_Check(law) || PyCFunction_Check(law)) return c;
    if (Ref ufunc = ufunc_of(law)) {
        c = ufunc_law(ufunc.get());
        c.batches_ = c.kind_ == Kind::ufunc && ufunc.get() != law && loops_are_elementwise();
        return c;
    }

    if (PyObject* capsule = capsule_of(law)) {
        const char* name = PyCapsule_GetName(capsule);
        if (name == nullptr) {
            PyErr_Clear();
            return c;
        }
        const bool plain = std::strcmp(name, kPlainSignature) == 0;
        if (!plain && std::strcmp(name, kContextSignature) != 0) return c;
        void* pointer = PyCapsule_GetPointer(capsule, name);
        void* context = PyCapsule_GetContext(capsule);
        if (pointer == nullptr || PyErr_Occurred()) {
            PyErr_Clear();
            return c;
        }
        if (plain) {
            c.kind_ = Kind::capsule;
            c.plain_ = reinterpret_cast<double (*)(double, double)>(pointer);
        } else {
            c.kind_ = Kind::with_context;
            c.with_context_ = reinterpret_cast<double (*)(double, double, void*)>(pointer);
            c.context_ = context;
        }
        return c;
    }

    PyTypeObject* funcptr = nullptr;
    PyObject* c_double = nullptr;
    if (!ctypes_types(funcptr, c_double) || !PyObject_TypeCheck(law, funcptr)) return c;
    // A subclass whose __call__ is Python code of its own is called as such.
    if (Py_TYPE(law)->tp_call != funcptr->tp_call) return c;
    void* address = nullptr;
    if (!function_address(law, address)) return c;
    if (address == nullptr) {
        // Called from Python it would jump to address 0.
        c.kind_ = Kind::null;
        return c;
    }
    const ModuleState& s = module_state;
    if (!plain_c_convention(law) || !attribute_is(law, s.restype_name, c_double) ||
        !argtypes_are_two(law, c_double) || !attribute_is(law, s.errcheck_name, Py_None))
        return c;
    c.kind_ = Kind::ctypes;
    c.python_callback_ = keeps_python_callback(law, funcptr, 3);
    c.plain_ = reinterpret_cast<double (*)(double, double)>(address);
    return c;
}

}  // namespace rs
