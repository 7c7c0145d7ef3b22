// The scalar integer arguments (rows, cols, block_size; see convert.h): taken
// only from an object with __index__ that is not a float, within 32 bits.
// Anything else is an argument mismatch, which the binding library reports
// with the member's signature.
#include "convert.h"

namespace ondrel::convert {

bool load_int32(PyObject* src, int& out) {
    if (PyFloat_Check(src) || !PyIndex_Check(src)) return false;
    const long v = PyLong_AsLong(src);  // through __index__
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < kInt32Min || v > kInt32Max) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace ondrel::convert
