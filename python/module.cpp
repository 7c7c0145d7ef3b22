// The Python module `ondrel`: registers the class Tensor and the function
// embedding_concat. Each member is one call into the core; the only logic
// here is the guard against receivers and operands that hold no tensor, the
// names that refused conversions report, and the entry point's refusal of
// subinterpreters. The two training helpers are members on the Python side
// only; their bodies are the core's (training.h). The list arguments and the
// scalar arguments are converted, and the property reads' lists built, by
// the casters that convert.h declares; binding_types.cpp guards the binding
// library's types that Python reaches.
//
// pybind11 converts `None` to an empty shared_ptr, which `need` turns into a
// TypeError before the core is entered. An instance made by Tensor.__new__
// without a factory holds no tensor either: every receiver and operand is
// taken as the shared_ptr holder, so pybind11 refuses such an object while
// converting the arguments (RuntimeError "Unable to cast from non-held to
// held instance ..."), before any member body runs. Exceptions keep
// pybind11's default translation.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "binding_types.h"
#include "convert.h"
#include "tensor.h"
#include "training.h"

namespace py = pybind11;
using ondrel::Tensor;
using Ref = Tensor::Ref;

namespace {

using ondrel::DoubleArg;
using ondrel::Int32Arg;
using ondrel::ListArg;
using ondrel::ListRead;

constexpr char kData[] = "data";
constexpr char kGrad[] = "grad";
constexpr char kShape[] = "shape";
constexpr char kCrossEntropy[] = "cross_entropy";
constexpr char kTargets[] = "targets";
constexpr char kEmbeddingConcat[] = "embedding_concat";
constexpr char kIndices[] = "indices";

}  // namespace

namespace {

const Ref& need(const Ref& t, const char* what) {
    if (!t) throw py::type_error(std::string(what) + ": expected an ondrel.Tensor, got no tensor");
    return t;
}

// Property accessors under the property's name, so that a refused call
// ("data(): incompatible function arguments ...") names it as every other
// member's message does; pybind11 leaves them unnamed otherwise.
template <class F>
py::cpp_function reader(const char* name, F f) {
    return py::cpp_function(std::move(f), py::name(name));
}
template <class F>
py::cpp_function writer(const char* name, F f) {
    return py::cpp_function(std::move(f), py::name(name), py::is_setter());
}

}  // namespace

// The registration, the binding library's execution step for the module
// (the second half of PYBIND11_MODULE), defined below the entry point.
static int pybind11_exec_ondrel(PyObject* module);

// The entry point: the binding library's own (PYBIND11_MODULE_PYINIT, the
// first half of PYBIND11_MODULE, as pybind11 3.1 writes it), with one step
// more. The module declares that it does not support subinterpreters, but
// only an isolated subinterpreter enforces the declaration; a legacy one
// (sharing the main interpreter's lock and settings) would load the module
// and keep the binding library's per-interpreter records, which nothing
// frees. So every interpreter but the main one is refused, with the message
// an isolated one gives, after the version check and before the binding
// library allocates anything (ensure_internals). Another release of the
// binding library may change its steps, so the build stops under one until
// they are compared and the version here and the pin in pyproject.toml are
// moved.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "module.cpp's entry point repeats PYBIND11_MODULE_PYINIT of pybind11 3.1: check it against this release's"
#endif
PYBIND11_PLUGIN_IMPL(ondrel) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module ondrel does not support loading in subinterpreters");
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots =
            py::detail::init_slots(&pybind11_exec_ondrel, py::multiple_interpreters::not_supported());
        static PyModuleDef def{PyModuleDef_HEAD_INIT,
                               /*m_name=*/"ondrel",
                               /*m_doc=*/nullptr,
                               /*m_size=*/0,
                               /*m_methods=*/nullptr,
                               /*m_slots=*/slots.data(),
                               /*m_traverse=*/nullptr,
                               /*m_clear=*/nullptr,
                               /*m_free=*/nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(ondrel, m) {
    ondrel::guard_binding_types();
    py::class_<Tensor, Ref>(m, "Tensor")
        .def_static("zeros", [](Int32Arg rows, Int32Arg cols) { return Tensor::zeros(rows.value, cols.value); })
        .def_static("randn", [](Int32Arg rows, Int32Arg cols) { return Tensor::randn(rows.value, cols.value); })
        .def_property(
            "data", reader("data", [](const Ref& t) { return ListRead<Tensor::Values>{need(t, "data")->data}; }),
            writer("data",
                   [](const Ref& t, ListArg<Tensor::Values, kData> v) { need(t, "data")->data = std::move(v.list); }))
        .def_property(
            "grad", reader("grad", [](const Ref& t) { return ListRead<Tensor::Values>{need(t, "grad")->gradient()}; }),
            writer("grad", [](const Ref& t,
                              ListArg<Tensor::Values, kGrad> v) { need(t, "grad")->set_grad(std::move(v.list)); }))
        .def_property(
            "shape", reader("shape", [](const Ref& t) { return ListRead<Tensor::Indices>{need(t, "shape")->shape}; }),
            writer("shape", [](const Ref& t,
                               ListArg<Tensor::Indices, kShape> v) { need(t, "shape")->shape = std::move(v.list); }))
        .def("matmul", [](const Ref& t, const Ref& o) { return need(t, "matmul")->matmul(need(o, "matmul")); })
        .def("add", [](const Ref& t, const Ref& o) { return need(t, "add")->add(need(o, "add")); })
        .def("tanh", [](const Ref& t) { return need(t, "tanh")->tanh(); })
        .def("backward", [](const Ref& t) { need(t, "backward")->backward(); })
        .def("cross_entropy",
             [](const Ref& t, const ListArg<Tensor::Indices, kCrossEntropy, kTargets>& targets) {
                 return need(t, "cross_entropy")->cross_entropy_loss(targets.list);
             })
        .def("__add__", [](const Ref& t, const Ref& o) { return need(t, "__add__")->add(need(o, "__add__")); })
        .def("__matmul__",
             [](const Ref& t, const Ref& o) { return need(t, "__matmul__")->matmul(need(o, "__matmul__")); })
        .def("__repr__", [](const Ref& t) { return need(t, "__repr__")->to_string(); })
        // Without it, pickle's protocols 0 and 1 (and a direct __reduce__ call)
        // go through copyreg to the binding library's base class, which
        // refuses to be instantiated (binding_types.cpp) in words that name no
        // tensor; every protocol and copy.copy/deepcopy find this first
        // (object.__reduce_ex__ defers to an overridden __reduce__). The
        // message is CPython's own for its unpicklable types.
        .def("__reduce__",
             [](const py::object& t) -> py::object {
                 throw py::type_error(std::string("cannot pickle '") + Py_TYPE(t.ptr())->tp_name + "' object");
             })
        .def("zero_grad", [](const Ref& t) { ondrel::zero_grad(*need(t, "zero_grad")); })
        .def("sgd_step", [](const Ref& t, DoubleArg lr) { ondrel::sgd_step(*need(t, "sgd_step"), lr.value); });

    m.def("embedding_concat", [](const Ref& table, const ListArg<Tensor::Indices, kEmbeddingConcat, kIndices>& indices,
                                 Int32Arg block_size) {
        return ondrel::embedding_concat(need(table, "embedding_concat"), indices.list, block_size.value);
    });
}
