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

// ---------------------------------------------------------------------------
// Architectures: the second column of ONDREL_ISA_PATHS. Everything that
// depends on the machine the library is built for is here, once per
// architecture; the list, kernels.cpp and the bench use it by the entry's
// arch.
//
//   ONDREL_ARCH_<arch>           1 when this build runs on the architecture,
//                                so that its paths' instructions compile; the
//                                file of such a path wraps its code in
//                                #if ONDREL_ARCH_<arch>.
//   ONDREL_IF_ARCH_<arch>(...)   its arguments when ONDREL_ARCH_<arch> is 1,
//                                else nothing.
//   ONDREL_CPU_HAS_<arch>(f)     whether the CPU running has feature f (false
//                                where the build is for another machine).
//   ONDREL_TARGET_<arch>(f)      the target attribute that lets a function use
//                                the instructions of feature f.
//
// `any` builds everywhere and needs nothing of the CPU; `none` builds
// nowhere, so a path of it has only its emulated twin.
enum class Arch { any, x86, arm, none };

#define ONDREL_ARCH_any 1
#define ONDREL_IF_ARCH_any(...) __VA_ARGS__
#define ONDREL_CPU_HAS_any(feature) true
#define ONDREL_TARGET_any(feature)

#define ONDREL_ARCH_none 0
#define ONDREL_IF_ARCH_none(...)
#define ONDREL_CPU_HAS_none(feature) false
#define ONDREL_TARGET_none(feature)

#if defined(__x86_64__) || defined(__i386__)
#define ONDREL_ARCH_x86 1
#define ONDREL_IF_ARCH_x86(...) __VA_ARGS__
#define ONDREL_CPU_HAS_x86(feature) (__builtin_cpu_init(), __builtin_cpu_supports(feature) != 0)
#define ONDREL_TARGET_x86(feature) __attribute__((target(feature)))
#else
#define ONDREL_ARCH_x86 0
#define ONDREL_IF_ARCH_x86(...)
#define ONDREL_CPU_HAS_x86(feature) false
#define ONDREL_TARGET_x86(feature)
#endif

#if defined(__aarch64__)
#define ONDREL_ARCH_arm 1
#define ONDREL_IF_ARCH_arm(...) __VA_ARGS__
#define ONDREL_CPU_HAS_arm(feature) ::ondrel::kernels::detail::arm_cpu_has(feature)
#define ONDREL_TARGET_arm(feature) __attribute__((target("+" feature)))
// Whether the Linux auxiliary vector reports the hardware capability named
// `feature` ("asimd", "sve", ...); defined in kernels.cpp.
bool arm_cpu_has(const char* feature);
#else
#define ONDREL_ARCH_arm 0
#define ONDREL_IF_ARCH_arm(...)
#define ONDREL_CPU_HAS_arm(feature) false
#define ONDREL_TARGET_arm(feature)
#endif

// ---------------------------------------------------------------------------
// A path's shape: what the blocked driver and the tests know of a path beyond
// its code. One record per entry of ONDREL_ISA_PATHS, in kernels_shapes.h,
// read by the path's own file, by its emulated twin and by the tests, which
// derive each bound's cases from it.

// A register tile: `rows` rows of C by `vectors` vectors (lanes·vectors
// columns).
struct TileShape {
    int rows = 0;
    int vectors = 0;
};

// The block sizes of the blocked driver (kernels.cpp), chosen for the CPU
// (kernels_blocks.h), and with them the widest dB += Aᵀ·G that the column
// tiles take, which the caches decide as much as the tiles do, and the
// widths of C += A·B that the transposing column tiles take, which depend
// on how the CPU runs their shuffles beside the arithmetic, and the shallow
// products that the column tiles take. A record sets each field by name;
// one left unset stays 0, which blocks_fit refuses for every field but
// those whose 0 means "none", "the shape's" or "no".
struct Blocks {
    Index kc = 0;                // depth block of a packed product
    Index mc = 0;                // rows of one packed a-block (a multiple of the tile's rows)
    Index nc = 0;                // columns of one packed b-block (a multiple of the tile's width)
    Index narrow_block = 0;      // the most doubles of a packed b-block for which a's row panels go outermost
    Index nc_in_place = 0;       // columns of a b-block cut for an a read in place (0: none; see plan)
    Index copy_block = 0;        // the most doubles of a transposed a's depth block packed whole for that cut
    Index kc_small = 0;          // depth block of the transposing copy of b in a small product
    Index kc_wide = 0;           // depth block of a wide-row product
    Index transposed_block = 0;  // bytes of a depth block of a transposed a read in place (see transposed_depth)
    double pack_work = 0.0;      // multiply-adds from which a product packs its operands
    int columns_upto = 0;        // the widest dB += Aᵀ·G on column tiles (0: the shape's columns.upto)
    int transposing_upto = 0;    // the widest C += A·B on transposing column tiles, but whole vectors (0: none)
    int transposing_wide = 0;    // the widest C += A·B on them rather than on wide-row tiles (0: none)
    bool streamed = false;       // the full tiles are the shape's streamed ones (PathShape::streamed)
    bool b_in_place = false;     // a b-block that stays in L2 with a's rows outermost read where it lies (see plan)
    double shallow_columns = 0;  // shallow dA += G·Bᵀ on column tiles up to this many rows a step (0: none)
};

// The bytes of a page, from which the hardware's prefetchers do not follow
// a stride: 4 KB, the x86 page and the least the kernels meet elsewhere.
inline constexpr Index kPageBytes = 4096;

// Column tiles for products with few columns (upto 0: the path has none):
// the lanes run down C's columns, so a product of 10 columns fills every
// lane where a row tile would fill 10 of 16. A tile covers lanes·vectors
// rows and `cols` columns; a product of up to `upto` columns runs on them, in
// chunks of at most `cols` columns, when a is contiguous down its columns (a
// transposed operand, dB += Aᵀ·G), read where it lies: no copy of a, whose
// packing costs as much as a product this narrow. Where a's columns lie a
// page (kPageBytes) or more apart, each step of a tile prefetches a's values
// `prefetch` rows of C further on (0: none; see column_body in
// kernels_tile.h).
struct ColumnShape {
    int vectors = 0;
    int cols = 0;
    int upto = 0;
    int prefetch = 0;
};

struct PathShape {
    int lanes = 0;   // doubles per vector
    TileShape tile;  // the full tile of every product
    // The wide-row tile for narrow products (rows 0: the path has none):
    // when C has wide_from ≤ n ≤ lanes·wide.vectors columns and b's rows
    // are contiguous, a tile of a few rows covers whole rows of C, reads a
    // where it lies and b from a small padded copy. Narrower products stay
    // on the ordinary tiles, whose few full-width tiles then beat a wide
    // tile with few vectors.
    TileShape wide;
    int wide_from = 0;
    ColumnShape columns;
    // The shallow tile (rows 0: the path has none): dA += G·Bᵀ (a's rows
    // contiguous, b transposed) of a depth up to shallow_upto runs with its
    // depth in one block, its b packed once, each row panel of C in one
    // call of a row of these tiles (PanelFn), and C met at a vector
    // boundary. A tile of so few steps would spend as long on its own setup
    // as on its products.
    TileShape shallow;
    int shallow_upto = 0;
    // Transposing column tiles (0: the path has none): column tiles of one
    // vector of rows by up to transposing_cols columns for a product whose
    // a has contiguous rows (C += A·B), which read a where it lies and
    // transpose it in registers, a block of lanes × lanes values at a time
    // (see column_body). The widths they serve are the CPU's (Blocks).
    // Those up to transposing_held columns hold each transposed block in
    // registers beside their sums; wider ones stage it in a buffer of their
    // own and load one step's vector of it at a time, which leaves the
    // registers to the sums, so that a width the held tiles would take in
    // two chunks (each transposing a again) runs as one.
    int transposing_cols = 0;
    int transposing_held = 0;
    // The streamed tile (rows 0: the path has none): a full tile that a
    // CPU's blocks may run in place of `tile` (Blocks::streamed), which
    // holds only its first streamed_held vectors of each row of b in
    // registers and reads the others from memory at each multiplication, as
    // the multiplication's own operand. So it keeps more sums than the
    // registers could hold beside a whole row of b, and a core whose loads
    // into vector registers, not its arithmetic, bound a step of the full
    // tile (a broadcast for each row, a load for each vector) gets more
    // arithmetic a load.
    TileShape streamed;
    int streamed_held = 0;
    // The paired tile (rows 0: the path has none) for C += A·B whose C has
    // lanes·paired.vectors + lanes/2 columns (10 on AVX2), a's and b's rows
    // contiguous: each row of C in paired.vectors whole vectors, and its
    // last lanes/2 columns with those of the next row in one more vector,
    // so every lane holds a column of C (see paired_body). a and b are read
    // where they lie.
    TileShape paired;

    constexpr int nr() const { return lanes * tile.vectors; }
    constexpr int wide_nr() const { return lanes * wide.vectors; }
    constexpr bool has_wide() const { return wide.rows > 0; }
    constexpr bool has_columns() const { return columns.upto > 0; }
    constexpr int shallow_nr() const { return lanes * shallow.vectors; }
    constexpr bool has_shallow() const { return shallow.rows > 0; }
    constexpr bool has_transposing() const { return transposing_cols > 0; }
    constexpr bool has_streamed() const { return streamed.rows > 0; }
    constexpr int paired_nr() const { return lanes * paired.vectors + lanes / 2; }
    constexpr bool has_paired() const { return paired.rows > 0; }
};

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

// The tiles of one path. A full tile is mr rows by nr = lanes·nv columns;
// table[(rows − 1)·nr + (cols − 1)] serves `rows` rows and `cols` columns
// (its last vector masked where cols is not a multiple of lanes).
struct TileSet {
    int mr;
    int lanes;
    int nv;
    const TileFn* table;

    int nr() const { return lanes * nv; }
    TileFn tile(int rows, int cols) const { return table[(rows - 1) * nr() + (cols - 1)]; }
};

// A row of shallow tiles (PathShape::shallow) across C: for r below the row
// count of its table entry and c below n,
//
//   C(r, c) = C(r, c) + a(r, p)·b(p, c)   for p = 0 … kc−1 ascending,
//
// as tiles of nr = lanes·vectors columns side by side would compute it (a
// as for TileFn), the last one masked where n is not a multiple of nr. The
// b of tile q starts at b + q·bstride, in rows of nr contiguous values, the
// last tile's rows only as wide as its columns (as pack_b leaves them). One
// call covers a row panel of C: from one tile to the next is a few
// pointer increments, where a call per tile would set up all its
// addresses again. With `fresh` each sum starts from +0.0, as for TileFn.
using PanelFn = void (*)(Index kc, const double* a, Index rsa, Index csa, const double* b, Index bstride, double* c,
                         Index ldc, Index n, bool fresh);

// The shallow tiles of one path (table null: none): table[rows − 1] serves
// 1 … mr rows.
struct PanelSet {
    int mr;
    int lanes;
    int nv;
    const PanelFn* table;

    int nr() const { return lanes * nv; }
    PanelFn panel(int rows) const { return table[rows - 1]; }
};

// A column tile (PathShape::columns): for r below `rows` (at most
// lanes·vectors) and c below the tile's column count,
//
//   C(r, c) = C(r, c) + a(r, p)·b(p, c)   for p = 0 … kc−1 ascending,
//
// with a(r, p) = a[p·pa + r] (contiguous down a column of a), b(p, c) =
// b[p·rsb + c·csb] (any strides: each value is broadcast) and C(r, c) =
// c[r·ldc + c]. With `fresh` each sum starts from +0.0, as for TileFn.
//
// A transposing column tile (Path::transposing) reads a along its rows
// instead, a(r, p) = a[r·pa + p], and b from a panel of its own width,
// b(p, c) = b[p·cols + c] for a tile of `cols` columns; rsb and csb are
// not read.
using ColumnFn = void (*)(Index kc, const double* a, Index pa, const double* b, Index rsb, Index csb, double* c,
                          Index ldc, int rows, bool fresh);

// The column tiles of one path, or its transposing column tiles:
// table[cols − 1] covers `cols` columns.
struct ColumnSet {
    int lanes;
    int vectors;
    int cols;
    const ColumnFn* table;

    int rows() const { return lanes * vectors; }
    ColumnFn tile(int n) const { return table[n - 1]; }
};

// The paired tiles of one path (PathShape::paired; table null: none), each
// a TileFn of exactly nr() columns: table[rows − 1] serves 1 … mr rows.
struct PairedSet {
    int mr;
    int lanes;
    int nv;
    const TileFn* table;

    int nr() const { return lanes * nv + lanes / 2; }
    TileFn tile(int rows) const { return table[rows - 1]; }
};

// The transposing copy of the packing routines (kernels.cpp):
//
//   dst[j·ldd + i] = src[i·lds + j]   for i below rows and j below cols,
//
// `rows` runs of `cols` contiguous values each, lds apart, become `cols` runs
// of `rows` values, ldd apart; nothing else of dst is written and nothing
// past the runs of src is read. It copies values unchanged, so a path may
// move them through its vectors in any order: a scalar copy of a transposed
// operand stores one double at a time, a vector one a whole vector.
using TransposeFn = void (*)(Index rows, Index cols, const double* src, Index lds, double* dst, Index ldd);

// The elementwise loops of one instruction set, one field per entry of
// ONDREL_ELEMENTWISE_KERNELS (contracts in kernels.h).
struct ElementwiseSet {
#define ONDREL_KERNEL_FIELD(name, parameters, arguments) void(*name) parameters;
    ONDREL_ELEMENTWISE_KERNELS(ONDREL_KERNEL_FIELD)
#undef ONDREL_KERNEL_FIELD
};

// One path's kernels, as the driver runs them: the path named `isa` on its
// own instructions or emulated, its shape, its tables of tiles (`wide` and
// `shallow` with a null table when the shape has none), its transposing copy,
// its elementwise loops, and the blocks it cuts products with. make_path
// (kernels_tile.h) builds it from a traits type and the shape, with no
// blocks yet; kernels.cpp runs copies of it that carry the CPU's blocks
// (or those a test forces), named as blocks_name() gives them.
struct Path {
    Isa isa;
    Vectors vectors;
    const PathShape* shape;
    TileSet tiles;
    TileSet wide;
    ColumnSet columns;
    PanelSet shallow;
    ColumnSet transposing;
    TileSet streamed;  // table null where the shape has none; a run whose blocks choose it has it as `tiles`
    PairedSet paired;
    TransposeFn transpose;
    ElementwiseSet elementwise;
    Blocks blocks = {};
    const char* blocks_name = "";
};

// For each entry of ONDREL_ISA_PATHS: <name>_path(), defined in
// kernels_<name>.cpp where the build runs on the path's architecture and
// only called after the CPU check passed; and <name>_twin(), defined in
// kernels_emulated.cpp, the path's emulated twin, null for a path of `any`.
// The table of paths (kernels_shapes.h) holds both.
#define ONDREL_DECLARE_PATH(name, arch, feature) \
    const Path& name##_path();                   \
    const Path* name##_twin();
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
ONDREL_EW_INLINE void ew_accumulate(std::int64_t n, const double* g, double* d, bool fresh) {
    if (fresh) {
        for (std::int64_t i = 0; i < n; ++i) d[i] = 0.0 + g[i];
    } else {
        for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + g[i];
    }
}
// Rows of g that accumulate_rows adds in one sweep over d: each d[c] is
// loaded and stored once for the group instead of once a row, and still
// takes the group's rows one at a time, in ascending order.
inline constexpr int kAccumulateRowGroup = 4;
static_assert(kAccumulateRowGroup == 4, "ew_accumulate_rows names the group's four rows");
ONDREL_EW_INLINE void ew_accumulate_rows(std::int64_t rows, std::int64_t cols, const double* g, double* d, bool fresh) {
    std::int64_t r = 0;
    if (fresh && rows > 0) {
        for (std::int64_t c = 0; c < cols; ++c) d[c] = 0.0 + g[c];
        r = 1;
    }
    for (; r + kAccumulateRowGroup <= rows; r += kAccumulateRowGroup) {
        const double* g0 = g + r * cols;
        const double* g1 = g0 + cols;
        const double* g2 = g1 + cols;
        const double* g3 = g2 + cols;
        for (std::int64_t c = 0; c < cols; ++c) d[c] = (((d[c] + g0[c]) + g1[c]) + g2[c]) + g3[c];
    }
    for (; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) d[c] = d[c] + g[r * cols + c];
}
ONDREL_EW_INLINE void ew_tanh_backward(std::int64_t n, const double* t, const double* g, double* d, bool fresh) {
    if (fresh) {
        for (std::int64_t i = 0; i < n; ++i) d[i] = 0.0 + (1.0 - t[i] * t[i]) * g[i];
    } else {
        for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + (1.0 - t[i] * t[i]) * g[i];
    }
}
ONDREL_EW_INLINE void ew_divide(std::int64_t n, double s, double* p) {
    for (std::int64_t i = 0; i < n; ++i) p[i] = p[i] / s;
}
// Partial maxima of row_max, each over every eighth value: eight chains of
// comparisons that need not wait on one another, where one chain waits a
// comparison's latency for every value.
inline constexpr int kRowMaxLanes = 8;
ONDREL_EW_INLINE void ew_row_max(std::int64_t n, const double* x, double* m) {
    double best = *m;
    std::int64_t i = 0;
    if (n >= 2 * kRowMaxLanes) {
        // A maximum does not depend on the order of its comparisons, except
        // for which of two equal values it keeps; below, a zero maximum is
        // replaced by the zero the scalar loop would keep.
        double lane[kRowMaxLanes];
        for (int l = 0; l < kRowMaxLanes; ++l) lane[l] = best;
        for (; i + kRowMaxLanes <= n; i += kRowMaxLanes)
            for (int l = 0; l < kRowMaxLanes; ++l) lane[l] = x[i + l] > lane[l] ? x[i + l] : lane[l];
        for (int l = 0; l < kRowMaxLanes; ++l) best = lane[l] > best ? lane[l] : best;
    }
    for (; i < n; ++i) best = x[i] > best ? x[i] : best;
    if (best == 0.0 && *m != 0.0)  // the first zero of x, which the scalar loop keeps
        for (std::int64_t j = 0; j < n; ++j)
            if (x[j] == 0.0) {
                best = x[j];
                break;
            }
    *m = best;
}
ONDREL_EW_INLINE void ew_accumulate_scaled(std::int64_t n, const double* p, double g, double* d, bool fresh) {
    if (fresh) {
        for (std::int64_t i = 0; i < n; ++i) d[i] = 0.0 + p[i] * g;
    } else {
        for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + p[i] * g;
    }
}
ONDREL_EW_INLINE void ew_scatter_add_rows(std::int64_t n, std::int64_t cols, const std::int32_t* rows, const double* g,
                                          double* d) {
    for (std::int64_t i = 0; i < n; ++i) {
        double* row = d + static_cast<std::int64_t>(rows[i]) * cols;
        const double* gi = g + i * cols;
        for (std::int64_t c = 0; c < cols; ++c) row[c] = row[c] + gi[c];
    }
}
ONDREL_EW_INLINE void ew_sgd_step(std::int64_t n, double lr, const double* g, double* d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] - lr * g[i];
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
