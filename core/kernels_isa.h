// Internal interface between the path-independent part of the kernels
// (reference loops, dispatch, packing and blocking, in kernels.cpp) and the
// files that hold one path's code each (kernels_<name>.cpp for each entry
// of ONDREL_ISA_PATHS). Not part of the library's interface.
//
// A file compiled for one instruction set must not share inline functions or
// template instances with the rest of the library: the linker keeps only one
// copy of each, and an AVX-512 copy picked for a baseline caller would fault
// on an older CPU. So the per-ISA files keep their code in anonymous
// namespaces and hand it out only through the function tables below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace ondrel::kernels::detail {

using Index = std::ptrdiff_t;

// What the blocked driver in kernels.cpp assumes of every path's tiles;
// make_tiles (kernels_tile.h) checks each path against them as it compiles.
//
// kNc, the columns of one packed b-block: a multiple of every path's tile
// width (4080 = 2⁴·3·5·17) just below 4096, so that a block splits into
// whole panels on every path, and its kKc × kNc packed values (8.4 MB) stay
// within the workspace bound given in kernels.cpp.
constexpr Index kNc = 4080;
// The most rows of a tile: pack_a reads that many rows side by side.
constexpr Index kPackRowsMax = 8;

// One register tile of a matrix product, for a fixed number of rows:
//
//   C(r, c) = C(r, c) + a(r, p)·b(p, c)   for p = 0 … kc−1 ascending,
//
// for r below the tile's row count and c below `cols`, with
// a(r, p) = a[r·rsa + p·csa], b(p, c) = b[p·ldb + c] (each row contiguous)
// and C(r, c) = c[r·ldc + c]. The tile loads C, runs the whole p loop in
// registers and stores C back, so a caller may split the p range into
// consecutive blocks and call the tile once per block in ascending order.
//
// With `fresh` the tile starts each sum from +0.0 in its registers instead of
// loading C, which holds no values yet: the value a zeroed C would have
// given, without a pass that zeroes C first.
//
// A wide-row tile (Path::wide) reads each row of b as whole vectors, past
// `cols` up to its last vector: the caller gives it a panel whose rows are
// padded with zeros to the tiles' full width. The lanes past `cols` are
// never stored.
using TileFn = void (*)(Index kc, const double* a, Index rsa, Index csa, const double* b, Index ldb, double* c,
                        Index ldc, int cols, bool fresh);

// The tiles of one instruction set. A full tile is mr rows by nr = lanes·nv
// columns; table[(rows − 1)·nv + (v − 1)] serves `rows` rows and
// lanes·(v − 1) < cols ≤ lanes·v columns (the last vector masked).
struct TileSet {
    int mr;
    int lanes;
    int nv;
    const TileFn* table;

    int nr() const { return lanes * nv; }
    TileFn tile(int rows, int cols) const { return table[(rows - 1) * nv + (cols + lanes - 1) / lanes - 1]; }
};

// The elementwise loops of one instruction set, one field per entry of
// ONDREL_ELEMENTWISE_KERNELS (contracts in kernels.h).
struct ElementwiseSet {
#define ONDREL_KERNEL_FIELD(name, parameters, arguments) void(*name) parameters;
    ONDREL_ELEMENTWISE_KERNELS(ONDREL_KERNEL_FIELD)
#undef ONDREL_KERNEL_FIELD
};

// One instruction set's kernels: the path named `isa`. `wide` is its set of
// wide-row tiles for narrow products (table null when the path has none):
// when C has wide_from ≤ n ≤ wide.nr() columns and b's rows are contiguous,
// a tile of a few rows covers whole rows of C, reads a where it lies and b
// from a small padded copy. Narrower products stay on the ordinary tiles,
// whose few full-width tiles then beat a wide tile with few vectors.
struct Path {
    Isa isa;
    TileSet tiles;
    TileSet wide;
    int wide_from;
    ElementwiseSet elementwise;
};

// <name>_path() for each entry of ONDREL_ISA_PATHS, defined in
// kernels_<name>.cpp; only called after the CPU check passed.
#define ONDREL_DECLARE_PATH(name, feature) const Path& name##_path();
ONDREL_ISA_PATHS(ONDREL_DECLARE_PATH)
#undef ONDREL_DECLARE_PATH

namespace {

// The elementwise loop bodies, shared by every path: ew_<name> for each entry
// of ONDREL_ELEMENTWISE_KERNELS. Each per-ISA file compiles them into
// functions for its instruction set (ONDREL_ELEMENTWISE_PATH below), where
// the compiler vectorises them; the lanes are independent, so the results
// are those of the scalar loop.
#define ONDREL_EW_INLINE inline __attribute__((always_inline))

ONDREL_EW_INLINE void ew_add(std::int64_t n, const double* a, const double* b, double* out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}
ONDREL_EW_INLINE void ew_add_row(std::int64_t rows, std::int64_t cols, const double* a, const double* b, double* out) {
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) out[r * cols + c] = a[r * cols + c] + b[c];
}
ONDREL_EW_INLINE void ew_accumulate(std::int64_t n, const double* g, double* d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + g[i];
}
ONDREL_EW_INLINE void ew_accumulate_rows(std::int64_t rows, std::int64_t cols, const double* g, double* d) {
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) d[c] = d[c] + g[r * cols + c];
}
ONDREL_EW_INLINE void ew_tanh_backward(std::int64_t n, const double* t, const double* g, double* d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + (1.0 - t[i] * t[i]) * g[i];
}
ONDREL_EW_INLINE void ew_divide(std::int64_t n, double s, double* p) {
    for (std::int64_t i = 0; i < n; ++i) p[i] = p[i] / s;
}
ONDREL_EW_INLINE void ew_accumulate_scaled(std::int64_t n, const double* p, double g, double* d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + p[i] * g;
}
ONDREL_EW_INLINE void ew_sgd_step(std::int64_t n, double lr, const double* g, double* d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] - lr * g[i];
}
ONDREL_EW_INLINE void ew_zero_fill(std::int64_t n, double* d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = 0.0;
}

#undef ONDREL_EW_INLINE

}  // namespace

// ONDREL_ELEMENTWISE_PATH gives a path its elementwise loops. Expanded in an
// anonymous namespace inside ondrel::kernels::detail, it defines, for each
// entry of ONDREL_ELEMENTWISE_KERNELS, a function of the entry's name that
// runs the body ew_<name>, and kElementwise, the table of those functions.
// The file that expands it first defines ONDREL_TARGET as its instruction
// set's target attribute (as nothing for the portable path), which every one
// of the functions carries.
#define ONDREL_EW_FUNCTION(name, parameters, arguments) \
    ONDREL_TARGET void name parameters { ew_##name arguments; }
#define ONDREL_EW_TABLE_ENTRY(name, parameters, arguments) name,
#define ONDREL_ELEMENTWISE_PATH                    \
    ONDREL_ELEMENTWISE_KERNELS(ONDREL_EW_FUNCTION) \
    constexpr ElementwiseSet kElementwise{ONDREL_ELEMENTWISE_KERNELS(ONDREL_EW_TABLE_ENTRY)};

}  // namespace ondrel::kernels::detail
