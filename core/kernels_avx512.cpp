// AVX-512 path: the vector traits of 512-bit vectors (8 doubles), from which
// make_path builds the tiles of its shape (kernels_shapes.h), and the
// elementwise loops compiled for AVX-512. Every function here carries its
// own target attribute, so the rest of the library stays baseline x86-64 and
// this code only runs after the CPU check in kernels.cpp. The target is
// "avx512f" alone: no "fma", so the compiler has no fused multiply-add to
// emit even if it wanted to (and -ffp-contract=off forbids it anyway).
#include "kernels_isa.h"

#if ONDREL_ARCH_x86

#include <immintrin.h>

#define ONDREL_TARGET ONDREL_TARGET_x86("avx512f")
#include "kernels_tile.h"

namespace ondrel::kernels::detail {

namespace {

#define ONDREL_AVX512 ONDREL_TARGET inline __attribute__((always_inline))

struct Avx512 {
    static constexpr int lanes = 8;
    static constexpr bool specialised = true;
    using Vec = __m512d;
    using Mask = __mmask8;  // bit i set: lane i holds a column
    static ONDREL_AVX512 Mask mask(int n) { return static_cast<__mmask8>(0xFFu >> (lanes - n)); }
    static ONDREL_AVX512 Vec zero() { return _mm512_setzero_pd(); }
    static ONDREL_AVX512 Vec load(const double* p) { return _mm512_loadu_pd(p); }
    static ONDREL_AVX512 Vec load_masked(const double* p, Mask m) { return _mm512_maskz_loadu_pd(m, p); }
    static ONDREL_AVX512 void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
    static ONDREL_AVX512 void store_masked(double* p, Mask m, Vec v) { _mm512_mask_storeu_pd(p, m, v); }
    static ONDREL_AVX512 Vec broadcast(const double* p) { return _mm512_set1_pd(*p); }
    static ONDREL_AVX512 Vec mul(Vec x, Vec y) { return _mm512_mul_pd(x, y); }
    static ONDREL_AVX512 Vec add(Vec x, Vec y) { return _mm512_add_pd(x, y); }
    // 8 × 8 in three rounds of shuffles: pairs of rows interleaved, then
    // pairs of 128-bit lanes, then pairs of those. The zero-masking forms
    // with every lane on are the plain instructions; GCC 12's plain
    // intrinsics start from an undefined vector and warn that it is used
    // uninitialised.
    static ONDREL_AVX512 void transpose(Vec (&v)[lanes]) {
        constexpr __mmask8 all = 0xFF;
        constexpr int even = 0x88, odd = 0xDD;  // 128-bit lanes 0, 2 (1, 3) of each source
        Vec t[lanes], s[lanes];
        for (int r = 0; r < lanes; r += 2) {
            t[r] = _mm512_maskz_unpacklo_pd(all, v[r], v[r + 1]);
            t[r + 1] = _mm512_maskz_unpackhi_pd(all, v[r], v[r + 1]);
        }
        for (int q = 0; q < 2; ++q) {  // q = 0: columns 0, 2, 4, 6; q = 1: 1, 3, 5, 7
            s[4 * q + 0] = _mm512_maskz_shuffle_f64x2(all, t[q], t[q + 2], even);
            s[4 * q + 1] = _mm512_maskz_shuffle_f64x2(all, t[q], t[q + 2], odd);
            s[4 * q + 2] = _mm512_maskz_shuffle_f64x2(all, t[q + 4], t[q + 6], even);
            s[4 * q + 3] = _mm512_maskz_shuffle_f64x2(all, t[q + 4], t[q + 6], odd);
            v[q + 0] = _mm512_maskz_shuffle_f64x2(all, s[4 * q + 0], s[4 * q + 2], even);
            v[q + 4] = _mm512_maskz_shuffle_f64x2(all, s[4 * q + 0], s[4 * q + 2], odd);
            v[q + 2] = _mm512_maskz_shuffle_f64x2(all, s[4 * q + 1], s[4 * q + 3], even);
            v[q + 6] = _mm512_maskz_shuffle_f64x2(all, s[4 * q + 1], s[4 * q + 3], odd);
        }
    }
};

#undef ONDREL_AVX512

// The elementwise loops of kernels_isa.h, compiled for AVX-512.
ONDREL_ELEMENTWISE_PATH

}  // namespace

const Path& avx512_path() {
    static const Path path = make_path<Avx512, shapes::avx512>(Isa::avx512, Vectors::native, kElementwise);
    return path;
}

}  // namespace ondrel::kernels::detail

#endif
