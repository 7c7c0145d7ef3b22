// AVX2 path: matrix-product tiles on 256-bit vectors (4 doubles) and the
// elementwise loops compiled for AVX2. Every function here carries its own
// target attribute, so the rest of the library stays baseline x86-64 and this
// code only runs after the CPU check in kernels.cpp. The target is "avx2"
// alone: no "fma", so the compiler has no fused multiply-add to emit even if
// it wanted to (and -ffp-contract=off forbids it anyway).
#include "kernels_isa.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <utility>

#define ONDREL_AVX2 __attribute__((target("avx2")))

namespace ondrel::kernels::detail {

namespace {

constexpr int kLanes = 4;
constexpr int kRows = 4;     // rows of a full tile
constexpr int kVectors = 3;  // vectors per tile row: 12 columns

// C(r, 0 … cols−1) of a rows×(4·V) tile; the last vector holds cols − 4(V−1)
// columns and is loaded and stored through a mask, so the tile never touches
// memory past the last column. Masked-off lanes compute on zeros and are
// never stored. Each step broadcasts a(r, p), multiplies it by the loaded row
// of b and adds the rounded product to the accumulator: mul, then add.
// AVX2's masked loads cost an extra micro-op, so full-width tiles (Masked
// false) use plain loads throughout.
template <int R, int V, bool Masked>
ONDREL_AVX2 inline __attribute__((always_inline)) void tile_body(Index kc, const double* a, Index rsa, Index csa,
                                                                 const double* b, Index ldb, double* c, Index ldc,
                                                                 int cols, bool fresh) {
    const __m256i tail =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(cols - kLanes * (V - 1)), _mm256_setr_epi64x(0, 1, 2, 3));
    __m256d acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            acc[r][v] = fresh                  ? _mm256_setzero_pd()
                        : !Masked || v + 1 < V ? _mm256_loadu_pd(c + r * ldc + kLanes * v)
                                               : _mm256_maskload_pd(c + r * ldc + kLanes * v, tail);
    for (Index p = 0; p < kc; ++p) {
        __m256d bv[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            bv[v] = !Masked || v + 1 < V ? _mm256_loadu_pd(b + kLanes * v) : _mm256_maskload_pd(b + kLanes * v, tail);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256d av = _mm256_broadcast_sd(a + r * rsa);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_add_pd(acc[r][v], _mm256_mul_pd(av, bv[v]));
        }
        a += csa;
        b += ldb;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            if (!Masked || v + 1 < V)
                _mm256_storeu_pd(c + r * ldc + kLanes * v, acc[r][v]);
            else
                _mm256_maskstore_pd(c + r * ldc + kLanes * v, tail, acc[r][v]);
}

template <int R, int V>
ONDREL_AVX2 void tile(Index kc, const double* a, Index rsa, Index csa, const double* b, Index ldb, double* c, Index ldc,
                      int cols, bool fresh) {
    if (cols == kLanes * V)
        tile_body<R, V, false>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
    else
        tile_body<R, V, true>(kc, a, rsa, csa, b, ldb, c, ldc, cols, fresh);
}

// Row tails get their own instances (1 … kRows rows), column tails a mask.
template <std::size_t... I>
constexpr std::array<TileFn, sizeof...(I)> make_tiles(std::index_sequence<I...>) {
    return {{tile<static_cast<int>(I) / kVectors + 1, static_cast<int>(I) % kVectors + 1>...}};
}
constexpr auto kTiles = make_tiles(std::make_index_sequence<kRows * kVectors>{});

// The elementwise loops of kernels_isa.h, compiled for AVX2.
#define ONDREL_TARGET ONDREL_AVX2
ONDREL_ELEMENTWISE_PATH

const Path kPath{Isa::avx2, {kRows, kLanes, kVectors, kTiles.data()}, kElementwise};

}  // namespace

const Path& avx2_path() { return kPath; }

}  // namespace ondrel::kernels::detail

#endif
