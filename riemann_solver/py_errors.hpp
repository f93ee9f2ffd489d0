// The boundary between C++ and the interpreter: raising Python exceptions
// from C++, traceback entries named after the module's routines, and the
// wrapper that turns a thrown error into a NULL return.  No C++ exception
// ever reaches the interpreter.
#pragma once

#include "py_ref.hpp"

#include <new>
#include <source_location>

namespace rs {

// Sets `type` with `message` and throws.
[[noreturn]] void raise(PyObject* type, const char* message);
// IndexError "Out of bounds on buffer access (axis %d)".
[[noreturn]] void raise_index_error(int axis);

// Holds the exception being raised aside for the lifetime of the object and
// raises it again afterwards (anything raised meanwhile must be cleared).
class HeldException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    HeldException() : exc_(PyErr_GetRaisedException()) {}
    ~HeldException() { PyErr_SetRaisedException(exc_); }
    // The exception object held, or NULL.
    PyObject* value() const { return exc_; }
    void normalize() {}
#else
    HeldException() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~HeldException() { PyErr_Restore(type_, value_, tb_); }
    PyObject* value() const {
        return value_ != nullptr && PyExceptionInstance_Check(value_) ? value_ : nullptr;
    }
    // Before 3.12 the value held may not be an exception object yet: this
    // makes it one, as the interpreter does once the exception is caught
    // (nothing changes when that fails).
    void normalize();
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
// The globals of the frames of those entries: the module's namespace, given
// at start-up (borrowed; NULL, the default, gives each frame a fresh dict).
void set_traceback_globals(PyObject* globals);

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

// Runs the body of a Python-visible function: an exception gets the
// function's traceback entry and becomes a NULL return.
template <class F>
PyObject* python_entry(
    const char* name, F&& body,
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

}  // namespace rs
