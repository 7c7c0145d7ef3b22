// AVX2 path: the vector traits of 256-bit vectors (4 doubles), from which
// make_path builds the tiles of its shape (kernels_shapes.h), and the
// elementwise loops compiled for AVX2. Every function here carries its own
// target attribute, so the rest of the library stays baseline x86-64 and this
// code only runs after the CPU check in kernels.cpp. The target is "avx2"
// alone: no "fma", so the compiler has no fused multiply-add to emit even if
// it wanted to (and -ffp-contract=off forbids it anyway).
#include "kernels_isa.h"

#if ONDREL_ARCH_x86

#include <immintrin.h>

#define ONDREL_TARGET ONDREL_TARGET_x86("avx2")
#include "kernels_tile.h"

namespace ondrel::kernels::detail {

namespace {

#define ONDREL_AVX2 ONDREL_TARGET inline __attribute__((always_inline))

struct Avx2 {
    static constexpr int lanes = 4;
    static constexpr bool specialised = true;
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
    static ONDREL_AVX2 Vec broadcast_half(const double* p) {
        return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p));
    }
    static ONDREL_AVX2 Vec blend_halves(Vec x, Vec y) {
        constexpr int high = 0xC;  // lanes 2 and 3 from y
        return _mm256_blend_pd(x, y, high);
    }
    static ONDREL_AVX2 Vec load_halves(const double* lo, const double* hi) { return _mm256_loadu2_m128d(hi, lo); }
    static ONDREL_AVX2 void store_halves(double* lo, double* hi, Vec v) { _mm256_storeu2_m128d(hi, lo, v); }
    // 4 × 4: pairs of rows interleaved, then their 128-bit halves paired.
    static ONDREL_AVX2 void transpose(Vec (&v)[lanes]) {
        constexpr int low = 0x20, high = 0x31;  // the low (high) halves of both sources
        const Vec t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
        const Vec t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
        v[0] = _mm256_permute2f128_pd(t0, t2, low);
        v[1] = _mm256_permute2f128_pd(t1, t3, low);
        v[2] = _mm256_permute2f128_pd(t0, t2, high);
        v[3] = _mm256_permute2f128_pd(t1, t3, high);
    }
};

#undef ONDREL_AVX2

// The elementwise loops of kernels_isa.h, compiled for AVX2.
ONDREL_ELEMENTWISE_PATH

}  // namespace

const Path& avx2_path() {
    static const Path path = make_path<Avx2, shapes::avx2>(Isa::avx2, Vectors::native, kElementwise);
    return path;
}

}  // namespace ondrel::kernels::detail

#endif
