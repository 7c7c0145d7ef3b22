// Portable path: the vector traits of plain C++ for the build's baseline
// instruction set, from which make_path builds the tiles of its shape
// (kernels_shapes.h), and the elementwise loops, on every CPU. A "vector" here
// is one double, so a tile row of V vectors is V independent chains of
// mul-then-add, which the compiler may still vectorise for the baseline
// instruction set; no lane ever holds part of another element's sum.
#include "kernels_isa.h"

#define ONDREL_TARGET
#include "kernels_tile.h"

namespace ondrel::kernels::detail {

namespace {

#define ONDREL_SCALAR inline __attribute__((always_inline))

struct Scalar {
    static constexpr int lanes = 1;
    static constexpr bool specialised = true;
    using Vec = double;
    using Mask = bool;  // a partial vector of one lane never occurs
    static ONDREL_SCALAR Mask mask(int) { return true; }
    static ONDREL_SCALAR Vec zero() { return 0.0; }
    static ONDREL_SCALAR Vec load(const double* p) { return *p; }
    static ONDREL_SCALAR Vec load_masked(const double* p, Mask) { return *p; }
    static ONDREL_SCALAR void store(double* p, Vec v) { *p = v; }
    static ONDREL_SCALAR void store_masked(double* p, Mask, Vec v) { *p = v; }
    static ONDREL_SCALAR Vec broadcast(const double* p) { return *p; }
    static ONDREL_SCALAR Vec mul(Vec x, Vec y) { return x * y; }
    static ONDREL_SCALAR Vec add(Vec x, Vec y) { return x + y; }
    static ONDREL_SCALAR void transpose(Vec (&)[lanes]) {}  // one lane: nothing moves
};

#undef ONDREL_SCALAR

// The elementwise loops of kernels_isa.h, compiled for the baseline.
ONDREL_ELEMENTWISE_PATH

}  // namespace

const Path& portable_path() {
    static const Path path = make_path<Scalar, shapes::portable>(Isa::portable, Vectors::native, kElementwise);
    return path;
}

}  // namespace ondrel::kernels::detail
