// Emulated paths: every path's shape on vectors of plain doubles, on every
// CPU. A vector here is an array of the shape's lanes whose multiply and add
// are done lane by lane, the same IEEE operations as the path's own
// instructions, so each lane rounds exactly as the real vector's would and
// the twin gives the path's bits. The tiles, their table and the blocking
// are the path's own (make_path over the path's shape), so the twin runs
// every branch of the driver that the real path takes: the path tests run
// it on a CPU that lacks the instructions, and a new shape can be tried here
// before its intrinsics are written. Compiled for the baseline instruction
// set, like the portable path, and at -O1 (CMakeLists.txt); the library
// never chooses a twin itself.
#include <utility>

#include "kernels_isa.h"

#define ONDREL_TARGET
#include "kernels_tile.h"

namespace ondrel::kernels::detail {

namespace {

// Each operation is a function of its own, not inlined: the twins build
// every tile of every shape, and with their lanes inlined the file took
// minutes to compile under the sanitizers. Their speed does not matter.
#define ONDREL_LANES __attribute__((noinline))

template <int N>
struct Emulated {
    static constexpr int lanes = N;
    static constexpr bool specialised = false;
    struct Vec {
        double lane[N];
    };
    using Mask = int;  // the number of lanes on, from the first
    static ONDREL_LANES Mask mask(int n) { return n; }
    static ONDREL_LANES Vec zero() {
        Vec v;
        for (int i = 0; i < N; ++i) v.lane[i] = 0.0;
        return v;
    }
    static ONDREL_LANES Vec load(const double* p) {
        Vec v;
        for (int i = 0; i < N; ++i) v.lane[i] = p[i];
        return v;
    }
    // Reads only the lanes on, as a masked load touches no memory past them.
    static ONDREL_LANES Vec load_masked(const double* p, Mask m) {
        Vec v;
        for (int i = 0; i < N; ++i) v.lane[i] = i < m ? p[i] : 0.0;
        return v;
    }
    static ONDREL_LANES void store(double* p, Vec v) {
        for (int i = 0; i < N; ++i) p[i] = v.lane[i];
    }
    static ONDREL_LANES void store_masked(double* p, Mask m, Vec v) {
        for (int i = 0; i < m; ++i) p[i] = v.lane[i];
    }
    static ONDREL_LANES Vec broadcast(const double* p) {
        Vec v;
        for (int i = 0; i < N; ++i) v.lane[i] = *p;
        return v;
    }
    static ONDREL_LANES Vec mul(Vec x, Vec y) {
        for (int i = 0; i < N; ++i) x.lane[i] = x.lane[i] * y.lane[i];
        return x;
    }
    static ONDREL_LANES Vec add(Vec x, Vec y) {
        for (int i = 0; i < N; ++i) x.lane[i] = x.lane[i] + y.lane[i];
        return x;
    }
    static ONDREL_LANES Vec broadcast_half(const double* p) {
        Vec v;
        for (int i = 0; i < N; ++i) v.lane[i] = p[i % (N / 2)];
        return v;
    }
    static ONDREL_LANES Vec blend_halves(Vec x, Vec y) {
        for (int i = N / 2; i < N; ++i) x.lane[i] = y.lane[i];
        return x;
    }
    static ONDREL_LANES Vec load_halves(const double* lo, const double* hi) {
        Vec v;
        for (int i = 0; i < N / 2; ++i) v.lane[i] = lo[i], v.lane[N / 2 + i] = hi[i];
        return v;
    }
    static ONDREL_LANES void store_halves(double* lo, double* hi, Vec v) {
        for (int i = 0; i < N / 2; ++i) lo[i] = v.lane[i], hi[i] = v.lane[N / 2 + i];
    }
    static ONDREL_LANES void transpose(Vec (&v)[N]) {
        for (int r = 0; r < N; ++r)
            for (int c = r + 1; c < N; ++c) std::swap(v[r].lane[c], v[c].lane[r]);
    }
};

#undef ONDREL_LANES

// The elementwise loops of kernels_isa.h, compiled for the baseline: their
// lanes are independent, so every path's loops give the same bits.
ONDREL_ELEMENTWISE_PATH

// The twin of path `I` (null for a path without one), built once, on first
// use. A template, so that no tiles are built for the paths without a twin.
template <Isa I, const PathShape& S>
const Path* twin() {
    if constexpr (has_twin(I)) {
        static const Path path = make_path<Emulated<S.lanes>, S>(I, Vectors::emulated, kElementwise);
        return &path;
    } else {
        return nullptr;
    }
}

}  // namespace

// <name>_twin() for every entry of the list, as the table of paths holds it.
#define ONDREL_TWIN(name, arch, feature) \
    const Path* name##_twin() { return twin<Isa::name, shapes::name>(); }
ONDREL_ISA_PATHS(ONDREL_TWIN)
#undef ONDREL_TWIN

}  // namespace ondrel::kernels::detail
