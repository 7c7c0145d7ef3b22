// A list argument read entry by entry, and each entry's value (see
// convert.h): the kinds of object taken, the sequence walked as its iterator
// gives it, and every entry converted to a double or a 32-bit integer.
#include <cstring>
#include <exception>

#include "convert.h"

namespace ondrel::convert {

Read read_number(PyObject* item, double& out) {
    const PyNumberMethods* nb = Py_TYPE(item)->tp_as_number;
    if (PyLong_Check(item) && nb->nb_float == PyLong_Type.tp_as_number->nb_float) {
        // An int, a bool, an int subclass of the same float(): no code of the
        // object's own runs, and the only failure is the library's refusal.
        const double v = PyLong_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) {  // OverflowError
            PyErr_Clear();
            return Read::too_large;
        }
        out = v;
        return Read::number;
    }
    if (nb != nullptr && nb->nb_float != nullptr) {  // a float (subclass), or the object's own __float__
        const double v = PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) return Read::raised;
        out = v;
        return Read::number;
    }
    if (nb != nullptr && nb->nb_index != nullptr) {  // the object's own __index__
        PyObject* index = PyNumber_Index(item);
        if (index == nullptr) return Read::raised;
        const double v = PyLong_AsDouble(index);
        Py_DECREF(index);
        if (v == -1.0 && PyErr_Occurred()) {  // OverflowError
            PyErr_Clear();
            return Read::too_large;
        }
        out = v;
        return Read::number;
    }
    // No conversion of its own. float() once more for the numbers it still
    // takes (a str, bytes or buffer of a type with __int__), as the binding
    // library's own conversion does; its refusal is the library's.
    if (PyNumber_Check(item)) {
        PyObject* f = PyNumber_Float(item);
        if (f != nullptr) {
            out = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
            return Read::number;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return Read::raised;
        PyErr_Clear();
    }
    return Read::not_a_number;
}

namespace {

// An entry that is not a float itself, as a double. False with a Python
// error set when it is refused or its conversion fails. Kept out of the
// loops, which inline only the test for a float.
[[gnu::noinline]] bool number_value(PyObject* item, const Where& w, Py_ssize_t i, double& out) {
    switch (read_number(item, out)) {
        case Read::number:
            return true;
        case Read::raised:
            return false;
        case Read::too_large:
            return refuse_number(w, i, item, true);
        case Read::not_a_number:
            break;
    }
    return refuse_number(w, i, item, false);
}

// One entry as a double. False with a Python error set when it is refused
// or its conversion fails.
bool entry_value(PyObject* item, const Where& w, Py_ssize_t i, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    return number_value(item, w, i, out);
}

// An entry that is not an int itself, as an integer (of any size). False with
// a Python error set when it is refused or its conversion fails. Kept out of
// the loops, as number_value is.
[[gnu::noinline]] bool index_value(PyObject* item, const Where& w, Py_ssize_t i, long& out) {
    if (PyFloat_Check(item) || !PyIndex_Check(item)) return refuse_integer(w, i, item);
    PyObject* index = PyNumber_Index(item);  // the object's own __index__
    if (index == nullptr) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    return overflow == 0 || refuse_range(w, i, nullptr);
}

// One entry as a 32-bit integer. False with a Python error set when it is
// refused or its conversion fails.
bool entry_value(PyObject* item, const Where& w, Py_ssize_t i, std::int32_t& out) {
    long v = 0;
    if (PyLong_CheckExact(item)) {
        int overflow = 0;
        v = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0) return refuse_range(w, i, nullptr);
    } else if (!index_value(item, w, i, v)) {
        return false;
    }
    if (v < kInt32Min || v > kInt32Max) return refuse_range(w, i, &v);
    out = static_cast<std::int32_t>(v);
    return true;
}

// The kinds of object a list argument takes (see convert.h).
bool list_kind(PyObject* src) {
    if (PySequence_Check(src)) return !PyUnicode_Check(src) && !PyBytes_Check(src);
    if (PyGen_Check(src) || PyAnySet_Check(src)) return true;
    if (PyType_Check(src)) return false;
    const char* name = Py_TYPE(src)->tp_name;
    for (const char* view : {"dict_keys", "dict_values", "dict_items", "map", "zip"})
        if (std::strcmp(name, view) == 0) return true;
    return false;
}

// Reads the sequence `seq` entry by entry into `out`. False with a Python
// error set when it fails.
template <class List>
bool read_entries(PyObject* seq, List& out, const Where& w) {
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) > out.max_size()) return refuse_length(w, n, out.max_size());
    out.reserve(static_cast<std::size_t>(n));
    typename List::value_type v{};
    SignalCheck signals;
    if (PyTuple_CheckExact(seq)) {  // the tuple holds its entries
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (signals.interrupted() || !entry_value(PyTuple_GET_ITEM(seq, i), w, i, v)) return false;
            out.push_back(v);
        }
        return true;
    }
    if (PyList_CheckExact(seq)) {  // as the list's iterator reads it: the length may change under Python code
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            if (signals.interrupted()) return false;
            PyObject* item = PyList_GET_ITEM(seq, i);
            Py_INCREF(item);
            const bool ok = entry_value(item, w, i, v);
            Py_DECREF(item);
            if (!ok) return false;
            out.push_back(v);
        }
        return true;
    }
    PyObject* it = PyObject_GetIter(seq);
    if (it == nullptr) return false;
    PyObject* item = nullptr;
    try {
        for (Py_ssize_t i = 0; (item = PyIter_Next(it)) != nullptr; ++i) {
            const bool ok = !signals.interrupted() && entry_value(item, w, i, v);
            Py_CLEAR(item);
            if (!ok) break;
            out.push_back(v);
        }
    } catch (const std::exception&) {
        Py_XDECREF(item);
        Py_DECREF(it);
        throw;
    }
    Py_DECREF(it);
    return !PyErr_Occurred();
}

// A new list of every entry that iterating over `src` gives (a set, a
// generator, a map or a dictionary's view), taken before any is converted;
// null with a Python error set when the iteration fails or is interrupted.
PyObject* consumed(PyObject* src) {
    PyObject* it = PyObject_GetIter(src);
    if (it == nullptr) return nullptr;
    PyObject* list = PyList_New(0);
    SignalCheck signals;
    PyObject* item = nullptr;
    while (list != nullptr && (item = PyIter_Next(it)) != nullptr) {
        const bool ok = !signals.interrupted() && PyList_Append(list, item) == 0;
        Py_DECREF(item);
        if (!ok) Py_CLEAR(list);
    }
    Py_DECREF(it);
    if (list != nullptr && PyErr_Occurred()) Py_CLEAR(list);
    return list;
}

// Converts `src` into `out` (replaced whole). False when `src` is not of a
// kind a list argument takes (nothing is read); throws
// pybind11::error_already_set for a refused entry and for an exception raised
// while reading, std::bad_alloc when memory runs out.
template <class List>
bool load_list_as(PyObject* src, List& out, const Where& w) {
    if (!list_kind(src)) return false;
    out.clear();
    const int read = load_buffer(src, out, w);
    if (read < 0) throw pybind11::error_already_set();
    if (read > 0) return true;
    PyObject* seq = src;
    if (!PySequence_Check(src)) {
        seq = consumed(src);
        if (seq == nullptr) throw pybind11::error_already_set();
    }
    bool ok = false;
    try {
        ok = read_entries(seq, out, w);
    } catch (const std::exception&) {
        if (seq != src) Py_DECREF(seq);
        throw;
    }
    if (seq != src) Py_DECREF(seq);
    if (!ok) throw pybind11::error_already_set();
    return true;
}

}  // namespace

bool load_list(PyObject* src, Tensor::Values& out, const Where& w) { return load_list_as(src, out, w); }
bool load_list(PyObject* src, Tensor::Indices& out, const Where& w) { return load_list_as(src, out, w); }

}  // namespace ondrel::convert
