// Conversions of the module's arguments from Python objects: the list
// arguments (data and grad as doubles; shape, targets and indices as 32-bit
// integers) and the scalar arguments (rows, cols and block_size as 32-bit
// integers, sgd_step's step size as a double); and the lists that the
// property reads give back. This header declares them; the work is done in
// five files, one job each:
//   entries.cpp   a list argument read entry by entry, and each entry's value;
//   buffers.cpp   numpy arrays and other buffers, read in one pass;
//   casters.cpp   the scalar arguments;
//   messages.cpp  the texts of every refusal;
//   results.cpp   the lists of the property reads.
//
// Which objects a list argument takes. A sequence other than str and bytes
// (anything with __len__ and __getitem__), a set or frozenset, a generator,
// and the dict_keys, dict_values, dict_items, map and zip objects. Any other
// kind is an argument mismatch: the caster returns false and the binding
// library raises its TypeError. Sets, generators and the views are first
// consumed into a list, so that a generator is never left half consumed. A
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
// __float__ or __index__ (an int too large for a double is refused), and for
// an object with neither, float() once more (a str subclass with __int__,
// say). An integer is taken only from an object with __index__ (int, bool,
// numpy integers) that is not a float, and must lie within 32 bits: a
// Fraction, Decimal or numpy float is refused, never cut to an integer. An
// entry without such a conversion, or outside the range, is refused with a
// TypeError naming the member, the position and the type found, in a message
// of bounded length (it never shows the argument itself). What the object's
// own code raises (its __len__, its iterator, a generator, an entry's
// __float__ or __index__, including Python's TypeError for one that returns
// the wrong type) propagates unchanged: the same exception object, with no
// cause or context added, whatever its kind (a KeyboardInterrupt from Ctrl-C,
// a MemoryError, a TypeError of its own). Either way the field or argument
// keeps what it had, since the list is built aside.
//
// Scalars. rows, cols and block_size are taken as an integer entry is, and
// the step size as a double entry is; what either refuses is an argument
// mismatch, which the binding library reports with the member's signature,
// and what the object's own __index__ or __float__ raises propagates
// unchanged, as for an entry. Each conversion is called once.
//
// Property reads. Reading data, grad or shape gives a new list of floats
// or ints. When memory runs out for the list or for any of its entries,
// the read raises Python's MemoryError, as every member does.
//
// Signals. Every loop over entries checks for a signal every
// kEntriesPerSignalCheck entries, so Ctrl-C stops a long conversion within
// milliseconds even when the entries run no Python code (numpy scalars,
// Decimals), and the handler's exception propagates as above.
//
// The interpreter lock. Each call into Python code (__len__, __iter__,
// __next__, __float__, __index__, a buffer's export, and a check for signals,
// which may run a handler or the garbage collector) may let another thread
// run, and when the interpreter is finalising, a daemon thread that asks for
// the lock back is ended with pthread_exit, whose unwinding runs the
// destructors of every frame above it without the lock. So nothing here
// keeps a Python reference in an object whose destructor releases it:
// references are raw pointers, released explicitly on the normal and error
// paths (a thread ended that way leaks them, which is harmless at exit), and
// no handler catches what is not a std::exception.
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

// How many entries a conversion reads between two checks for a signal: a
// check is a call into the interpreter, costlier than a plain float's whole
// conversion, while 4,096 of the slowest entries that run no Python code of
// their own (a Decimal's __float__, about 0.4 µs each) take under 2 ms, so
// Ctrl-C still stops a conversion within a few milliseconds. (Python code
// that an entry runs sees the signal itself, at once.)
constexpr Py_ssize_t kEntriesPerSignalCheck = 4096;

// The checks of one loop over entries: interrupted() is asked before each
// entry, and is true, with the exception of the signal's handler set
// (KeyboardInterrupt for Ctrl-C), when a signal arrived and its handler
// raised. Only every kEntriesPerSignalCheck-th call asks the interpreter; the
// others count down, one decrement and one branch.
class SignalCheck {
public:
    bool interrupted() {
        if (--left_ != 0) return false;
        left_ = kEntriesPerSignalCheck;
        return PyErr_CheckSignals() != 0;
    }

private:
    Py_ssize_t left_ = kEntriesPerSignalCheck;
};

// ---------------------------------------------------------------------------
// entries.cpp

// How reading one number ended.
enum class Read {
    number,        // `out` holds it
    not_a_number,  // no conversion to a number; nothing is set
    too_large,     // an integer too large for a double; nothing is set
    raised,        // the object's own conversion raised: its exception is set
};

// `item` as a double, read as the binding library reads one (see Entries
// above): an entry of a list of doubles, and the step size.
Read read_number(PyObject* item, double& out);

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

// A number argument into `out`, read as an entry of a list of doubles is;
// false when it is refused (not a number, or an integer too large for a
// double).
bool load_double(PyObject* src, double& out);

// ---------------------------------------------------------------------------
// results.cpp

// A new list of `values` as Python floats or ints; null with MemoryError set
// when memory runs out.
PyObject* new_list(const Tensor::Values& values);
PyObject* new_list(const Tensor::Indices& values);

// ---------------------------------------------------------------------------
// messages.cpp. Each sets a Python exception and returns false, so that a
// reader refuses with `return refuse_...(...)`.

// The entry at position i is an integer outside 32 bits; `value` is shown
// when known.
bool refuse_range(const Where& w, Py_ssize_t i, const long* value);

// The entry at position i has no integer conversion (__index__), or is a
// float.
bool refuse_integer(const Where& w, Py_ssize_t i, PyObject* item);

// The entry at position i has no conversion to a number, or (`overflow`) is
// an integer too large for a double.
bool refuse_number(const Where& w, Py_ssize_t i, PyObject* item, bool overflow);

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

// The value a property read gives: the field's entries, as a new list.
template <class List>
struct ListRead {
    List list;
};

// A number argument (sgd_step's step size): what a list of doubles takes
// as an entry; anything else is an argument mismatch.
struct DoubleArg {
    double value;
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

template <class List>
struct type_caster<ondrel::ListRead<List>> {
    PYBIND11_TYPE_CASTER(ondrel::ListRead<List>,
                         (const_name("list[") +
                          const_name<std::is_same_v<typename List::value_type, double>>("float", "int") +
                          const_name("]")));

    static handle cast(const ondrel::ListRead<List>& src, return_value_policy /*policy*/, handle /*parent*/) {
        PyObject* list = ondrel::convert::new_list(src.list);
        if (list == nullptr) throw error_already_set();
        return list;
    }
};

template <>
struct type_caster<ondrel::DoubleArg> {
    PYBIND11_TYPE_CASTER(ondrel::DoubleArg, const_name("typing.SupportsFloat | typing.SupportsIndex"));

    bool load(handle src, bool /*convert*/) { return ondrel::convert::load_double(src.ptr(), value.value); }
};

}  // namespace pybind11::detail
