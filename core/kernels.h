// Numeric kernels behind the tensor operations.
//
// Every kernel here has a fixed per-element order of floating-point
// operations; that order is the library's reproducibility promise. Fast
// paths may compute many independent outputs at once (SIMD lanes, register
// blocks, packed panels) but each output element must see exactly the same
// sequence of roundings as the plain reference loop: no reassociation, no
// fused multiply-add, no approximations of libm functions.
//
// Dimension letters follow tensor.cpp: A is M×K, B is K×N, C and G are M×N.
// All matrices are dense and row-major with no padding (leading dimension
// equals the column count). Every kernel accumulates into its output: the
// stored value is the first term of each sum, so callers pass a zeroed
// output for a plain product. Outputs must not overlap any input.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace ondrel::kernels {

// C += A · B.  C(i,j) ← (…((C(i,j) + A(i,0)·B(0,j)) + A(i,1)·B(1,j)) …),
// k ascending, each product rounded before it is added.
void gemm_nn(int M, int K, int N, const double* A, const double* B, double* C);

// C = A · B, whatever C held: the sums of gemm_nn, each started from +0.0
// (in the tile's registers) instead of a stored value. For a new result,
// which then needs no zero fill of its own.
void gemm_nn_into(int M, int K, int N, const double* A, const double* B, double* C);

// dA += G · Bᵀ.  dA(i,k) receives G(i,j)·B(k,j) for j ascending.
void gemm_nt(int M, int K, int N, const double* G, const double* B, double* dA);

// dB += Aᵀ · G.  dB(k,j) receives A(i,k)·G(i,j) for i ascending.
void gemm_tn(int M, int K, int N, const double* A, const double* G, double* dB);

// dA = G · Bᵀ and dB = Aᵀ · G into a gradient that holds no values yet: the
// sums of gemm_nt and gemm_tn, each started from +0.0 instead of a stored
// value, as gemm_nn_into does for C.
void gemm_nt_into(int M, int K, int N, const double* G, const double* B, double* dA);
void gemm_tn_into(int M, int K, int N, const double* A, const double* G, double* dB);

// Packing room. The fast products copy their operands into panels held in
// workspaces of the calling thread, which grow when a larger product comes
// and are kept for the next one. Growing may throw std::bad_alloc; a product
// that throws has written nothing and leaves the workspaces as they were.
// A caller that must not stop between several products once it has begun
// the first (a backward step that adds into two gradients) reserves the
// room of all of them first: afterwards, on the same thread and until the
// path or its blocks change, none of them allocates.
enum class Gemm { nn, nt, tn };
struct GemmShape {
    Gemm product;
    int M, K, N;  // as passed to gemm_nn, gemm_nt or gemm_tn
};
// Grows this thread's workspaces to what the listed products need. Throws
// std::bad_alloc, and then changes nothing, when that room cannot be had.
void reserve(std::initializer_list<GemmShape> products);

// The plain triple loops that define the three products above. They are the
// reference every fast path is tested against.
void gemm_nn_ref(int M, int K, int N, const double* A, const double* B, double* C);
void gemm_nt_ref(int M, int K, int N, const double* G, const double* B, double* dA);
void gemm_tn_ref(int M, int K, int N, const double* A, const double* G, double* dB);

// Elementwise loops of the other operations. Each one is a single pass in
// ascending index order with one rounding per written operation, so a SIMD
// lane computes exactly what the scalar loop would.
//
// They are kept in one list, ONDREL_ELEMENTWISE_KERNELS, one entry
// X(name, (parameters), (arguments)) per loop. The list declares the entry
// points below; through kernels_isa.h it also gives every path's table its
// field for the loop and every path its compiled copy of the loop. So a new
// loop is one entry in the list, its contract in the table here and its body
// (ew_<name>) in kernels_isa.h.
//
// A loop that adds into a gradient takes `fresh`: with it, d holds no values
// yet (a gradient that nothing has written, which stands for zeros), and
// each entry's sum starts from +0.0 instead of the stored value, as if d had
// been zeroed first: d[i] = 0.0 + g[i] rather than d[i] + g[i]. So a
// gradient needs no zero fill before its first contribution, and it keeps
// every bit (0.0 + −0.0 is +0.0, as the filled zero would give).
//
// The contracts, in the list's order, with s(i) the stored d[i] (+0.0 when
// fresh):
//
//   add                out[i] = a[i] + b[i].
//   add_row            out[r·cols + c] = a[r·cols + c] + b[c]: one row b added
//                      to every row of a.
//   accumulate         d[i] = s(i) + g[i].
//   accumulate_rows    d[c] = s(c) + g[c], then d[c] = d[c] + g[r·cols + c]
//                      for r = 1, … rows−1 in turn: column sums added one row
//                      at a time.
//   tanh_backward      d[i] = s(i) + ((1.0 − t[i]·t[i]) · g[i]), rounded in
//                      the order written.
//   divide             p[i] = p[i] / s.
//   row_max            *m = what `if (x[i] > *m) *m = x[i]` for i ascending
//                      leaves: the largest of *m and the x[i], no NaN ever
//                      taken, and of equal values the first one met, which
//                      only zeros can tell apart (+0.0 and −0.0).
//   accumulate_scaled  d[i] = s(i) + p[i]·g.
//   scatter_add_rows   d[rows[i]·cols + c] = d[rows[i]·cols + c] + g[i·cols + c]
//                      for i = 0, … n−1 in turn: row i of g added to the row
//                      of d that rows[i] names, so a row named twice takes
//                      its two contributions in that order.
//   sgd_step           d[i] = d[i] − lr·g[i]: the product rounded, then the
//                      difference (never fused).
#define ONDREL_ELEMENTWISE_KERNELS(X)                                                                                \
    X(add, (std::int64_t n, const double* a, const double* b, double* out), (n, a, b, out))                          \
    X(add_row, (std::int64_t rows, std::int64_t cols, const double* a, const double* b, double* out),                \
      (rows, cols, a, b, out))                                                                                       \
    X(accumulate, (std::int64_t n, const double* g, double* d, bool fresh), (n, g, d, fresh))                        \
    X(accumulate_rows, (std::int64_t rows, std::int64_t cols, const double* g, double* d, bool fresh),               \
      (rows, cols, g, d, fresh))                                                                                     \
    X(tanh_backward, (std::int64_t n, const double* t, const double* g, double* d, bool fresh), (n, t, g, d, fresh)) \
    X(divide, (std::int64_t n, double s, double* p), (n, s, p))                                                      \
    X(row_max, (std::int64_t n, const double* x, double* m), (n, x, m))                                              \
    X(accumulate_scaled, (std::int64_t n, const double* p, double g, double* d, bool fresh), (n, p, g, d, fresh))    \
    X(scatter_add_rows, (std::int64_t n, std::int64_t cols, const std::int32_t* rows, const double* g, double* d),   \
      (n, cols, rows, g, d))                                                                                         \
    X(sgd_step, (std::int64_t n, double lr, const double* g, double* d), (n, lr, g, d))

#define ONDREL_DECLARE_KERNEL(name, parameters, arguments) void name parameters;
ONDREL_ELEMENTWISE_KERNELS(ONDREL_DECLARE_KERNEL)
#undef ONDREL_DECLARE_KERNEL

// The gradients of a row broadcast over the rows of g: accumulate of every
// g[i] into da (fresh_a: da holds no values yet) and accumulate_rows of g's
// column sums into db (fresh_b likewise), the same bits as those two calls
// one after the other, in one pass over g: the two loops take g a few rows
// at a time, each block while it is still in the first cache level. da and
// db must not overlap.
void accumulate_and_sum_rows(std::int64_t rows, std::int64_t cols, const double* g, double* da, bool fresh_a,
                             double* db, bool fresh_b);

// The softmax cross-entropy gradient of `rows` rows of n classes, row r at
// r·n with its target t = targets[r]: d[j] = s(j) + (p[j] · g) for j ≠ t
// and d[j] = s(j) + ((p[j] − 1.0) · g) for j = t, s(j) the stored d[j] or,
// when fresh, +0.0. A target outside 0 … n−1 touches no entry with the
// −1.0.
void softmax_xent_backward(std::int64_t rows, std::int64_t n, const double* p, const std::int32_t* targets, double g,
                           double* d, bool fresh);

// Instruction-set paths. The best available one is chosen once, on first
// use; tests and benchmarks may force another to compare paths bit for bit.
//
// ONDREL_ISA_PATHS is the one list of paths, in ascending order of
// preference: the last one the CPU has is chosen. An entry
// X(name, arch, feature) names the path, the architecture whose
// instructions it uses and the CPU feature it needs:
//
//   any    plain C++ for the build's baseline instruction set: the portable
//          path, which always exists (feature "");
//   x86    x86 vector instructions; the feature is spelled as both
//          __builtin_cpu_supports and the target attribute take it;
//   arm    AArch64 vector instructions; the feature is a name of the
//          Linux auxiliary vector's hardware capabilities ("asimd", "sve");
//   none   no instructions of its own yet: a shape under trial, which runs
//          only on emulated vectors (feature "").
//
// Every path has a shape (kernels_shapes.h): its vector width and its
// register tiles; it cuts products with the block sizes of the CPU
// (kernels_blocks.h, set_blocks below). Every path of an architecture other
// than `any` also runs, on every CPU, as its emulated twin: the same shape, the
// same tiles and blocking, on vectors of plain doubles whose multiply and
// add are done lane by lane (the same IEEE operations, so the same bits).
// So a path's shape is tested on a CPU that lacks its instructions, and a
// new shape can be tried before its intrinsics exist. The library itself
// never chooses an emulated path; tests force them.
#define ONDREL_ISA_PATHS(X)   \
    X(portable, any, "")      \
    X(avx2, x86, "avx2")      \
    X(avx512, x86, "avx512f") \
    X(trial, none, "")

#define ONDREL_ISA_ENUMERATOR(name, arch, feature) name,
enum class Isa { ONDREL_ISA_PATHS(ONDREL_ISA_ENUMERATOR) };
#undef ONDREL_ISA_ENUMERATOR

// Every path, in the order of the list, whether the CPU has it or not.
#define ONDREL_ISA_VALUE(name, arch, feature) Isa::name,
inline constexpr Isa kAllIsas[] = {ONDREL_ISA_PATHS(ONDREL_ISA_VALUE)};
#undef ONDREL_ISA_VALUE

// A path's own code on its own instructions, or its emulated twin.
enum class Vectors { native, emulated };

// Whether the CPU has the path's instructions (native), or whether the path
// has an emulated twin (emulated: every path whose architecture is not
// `any`, on every CPU).
bool path_available(Isa isa, Vectors vectors);
bool isa_available(Isa isa);  // path_available(isa, Vectors::native)

Isa active_isa();
Vectors active_vectors();

// Selects a path for all later calls; returns false (and changes nothing)
// when it is not available. Any thread may call it at any time: a kernel
// call running meanwhile finishes on the path it started with.
bool set_path(Isa isa, Vectors vectors);
bool set_isa(Isa isa);  // set_path(isa, Vectors::native)

// Block sizes. Every path cuts its products into blocks sized for the CPU:
// the blocks measured on its kind where a record names it, else blocks
// derived from the cache sizes it reports; chosen once, on first use. They
// change no bits, only speed.
//
// The name of the blocks the active path runs with: a CPU kind's record
// ("zen3", "skylake_sp", "zen5") or "derived" (from this CPU's caches).
const char* blocks_name();

// Selects the blocks of the record named `name`, or "derived", for the
// active path and every path set later (a path the record does not list
// takes blocks derived from this CPU's caches); returns false, and changes
// nothing, for a name no record has. For tests and benchmarks, as set_path.
bool set_blocks(const char* name);

// "avx2" for a native path, "emulated_avx2" for its twin.
const char* isa_name(Isa isa);
std::string path_name(Isa isa, Vectors vectors);

}  // namespace ondrel::kernels
