// AVX-512 path: matrix-product tiles on 512-bit vectors (8 doubles) and the
// elementwise loops compiled for AVX-512. Every function here carries its
// own target attribute, so the rest of the library stays baseline x86-64 and
// this code only runs after the CPU check in kernels.cpp. The target is
// "avx512f" alone: no "fma", so the compiler has no fused multiply-add to
// emit even if it wanted to (and -ffp-contract=off forbids it anyway).
#include "kernels_isa.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <utility>

#define ONDREL_AVX512 __attribute__((target("avx512f")))

namespace ondrel::kernels::detail {

namespace {

constexpr int kLanes = 8;
constexpr int kRows = 8;     // rows of a full tile
constexpr int kVectors = 3;  // vectors per tile row: 24 columns

// C(r, 0 … cols−1) of a rows×(8·V) tile; the last vector holds cols − 8(V−1)
// columns and is loaded and stored through a mask, so the tile never touches
// memory past the last column. Masked-off lanes compute on zeros and are
// never stored. Each step broadcasts a(r, p), multiplies it by the loaded row
// of b and adds the rounded product to the accumulator: mul, then add.
//
// Two variants are compiled out of the inner loop: a full-width tile (Masked
// false) uses plain loads, and a tile reading a packed a-panel (Packed:
// rsa = 1, csa = kRows) takes its strides as constants, which leaves the
// loop enough integer registers to keep the mask and the steps in registers.
template <int R, int V, bool Masked, bool Packed>
ONDREL_AVX512 inline __attribute__((always_inline)) void tile_body(Index kc, const double* a, Index rsa_in,
                                                                   Index csa_in, const double* b, Index ldb, double* c,
                                                                   Index ldc, int cols, bool fresh) {
    const Index rsa = Packed ? 1 : rsa_in, csa = Packed ? kRows : csa_in;
    const __mmask8 tail = static_cast<__mmask8>(0xFFu >> (kLanes * V - cols));
    __m512d acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            acc[r][v] = fresh                  ? _mm512_setzero_pd()
                        : !Masked || v + 1 < V ? _mm512_loadu_pd(c + r * ldc + kLanes * v)
                                               : _mm512_maskz_loadu_pd(tail, c + r * ldc + kLanes * v);
    for (Index p = 0; p < kc; ++p) {
        __m512d bv[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            bv[v] =
                !Masked || v + 1 < V ? _mm512_loadu_pd(b + kLanes * v) : _mm512_maskz_loadu_pd(tail, b + kLanes * v);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512d av = _mm512_set1_pd(a[r * rsa]);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) acc[r][v] = _mm512_add_pd(acc[r][v], _mm512_mul_pd(av, bv[v]));
        }
        a += csa;
        b += ldb;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            if (!Masked || v + 1 < V)
                _mm512_storeu_pd(c + r * ldc + kLanes * v, acc[r][v]);
            else
                _mm512_mask_storeu_pd(c + r * ldc + kLanes * v, tail, acc[r][v]);
}

template <int R, int V>
ONDREL_AVX512 void tile(Index kc, const double* a, Index rsa, Index csa, const double* b, Index ldb, double* c,
                        Index ldc, int cols, bool fresh) {
    const bool full = cols == kLanes * V, packed = rsa == 1 && csa == kRows;
    if (packed) {
        if (full)
            tile_body<R, V, false, true>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
        else
            tile_body<R, V, true, true>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
    } else {
        if (full)
            tile_body<R, V, false, false>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
        else
            tile_body<R, V, true, false>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
    }
}

// Row tails get their own instances (1 … kRows rows), column tails a mask.
template <std::size_t... I>
constexpr std::array<TileFn, sizeof...(I)> make_tiles(std::index_sequence<I...>) {
    return {{tile<static_cast<int>(I) / kVectors + 1, static_cast<int>(I) % kVectors + 1>...}};
}
constexpr auto kTiles = make_tiles(std::make_index_sequence<kRows * kVectors>{});

// The elementwise loops of kernels_isa.h, compiled for AVX-512.
#define ONDREL_TARGET ONDREL_AVX512
ONDREL_ELEMENTWISE_PATH

const Path kPath{Isa::avx512, {kRows, kLanes, kVectors, kTiles.data()}, kElementwise};

}  // namespace

const Path& avx512_path() { return kPath; }

}  // namespace ondrel::kernels::detail

#endif
