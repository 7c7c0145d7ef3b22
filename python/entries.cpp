// A list argument read entry by entry, and each entry's value (see
// convert.h): the kinds of object taken, the sequence walked as its iterator
// gives it, and every entry converted to a double or a 32-bit integer.
#include <cstring>
#include <exception>

#include "convert.h"

namespace ondrel::convert {

namespace {

// One entry as a double. False with TypeError set when it is refused.
bool entry_value(PyObject* item, const Where& w, Py_ssize_t i, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) {
        const bool number = PyNumber_Check(item) != 0;
        if (number) {  // float() once more, as the binding library's own conversion does
            PyErr_Clear();
            PyObject* f = PyNumber_Float(item);
            if (f != nullptr) {
                v = PyFloat_AsDouble(f);  // a float: cannot fail
                Py_DECREF(f);
                out = v;
                return true;
            }
        }
        PyObject* cause = PyErr_GetRaisedException();
        const bool overflow = PyErr_GivenExceptionMatches(cause, PyExc_OverflowError) != 0;
        if (!number) Py_CLEAR(cause);  // not a number at all: the type says it
        return refuse_number(w, i, item, overflow, cause);
    }
    out = v;
    return true;
}

// One entry as a 32-bit integer. False with TypeError set when it is refused.
bool entry_value(PyObject* item, const Where& w, Py_ssize_t i, std::int32_t& out) {
    long v = 0;
    if (PyLong_CheckExact(item)) {
        int overflow = 0;
        v = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0) return refuse_range(w, i, nullptr);
    } else {
        if (PyFloat_Check(item) || !PyIndex_Check(item)) return refuse_integer(w, i, item, nullptr);
        v = PyLong_AsLong(item);  // through __index__
        if (v == -1 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return refuse_range(w, i, nullptr);
            }
            return refuse_integer(w, i, item, PyErr_GetRaisedException());
        }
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
    if (PyTuple_CheckExact(seq)) {  // the tuple holds its entries
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!entry_value(PyTuple_GET_ITEM(seq, i), w, i, v)) return false;
            out.push_back(v);
        }
        return true;
    }
    if (PyList_CheckExact(seq)) {  // as the list's iterator reads it: the length may change under Python code
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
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
            const bool ok = entry_value(item, w, i, v);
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
        seq = PySequence_Tuple(src);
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
