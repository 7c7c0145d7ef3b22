// The register tile of the matrix products and the transposing copy of their
// packing, written once for every path.
// Internal to the kernels, included only by the files of the paths
// (kernels_<name>.cpp), never by the rest of the library.
//
// A path describes its vectors by a traits type and instantiates both
// with it:
//
//   struct Traits {
//       static constexpr int lanes;           // doubles per vector
//       static constexpr bool specialised;    // compile a body per tile variant (see tile())
//       using Vec = …;                        // one vector
//       using Mask = …;                       // which lanes a partial vector holds
//       static Mask mask(int n);              // the first n lanes, 0 < n ≤ lanes
//       static Vec zero();                    // +0.0 in every lane
//       static Vec load(const double* p);     // lanes values from p
//       static Vec load_masked(const double* p, Mask m);   // zeros in lanes off m
//       static void store(double* p, Vec v);
//       static void store_masked(double* p, Mask m, Vec v);  // lanes on m only
//       static Vec broadcast(const double* p);             // *p in every lane
//       static Vec mul(Vec x, Vec y);         // x·y rounded, lane by lane
//       static Vec add(Vec x, Vec y);         // x + y rounded, lane by lane
//       static void transpose(Vec (&v)[lanes]);  // lane c of v[r] swaps with lane r of v[c]
//   };
//
// and, for a shape with paired tiles (PathShape::paired), halves of vectors:
//
//       static Vec broadcast_half(const double* p);  // lanes/2 values from p, in both halves
//       static Vec blend_halves(Vec x, Vec y);       // the low half of x, the high half of y
//       static Vec load_halves(const double* lo, const double* hi);  // lanes/2 values from each
//       static void store_halves(double* lo, double* hi, Vec v);     // the low half to lo, the high to hi
//
// each function always_inline and carrying the path's target attribute.
// Before including this header the path's file defines ONDREL_TARGET as that
// attribute (as nothing for the portable path); every function here carries
// it.
//
// Linkage: everything here sits in an anonymous namespace, and each path's
// traits type sits in its own file's anonymous namespace, so every instance
// of these templates has internal linkage. The linker therefore never merges
// a tile compiled for one instruction set with another file's copy (see the
// top of kernels_isa.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "kernels_isa.h"
#include "kernels_shapes.h"

#ifndef ONDREL_TARGET
#error "define ONDREL_TARGET as the path's target attribute before including kernels_tile.h"
#endif

namespace ondrel::kernels::detail {
namespace {

// C(r, 0 … cols−1) of an R×(lanes·V) tile of a path whose full tile has Mr
// rows, the contract of TileFn in kernels_isa.h. The last vector holds cols − lanes·(V−1) columns and is
// loaded and stored through a mask, so the tile never touches memory past
// the last column; masked-off lanes compute on zeros and are never stored.
// Each step broadcasts a(r, p), multiplies it by the loaded row of b and
// adds the rounded product to the accumulator: mul, then add.
//
// Two variants are compiled out of the inner loop: a full-width tile (Masked
// false) uses plain loads, since masked ones may cost extra micro-ops, and a
// tile reading a packed a-panel (Packed: rsa = 1, csa = Mr) takes its strides
// as constants, which leaves the loop more integer registers.
//
// A wide-row tile (Wide) has more accumulators than the registers could
// hold beside a row of b, so each multiplication reads its vector of b from
// memory, and it never spills an accumulator to the stack. It reads b from a
// panel padded with zeros to whole vectors (see TileFn), without masks: a
// masked load needs a register for its mask, one more than the tile has.
//
// Any other tile holds its first H vectors of each row of b in registers
// (all of them, but in a streamed tile: PathShape::streamed) and reads the
// others from memory at each multiplication, where they lie in b's row:
// the same values in the same order.
template <class T, int Mr, int R, int V, bool Masked, bool Packed, bool Wide, int H = V>
ONDREL_TARGET inline __attribute__((always_inline)) void tile_body(Index kc, const double* a, Index rsa_in,
                                                                   Index csa_in, const double* b, Index ldb, double* c,
                                                                   Index ldc, int cols, bool fresh) {
    using Vec = typename T::Vec;
    constexpr int L = T::lanes;
    const Index rsa = Packed ? 1 : rsa_in, csa = Packed ? Mr : csa_in;
    const typename T::Mask tail = T::mask(Masked ? cols - L * (V - 1) : L);
    Vec acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            acc[r][v] = fresh                  ? T::zero()
                        : !Masked || v + 1 < V ? T::load(c + r * ldc + L * v)
                                               : T::load_masked(c + r * ldc + L * v, tail);
    for (Index p = 0; p < kc; ++p) {
        if constexpr (!Wide) {
            Vec bv[V];
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v)
                if (v < H) bv[v] = !Masked || v + 1 < V ? T::load(b + L * v) : T::load_masked(b + L * v, tail);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const Vec av = T::broadcast(a + r * rsa);
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) {
                    const Vec bw = v < H                  ? bv[v]
                                   : !Masked || v + 1 < V ? T::load(b + L * v)
                                                          : T::load_masked(b + L * v, tail);
                    acc[r][v] = T::add(acc[r][v], T::mul(av, bw));
                }
            }
        } else {
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const Vec av = T::broadcast(a + r * rsa);
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) acc[r][v] = T::add(acc[r][v], T::mul(av, T::load(b + L * v)));
            }
        }
        a += csa;
        b += ldb;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            if (!Masked || v + 1 < V)
                T::store(c + r * ldc + L * v, acc[r][v]);
            else
                T::store_masked(c + r * ldc + L * v, tail, acc[r][v]);
}

// The variants above are one body each; a traits type whose `specialised`
// is false (the emulated vectors, whose speed does not matter) compiles only
// the general one, masked and with strides as passed, which computes the
// same for every case at a quarter of the compile time.
template <class T, int Mr, int R, int V, bool Wide, int H>
ONDREL_TARGET void tile(Index kc, const double* a, Index rsa, Index csa, const double* b, Index ldb, double* c,
                        Index ldc, int cols, bool fresh) {
    if constexpr (!T::specialised) {
        tile_body<T, Mr, R, V, true, false, Wide, H>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
        return;
    }
    const bool full = cols == T::lanes * V, packed = rsa == 1 && csa == Mr;
    if (packed) {
        if (full)
            tile_body<T, Mr, R, V, false, true, Wide, H>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
        else
            tile_body<T, Mr, R, V, true, true, Wide, H>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
    } else {
        if (full)
            tile_body<T, Mr, R, V, false, false, Wide, H>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
        else
            tile_body<T, Mr, R, V, true, false, Wide, H>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
    }
}

// The last tile of a row of shallow tiles: `cols` columns, fewer than
// lanes·V, in as many vectors as they need, the last one masked.
template <class T, int Mr, int R, int V>
ONDREL_TARGET inline __attribute__((always_inline)) void panel_tail(Index kc, const double* a, Index rsa, Index csa,
                                                                    const double* b, double* c, Index ldc, int cols,
                                                                    bool fresh) {
    if constexpr (V > 1) {
        if (cols <= T::lanes * (V - 1)) {
            panel_tail<T, Mr, R, V - 1>(kc, a, rsa, csa, b, c, ldc, cols, fresh);
            return;
        }
    }
    tile_body<T, Mr, R, V, true, false, false>(kc, a, rsa, csa, b, cols, c, ldc, cols, fresh);
}

// A row of shallow tiles (the contract of PanelFn in kernels_isa.h): the
// tile's body inlined once in a loop over the full tiles, then the tail.
template <class T, int R, int V>
ONDREL_TARGET void panel(Index kc, const double* a, Index rsa, Index csa, const double* b, Index bstride, double* c,
                         Index ldc, Index n, bool fresh) {
    constexpr int W = T::lanes * V;
    Index j = 0;
    for (; j + W <= n; j += W, b += bstride, c += W)
        tile_body<T, R, R, V, !T::specialised, false, false>(kc, a, rsa, csa, b, W, c, ldc, W, fresh);
    if (j < n) panel_tail<T, R, R, V>(kc, a, rsa, csa, b, c, ldc, static_cast<int>(n - j), fresh);
}

// The rows of shallow tiles of a path whose shallow tile is R rows by
// T::lanes·V columns: entry rows − 1 for 1 … R rows.
template <class T, int V, std::size_t... I>
constexpr std::array<PanelFn, sizeof...(I)> panel_table(std::index_sequence<I...>) {
    return {{panel<T, static_cast<int>(I) + 1, V>...}};
}

// The locality hint of a prefetch into the second-level cache (prefetcht1):
// a line fetched for a tile some hundreds of steps later would not last in
// the first level, whose sets a's lines a page apart all fall into.
constexpr int kPrefetchToL2 = 2;

// A paired tile (the contract of TileFn, exactly lanes·V + lanes/2 columns,
// PathShape::paired): C(r, 0 … lanes·V−1) in V vectors a row, as a row tile
// holds them, and the last lanes/2 columns of rows 2q and 2q+1 in one
// vector, row 2q's in its low half: at 10 columns on AVX2 a tile of 4 rows
// keeps 10 accumulators with every lane used, where row tiles fill 10 of 12.
// Each step broadcasts a(r, p) for each row, multiplies it by the loaded
// vectors of b and adds, as a row tile does; the pair's vector of a takes
// the low half of row 2q's broadcast and the high half of row 2q+1's, and
// multiplies b's last lanes/2 values, loaded into both halves. So C(r, c)
// still sees its products one at a time in ascending p, multiply then add.
// With an odd row count the last pair is the last row twice: both halves
// compute the same sums from the same values, and store the same bits to
// the same place. Nothing past the tile's rows or columns is read.
template <class T, int R, int V>
ONDREL_TARGET inline __attribute__((always_inline)) void paired_body(Index kc, const double* a, Index rsa, Index csa,
                                                                     const double* b, Index ldb, double* c, Index ldc,
                                                                     bool fresh) {
    using Vec = typename T::Vec;
    constexpr int L = T::lanes, P = (R + 1) / 2;
    static_assert(L % 2 == 0, "a paired tile splits its vectors into halves");
    constexpr auto second = [](int q) { return std::min(2 * q + 1, R - 1); };  // the pair's second row
    Vec acc[R][V], pair[P];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[r][v] = fresh ? T::zero() : T::load(c + r * ldc + L * v);
#pragma GCC unroll 8
    for (int q = 0; q < P; ++q)
        pair[q] = fresh ? T::zero() : T::load_halves(c + 2 * q * ldc + L * V, c + second(q) * ldc + L * V);
    for (Index p = 0; p < kc; ++p) {
        Vec bv[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) bv[v] = T::load(b + L * v);
        const Vec bt = T::broadcast_half(b + L * V);
#pragma GCC unroll 8
        for (int q = 0; q < P; ++q) {
            const Vec a0 = T::broadcast(a + 2 * q * rsa);
            const Vec a1 = 2 * q + 1 < R ? T::broadcast(a + (2 * q + 1) * rsa) : a0;
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) acc[2 * q][v] = T::add(acc[2 * q][v], T::mul(a0, bv[v]));
            if (2 * q + 1 < R)
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) acc[2 * q + 1][v] = T::add(acc[2 * q + 1][v], T::mul(a1, bv[v]));
            pair[q] = T::add(pair[q], T::mul(T::blend_halves(a0, a1), bt));
        }
        a += csa;
        b += ldb;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) T::store(c + r * ldc + L * v, acc[r][v]);
#pragma GCC unroll 8
    for (int q = 0; q < P; ++q) T::store_halves(c + 2 * q * ldc + L * V, c + second(q) * ldc + L * V, pair[q]);
}

template <class T, int R, int V>
ONDREL_TARGET void paired_tile(Index kc, const double* a, Index rsa, Index csa, const double* b, Index ldb, double* c,
                               Index ldc, int, bool fresh) {
    paired_body<T, R, V>(kc, a, rsa, csa, b, ldb, c, ldc, fresh);
}

// The paired tiles of a path whose paired tile is R rows by V vectors and
// a half: entry rows − 1 for 1 … R rows.
template <class T, int V, std::size_t... I>
constexpr std::array<TileFn, sizeof...(I)> paired_table(std::index_sequence<I...>) {
    return {{paired_tile<T, static_cast<int>(I) + 1, V>...}};
}

// One block of a transposing column tile (column_body): rows 0 … rows−1
// of a(r, q) = a[r·pa + q] for q below `steps` (all `lanes` of them when
// Whole, else through a mask) into t, transposed: t[q] holds a(·, q).
template <class T, bool Masked, bool Whole>
ONDREL_TARGET inline __attribute__((always_inline)) void transposed_block(typename T::Vec (&t)[T::lanes],
                                                                          const double* a, Index pa, int rows,
                                                                          int steps) {
#pragma GCC unroll 8
    for (int r = 0; r < T::lanes; ++r) {
        t[r] = T::zero();
        if (Masked && r >= rows) continue;
        t[r] = Whole ? T::load(a + r * pa) : T::load_masked(a + r * pa, T::mask(steps));
    }
    T::transpose(t);
}

// The steps of one block: step q adds t[q]·b(q, j) to the accumulators of
// column j, q ascending, b(q, j) = b[q·Cols + j].
template <class T, int Cols>
ONDREL_TARGET inline __attribute__((always_inline)) void transposed_steps(typename T::Vec (&acc)[Cols][1],
                                                                          const typename T::Vec (&t)[T::lanes],
                                                                          const double* b, int steps) {
#pragma GCC unroll 8
    for (int q = 0; q < T::lanes; ++q) {
        if (q >= steps) break;
        const double* bq = b + q * Cols;
#pragma GCC unroll 32
        for (int j = 0; j < Cols; ++j) acc[j][0] = T::add(acc[j][0], T::mul(t[q], T::broadcast(bq + j)));
    }
}

// A block of a staged transposing tile: transposed as above, then stored
// to buf, step q's vector of a at buf + q·lanes.
template <class T, bool Masked, bool Whole>
ONDREL_TARGET inline __attribute__((always_inline)) void staged_block(double* buf, const double* a, Index pa, int rows,
                                                                      int steps) {
    typename T::Vec t[T::lanes];
    transposed_block<T, Masked, Whole>(t, a, pa, rows, steps);
#pragma GCC unroll 8
    for (int q = 0; q < T::lanes; ++q) T::store(buf + q * T::lanes, t[q]);
}

// The steps of a staged block: as transposed_steps, each step's vector of a
// loaded from the buffer. The steps stay a loop: unrolled, the compiler
// hoists the broadcasts of b of every step and spills them.
template <class T, int Cols>
ONDREL_TARGET inline __attribute__((always_inline)) void staged_steps(typename T::Vec (&acc)[Cols][1],
                                                                      const double* buf, const double* b, int steps) {
#pragma GCC unroll 1
    for (int q = 0; q < steps; ++q) {
        const typename T::Vec t = T::load(buf + q * T::lanes);
        const double* bq = b + q * Cols;
#pragma GCC unroll 32
        for (int j = 0; j < Cols; ++j) acc[j][0] = T::add(acc[j][0], T::mul(t, T::broadcast(bq + j)));
    }
}

// A column tile (the contract of ColumnFn in kernels_isa.h): the lanes of a
// vector run down a column of C, over `rows` ≤ lanes·R rows, and the tile
// covers Cols columns. Each step loads R vectors of a (rows r … r+lanes−1
// of one column of a, contiguous), broadcasts each b(p, c) in turn and adds
// the rounded products a·b to the accumulators of column c: C(r, c) sees
// its products one at a time in ascending p, as in every tile. C is read and
// written once per call, a block of a vector's rows by up to `lanes` columns
// at a time: the runs of its rows go through the path's transpose into
// columns on the way in and back on the way out (its elements of one column
// lie ldc apart), the last block's runs and the rows past `rows` through
// masks or not at all, so nothing past the tile is read or written. A block
// of one column goes element by element through a vector's worth of
// scratch instead, which costs less than a transpose for one lane of each,
// in a tile of one vector or of vectors wider than 4 lanes (`scratch`).
//
// A tile with every row (Masked false) loads a with plain loads; a shorter
// one loads its last vector through a mask and leaves empty vectors alone,
// so it never reads a past `rows`.
//
// Where a's columns lie a page or more apart (Ahead > 0, see column_tile),
// each step also asks for the second-level cache to fetch a's values Ahead
// rows of C further on, which a later tile along C's rows reads: every step
// of a tile reads a line of another page, which the hardware's prefetchers,
// keeping within a page, never fetch ahead. A prefetch reads nothing and
// never faults, so it may name an address past the operand.
//
// A transposing tile (Across: PathShape::transposing_cols) reads a along its
// rows instead, a(r, p) = a[r·pa + p], one vector of rows at a time (R 1):
// each block of `lanes` steps loads the block's run of each row, transposes
// the lanes × lanes block in registers into the steps' vectors of a and
// runs the steps in ascending p as above; the last block, of fewer steps,
// loads its runs through a mask. So a is never copied, and no value of it
// is read past the tile's rows or the depth. A tile wider than Held
// columns (PathShape::transposing_held) stages each transposed block in a
// buffer on its stack instead of holding it, and the next one, in
// registers.
template <class T, int R, int Cols, bool Masked, bool Across, int Ahead, int Held>
ONDREL_TARGET inline __attribute__((always_inline)) void column_body(Index kc, const double* a, Index pa,
                                                                     const double* b, Index rsb, Index csb, double* c,
                                                                     Index ldc, int rows, bool fresh) {
    using Vec = typename T::Vec;
    constexpr int L = T::lanes;
    // Whether a block of one column of C goes through scratch (below): not
    // in a tile of more than one vector of 4 lanes, where the compiler kept
    // that column's sum on the stack through the whole loop (AVX2's tiles
    // of 8 rows by 5 columns ran 0.48x) and a 4 × 4 transpose costs little.
    constexpr bool scratch = R == 1 || L > 4;
    int lanes[R];  // rows of each vector
    typename T::Mask mask[R];
#pragma GCC unroll 8
    for (int v = 0; v < R; ++v) {
        lanes[v] = Masked ? std::max(0, std::min(L, rows - L * v)) : L;
        mask[v] = T::mask(lanes[v] > 0 ? lanes[v] : 1);
    }
    Vec acc[Cols][R];
#pragma GCC unroll 32
    for (int j = 0; j < Cols; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < R; ++v) acc[j][v] = T::zero();
    if (!fresh) {
#pragma GCC unroll 8
        for (int v = 0; v < R; ++v)
#pragma GCC unroll 8
            for (int j0 = 0; j0 < Cols; j0 += L) {
                const int w = std::min(L, Cols - j0);  // columns of this block
                // One column: its values one at a time, cheaper than a transpose.
                if (scratch && w == 1) {
                    double scratch[L];
                    for (int r = 0; r < L; ++r) scratch[r] = r < lanes[v] ? c[(L * v + r) * ldc + j0] : 0.0;
                    acc[j0][v] = T::load(scratch);
                    continue;
                }
                Vec t[L];
#pragma GCC unroll 8
                for (int r = 0; r < L; ++r) {
                    t[r] = T::zero();
                    if (r >= lanes[v]) continue;
                    const double* run = c + (L * v + r) * ldc + j0;
                    t[r] = w == L ? T::load(run) : T::load_masked(run, T::mask(w));
                }
                T::transpose(t);
#pragma GCC unroll 8
                for (int k = 0; k < w; ++k) acc[j0 + k][v] = t[k];
            }
    }
    if constexpr (Across && Cols > Held) {
        static_assert(R == 1, "a transposing tile covers one vector of rows");
        // Two buffers: the next block is staged into one while the steps
        // read the other, so its loads and shuffles wait on no sum. Each
        // vector of them on a vector's boundary, within one cache line.
        alignas(L * sizeof(double)) double staged[2][L * L];
        const Index whole = kc / L * L;
        int cur = 0;
        if (whole > 0) staged_block<T, Masked, true>(staged[0], a, pa, lanes[0], L);
        for (Index p0 = 0; p0 < whole; p0 += L) {
            if (p0 + L < whole) staged_block<T, Masked, true>(staged[cur ^ 1], a + p0 + L, pa, lanes[0], L);
            staged_steps<T, Cols>(acc, staged[cur], b + p0 * Cols, L);
            cur ^= 1;
        }
        if (whole < kc) {
            const int steps = static_cast<int>(kc - whole);
            staged_block<T, Masked, false>(staged[cur], a + whole, pa, lanes[0], steps);
            staged_steps<T, Cols>(acc, staged[cur], b + whole * Cols, steps);
        }
    } else if constexpr (Across) {
        static_assert(R == 1, "a transposing tile covers one vector of rows");
        // Whole blocks, each loaded and transposed one block ahead of its
        // steps: the next block's loads and shuffles depend on no sum, so
        // the core runs them while the sums of this one wait on the adders.
        const Index whole = kc / L * L;
        Vec t[L], next[L];
        if (whole > 0) transposed_block<T, Masked, true>(t, a, pa, lanes[0], L);
        for (Index p0 = 0; p0 < whole; p0 += L) {
            const bool more = p0 + L < whole;
            if (more) transposed_block<T, Masked, true>(next, a + p0 + L, pa, lanes[0], L);
            transposed_steps<T, Cols>(acc, t, b + p0 * Cols, L);
            if (more)
#pragma GCC unroll 8
                for (int r = 0; r < L; ++r) t[r] = next[r];
        }
        if (whole < kc) {
            const int steps = static_cast<int>(kc - whole);
            transposed_block<T, Masked, false>(t, a + whole, pa, lanes[0], steps);
            transposed_steps<T, Cols>(acc, t, b + whole * Cols, steps);
        }
    } else {
        for (Index p = 0; p < kc; ++p) {
            if constexpr (Ahead > 0) __builtin_prefetch(a + Ahead, 0, kPrefetchToL2);
            Vec av[R];
#pragma GCC unroll 8
            for (int v = 0; v < R; ++v)
                av[v] = !Masked         ? T::load(a + L * v)
                        : lanes[v] == L ? T::load(a + L * v)
                        : lanes[v] > 0  ? T::load_masked(a + L * v, mask[v])
                                        : T::zero();
#pragma GCC unroll 32
            for (int j = 0; j < Cols; ++j) {
                const Vec bv = T::broadcast(b + j * csb);
#pragma GCC unroll 8
                for (int v = 0; v < R; ++v) acc[j][v] = T::add(acc[j][v], T::mul(av[v], bv));
            }
            a += pa;
            b += rsb;
        }
    }
#pragma GCC unroll 8
    for (int v = 0; v < R; ++v)
#pragma GCC unroll 8
        for (int j0 = 0; j0 < Cols; j0 += L) {
            const int w = std::min(L, Cols - j0);
            if (scratch && w == 1) {
                double scratch[L];
                T::store(scratch, acc[j0][v]);
                for (int r = 0; r < lanes[v]; ++r) c[(L * v + r) * ldc + j0] = scratch[r];
                continue;
            }
            Vec t[L];
#pragma GCC unroll 8
            for (int k = 0; k < L; ++k) t[k] = k < w ? acc[j0 + k][v] : T::zero();
            T::transpose(t);
#pragma GCC unroll 8
            for (int r = 0; r < L; ++r) {
                if (r >= lanes[v]) break;
                double* run = c + (L * v + r) * ldc + j0;
                if (w == L)
                    T::store(run, t[r]);
                else
                    T::store_masked(run, T::mask(w), t[r]);
            }
        }
}

// A column tile; Ahead is the shape's columns.prefetch, taken only where a's
// columns lie a page or more apart, and Held the widest transposing tile
// that holds its blocks in registers (see column_body).
template <class T, int R, int Cols, bool Across, int Ahead, int Held>
ONDREL_TARGET void column_tile(Index kc, const double* a, Index pa, const double* b, Index rsb, Index csb, double* c,
                               Index ldc, int rows, bool fresh) {
    if constexpr (Ahead > 0) {
        if (pa * static_cast<Index>(sizeof(double)) >= kPageBytes) {
            if (T::specialised && rows == T::lanes * R)
                column_body<T, R, Cols, false, Across, Ahead, Held>(kc, a, pa, b, rsb, csb, c, ldc, rows, fresh);
            else
                column_body<T, R, Cols, true, Across, Ahead, Held>(kc, a, pa, b, rsb, csb, c, ldc, rows, fresh);
            return;
        }
    }
    if (T::specialised && rows == T::lanes * R)
        column_body<T, R, Cols, false, Across, 0, Held>(kc, a, pa, b, rsb, csb, c, ldc, rows, fresh);
    else
        column_body<T, R, Cols, true, Across, 0, Held>(kc, a, pa, b, rsb, csb, c, ldc, rows, fresh);
}

// The column tiles of 1 … sizeof…(I) columns; transposing ones wider than
// Held stage their blocks of a (column_body).
template <class T, int R, bool Across, int Ahead, int Held, std::size_t... I>
constexpr std::array<ColumnFn, sizeof...(I)> column_table(std::index_sequence<I...>) {
    return {{column_tile<T, R, static_cast<int>(I) + 1, Across, Ahead, Held>...}};
}

// Entry (rows − 1)·W + (cols − 1) of a table of tiles W = lanes·V columns
// wide: the tile of `rows` rows whose last vector holds `cols`' last column.
// Every column count has its entry (those of one vector count share a tile),
// so that finding a tile takes no division. Each holds up to H vectors of b
// in registers (see tile_body).
template <class T, int R, int V, bool Wide, int H, std::size_t... I>
constexpr std::array<TileFn, sizeof...(I)> tile_table(std::index_sequence<I...>) {
    constexpr int W = T::lanes * V;
    return {{tile<T, R, static_cast<int>(I) / W + 1, (static_cast<int>(I) % W) / T::lanes + 1, Wide,
                  std::min(H, (static_cast<int>(I) % W) / T::lanes + 1)>...}};
}

// The tiles of a path whose full tile is R rows by T::lanes·V columns, H
// vectors of b held (all but in a streamed tile): row tails get their own
// instances (1 … R rows), column tails a mask, in the order TileSet::tile
// reads them.
template <class T, int R, int V, int H = V>
constexpr std::array<TileFn, static_cast<std::size_t>(R * V * T::lanes)> make_tiles() {
    return tile_table<T, R, V, false, H>(std::make_index_sequence<static_cast<std::size_t>(R * V * T::lanes)>{});
}

// The wide-row tiles of a path: R rows by T::lanes·V columns, where one tile
// covers a whole row of a narrow product's C (see PathShape). They read b
// from their own padded panel, never from a packed b-block.
template <class T, int R, int V>
constexpr std::array<TileFn, static_cast<std::size_t>(R * V * T::lanes)> make_wide_tiles() {
    return tile_table<T, R, V, true, V>(std::make_index_sequence<static_cast<std::size_t>(R * V * T::lanes)>{});
}

// The transposing copy of TransposeFn (kernels_isa.h), a block of lanes ×
// lanes values at a time: each of up to `lanes` runs of src gives a vector,
// the vectors are transposed in registers and each is stored as part of a
// run of dst. A block at the end of the rows or of the columns loads its
// runs and stores its vectors through masks, so nothing past either is read
// or written; the lanes a masked load leaves empty are never stored.
template <class T>
ONDREL_TARGET void transpose_copy(Index rows, Index cols, const double* src, Index lds, double* dst, Index ldd) {
    using Vec = typename T::Vec;
    constexpr int L = T::lanes;
    for (Index i = 0; i < rows; i += L) {
        const int h = static_cast<int>(std::min<Index>(L, rows - i));  // runs of src in the block
        const typename T::Mask hm = T::mask(h);
        for (Index j = 0; j < cols; j += L) {
            const int w = static_cast<int>(std::min<Index>(L, cols - j));  // values of each run
            const typename T::Mask wm = T::mask(w);
            Vec v[L];
#pragma GCC unroll 8
            for (int r = 0; r < L; ++r) {
                v[r] = T::zero();
                if (r >= h) continue;
                const double* run = src + (i + r) * lds + j;
                v[r] = w == L ? T::load(run) : T::load_masked(run, wm);
            }
            T::transpose(v);
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) {
                if (c >= w) break;
                double* out = dst + (j + c) * ldd + i;
                if (h == L)
                    T::store(out, v[c]);
                else
                    T::store_masked(out, hm, v[c]);
            }
        }
    }
}

// What the blocked driver (kernels.cpp) relies on in every shape, checked as
// each path is built.
template <class T, const PathShape& S>
constexpr void check_shape() {
    constexpr TileShape tile = S.tile, wide = S.wide;
    static_assert(S.lanes == T::lanes, "the shape's lanes are the traits' lanes");
    static_assert(tile.rows >= 1 && tile.vectors >= 1, "a tile has at least one row and one vector");
    static_assert(wide.rows >= 0 && (wide.rows == 0) == (wide.vectors == 0), "a wide-row tile has rows and vectors");
    static_assert(wide.rows == 0 || (wide.vectors > tile.vectors && S.wide_from >= 1 && S.wide_from <= S.wide_nr()),
                  "a wide-row tile is wider than the full tile and serves the products from wide_from columns");
    static_assert(S.columns.upto == 0 || (S.columns.vectors >= 1 && S.columns.cols >= 1),
                  "a column tile has vectors and columns");
    static_assert(S.shallow.rows >= 0 && (S.shallow.rows == 0) == (S.shallow.vectors == 0) &&
                      (S.shallow.rows == 0) == (S.shallow_upto == 0),
                  "a shallow tile has rows, vectors and a deepest product");
    static_assert(S.transposing_cols >= 0, "a transposing column tile has columns");
    static_assert(S.transposing_held >= 0 && S.transposing_held <= S.transposing_cols,
                  "transposing tiles held in registers are among the transposing tiles");
    static_assert(S.streamed.rows >= 0 && (S.streamed.rows == 0) == (S.streamed.vectors == 0) &&
                      (S.streamed.rows == 0 || (S.streamed_held >= 1 && S.streamed_held < S.streamed.vectors)),
                  "a streamed tile has rows, vectors and holds some but not all of them");
    static_assert(S.paired.rows >= 0 && (S.paired.rows == 0) == (S.paired.vectors == 0) &&
                      (S.paired.rows == 0 || S.lanes % 2 == 0),
                  "a paired tile has rows, vectors and lanes in two halves");
}

// A path from its traits type T (the vectors, see the top of this file) and
// its shape S (kernels_shapes.h): the tables of its tiles, built here for S,
// its transposing copy and the elementwise loops of its file.
template <class T, const PathShape& S>
Path make_path(Isa isa, Vectors vectors, const ElementwiseSet& elementwise) {
    check_shape<T, S>();
    static constexpr auto tiles = make_tiles<T, S.tile.rows, S.tile.vectors>();
    TileSet wide{0, T::lanes, 0, nullptr};
    if constexpr (S.has_wide()) {
        static constexpr auto wide_tiles = make_wide_tiles<T, S.wide.rows, S.wide.vectors>();
        wide = TileSet{S.wide.rows, T::lanes, S.wide.vectors, wide_tiles.data()};
    }
    PanelSet shallow{0, T::lanes, 0, nullptr};
    if constexpr (S.has_shallow()) {
        static constexpr auto panels =
            panel_table<T, S.shallow.vectors>(std::make_index_sequence<static_cast<std::size_t>(S.shallow.rows)>{});
        shallow = PanelSet{S.shallow.rows, T::lanes, S.shallow.vectors, panels.data()};
    }
    ColumnSet columns{T::lanes, 0, 0, nullptr};
    if constexpr (S.has_columns()) {
        static constexpr auto column_tiles = column_table<T, S.columns.vectors, false, S.columns.prefetch, 0>(
            std::make_index_sequence<static_cast<std::size_t>(S.columns.cols)>{});
        columns = ColumnSet{T::lanes, S.columns.vectors, S.columns.cols, column_tiles.data()};
    }
    TileSet streamed{0, T::lanes, 0, nullptr};
    if constexpr (S.has_streamed()) {
        static constexpr auto streamed_tiles = make_tiles<T, S.streamed.rows, S.streamed.vectors, S.streamed_held>();
        streamed = TileSet{S.streamed.rows, T::lanes, S.streamed.vectors, streamed_tiles.data()};
    }
    ColumnSet transposing{T::lanes, 0, 0, nullptr};
    if constexpr (S.has_transposing()) {
        static constexpr auto transposing_tiles = column_table<T, 1, true, 0, S.transposing_held>(
            std::make_index_sequence<static_cast<std::size_t>(S.transposing_cols)>{});
        transposing = ColumnSet{T::lanes, 1, S.transposing_cols, transposing_tiles.data()};
    }
    PairedSet paired{0, T::lanes, 0, nullptr};
    if constexpr (S.has_paired()) {
        static constexpr auto paired_tiles =
            paired_table<T, S.paired.vectors>(std::make_index_sequence<static_cast<std::size_t>(S.paired.rows)>{});
        paired = PairedSet{S.paired.rows, T::lanes, S.paired.vectors, paired_tiles.data()};
    }
    return Path{isa,
                vectors,
                &S,
                TileSet{S.tile.rows, T::lanes, S.tile.vectors, tiles.data()},
                wide,
                columns,
                shallow,
                transposing,
                streamed,
                paired,
                transpose_copy<T>,
                elementwise};
}

}  // namespace
}  // namespace ondrel::kernels::detail
