// Binding the arguments of a call to the parameters of a function.
#include "py_binding.hpp"

#include "error_notes.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace rs {

namespace {

// ---------------------------------------------------------------------------
// Notes on binding failures (error_notes.hpp): the parameters, the one
// missing, and the parameter a misspelt keyword may have meant.
// ---------------------------------------------------------------------------
std::string utf8_of(PyObject* name) {
    // The UTF-8 buffer belongs to the str object, so it is copied into the returned string. A str
    // with a lone surrogate has no UTF-8 form: that error is cleared and the name shows as "?".
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (s == nullptr) PyErr_Clear();
    return s ? s : "?";
}

// "name(a, b, c)"
std::string signature_text(const SignatureRef& sig) {
    std::string text = std::string(sig.name) + "(";
    for (Py_ssize_t p = 0; p < sig.count; ++p) {
        if (p > 0) text += ", ";
        text += sig.parameters[p];
    }
    return text + ")";
}

// The cost of editing `a` into `b`: 2 for an insertion, a deletion or a
// replacement, 1 for a replacement that changes only the case.
int edit_cost(const std::string& a, const std::string& b) {
    // Only one row of the table is kept: after pass i, row[j] is the cost of turning the first i
    // bytes of a into the first j bytes of b. The diagonal variable saves the entry of the
    // previous row that the update overwrites.
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(2 * j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(2 * i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // std::tolower needs a value in the range of unsigned char; a plain char from a
            // multi-byte UTF-8 sequence may be negative.
            const unsigned char x = a[i - 1], y = b[j - 1];
            const int change = x == y ? 0 : std::tolower(x) == std::tolower(y) ? 1 : 2;
            const int best = std::min({row[j] + 2, row[j - 1] + 2, diagonal + change});
            diagonal = row[j];
            row[j] = best;
        }
    }
    return row[b.size()];
}

// The parameter closest to `keyword`, if one is close enough to be meant
// (the interpreter's rule for its own suggestions), or "".
std::string meant_parameter(const SignatureRef& sig, const std::string& keyword) {
    std::string best;
    int best_cost = 0;
    for (Py_ssize_t p = 0; p < sig.count; ++p) {
        const std::string name = sig.parameters[p];
        // The limit grows with both lengths. For 'limter' and 'limiter' it is (6 + 7 + 3) * 2 / 6
        // = 5, and the one insertion costs 2, so the name qualifies. On equal costs the earlier
        // parameter stays.
        const int limit = static_cast<int>((keyword.size() + name.size() + 3) * 2 / 6);
        const int cost = edit_cost(keyword, name);
        if (cost <= limit && (best.empty() || cost < best_cost)) best = name, best_cost = cost;
    }
    return best;
}

// "the keyword 'limter' names no parameter of f: did you mean 'limiter'?"
std::string unknown_keyword_text(const SignatureRef& sig, PyObject* key) {
    const std::string keyword = utf8_of(key);
    const std::string meant = meant_parameter(sig, keyword);
    std::string text = "the keyword '" + keyword + "' names no parameter of " + sig.name;
    if (!meant.empty()) return text + ": did you mean '" + meant + "'?";
    return text + "; its parameters: " + signature_text(sig);
}

bool among_keywords(PyObject* kwnames, const char* parameter) {
    for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k)
        if (utf8_of(PyTuple_GET_ITEM(kwnames, k)) == parameter) return true;
    return false;
}

// The count error: how many were given, or which parameters are missing;
// then the keywords that name no parameter.
void note_count_error(const SignatureRef& sig, Py_ssize_t nargs, PyObject* kwnames) {
    add_note([&] {
        if (nargs > sig.count)
            return signature_text(sig) + " takes " + std::to_string(sig.count) +
                   " arguments; it was given " + std::to_string(nargs) + " by position";
        std::string missing;
        // The first nargs parameters are filled by position, so only later ones can be missing;
        // the position shown counts from 0.
        for (Py_ssize_t p = nargs; p < sig.count; ++p)
            if (!among_keywords(kwnames, sig.parameters[p])) {
                if (!missing.empty()) missing += ", ";
                missing +=
                    "'" + std::string(sig.parameters[p]) + "' (position " + std::to_string(p) + ")";
            }
        return signature_text(sig) + ": missing " + missing;
    });
    for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        add_note([&] {
            for (Py_ssize_t p = 0; p < sig.count; ++p)
                if (utf8_of(key) == sig.parameters[p]) return std::string();
            return unknown_keyword_text(sig, key);
        });
    }
}

// The message prints given, while nargs is the number passed by position. They differ when
// keywords fill parameters: for f(a, b, c) called as f(1, b=2), nargs is 1 and the message says 2
// given, because the search stopped at c. The exception is set first, so that the notes have one
// to attach to.
[[noreturn]] void count_error(const SignatureRef& sig, Py_ssize_t given, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, "exactly", sig.count, sig.count == 1 ? "" : "s", given);
    note_count_error(sig, nargs, kwnames);
    rethrow_python_error();
}

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

// Position of `name` among the keywords, or -1.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
    // Identity is tried over the whole tuple first, since keyword names written in Python source
    // are usually interned like the keys; text is compared only when that finds nothing. kwnames
    // must not be NULL here.
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return k;
    for (Py_ssize_t k = 0; k < n; ++k)
        if (same_name(PyTuple_GET_ITEM(kwnames, k), name)) return k;
    return -1;
}

Py_ssize_t find_parameter(const SignatureRef& sig, PyObject* key) {
    for (Py_ssize_t p = 0; p < sig.count; ++p)
        if (sig.keys[p] == key) return p;
    for (Py_ssize_t p = 0; p < sig.count; ++p)
        if (same_name(key, sig.keys[p])) return p;
    return -1;
}

}  // namespace

void bind_arguments(const SignatureRef& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Checked before the copy, which would otherwise write past the sig.count entries of out.
    if (nargs > sig.count) count_error(sig, nargs, nargs, kwnames);
    for (Py_ssize_t p = 0; p < nargs; ++p) out[p] = args[p];
    if (nkw == 0) {
        if (nargs != sig.count) count_error(sig, nargs, nargs, nullptr);
        return;
    }
    // A vectorcall stores the keyword values right after the positional ones, in the order of
    // kwnames, so kwvalues[k] belongs to name k.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t used = 0;
    for (Py_ssize_t p = nargs; p < sig.count; ++p) {
        // A missing parameter is reported before an unknown or repeated keyword; out may be partly
        // filled by then.
        const Py_ssize_t k = find_keyword(kwnames, sig.keys[p]);
        if (k < 0) count_error(sig, p, nargs, kwnames);
        out[p] = kwvalues[k];
        ++used;
    }
    if (used == nkw) return;
    // Reached when some keyword filled nothing. For f(a, b) called as f(1, 2, a=3), used is 0 of 1
    // and a is parameter 0, below nargs, so it has two values; an unknown name gives -1 and takes
    // the other branch.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t p = find_parameter(sig, key);
        if (p >= nargs) continue;
        if (p >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
        else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         key);
            add_note([&] { return unknown_keyword_text(sig, key); });
        }
        rethrow_python_error();
    }
}

}  // namespace rs
