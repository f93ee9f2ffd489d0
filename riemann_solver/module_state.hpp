// What the module keeps for the life of the process: the namespace it looks
// names up in at call time, what start-up saw of NumPy, and whether NumPy is
// still untouched.  The module declares no per-module state: it can be
// loaded into one interpreter per process only, and this is that state.
#pragma once

#include "py_errors.hpp"

#include <cstdint>

namespace rs {

// The NumPy functions the kernels use, looked up as np.<name>.
enum class NumpyAttr { sqrt, zeros, shape, asarray, copy };
inline constexpr int kNumpyAttrCount = 5;

struct ModuleState {
    Ref module;                           // the initialised module
    PyObject* dict = nullptr;             // its namespace, borrowed from `module`
    Ref builtins;                         // the builtins module
    std::int64_t first_interpreter = -1;  // the interpreter that created it

    // Interned names.
    Ref np_name;                      // "np"
    Ref kernel_name;                  // "computefluxpente"
    Ref attr_names[kNumpyAttrCount];  // "sqrt", "zeros", ...
    // What is read of a ctypes function pointer at every call.
    Ref restype_name, argtypes_name, errcheck_name, flags_name, objects_name;

    // What start-up bound: the NumPy module, its functions, its float64 type
    // and the module's own flux kernel.  Together they identify NumPy as
    // untouched.
    Ref numpy;
    Ref numpy_fn[kNumpyAttrCount];
    Ref float64;  // a subtype of float
    Ref ufunc;    // the type of NumPy's ufuncs
    Ref kernel_fn;

    // The Python-level function behind np.shape and the code it had at
    // start-up: code swapped in place changes no dictionary.
    Ref shape_function;
    Ref shape_code;

    // ctypes' function pointer type and c_double, once ctypes is imported.
    Ref ctypes_funcptr;
    Ref ctypes_c_double;

    // Whether np.<attr> is still NumPy's own function, one bit per
    // NumpyAttr, and how changes of the two namespaces are noticed: where the
    // interpreter reports changes of a dictionary, through a watcher; before
    // that, through the version every dictionary carries.
    struct Untouched {
        bool watching = false;
        bool namespaces_changed = true;
        unsigned bits = 0;
#if PY_VERSION_HEX < 0x030C0000
        PyObject* numpy_dict = nullptr;  // borrowed from the NumPy module
        std::uint64_t module_version = 0, numpy_version = 0;
#endif
    } untouched;

    PyObject* numpy_function(NumpyAttr attr) const {
        return numpy_fn[static_cast<int>(attr)].get();
    }
    PyTypeObject* float64_type() const { return reinterpret_cast<PyTypeObject*>(float64.get()); }
};

// Storage whose object is never destroyed: the interpreter and NumPy may be
// gone by the time static objects die.
template <class T>
union Immortal {
    T value;
    constexpr Immortal() : value() {}
    ~Immortal() {}
};
extern constinit Immortal<ModuleState> immortal_module_state;
inline ModuleState& module_state = immortal_module_state.value;

// ---------------------------------------------------------------------------
// Lookups at call time
// ---------------------------------------------------------------------------
// A name in the module namespace, then among the builtins; NameError when it
// is in neither.
Ref lookup_global(PyObject* name);
// np.<attr>, with `np` looked up at the moment of use (or, while NumPy is
// untouched, what those lookups would find).
Ref numpy_attr(NumpyAttr attr);

// ---------------------------------------------------------------------------
// Is NumPy untouched?
// ---------------------------------------------------------------------------
// Recomputes the bits (all of them while watching, else those of `wanted`).
unsigned refresh_untouched(unsigned wanted);

// Whether the bits still hold: neither namespace changed since they were
// computed.
inline bool namespaces_unchanged() {
    const ModuleState::Untouched& u = module_state.untouched;
#if PY_VERSION_HEX >= 0x030C0000
    return u.watching && !u.namespaces_changed;
#else
    const auto version = [](PyObject* dict) {
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    };
    return u.watching && version(module_state.dict) == u.module_version &&
           version(u.numpy_dict) == u.numpy_version;
#endif
}

// Whether the Python-level function behind np.shape still runs the code it
// had at start-up.
inline bool shape_code_unchanged() {
    const ModuleState& s = module_state;
    return !s.shape_function || PyFunction_GET_CODE(s.shape_function.get()) == s.shape_code.get();
}

// True while `np` in the namespace is the NumPy module of start-up and
// np.<attr> the function it had then: a kernel may then skip the Python
// round trip of that use, since nobody could tell the difference.  Asked at
// every use, as Python code run in between (the caller's law) may change it.
[[gnu::always_inline]] inline bool numpy_untouched(NumpyAttr attr) {
    const unsigned bit = 1u << static_cast<int>(attr);
    const unsigned bits =
        namespaces_unchanged() ? module_state.untouched.bits : refresh_untouched(bit);
    // A change of the module's class is no change of a dictionary: it is
    // tested every time, and undoing it restores the shortcuts at once.
    if ((bits & bit) == 0 || !PyModule_CheckExact(module_state.numpy.get())) return false;
    return attr != NumpyAttr::shape || shape_code_unchanged();
}

// Starts tracking changes of the namespaces the check above depends on.
void watch_namespaces();

}  // namespace rs
