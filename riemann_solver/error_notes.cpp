// Notes on the exception being raised, on request (see the header).
#include "error_notes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rs {

namespace {

// The attribute names the notes look up, each made once and kept for the
// process (a name made anew for every lookup would be kept by the
// interpreter's attribute cache).
enum class Name { dev_mode, add_note, module, qualname, shape, dtype, flags, writeable };

// obj.<name>, or NULL with nothing raised.
Ref attribute(PyObject* obj, Name n) {
    static const char* const texts[] = {"dev_mode", "add_note", "__module__", "__qualname__",
                                        "shape",    "dtype",    "flags",      "writeable"};
    static PyObject* names[sizeof texts / sizeof texts[0]] = {};
    PyObject*& name = names[static_cast<int>(n)];
    if (name == nullptr) name = PyUnicode_InternFromString(texts[static_cast<int>(n)]);
    Ref value(name != nullptr ? PyObject_GetAttr(obj, name) : nullptr);
    if (!value) PyErr_Clear();
    return value;
}

#if PY_VERSION_HEX >= 0x030B0000

// sys.flags.dev_mode (no exception may be set).
bool read_dev_mode() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) return false;
    Ref dev_mode = attribute(flags, Name::dev_mode);
    const int on = dev_mode ? PyObject_IsTrue(dev_mode.get()) : 0;
    PyErr_Clear();
    return on == 1;
}

// The switch: RIEMANN_SOLVER_NOTES=1, read anew for every note, or
// development mode, which is fixed for the life of the process and read on
// the first failure (with the exception held aside).  Without either,
// nothing of the interpreter is touched.
bool notes_wanted() {
    const char* setting = std::getenv("RIEMANN_SOLVER_NOTES");
    if (setting != nullptr && std::strcmp(setting, "1") == 0) return true;
    static int dev_mode = -1;  // not read yet
    if (dev_mode < 0) {
        const HeldException held;
        dev_mode = read_dev_mode() ? 1 : 0;
    }
    return dev_mode == 1;
}

#endif  // 3.11 on

}  // namespace

void notes_detail::add(Make make, void* context) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    if (!PyErr_Occurred() || !notes_wanted()) return;
    // The exception being raised, put back as it was (whatever making the
    // note raised is dropped) when this goes.
    HeldException held;
    held.normalize();
    PyObject* exception = held.value();
    if (exception == nullptr) return;
    try {
        const std::string note = make(context);
        if (note.empty()) return;
        Ref text(
            PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
        Ref add_note = attribute(exception, Name::add_note);
        if (text && add_note) Ref(PyObject_CallOneArg(add_note.get(), text.get()));
    } catch (...) {
        // No note, and the exception goes on as it came.
    }
#else
    (void)make, (void)context;
#endif
}

void add_note(const char* note) noexcept {
    add_note([&] { return std::string(note); });
}

std::string number_text(double x) {
    // Python's repr: the shortest digits that give x back, in positional
    // notation for a decimal exponent from -5 to 15, else in exponential
    // notation with a sign and at least two digits in the exponent.
    if (std::isnan(x)) return "nan";
    const std::string sign = std::signbit(x) ? "-" : "";
    if (std::isinf(x)) return sign + "inf";
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    if (error != std::errc()) return "?";
    const std::string scientific(buffer, end);  // "d.ddde+XX" or "de-XX"
    const auto e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(scientific.substr(e + 1));
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point <= -4 || point > 16) {
        std::string mantissa = digits.substr(0, 1);
        if (n > 1) mantissa += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        return sign + mantissa + (exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") +
               std::to_string(magnitude);
    }
    if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
    if (point >= n) return sign + digits + std::string(point - n, '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

namespace {

// str(o), or "" (nothing raised) when that fails.
std::string str_of(PyObject* o) {
    if (o == nullptr) {
        PyErr_Clear();
        return "";
    }
    Ref s(PyObject_Str(o));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "";
    }
    return utf8;
}

std::string attribute_text(PyObject* o, Name name) { return str_of(attribute(o, name).get()); }

// The type's name, with its module unless that is builtins.
std::string type_name(PyTypeObject* type) {
    PyObject* t = reinterpret_cast<PyObject*>(type);
    const std::string module = attribute_text(t, Name::module);
    const std::string name = attribute_text(t, Name::qualname);
    if (name.empty()) return type->tp_name;
    return module.empty() || module == "builtins" ? name : module + "." + name;
}

}  // namespace

std::string value_text(PyObject* value) {
    const std::string type = type_name(Py_TYPE(value));
    // An array: its shape and dtype, not its entries.
    const Ref shape = attribute(value, Name::shape), dtype = attribute(value, Name::dtype);
    if (shape && dtype) {
        std::string text =
            type + " of shape " + str_of(shape.get()) + " and dtype " + str_of(dtype.get());
        const Ref flags = attribute(value, Name::flags);
        const Ref writeable = flags ? attribute(flags.get(), Name::writeable) : Ref();
        if (writeable.get() == Py_False) text += ", read-only";
        return text;
    }
    Ref repr(PyObject_Repr(value));
    std::string text = str_of(repr.get());
    if (const auto newline = text.find('\n'); newline != std::string::npos)
        text = text.substr(0, newline) + " ...";
    constexpr std::size_t kLongest = 80;
    if (text.size() > kLongest) text = text.substr(0, kLongest - 4) + " ...";
    if (text.empty()) return "an object of type " + type;
    return text + " (" + type + ")";
}

Ref checked_noting(PyObject* owned, const char* what, PyObject* value) {
    if (owned == nullptr) {
        add_note([&] { return std::string(what) + ": " + value_text(value); });
        rethrow_python_error();
    }
    return Ref(owned);
}

}  // namespace rs
