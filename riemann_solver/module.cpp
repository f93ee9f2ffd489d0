// Module start-up, the namespace the kernels look names up in, and the
// function table.
#include "kernels.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

// The interpreter version the module was built for; a build can name another
// one (as 0xMMmm0000) to exercise the mismatch warning.
#ifndef RIEMANN_SOLVER_BUILT_FOR_VERSION
#define RIEMANN_SOLVER_BUILT_FOR_VERSION PY_VERSION_HEX
#endif

namespace rs {

Names names;

// ---------------------------------------------------------------------------
// Names looked up at call time
// ---------------------------------------------------------------------------
Ref lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(names.dict, name);
    if (value != nullptr) return Ref::borrowed(value);
    if (PyErr_Occurred()) rethrow_python_error();
    PyObject* builtin = PyObject_GetAttr(names.builtins, name);
    if (builtin != nullptr) return Ref(builtin);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    rethrow_python_error();
}

Ref numpy_attr(NumpyAttr attr) {
    Ref np = lookup_global(names.np);
    return Ref::checked(PyObject_GetAttr(np.get(), names.attr[static_cast<int>(attr)]));
}

Ref item_at(PyObject* sequence, Py_ssize_t index) {
    Ref key = Ref::checked(PyLong_FromSsize_t(index));
    return Ref::checked(PyObject_GetItem(sequence, key.get()));
}

Ref numpy_shape_item(PyObject* a, Py_ssize_t index) {
    Ref shape_fn = numpy_attr(NumpyAttr::shape);
    Ref shape = call(shape_fn.get(), {a});
    return item_at(shape.get(), index);
}

View<2> numpy_zeros_like_shape(PyObject* a) {
    Ref zeros = numpy_attr(NumpyAttr::zeros);
    Ref shape_fn = numpy_attr(NumpyAttr::shape);
    Ref shape = call(shape_fn.get(), {a});
    return spare_arrays.zeros<2>(zeros.get(), shape.get());
}

// ---------------------------------------------------------------------------
// The pristine-NumPy check
// ---------------------------------------------------------------------------
PristineState pristine;

namespace {

// The bits of `wanted` whose NumPy function is still the one of start-up.
unsigned check_pristine(unsigned wanted) {
    PyObject* np = PyDict_GetItemWithError(names.dict, names.np);
    if (np == nullptr) {
        PyErr_Clear();
        return 0;
    }
    if (np != names.numpy || !PyModule_CheckExact(np)) return 0;
    PyObject* numpy_dict = PyModule_GetDict(np);
    unsigned bits = 0;
    for (int a = 0; a < kNumpyAttrCount; ++a) {
        if ((wanted & (1u << a)) == 0) continue;
        PyObject* f = PyDict_GetItemWithError(numpy_dict, names.attr[a]);
        if (f == nullptr) PyErr_Clear();
        if (f != nullptr && f == names.numpy_fn[a]) bits |= 1u << a;
    }
    return bits;
}

#if PY_VERSION_HEX >= 0x030C0000
int on_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    pristine.namespaces_changed = true;
    return 0;
}
#endif

}  // namespace

unsigned refresh_pristine(unsigned wanted) {
    if (!pristine.watching) return check_pristine(wanted);
    pristine.bits = check_pristine(~0u);
    pristine.namespaces_changed = false;
#if PY_VERSION_HEX < 0x030C0000
    pristine.module_version = reinterpret_cast<PyDictObject*>(names.dict)->ma_version_tag;
    pristine.numpy_version = reinterpret_cast<PyDictObject*>(pristine.numpy_dict)->ma_version_tag;
#endif
    return pristine.bits;
}

void watch_namespaces() {
    if (pristine.watching || !PyModule_CheckExact(names.numpy)) return;
#if PY_VERSION_HEX >= 0x030C0000
    const int watcher = PyDict_AddWatcher(on_namespace_change);
    if (watcher < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(watcher, names.dict) < 0 ||
        PyDict_Watch(watcher, PyModule_GetDict(names.numpy)) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(watcher);
        PyErr_Clear();
        return;
    }
#else
    pristine.numpy_dict = PyModule_GetDict(names.numpy);
#endif
    pristine.watching = true;
    pristine.namespaces_changed = true;
}

// ---------------------------------------------------------------------------
// Function table
// ---------------------------------------------------------------------------
namespace {

constexpr PythonFunction kFunctions[] = {
    {imposedVelocity_signature, py_imposedVelocity},
    {transmissiveBoundary_signature, py_transmissiveBoundary},
    {freeBoundary_signature, py_freeBoundary},
    {computeflux_signature, py_computeflux},
    {computefluxO2_signature, py_computefluxO2},
    {computefluxpente_signature, py_computefluxpente},
    {computeLRFluxes_signature, py_computeLRFluxes},
};
constexpr int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

// Method definitions live as long as the process: their text signatures
// ("name(a, b)\n--\n\n") give inspect the parameter names and leave __doc__ None.
PyMethodDef method_defs[kFunctionCount];
std::string method_docs[kFunctionCount];

Ref intern(const char* text) { return Ref::checked(PyUnicode_InternFromString(text)); }

void intern_forever(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = intern(text).release();
}

void bind_functions(PyObject* module) {
    Ref module_name = Ref::checked(PyUnicode_FromString("riemann_solver"));
    for (int f = 0; f < kFunctionCount; ++f) {
        const Signature& sig = kFunctions[f].signature;
        std::string doc = std::string(sig.name) + "(";
        for (Py_ssize_t p = 0; p < sig.count; ++p) {
            intern_forever(sig.interned[p], sig.parameters[p]);
            if (p > 0) doc += ", ";
            doc += sig.parameters[p];
        }
        method_docs[f] = doc + ")\n--\n\n";
        method_defs[f] = PyMethodDef{sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFunctions[f].function)),
                                     METH_FASTCALL | METH_KEYWORDS, method_docs[f].c_str()};
        Ref function = Ref::checked(PyCFunction_NewEx(&method_defs[f], module, module_name.get()));
        if (PyObject_SetAttrString(module, sig.name, function.get()) < 0) rethrow_python_error();
        if (&sig == &computefluxpente_signature) {
            Py_XDECREF(names.kernel_fn);
            names.kernel_fn = function.release();
        }
    }
}

// What start-up sees of NumPy: the module, the functions the kernels use,
// and the float64 scalar type.  Anything missing just disables the shortcuts.
void record_numpy(PyObject* numpy) {
    Py_XSETREF(names.numpy, Py_NewRef(numpy));
    for (int a = 0; a < kNumpyAttrCount; ++a) {
        Py_XSETREF(names.numpy_fn[a], PyObject_GetAttr(numpy, names.attr[a]));
        if (names.numpy_fn[a] == nullptr) PyErr_Clear();
    }
    PyObject* float64 = PyObject_GetAttrString(numpy, "float64");
    if (float64 != nullptr && PyType_Check(float64) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(float64), &PyFloat_Type)) {
        Py_XSETREF(names.float64, reinterpret_cast<PyTypeObject*>(float64));
    } else {
        Py_XDECREF(float64);
        PyErr_Clear();
    }
}

unsigned long running_version() {
#if PY_VERSION_HEX >= 0x030B0000
    return Py_Version;
#else
    unsigned major = 0, minor = 0;
    std::sscanf(Py_GetVersion(), "%u.%u", &major, &minor);
    return (static_cast<unsigned long>(major) << 24) | (static_cast<unsigned long>(minor) << 16);
#endif
}

void check_interpreter_version() {
    const unsigned long built = RIEMANN_SOLVER_BUILT_FOR_VERSION;
    const unsigned long running = running_version();
    if ((built & 0xFFFF0000UL) == (running & 0xFFFF0000UL)) return;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  static_cast<int>(built >> 24), static_cast<int>((built >> 16) & 0xFF),
                  "riemann_solver", "does not match", static_cast<int>(running >> 24),
                  static_cast<int>((running >> 16) & 0xFF));
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) rethrow_python_error();
}

// ---------------------------------------------------------------------------
// Create and exec steps
// ---------------------------------------------------------------------------
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int result = 0;
    if (allow_none || value != Py_None) result = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
    return result;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    static int64_t first_interpreter = -1;
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (first_interpreter == -1) {
        first_interpreter = current;
        if (current == -1) return nullptr;
    } else if (current != first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (names.module != nullptr) return Py_NewRef(names.module);

    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

int exec_module(PyObject* module) {
    if (names.module != nullptr) {
        if (names.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'riemann_solver' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    names.module = Py_NewRef(module);
    names.dict = PyModule_GetDict(module);
    bool registered_here = false;
    // A failed start-up discards the half-built module, including the
    // sys.modules entry made for it, so that the next import starts afresh.
    const auto discard = [&] {
        add_traceback("init riemann_solver", std::source_location::current());
        if (registered_here) {
            PyObject* modules = PyImport_GetModuleDict();
            if (PyDict_GetItemString(modules, "riemann_solver") == module) {
                const HeldException held;
                if (PyDict_DelItemString(modules, "riemann_solver") < 0) PyErr_Clear();
            }
        }
        names.dict = nullptr;
        Py_CLEAR(names.module);
        return -1;
    };
    try {
        intern_forever(names.np, "np");
        intern_forever(names.computefluxpente, "computefluxpente");
        const char* attr_names[kNumpyAttrCount] = {"sqrt", "zeros", "shape", "asarray", "copy"};
        for (int a = 0; a < kNumpyAttrCount; ++a) intern_forever(names.attr[a], attr_names[a]);

        Py_XSETREF(names.builtins, Ref::checked(PyImport_ImportModule("builtins")).release());
        if (PyObject_SetAttrString(module, "__builtins__", names.builtins) < 0)
            rethrow_python_error();

        check_interpreter_version();

        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_GetItemString(modules, "riemann_solver") == nullptr) {
            if (PyDict_SetItemString(modules, "riemann_solver", module) < 0) rethrow_python_error();
            registered_here = true;
        }

        Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
        if (PyDict_SetItem(names.dict, names.np, numpy.get()) < 0) rethrow_python_error();
        record_numpy(numpy.get());

        bind_functions(module);
    } catch (const PyErrorRaised&) {
        return discard();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return discard();
    }
    watch_namespaces();
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "riemann_solver",  // m_name
    nullptr,           // m_doc
    0,                 // m_size
    nullptr,           // m_methods
    module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace rs

PyMODINIT_FUNC PyInit_riemann_solver(void) {
    if (PyType_Ready(&rs::ViewType) < 0) return nullptr;
    return PyModuleDef_Init(&rs::module_def);
}
