// The texts of the conversions' refusals (see convert.h). Each names the
// member, and the argument where there is one, says what was found and stays
// short: it never shows the argument itself, and quotes a type's name only up
// to a bounded length.
#include <cstring>
#include <string>

#include "convert.h"

namespace ondrel::convert {

namespace {

// The longest type name a message quotes: a class may carry a name of any
// length, and the messages stay short.
constexpr std::size_t kTypeNameChars = 100;

std::string entry_text(const Where& w, Py_ssize_t i) {
    std::string s = std::string(w.member) + ": entry " + std::to_string(i);
    if (w.argument) s += std::string(" of ") + w.argument;
    return s;
}

// "a str", "an int", "a numpy.float32": the entry's type with its article.
std::string type_text(PyObject* item) {
    std::string name = Py_TYPE(item)->tp_name;
    if (name.size() > kTypeNameChars) name = name.substr(0, kTypeNameChars) + "...";
    const bool vowel = !name.empty() && std::strchr("aeiouAEIOU", name[0]) != nullptr;
    return (vowel ? "an " : "a ") + name;
}

bool type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

}  // namespace

bool refuse_range(const Where& w, Py_ssize_t i, const long* value) {
    const std::string found = value ? std::to_string(*value) + "," : std::string(" an integer");
    return type_error(entry_text(w, i) + " is" + (value ? " " : "") + found + " outside the 32-bit range " +
                      std::to_string(kInt32Min) + ".." + std::to_string(kInt32Max));
}

bool refuse_integer(const Where& w, Py_ssize_t i, PyObject* item) {
    return type_error(entry_text(w, i) + " is " + type_text(item) + ", not an integer");
}

bool refuse_number(const Where& w, Py_ssize_t i, PyObject* item, bool overflow) {
    return type_error(entry_text(w, i) + " is " + type_text(item) +
                      (overflow ? " too large for a double" : ", not a number"));
}

bool refuse_dimensions(const Where& w, int ndim) {
    return type_error(std::string(w.member) + ": " + (w.argument ? w.argument : std::string("the value")) + " has " +
                      std::to_string(ndim) +
                      " dimensions; pass a flat sequence, e.g. a.ravel() of a numpy array (its values in "
                      "row-major order)");
}

bool refuse_length(const Where& w, Py_ssize_t n, std::size_t max_size) {
    // A __len__ that no list can hold (std::vector's reserve would throw a
    // length_error naming nothing).
    const std::string message = std::string(w.member) + ": __len__ of " + (w.argument ? w.argument : "the sequence") +
                                " reports " + std::to_string(n) + " entries, more than a list can hold (at most " +
                                std::to_string(max_size) + ")";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

}  // namespace ondrel::convert
