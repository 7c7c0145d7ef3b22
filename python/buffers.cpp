// Numpy arrays and other buffers, read in one pass (see convert.h): the
// buffer's format parsed, each element read in the byte order it is stored
// in and widened exactly as the same entry in a list would be.
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "convert.h"

namespace ondrel::convert {

namespace {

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
Format parse_format(const char* text, Py_ssize_t itemsize) {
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
double half_to_double(std::uint16_t h) {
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

double as_double(Flag x) { return x.byte != 0 ? 1.0 : 0.0; }
double as_double(Half x) { return half_to_double(x.bits); }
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
// False with a Python error set when an entry is refused or a signal's
// handler raised.
template <class T, bool Swap, class Allocator>
bool read_elements(const char* p, Py_ssize_t n, Py_ssize_t stride, std::vector<double, Allocator>& out, const Where&) {
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
        if (signals.interrupted()) return false;
        out.push_back(as_double(element_at<T, Swap>(p)));
    }
    return true;
}
template <class T, bool Swap, class Allocator>
bool read_elements(const char* p, Py_ssize_t n, Py_ssize_t stride, std::vector<std::int32_t, Allocator>& out,
                   const Where& w) {
    if constexpr (std::is_integral_v<T>) {
        SignalCheck signals;
        for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
            if (signals.interrupted()) return false;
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
// with a Python error set when an entry is refused or a signal's handler
// raised.
template <class List>
bool read_buffer(const Py_buffer& view, const Format& f, List& out, const Where& w) {
    const Py_ssize_t n = view.shape[0];
    const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
    const char* p = static_cast<const char*>(view.buf);
    if constexpr (std::is_same_v<typename List::value_type, double>) {
        if (f.number == Number::floating && f.size == sizeof(double) && !f.swap && stride == sizeof(double) &&
            reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
            // Doubles as they are, copied a block at a time, with a check for
            // a signal after each block (its copy takes about a millisecond).
            constexpr Py_ssize_t kBlock = 256 * kEntriesPerSignalCheck;
            const auto* first = reinterpret_cast<const double*>(p);
            out.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t done = 0; done < n; done += kBlock) {
                if (done > 0 && PyErr_CheckSignals() != 0) return false;
                out.insert(out.end(), first + done, first + std::min(n, done + kBlock));
            }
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
bool buffer_kind(PyObject* src) {
    const PyTypeObject* t = Py_TYPE(src);
    return Py_IS_TYPE(src, &PyMemoryView_Type) || PyByteArray_CheckExact(src) ||
           std::strcmp(t->tp_name, "array.array") == 0 || std::strcmp(t->tp_name, "numpy.ndarray") == 0;
}

// Reads `src` through its buffer: 1 when done, 0 when its buffer is not one
// this reader takes (nothing was read), -1 with a Python error set.
template <class List>
int load_buffer_as(PyObject* src, List& out, const Where& w) {
    if (!buffer_kind(src)) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(src, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();  // no strided buffer (an object array's dtype, say): read entry by entry
        return 0;
    }
    if (view.ndim > 1) {
        const int ndim = view.ndim;
        PyBuffer_Release(&view);
        refuse_dimensions(w, ndim);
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

}  // namespace

int load_buffer(PyObject* src, Tensor::Values& out, const Where& w) { return load_buffer_as(src, out, w); }
int load_buffer(PyObject* src, Tensor::Indices& out, const Where& w) { return load_buffer_as(src, out, w); }

}  // namespace ondrel::convert
