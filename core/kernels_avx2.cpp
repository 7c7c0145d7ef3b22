// AVX2 path: matrix-product tiles on 256-bit vectors (4 doubles) and the
// elementwise loops compiled for AVX2. Every function here carries its own
// target attribute, so the rest of the library stays baseline x86-64 and this
// code only runs after the CPU check in kernels.cpp. The target is "avx2"
// alone: no "fma", so the compiler has no fused multiply-add to emit even if
// it wanted to (and -ffp-contract=off forbids it anyway).
#include "kernels_isa.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define ONDREL_TARGET __attribute__((target("avx2")))
#include "kernels_tile.h"

namespace ondrel::kernels::detail {

namespace {

#define ONDREL_AVX2 ONDREL_TARGET inline __attribute__((always_inline))

struct Avx2 {
    static constexpr int lanes = 4;
    using Vec = __m256d;
    using Mask = __m256i;  // all ones in the lanes that hold a column
    static ONDREL_AVX2 Mask mask(int n) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    static ONDREL_AVX2 Vec zero() { return _mm256_setzero_pd(); }
    static ONDREL_AVX2 Vec load(const double* p) { return _mm256_loadu_pd(p); }
    static ONDREL_AVX2 Vec load_masked(const double* p, Mask m) { return _mm256_maskload_pd(p, m); }
    static ONDREL_AVX2 void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
    static ONDREL_AVX2 void store_masked(double* p, Mask m, Vec v) { _mm256_maskstore_pd(p, m, v); }
    static ONDREL_AVX2 Vec broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    static ONDREL_AVX2 Vec mul(Vec x, Vec y) { return _mm256_mul_pd(x, y); }
    static ONDREL_AVX2 Vec add(Vec x, Vec y) { return _mm256_add_pd(x, y); }
};

#undef ONDREL_AVX2

// 6 rows × 2 vectors: 12 accumulators, the 2 vectors of b and 1 broadcast
// value fit the 16 vector registers with room for the product on its way
// to the addition, so b is loaded once per step. (4 × 3 needed all 16 for
// accumulators and b and reloaded b from memory for every row.)
constexpr int kRows = 6;     // rows of a full tile
constexpr int kVectors = 2;  // vectors per tile row: 8 columns
constexpr auto kTiles = make_tiles<Avx2, kRows, kVectors>();

// Wide-row tiles for narrow products: 2 rows × 7 vectors (28 columns, the
// 27 of an output layer in 27 of 28 lanes) give 14 independent sums, enough
// to keep both adders busy through their latency, where 6 × 8 tiles would
// leave a 3-column tail tile of 6 sums. b is read from memory by each
// multiplication (x86 multiplies take a memory operand), so the 14
// accumulators and a broadcast value fit the 16 registers.
constexpr int kWideRows = 2;
constexpr int kWideVectors = 7;
constexpr auto kWideTiles = make_wide_tiles<Avx2, kWideRows, kWideVectors, kVectors>();
// The narrowest product on them: at 16 columns two full 6 × 8 tiles per row
// panel ran faster than 2 × 4 wide tiles (8 sums), at 20 the wide ones won.
constexpr int kWideFrom = 17;

// The elementwise loops of kernels_isa.h, compiled for AVX2.
ONDREL_ELEMENTWISE_PATH

const Path kPath{Isa::avx2,
                 {kRows, Avx2::lanes, kVectors, kTiles.data()},
                 {kWideRows, Avx2::lanes, kWideVectors, kWideTiles.data()},
                 kWideFrom,
                 kElementwise};

}  // namespace

const Path& avx2_path() { return kPath; }

}  // namespace ondrel::kernels::detail

#endif
