// The lists that reading data, grad and shape gives (see convert.h): a new
// Python list of the field's entries, or MemoryError when the list or any
// entry cannot be allocated.
#include "convert.h"

namespace ondrel::convert {

namespace {

PyObject* entry_object(double v) { return PyFloat_FromDouble(v); }
PyObject* entry_object(std::int32_t v) { return PyLong_FromLong(v); }

template <class List>
PyObject* new_list_of(const List& values) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = entry_object(values[static_cast<std::size_t>(i)]);
        if (item == nullptr) {
            Py_DECREF(list);  // the entries not yet set are null, which the list's release skips
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

}  // namespace

PyObject* new_list(const Tensor::Values& values) { return new_list_of(values); }
PyObject* new_list(const Tensor::Indices& values) { return new_list_of(values); }

}  // namespace ondrel::convert
