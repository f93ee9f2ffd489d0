// The module's process-wide state, the lookups of names at call time and the
// test of whether NumPy is untouched.
#include "module_state.hpp"


namespace rs {

constinit Immortal<ModuleState> immortal_module_state;

// ---------------------------------------------------------------------------
// Lookups at call time
// ---------------------------------------------------------------------------
Ref lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(module_state.dict, name);
    if (value != nullptr) return Ref::borrowed(value);
    if (PyErr_Occurred()) rethrow_python_error();
    Ref builtin(PyObject_GetAttr(module_state.builtins.get(), name));
    if (builtin) return builtin;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    rethrow_python_error();
}

Ref numpy_attr(NumpyAttr attr) {
    // While NumPy is untouched both lookups find what start-up bound, and
    // neither has any other effect: the function is taken as it is.
    if (numpy_untouched(attr)) return Ref::borrowed(module_state.numpy_function(attr));
    Ref np = lookup_global(module_state.np_name.get());
    return Ref::checked(
        PyObject_GetAttr(np.get(), module_state.attr_names[static_cast<int>(attr)].get()));
}

// ---------------------------------------------------------------------------
// Is NumPy untouched?
// ---------------------------------------------------------------------------
namespace {

// The bits of `wanted` whose NumPy function is still the one of start-up.
unsigned check_untouched(unsigned wanted) {
    const ModuleState& s = module_state;
    PyObject* np = PyDict_GetItemWithError(s.dict, s.np_name.get());
    if (np == nullptr) {
        PyErr_Clear();
        return 0;
    }
    // The class of the module is not part of these bits (see numpy_untouched).
    if (np != s.numpy.get()) return 0;
    PyObject* numpy_dict = PyModule_GetDict(np);
    unsigned bits = 0;
    for (int a = 0; a < kNumpyAttrCount; ++a) {
        if ((wanted & (1u << a)) == 0) continue;
        PyObject* f = PyDict_GetItemWithError(numpy_dict, s.attr_names[a].get());
        if (f == nullptr) PyErr_Clear();
        if (f != nullptr && f == s.numpy_fn[a].get()) bits |= 1u << a;
    }
    return bits;
}

#if PY_VERSION_HEX >= 0x030C0000
int on_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    module_state.untouched.namespaces_changed = true;
    return 0;
}
#endif

}  // namespace

unsigned refresh_untouched(unsigned wanted) {
    ModuleState::Untouched& u = module_state.untouched;
    if (!u.watching) return check_untouched(wanted);
    u.bits = check_untouched(~0u);
    u.namespaces_changed = false;
#if PY_VERSION_HEX < 0x030C0000
    u.module_version = reinterpret_cast<PyDictObject*>(module_state.dict)->ma_version_tag;
    u.numpy_version = reinterpret_cast<PyDictObject*>(u.numpy_dict)->ma_version_tag;
#endif
    return u.bits;
}

void watch_namespaces() {
    ModuleState::Untouched& u = module_state.untouched;
    PyObject* numpy = module_state.numpy.get();
    if (u.watching || !PyModule_CheckExact(numpy)) return;
#if PY_VERSION_HEX >= 0x030C0000
    const int watcher = PyDict_AddWatcher(on_namespace_change);
    if (watcher < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(watcher, module_state.dict) < 0 ||
        PyDict_Watch(watcher, PyModule_GetDict(numpy)) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(watcher);
        PyErr_Clear();
        return;
    }
#else
    u.numpy_dict = PyModule_GetDict(numpy);
#endif
    u.watching = true;
    u.namespaces_changed = true;
}

}  // namespace rs
