// Notes on the exception being raised (BaseException.add_note, Python 3.11
// on), which help a user understand a failure: the argument that could not
// be converted, the shape that was needed, the interface and the values of a
// division by zero, what a material law gave back.
//
// Only on request: while Python runs in development mode (-X dev,
// PYTHONDEVMODE=1) or with RIEMANN_SOLVER_NOTES=1 in the environment; never
// otherwise.  The switch is read only by the functions below, which are only
// called while an exception is on its way (from a catch handler, or on a
// raise path), so a call that succeeds never reads it; development mode,
// fixed for the life of the process, is read on the first failure only, so
// that without the switch a failure touches nothing of the interpreter.  A note changes
// nothing but the exception's __notes__: its type, message and traceback
// stay as they are, and whatever goes wrong while a note is made is dropped.
// Python 3.10 has no notes: nothing is done there.
#pragma once

#include "py_errors.hpp"

#include <concepts>
#include <string>
#include <type_traits>

namespace rs {

namespace notes_detail {
using Make = std::string (*)(void*);
void add(Make make, void* context) noexcept;
}  // namespace notes_detail

// Adds the note make() makes to the exception being raised, if notes are
// wanted.  make() runs only then, with the exception held aside, so it may
// run Python code (value_text); whatever it raises or throws is dropped.
template <class Make>
    requires std::invocable<Make&>
void add_note(Make&& make) noexcept {
    using F = std::remove_reference_t<Make>;
    notes_detail::add([](void* f) -> std::string { return (*static_cast<F*>(f))(); },
                      const_cast<void*>(static_cast<const void*>(&make)));
}
// The same with a note that is a constant.  (A note built from values is
// built in make(): nothing of it is then done without the switch, and
// nothing it throws can replace the exception.)
void add_note(const char* note) noexcept;

// Texts for notes: a double as Python's repr writes it (without Python),
// and a Python value as "repr (type)", shortened (for an array: its type,
// shape and dtype); value_text runs Python code, so only within make().
std::string number_text(double x);
std::string value_text(PyObject* value);

// Whether the exception being raised is a `type`.
inline bool raising(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// Ref::checked(owned), a failure noted as "`what`: value_text(value)".
Ref checked_noting(PyObject* owned, const char* what, PyObject* value);

// number.to_double() (a Number of material.hpp), a failure noted as "`what`
// is value_text(number.object()), which could not be taken as a double".
template <class Number>
double to_double_noting(const Number& number, const char* what) {
    try {
        return number.to_double();
    } catch (const PyErrorRaised&) {
        add_note([&] {
            return std::string(what) + " is " + value_text(number.object()) +
                   ", which could not be taken as a double";
        });
        throw;
    }
}

}  // namespace rs
