// Validation of an exported buffer: the number of axes, an element format
// that describes one native double, and direct access.
#include "buffer_check.hpp"

namespace rs {

namespace {

// Accepts a Py_buffer only if its elements can be read as native doubles by plain stride
// arithmetic. check_buffer() tests the axes, the format, the item size and the suboffsets in that
// order, and the first failure decides the ValueError. check_format() walks the format string, and
// describe_element() names what it found, or gives null for an unknown code.
const char* describe_element(char code, bool complex) {
    switch (code) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'O': return "Python object";
        case 's':
        case 'p': return "a string";
        case 'T': return "a struct";
        case '\0': return "end";
        default: return nullptr;
    }
}

// The element format must describe exactly one native double.
void check_format(const char* format) {
    // Under the buffer protocol a null format means unsigned bytes, so it is refused as 'unsigned
    // char'.
    const char* p = format ? format : "B";
    for (;; ++p) {
        // Native and little-endian marks are skipped, so "<d" passes while ">d" is refused below.
        if (*p == '@' || *p == '=' || *p == '<' || *p == '^') continue;
        if (*p == '>' || *p == '!')
            raise(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
        break;
    }
    // A repeat count ("8s" for an 8-byte string) leaves the element type to
    // the character that follows.
    while (*p >= '0' && *p <= '9') ++p;
    // A 'Z' prefix marks a complex element: "Zd" is refused although its base code is d.
    const bool complex = *p == 'Z';
    if (complex) ++p;
    const char code = *p;
    if (code == 'd' && !complex) {
        // Nothing may follow the d: "dd" fails with "expected end but got 'double'".
        if (p[1] == '\0') return;
        const char* tail = describe_element(p[1], false);
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                     "end", "", tail ? tail : "unparsable format string");
        rethrow_python_error();
    }
    const char* got = describe_element(code, complex);
    // Only f, d and g have complex forms, so "Zi" counts as not understood even though i alone has
    // a name.
    if (got == nullptr || (complex && code != 'f' && code != 'd' && code != 'g')) {
        PyErr_Format(PyExc_ValueError,
                     "Does not understand character buffer dtype format string ('%c')", code);
        rethrow_python_error();
    }
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 "double", "'", got);
    rethrow_python_error();
}

}  // namespace

void check_buffer(const Py_buffer& b, int ndim) {
    if (b.ndim != ndim) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, b.ndim);
        rethrow_python_error();
    }
    check_format(b.format);
    // This also catches repeat counts, which check_format() skips: "2d" passes there but has
    // 16-byte items.
    if (b.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zd byte%s) does not match size of 'double' (8 bytes)",
                     b.itemsize, b.itemsize == 1 ? "" : "s");
        rethrow_python_error();
    }
    // A suboffset of 0 or more means a pointer must be followed on that axis, which the views'
    // address arithmetic does not do. An empty buffer has no element to reach, so it is exempt.
    if (b.len > 0 && b.suboffsets != nullptr) {
        for (int a = 0; a < ndim; ++a) {
            if (b.suboffsets[a] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", a);
                rethrow_python_error();
            }
        }
    }
}

}  // namespace rs
