// Module start-up: the create and exec steps, the interpreter version check
// and the exported entry point.
#include "api.hpp"
#include "module_state.hpp"
#include "view_object.hpp"
#include "views.hpp"
#include "thread_switch.hpp"

#include <cstdio>

// The interpreter version the module was built for; a build can name another
// one (as 0xMMmm0000) to exercise the mismatch warning.
#ifndef RIEMANN_SOLVER_BUILT_FOR_VERSION
#define RIEMANN_SOLVER_BUILT_FOR_VERSION PY_VERSION_HEX
#endif

namespace rs {

namespace {

// What start-up sees of NumPy: the module, the functions the kernels use,
// and the float64 scalar type.  Anything missing just disables the shortcuts.
// np.shape is a Python function, or NumPy's dispatching wrapper around one
// (its implementation): that function and its code.
void record_shape_function(PyObject* shape) {
    ModuleState& s = module_state;
    if (shape == nullptr) return;
    // A plain function is taken as it is, with a reference of its own; any other object is asked
    // for `_implementation`, and a failed lookup leaves `function` null with an AttributeError
    // set, which the next check clears.
    Ref function = PyFunction_Check(shape) ? Ref::borrowed(shape)
                                           : Ref(PyObject_GetAttrString(shape, "_implementation"));
    if (!function || !PyFunction_Check(function.get())) {
        PyErr_Clear();
        return;  // an unknown kind of wrapper: nothing is recorded
    }
    // The code object is read first, because the move on the next line empties `function`.
    s.shape_code = Ref::borrowed(PyFunction_GET_CODE(function.get()));
    s.shape_function = std::move(function);
}

// Takes its lookups from the module once and turns each failed one into an empty slot with the
// error cleared, so a NumPy lacking a name does not fail the import. The attribute names must have
// been interned before.
void record_numpy(PyObject* numpy) {
    ModuleState& s = module_state;
    s.numpy = Ref::borrowed(numpy);
    for (int a = 0; a < kNumpyAttrCount; ++a) {
        s.numpy_fn[a] = Ref(PyObject_GetAttr(numpy, s.attr_names[a].get()));
        if (!s.numpy_fn[a]) PyErr_Clear();
    }
    // Only a subclass of Python's float is accepted, since material.hpp reads such scalars with
    // PyFloat_AS_DOUBLE, which relies on that object layout.
    Ref float64(PyObject_GetAttrString(numpy, "float64"));
    if (float64 && PyType_Check(float64.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(float64.get()), &PyFloat_Type))
        s.float64 = std::move(float64);
    else
        PyErr_Clear();
    // Has to follow the loop above, which fills the slot read here.
    record_shape_function(s.numpy_function(NumpyAttr::shape));
    Ref ufunc(PyObject_GetAttrString(numpy, "ufunc"));
    if (ufunc && PyType_Check(ufunc.get()))
        s.ufunc = std::move(ufunc);
    else
        PyErr_Clear();
}

// Interned once: they stay valid across a failed and a repeated start-up.
void intern_names() {
    ModuleState& s = module_state;
    // A slot that is already filled is left alone, so a second start-up after a failed one reuses
    // the same strings.
    const auto intern = [](Ref& slot, const char* text) {
        if (!slot) slot = Ref::checked(PyUnicode_InternFromString(text));
    };
    intern(s.np_name, "np");
    intern(s.kernel_name, "computefluxpente");
    // The order matters: record_numpy stores the function found under name `a` at index `a` of
    // numpy_fn.
    const char* attr_names[kNumpyAttrCount] = {"sqrt", "zeros", "shape", "asarray", "copy"};
    for (int a = 0; a < kNumpyAttrCount; ++a) intern(s.attr_names[a], attr_names[a]);
    intern(s.restype_name, "restype");
    intern(s.argtypes_name, "argtypes");
    intern(s.errcheck_name, "errcheck");
    intern(s.flags_name, "_flags_");
    intern(s.objects_name, "_objects");
}

unsigned long running_version() {
#if PY_VERSION_HEX >= 0x030B0000
    return Py_Version;
#else
    // Builds the layout of PY_VERSION_HEX from the version text: "3.10.4" gives 0x030A0000. The
    // micro version stays 0, which is enough because the caller compares only the upper 16 bits.
    unsigned major = 0, minor = 0;
    std::sscanf(Py_GetVersion(), "%u.%u", &major, &minor);
    return (static_cast<unsigned long>(major) << 24) | (static_cast<unsigned long>(minor) << 16);
#endif
}

void check_interpreter_version() {
    const unsigned long built = RIEMANN_SOLVER_BUILT_FOR_VERSION;
    const unsigned long running = running_version();
    // Only major and minor count: 0x030B04F0 and 0x030B0900 both reduce to 0x030B0000 and pass,
    // while 0x030C0000 against either one warns.
    if ((built & 0xFFFF0000UL) == (running & 0xFFFF0000UL)) return;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  static_cast<int>(built >> 24), static_cast<int>((built >> 16) & 0xFF),
                  "riemann_solver", "does not match", static_cast<int>(running >> 24),
                  static_cast<int>((running >> 16) & 0xFF));
    // The result is negative when the warning filters turn the warning into an exception; the
    // import then fails with it.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) rethrow_python_error();
}

// ---------------------------------------------------------------------------
// Create and exec steps
// ---------------------------------------------------------------------------
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool allow_none) {
    // Returns 0 when the attribute was copied or is absent, and -1 with an exception set for any
    // other failure.
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // The caller forbids None for `submodule_search_locations`: that is its value for a
    // non-package, and a `__path__` entry would mark the module as a package.
    if (allow_none || value.get() != Py_None) return PyDict_SetItemString(dict, to, value.get());
    return 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    ModuleState& s = module_state;
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 means no interpreter has been recorded yet. It is also what a failed ID query returns, so
    // after such a failure the next attempt records afresh.
    if (s.first_interpreter == -1) {
        s.first_interpreter = current;
        if (current == -1) return nullptr;
    } else if (current != s.first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the module that is already initialised; exec_module recognises it and
    // returns at once.
    if (s.module) return Py_NewRef(s.module.get());

    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

int exec_module(PyObject* module) {
    ModuleState& s = module_state;
    if (s.module) {
        if (s.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'riemann_solver' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    // Recorded before the steps that can fail, as they use it. `s.dict` is a borrowed pointer that
    // lives only as long as `s.module` holds the module, so discard clears both.
    s.module = Ref::borrowed(module);
    s.dict = PyModule_GetDict(module);
    set_traceback_globals(s.dict);
    bool registered_here = false;
    // A failed start-up discards the half-built module, including the
    // sys.modules entry made for it, so that the next import starts afresh.
    const auto discard = [&] {
        add_traceback("init riemann_solver", std::source_location::current());
        if (registered_here) {
            PyObject* modules = PyImport_GetModuleDict();
            // The entry is removed only if it still is this module; another object put there
            // meanwhile stays.
            if (PyDict_GetItemString(modules, "riemann_solver") == module) {
                // The exception that made start-up fail is still pending, so it is set aside while
                // the deletion runs and may raise an error of its own.
                const HeldException held;
                if (PyDict_DelItemString(modules, "riemann_solver") < 0) PyErr_Clear();
            }
        }
        s.dict = nullptr;
        set_traceback_globals(nullptr);
        s.module = Ref();
        return -1;
    };
    try {
        intern_names();

        s.builtins = Ref::checked(PyImport_ImportModule("builtins"));
        if (PyObject_SetAttrString(module, "__builtins__", s.builtins.get()) < 0)
            rethrow_python_error();

        // Comes before the registration in sys.modules, so a warning raised as an error leaves no
        // entry to take back.
        check_interpreter_version();

        PyObject* modules = PyImport_GetModuleDict();
        // An entry made by the importer is left to the importer; only one added here sets
        // `registered_here` and is undone by discard.
        if (PyDict_GetItemString(modules, "riemann_solver") == nullptr) {
            if (PyDict_SetItemString(modules, "riemann_solver", module) < 0) rethrow_python_error();
            registered_here = true;
        }

        // Unlike a missing attribute, a NumPy that cannot be imported fails the start-up.
        Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
        if (PyDict_SetItem(s.dict, s.np_name.get(), numpy.get()) < 0) rethrow_python_error();
        record_numpy(numpy.get());

        bind_functions(module);
    } catch (const PyErrorRaised&) {
        return discard();
    } catch (const std::bad_alloc&) {
        // PyErrorRaised arrives with a Python exception set, but bad_alloc does not, and returning
        // -1 without one would be an error in itself.
        PyErr_NoMemory();
        return discard();
    }
    // Reached only when everything above succeeded; discard has no step that would undo these two
    // calls.
    watch_namespaces();
    prepare_worker_pool();
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size is 0 because the state lives in the process-wide `module_state`, which is why
// create_module refuses a second interpreter. The method table is empty as bind_functions adds the
// functions during exec.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "riemann_solver",  // m_name
    nullptr,           // m_doc
    0,                 // m_size
    nullptr,           // m_methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace rs

PyMODINIT_FUNC PyInit_riemann_solver(void) {
    // The static types must be ready before any object of them is made. What is returned is the
    // definition, not a module: the import system then runs the create and exec slots.
    if (PyType_Ready(&rs::ViewType) < 0 || PyType_Ready(&rs::ViewIteratorType) < 0) return nullptr;
    return PyModuleDef_Init(&rs::module_def);
}
