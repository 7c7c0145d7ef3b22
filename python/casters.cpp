// The scalar arguments (see convert.h): rows, cols and block_size, taken
// only from an object with __index__ that is not a float, within 32 bits;
// the step size, taken as an entry of a list of doubles is. Anything else is
// an argument mismatch, which the binding library reports with the member's
// signature; an exception that the object's own __index__ or __float__
// raises comes out of the call as it was raised.
#include "convert.h"

namespace ondrel::convert {

bool load_int32(PyObject* src, int& out) {
    int overflow = 0;
    long v = 0;
    if (PyLong_CheckExact(src)) {
        v = PyLong_AsLongAndOverflow(src, &overflow);
    } else {
        if (PyFloat_Check(src) || !PyIndex_Check(src)) return false;
        PyObject* index = PyNumber_Index(src);
        if (index == nullptr) throw pybind11::error_already_set();
        v = PyLong_AsLongAndOverflow(index, &overflow);
        Py_DECREF(index);
    }
    if (overflow != 0 || v < kInt32Min || v > kInt32Max) return false;
    out = static_cast<int>(v);
    return true;
}

bool load_double(PyObject* src, double& out) {
    switch (read_number(src, out)) {
        case Read::number:
            return true;
        case Read::raised:
            throw pybind11::error_already_set();
        case Read::not_a_number:
        case Read::too_large:
            break;
    }
    return false;
}

}  // namespace ondrel::convert
