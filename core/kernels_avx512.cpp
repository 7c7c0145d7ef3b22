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
