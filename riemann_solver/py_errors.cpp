// Raising from C++ and the traceback entries of the module's routines.
#include "py_errors.hpp"

#include <utility>

#include <frameobject.h>

#include <string>

namespace rs {

#if PY_VERSION_HEX < 0x030C0000
void HeldException::normalize() {
    if (type_ == nullptr || (value_ != nullptr && PyExceptionInstance_Check(value_))) return;
    PyObject *type = type_, *value = value_, *tb = tb_;
    // Normalizing consumes the references it is given and may replace them, so it works on extra
    // ones and the members stay valid if it fails.
    Py_XINCREF(type), Py_XINCREF(value), Py_XINCREF(tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // A different type means that making the exception object raised another error, which is
    // dropped. After a swap the locals hold the old triple, so the releases below free whichever
    // triple is not kept.
    if (type == type_ && value != nullptr && PyExceptionInstance_Check(value)) {
        std::swap(type, type_), std::swap(value, value_), std::swap(tb, tb_);
    }
    Py_XDECREF(type), Py_XDECREF(value), Py_XDECREF(tb);
}
#endif

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorRaised{};
}

void raise_index_error(int axis) {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    throw PyErrorRaised{};
}

namespace {

PyObject* traceback_globals = nullptr;

// "riemann_solver/<file>.cpp" from the compiler's path of a source file.
std::string source_name(const char* path) {
    // "/src/riemann_solver/route.cpp" gives "riemann_solver/route.cpp"; a path with fewer than two
    // slashes is returned whole.
    const std::string p(path);
    const auto slash = p.find_last_of('/');
    const auto prev = slash == std::string::npos || slash == 0 ? std::string::npos
                                                               : p.find_last_of('/', slash - 1);
    return prev == std::string::npos ? p : p.substr(prev + 1);
}

}  // namespace

void set_traceback_globals(PyObject* globals) { traceback_globals = globals; }

void add_traceback(const char* name, const std::source_location& where) {
    // The frame is declared outside the block because the held exception returns only at the
    // block's end, and PyTraceBack_Here adds the entry to the exception then set.
    Ref frame;
    {
        const HeldException held;
        const std::string file = source_name(where.file_name());
        Ref code(reinterpret_cast<PyObject*>(
            PyCode_NewEmpty(file.c_str(), name, static_cast<int>(where.line()))));
        if (code) {
            Ref globals = traceback_globals ? Ref::borrowed(traceback_globals) : Ref(PyDict_New());
            if (globals)
                frame = Ref(reinterpret_cast<PyObject*>(
                    PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                globals.get(), nullptr)));
        }
        // A failure here costs only the traceback entry: its error is cleared before the original
        // exception is restored.
        if (!frame) PyErr_Clear();
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace rs
