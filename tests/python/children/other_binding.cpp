// A second module built with pybind11, for test_reliability.py: what it sees
// of the library's base type, to compare before and after ondrel is
// imported. The test compiles it.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

namespace {

struct Thing {
    int value = 7;
};

}  // namespace

PYBIND11_MODULE(other_binding, m) {
    py::class_<Thing>(m, "Thing").def(py::init<>()).def_readonly("value", &Thing::value);
    // Where this module's internals are, and whether its base type still
    // allocates with the library's own function.
    m.def("internals_at", [] { return reinterpret_cast<std::uintptr_t>(&py::detail::get_internals()); });
    m.def("base_allocates_as_built", [] {
        auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
        return base->tp_new == py::detail::pybind11_object_new;
    });
}
