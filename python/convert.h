// Conversions of the module's arguments from Python objects: the list
// arguments (data and grad as doubles; shape, targets and indices as 32-bit
// integers) and the scalar integer arguments. This header declares them; the
// work is done in four files, one job each:
//   entries.cpp   a list argument read entry by entry, and each entry's value;
//   buffers.cpp   numpy arrays and other buffers, read in one pass;
//   casters.cpp   the scalar integer arguments;
//   messages.cpp  the texts of every refusal.
//
// Which objects a list argument takes. A sequence other than str and bytes
// (anything with __len__ and __getitem__), a set or frozenset, a generator,
// and the dict_keys, dict_values, dict_items, map and zip objects. Any other
// kind is an argument mismatch: the caster returns false and the binding
// library raises its TypeError. Sets, generators and the views are first
// consumed into a tuple, so that a generator is never left half consumed. A
// sequence is asked for its __len__ first (room for that many entries is
// reserved) and then read with the iterator protocol, every entry it yields.
//
// Buffers. A numpy array, memoryview, bytearray or array.array (the exact
// types: a subclass may give its entries differently) that exports a
// one-dimensional buffer of a number format is read straight from its memory
// in one pass, whatever its strides and byte order. The result is the one its
// entries give one by one: every floating and integer format widens exactly
// to double, except integers beyond 2^53, which round to nearest with ties to
// even as Python's float(int) does. A format this reader does not take
// (complex, long double, records, objects; floating and bool formats where
// integers are expected) goes the entry-by-entry way, so it is taken or
// refused exactly as its entries are. A buffer of two or more dimensions is
// refused with a hint to flatten it.
//
// Entries. A double is read as the binding library reads one: float(),
// __float__ or __index__, and float() once more for a number whose own
// conversion failed (an int too large for a double is refused). An integer is
// taken only from an object with __index__ (int, bool, numpy integers) that
// is not a float, and must lie within 32 bits: a Fraction, Decimal or numpy
// float is refused, never cut to an integer. A refused entry raises TypeError
// naming the member, the position and the type found, in a message of bounded
// length (it never shows the argument itself); the field or argument keeps
// what it had, since the list is built aside. An exception raised while the
// object is read (by __len__, by its iterator or by a generator) propagates
// unchanged; one raised by an entry's own conversion becomes the cause of the
// TypeError.
//
// The interpreter lock. Each call into Python code (__len__, __iter__,
// __next__, __float__, __index__, a buffer's export) may let another thread
// run, and when the interpreter is finalising, a daemon thread that asks for
// the lock back is ended with pthread_exit, whose unwinding runs the
// destructors of every frame above it without the lock. So nothing here keeps
// a Python reference in an object whose destructor releases it: references
// are raw pointers, released explicitly on the normal and error paths (a
// thread ended that way leaks them, which is harmless at exit), and no
// handler catches what is not a std::exception.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "tensor.h"

namespace ondrel::convert {

// Where a list comes from, for the messages: the member's name and, for an
// argument of a method or function, the argument's name ("targets");
// nullptr for the value assigned to a property.
struct Where {
    const char* member;
    const char* argument;
};

constexpr long kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr long kInt32Max = std::numeric_limits<std::int32_t>::max();

// ---------------------------------------------------------------------------
// entries.cpp

// Converts `src` into `out` (replaced whole). False when `src` is not of a
// kind a list argument takes (nothing is read); throws
// pybind11::error_already_set for a refused entry and for an exception raised
// while reading, std::bad_alloc when memory runs out.
bool load_list(PyObject* src, Tensor::Values& out, const Where& w);
bool load_list(PyObject* src, Tensor::Indices& out, const Where& w);

// ---------------------------------------------------------------------------
// buffers.cpp

// Reads `src` through its buffer: 1 when done, 0 when it has no buffer this
// reader takes (nothing was read), -1 with a Python error set.
int load_buffer(PyObject* src, Tensor::Values& out, const Where& w);
int load_buffer(PyObject* src, Tensor::Indices& out, const Where& w);

// ---------------------------------------------------------------------------
// casters.cpp

// A 32-bit integer argument into `out`; false when it is refused.
bool load_int32(PyObject* src, int& out);

// ---------------------------------------------------------------------------
// messages.cpp. Each sets a Python exception and returns false, so that a
// reader refuses with `return refuse_...(...)`.

// Raises TypeError(message) with `cause` (a reference, stolen; may be null)
// as its cause.
void set_type_error(const std::string& message, PyObject* cause);

// The entry at position i is an integer outside 32 bits; `value` is shown
// when known.
bool refuse_range(const Where& w, Py_ssize_t i, const long* value);

// The entry at position i is not an integer; `cause` as above.
bool refuse_integer(const Where& w, Py_ssize_t i, PyObject* item, PyObject* cause);

// The entry at position i is not a number, or (`overflow`) a number too large
// for a double; `cause` as above.
bool refuse_number(const Where& w, Py_ssize_t i, PyObject* item, bool overflow, PyObject* cause);

// A buffer of `ndim` dimensions, where a flat list is expected.
bool refuse_dimensions(const Where& w, int ndim);

// A __len__ of `n`, more than a list can hold (`max_size`).
bool refuse_length(const Where& w, Py_ssize_t n, std::size_t max_size);

}  // namespace ondrel::convert

namespace ondrel {

// A list argument of the member `Member`, converted as described above.
// `Argument` names it in the messages; none for a property's value.
template <class List, const char* Member, const char* Argument = nullptr>
struct ListArg {
    List list;
};

// A 32-bit integer argument, taken only from an object with __index__ that
// is not a float, and refused beyond 32 bits (an argument mismatch).
struct Int32Arg {
    int value;
};

}  // namespace ondrel

namespace pybind11::detail {

template <class List, const char* Member, const char* Argument>
struct type_caster<ondrel::ListArg<List, Member, Argument>> {
    using Arg = ondrel::ListArg<List, Member, Argument>;
    PYBIND11_TYPE_CASTER(Arg, (const_name("collections.abc.Sequence[") +
                               const_name<std::is_same_v<typename List::value_type, double>>(
                                   "typing.SupportsFloat | typing.SupportsIndex", "typing.SupportsIndex") +
                               const_name("]")));

    // Every member has a single signature, so the binding library always
    // asks with conversions allowed; the flag changes nothing here.
    bool load(handle src, bool /*convert*/) {
        return ondrel::convert::load_list(src.ptr(), value.list, {Member, Argument});
    }
};

template <>
struct type_caster<ondrel::Int32Arg> {
    PYBIND11_TYPE_CASTER(ondrel::Int32Arg, const_name("typing.SupportsIndex"));

    bool load(handle src, bool /*convert*/) { return ondrel::convert::load_int32(src.ptr(), value.value); }
};

}  // namespace pybind11::detail
