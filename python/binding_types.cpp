// The binding library's own types that Python reaches from the module: the
// class's base type (pybind11_object, Tensor.__base__), and the type of the
// records behind its functions (the __self__ of every member). The library
// allocates or initialises their instances with functions that throw a C++
// exception through C when they are called from Python for a type they do
// not serve; the exception cannot pass the interpreter's C frames, and the
// process aborts. Each is replaced here by one that refuses with TypeError,
// in Python's words for a type that cannot be instantiated.
//
// The base type allocates an instance of every class derived from it, and
// throws for a type that binds no C++ class: the base itself, or a Python
// subclass of it. Python reaches that in many ways: Tensor.__base__() and
// its __new__, object.__reduce__(t) and copyreg (pickle's protocols 0 and 1
// once the class's own __reduce__ is gone), a class made by calling the
// metaclass. So its allocation refuses such a type and allocates every
// other one as before. The records' type is never instantiated from Python
// at all (the library makes records by itself), so its allocation and its
// __init__ refuse always.
//
// Those guards hold only while Python cannot change the three types: a
// `__new__` assigned to the base, say, makes its allocation a Python
// function, after which CPython's own check lets object.__new__(Tensor)
// allocate a Tensor that the library never laid out, and its release reads
// through a null pointer; one assigned to the records' type lets
// object.__new__ reach the library's allocation of records, which throws. So
// the base type, the metaclass (whose __setattr__ and __call__ every
// assignment to the base and every instantiation of a class of the module
// go through) and the records' type are made immutable, as CPython's own
// types are: assigning or deleting any attribute of theirs raises
// TypeError. Tensor and the classes made from the base stay as mutable as
// any class, since every allocation of theirs passes through one of the
// guarded types first.
//
// These types are this module's own. The records' type belongs to each
// module built with the library. The base type and the metaclass live in
// the library's per-interpreter internals, which every module whose
// internals have the same name shares; this module's name carries a part of
// its own (CMakeLists.txt), so other modules keep their types as they are.
#include "binding_types.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <string_view>

namespace ondrel {

namespace {

// The part of the internals' name that CMakeLists.txt sets through the ABI
// tag (PYBIND11_STDLIB).
constexpr std::string_view kOwnInternals = "_ondrel";
static_assert(std::string_view(PYBIND11_INTERNALS_ID).find(kOwnInternals) != std::string_view::npos,
              "the binding library's internals are not this module's own: their name (PYBIND11_INTERNALS_ID) "
              "lacks the part that CMakeLists.txt sets through PYBIND11_STDLIB. This module makes the base type "
              "and the metaclass in them immutable and changes the base's allocation, which must never reach "
              "another module. Build with CMakeLists.txt; if this pybind11 no longer puts PYBIND11_STDLIB into "
              "the name, find its way to give a module internals of its own, and re-check the guards here "
              "against its base type, metaclass and function records");

// The base type's own allocation, which the guard calls for the types it
// serves.
newfunc base_new = nullptr;

PyObject* refuse_type(PyTypeObject* type) {
    PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
    return nullptr;
}

PyObject* guarded_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (pybind11::detail::all_type_info(type).empty()) return refuse_type(type);
        return base_new(type, args, kwargs);
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* refused_new(PyTypeObject* type, PyObject*, PyObject*) { return refuse_type(type); }

PyObject* refused_init(PyObject* self, PyObject*, PyObject*) { return refuse_type(Py_TYPE(self)); }

PyMethodDef refused_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(refused_init)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

// Refuses any later change to the attributes of `type`.
void make_immutable(PyTypeObject* type) {
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
}

}  // namespace

void guard_binding_types() {
    pybind11::detail::internals& internals = pybind11::detail::get_internals();
    auto* base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
    if (base->tp_new == guarded_base_new) return;  // guarded already, and immutable since
    base_new = base->tp_new;
    base->tp_new = guarded_base_new;
    make_immutable(base);
    make_immutable(internals.default_metaclass);

    // The records' __init__ is a wrapper of the library's slot function,
    // made when the type was: it is replaced in the type's dictionary, which
    // also points the slot at it.
    PyTypeObject* records = pybind11::detail::get_function_record_PyTypeObject();
    records->tp_new = refused_new;
    PyObject* init = PyDescr_NewMethod(records, &refused_init_def);
    const int set =
        init != nullptr ? PyObject_SetAttrString(reinterpret_cast<PyObject*>(records), "__init__", init) : -1;
    Py_XDECREF(init);
    if (set != 0) throw pybind11::error_already_set();
    make_immutable(records);
}

}  // namespace ondrel
