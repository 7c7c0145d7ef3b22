// Conversions of the module's arguments from Python objects: the list
// arguments (data and grad as doubles; shape, targets and indices as 32-bit
// integers) and the scalar integer arguments.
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
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace ondrel::convert {

// Where a list comes from, for the messages: the member's name and, for an
// argument of a method or function, the argument's name ("targets");
// nullptr for the value assigned to a property.
struct Where {
    const char* member;
    const char* argument;
};

// The longest type name a message quotes: a class may carry a name of any
// length, and the messages stay short.
constexpr std::size_t kTypeNameChars = 100;

constexpr long kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr long kInt32Max = std::numeric_limits<std::int32_t>::max();

inline std::string entry_text(const Where& w, Py_ssize_t i) {
    std::string s = std::string(w.member) + ": entry " + std::to_string(i);
    if (w.argument) s += std::string(" of ") + w.argument;
    return s;
}

// "a str", "an int", "a numpy.float32": the entry's type with its article.
inline std::string type_text(PyObject* item) {
    std::string name = Py_TYPE(item)->tp_name;
    if (name.size() > kTypeNameChars) name = name.substr(0, kTypeNameChars) + "...";
    const bool vowel = !name.empty() && std::strchr("aeiouAEIOU", name[0]) != nullptr;
    return (vowel ? "an " : "a ") + name;
}

// Raises TypeError(message) with `cause` (a reference, stolen; may be null)
// as its cause.
inline void set_type_error(const std::string& message, PyObject* cause) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    if (cause == nullptr) return;
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, Py_NewRef(cause));
    PyException_SetCause(raised, cause);
    PyErr_SetRaisedException(raised);
}

// The refusal of an integer outside 32 bits; `value` is shown when known.
inline bool refuse_range(const Where& w, Py_ssize_t i, const long* value) {
    const std::string found = value ? std::to_string(*value) + "," : std::string(" an integer");
    set_type_error(entry_text(w, i) + " is" + (value ? " " : "") + found + " outside the 32-bit range " +
                       std::to_string(kInt32Min) + ".." + std::to_string(kInt32Max),
                   nullptr);
    return false;
}

// The refusal of an entry that is not an integer; `cause` as above.
inline bool refuse_integer(const Where& w, Py_ssize_t i, PyObject* item, PyObject* cause) {
    set_type_error(entry_text(w, i) + " is " + type_text(item) + ", not an integer", cause);
    return false;
}

// One entry as a double. False with TypeError set when it is refused.
inline bool entry_value(PyObject* item, const Where& w, Py_ssize_t i, double& out) {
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
        set_type_error(
            entry_text(w, i) + " is " + type_text(item) + (overflow ? " too large for a double" : ", not a number"),
            cause);
        return false;
    }
    out = v;
    return true;
}

// One entry as a 32-bit integer. False with TypeError set when it is refused.
inline bool entry_value(PyObject* item, const Where& w, Py_ssize_t i, std::int32_t& out) {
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

// ---------------------------------------------------------------------------
// Buffers

// A buffer's element format, as far as this reader takes it.
enum class Number { none, signed_int, unsigned_int, boolean, floating };
struct Format {
    Number number = Number::none;
    std::size_t size = 0;  // bytes per element
    bool swap = false;     // stored in the other byte order than this machine's
};

// The struct module's number codes this reader takes: the kind, the size in
// native mode ('@' or no prefix) and in standard mode ('=', '<', '>', '!');
// 'n' and 'N' exist only in native mode (standard size 0).
struct Code {
    char code;
    Number number;
    std::size_t native_size;
    std::size_t standard_size;
};
constexpr Code kCodes[] = {
    {'b', Number::signed_int, 1, 1},
    {'B', Number::unsigned_int, 1, 1},
    {'h', Number::signed_int, sizeof(short), 2},
    {'H', Number::unsigned_int, sizeof(unsigned short), 2},
    {'i', Number::signed_int, sizeof(int), 4},
    {'I', Number::unsigned_int, sizeof(unsigned int), 4},
    {'l', Number::signed_int, sizeof(long), 4},
    {'L', Number::unsigned_int, sizeof(unsigned long), 4},
    {'q', Number::signed_int, sizeof(long long), 8},
    {'Q', Number::unsigned_int, sizeof(unsigned long long), 8},
    {'n', Number::signed_int, sizeof(Py_ssize_t), 0},
    {'N', Number::unsigned_int, sizeof(std::size_t), 0},
    {'?', Number::boolean, sizeof(bool), 1},
    {'e', Number::floating, 2, 2},
    {'f', Number::floating, sizeof(float), 4},
    {'d', Number::floating, sizeof(double), 8},
};

// A buffer's format: one code, with an optional byte-order prefix ('@' or
// none: native sizes and order; '=', '<', '>', '!': standard sizes in native,
// little, big and network order). Anything else, or a size that differs
// from the buffer's itemsize, is not taken (number none).
inline Format parse_format(const char* text, Py_ssize_t itemsize) {
    if (text == nullptr) text = "B";  // no format: unsigned bytes
    bool native = true;
    bool big = !PY_LITTLE_ENDIAN;
    if (*text != '\0' && std::strchr("@=<>!", *text) != nullptr) {
        native = *text == '@';
        if (*text == '<') big = false;
        if (*text == '>' || *text == '!') big = true;
        ++text;
    }
    if (text[0] == '\0' || text[1] != '\0') return Format{};
    for (const Code& c : kCodes) {
        const std::size_t size = native ? c.native_size : c.standard_size;
        if (c.code != text[0] || size == 0 || size != static_cast<std::size_t>(itemsize)) continue;
        return Format{c.number, size, size > 1 && big != !PY_LITTLE_ENDIAN};
    }
    return Format{};
}

// The element types a buffer may hold, beside the C integer and floating
// types: a bool byte and an IEEE half-precision value.
struct Flag {
    std::uint8_t byte;
};
struct Half {
    std::uint16_t bits;
};

// The element of type T at p (any alignment), from the byte order `Swap`
// says.
template <class T, bool Swap>
T element_at(const char* p) {
    if constexpr (Swap && sizeof(T) > 1) {
        using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                        std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
        Bits b;
        std::memcpy(&b, p, sizeof b);
        if constexpr (sizeof(T) == 2) b = __builtin_bswap16(b);
        if constexpr (sizeof(T) == 4) b = __builtin_bswap32(b);
        if constexpr (sizeof(T) == 8) b = __builtin_bswap64(b);
        T x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    } else {
        T x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
}

// An IEEE half-precision value, widened exactly (a NaN keeps its payload).
inline double half_to_double(std::uint16_t h) {
    constexpr int kHalfBias = 15, kDoubleBias = 1023, kFractionShift = 52 - 10;
    const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
    int exponent = (h >> 10) & 0x1f;
    std::uint64_t fraction = h & 0x3ff;
    std::uint64_t bits = sign;
    if (exponent == 0x1f) {
        bits |= 0x7ff0000000000000ULL | (fraction << kFractionShift);
    } else if (exponent != 0) {
        bits |= static_cast<std::uint64_t>(exponent - kHalfBias + kDoubleBias) << 52 | (fraction << kFractionShift);
    } else if (fraction != 0) {  // subnormal: normalise
        exponent = 1 - kHalfBias;
        while ((fraction & 0x400) == 0) {
            fraction <<= 1;
            --exponent;
        }
        bits |= static_cast<std::uint64_t>(exponent + kDoubleBias) << 52 | ((fraction & 0x3ff) << kFractionShift);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline double as_double(Flag x) { return x.byte != 0 ? 1.0 : 0.0; }
inline double as_double(Half x) { return half_to_double(x.bits); }
template <class T>
double as_double(T x) {
    return static_cast<double>(x);  // exact for floats; ints round to nearest, ties to even
}

// Calls visit(T{}) with the element type of format `f`.
template <class Visit>
bool with_element_type(const Format& f, Visit&& visit) {
    switch (f.number) {
        case Number::signed_int:
            if (f.size == 1) return visit(std::int8_t{});
            if (f.size == 2) return visit(std::int16_t{});
            if (f.size == 4) return visit(std::int32_t{});
            return visit(std::int64_t{});
        case Number::unsigned_int:
            if (f.size == 1) return visit(std::uint8_t{});
            if (f.size == 2) return visit(std::uint16_t{});
            if (f.size == 4) return visit(std::uint32_t{});
            return visit(std::uint64_t{});
        case Number::boolean:
            return visit(Flag{});
        default:
            if (f.size == 2) return visit(Half{});
            if (f.size == 4) return visit(float{});
            return visit(double{});
    }
}

// Reads n elements of type T, `stride` bytes apart from p, into `out`.
// False with TypeError set when an entry is refused.
template <class T, bool Swap, class Allocator>
bool read_elements(const char* p, Py_ssize_t n, Py_ssize_t stride, std::vector<double, Allocator>& out, const Where&) {
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) out.push_back(as_double(element_at<T, Swap>(p)));
    return true;
}
template <class T, bool Swap, class Allocator>
bool read_elements(const char* p, Py_ssize_t n, Py_ssize_t stride, std::vector<std::int32_t, Allocator>& out,
                   const Where& w) {
    if constexpr (std::is_integral_v<T>) {
        for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
            const T x = element_at<T, Swap>(p);
            if constexpr (std::is_signed_v<T>) {
                const long v = static_cast<std::int64_t>(x);
                if (v < kInt32Min || v > kInt32Max) return refuse_range(w, i, &v);
            } else {
                const auto u = static_cast<std::uint64_t>(x);
                if (u > static_cast<std::uint64_t>(kInt32Max)) {
                    if (u > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
                        return refuse_range(w, i, nullptr);
                    const long v = static_cast<long>(u);
                    return refuse_range(w, i, &v);
                }
            }
            out.push_back(static_cast<std::int32_t>(x));
        }
        return true;
    } else {
        return false;  // never asked: floating and bool buffers go entry by entry where integers are expected
    }
}

// Reads the one-dimensional buffer `view` of format `f` into `out`. False
// with TypeError set when an entry is refused.
template <class List>
bool read_buffer(const Py_buffer& view, const Format& f, List& out, const Where& w) {
    const Py_ssize_t n = view.shape[0];
    const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
    const char* p = static_cast<const char*>(view.buf);
    if constexpr (std::is_same_v<typename List::value_type, double>) {
        if (f.number == Number::floating && f.size == sizeof(double) && !f.swap && stride == sizeof(double) &&
            reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
            const auto* first = reinterpret_cast<const double*>(p);
            out.assign(first, first + n);
            return true;
        }
    }
    out.reserve(static_cast<std::size_t>(n));
    return with_element_type(f, [&](auto type) {
        using T = decltype(type);
        return f.swap ? read_elements<T, true>(p, n, stride, out, w) : read_elements<T, false>(p, n, stride, out, w);
    });
}

// Whether `src` is of a type whose buffer gives the same values as its
// entries one by one.
inline bool buffer_kind(PyObject* src) {
    const PyTypeObject* t = Py_TYPE(src);
    return Py_IS_TYPE(src, &PyMemoryView_Type) || PyByteArray_CheckExact(src) ||
           std::strcmp(t->tp_name, "array.array") == 0 || std::strcmp(t->tp_name, "numpy.ndarray") == 0;
}

// Reads `src` through its buffer: 1 when done, 0 when its buffer is not one
// this reader takes (nothing was read), -1 with a Python error set.
template <class List>
int load_buffer(PyObject* src, List& out, const Where& w) {
    if (!buffer_kind(src)) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(src, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();  // no strided buffer (an object array's dtype, say): read entry by entry
        return 0;
    }
    if (view.ndim > 1) {
        const int ndim = view.ndim;
        PyBuffer_Release(&view);
        set_type_error(std::string(w.member) + ": " + (w.argument ? w.argument : std::string("the value")) + " has " +
                           std::to_string(ndim) +
                           " dimensions; pass a flat sequence, e.g. a.ravel() of a numpy array (its values in "
                           "row-major order)",
                       nullptr);
        return -1;
    }
    const Format f = parse_format(view.format, view.itemsize);
    constexpr bool integers = std::is_same_v<typename List::value_type, std::int32_t>;
    const bool taken = view.ndim == 1 && f.number != Number::none &&
                       !(integers && (f.number == Number::floating || f.number == Number::boolean));
    if (!taken) {
        PyBuffer_Release(&view);
        return 0;
    }
    bool ok = false;
    try {
        ok = read_buffer(view, f, out, w);
    } catch (const std::exception&) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    if (ok) return 1;
    out.clear();
    return -1;
}

// ---------------------------------------------------------------------------
// Sequences

// The kinds of object a list argument takes (see the top of this file).
inline bool list_kind(PyObject* src) {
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
    if (static_cast<std::size_t>(n) > out.max_size()) {
        // A __len__ that no list can hold (std::vector's reserve would throw
        // a length_error naming nothing).
        const std::string message =
            std::string(w.member) + ": __len__ of " + (w.argument ? w.argument : "the sequence") + " reports " +
            std::to_string(n) + " entries, more than a list can hold (at most " + std::to_string(out.max_size()) + ")";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return false;
    }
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
bool load_list(PyObject* src, List& out, const Where& w) {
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

}  // namespace ondrel::convert

namespace ondrel {

// A list argument of the member `Member`, converted as convert.h describes.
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

    bool load(handle src, bool /*convert*/) {
        PyObject* o = src.ptr();
        if (PyFloat_Check(o) || !PyIndex_Check(o)) return false;
        const long v = PyLong_AsLong(o);  // through __index__
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v < ondrel::convert::kInt32Min || v > ondrel::convert::kInt32Max) return false;
        value.value = static_cast<int>(v);
        return true;
    }
};

}  // namespace pybind11::detail
