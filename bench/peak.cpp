// The instruction-set paths the CPU has, and the machine's multiply-then-add
// peak on each: the rate no product kernel can pass without fused
// multiply-add, against which the bench gives every product's share. Beside
// it, the same loop with fused multiply-adds, which the library's arithmetic
// never uses: their ratio is what the exact order costs on this CPU, against
// a peer that fuses. Only this program holds a fused instruction;
// scripts/check_no_fma keeps the library's module free of them.
#include <iterator>
#include <limits>

#include "bench.h"
#include "kernels_isa.h"

namespace ondrel::bench {

namespace k = ondrel::kernels;

namespace {

// The machine's multiply-then-add peak on one path: kChains independent
// sums, each step adding one rounded product to each sum, as a register tile
// does (a broadcast value times a vector, then the addition), all in
// registers. The product does not depend on its sum, so each sum waits only
// on its own additions; with 12 or more sums a core that multiplies and adds
// in separate pipes (two of each, 3-cycle adds) and one that runs both on
// one pair of ports (4-cycle latency) both stay throughput-bound. No product
// kernel, which also loads its operands, can go faster without fused
// multiply-add. The empty asm tells the compiler that the multiplier may have
// changed, so each product is formed anew rather than hoisted out of the
// loop or shared between sums.
template <int Bytes>
struct VecOf {
    typedef double type __attribute__((vector_size(Bytes)));
};

#if ONDREL_ARCH_x86
#define ONDREL_HIDE_VALUE(v) asm volatile("" : "+x"(v))
#elif ONDREL_ARCH_arm
#define ONDREL_HIDE_VALUE(v) asm volatile("" : "+w"(v))
#else
#define ONDREL_HIDE_VALUE(v) asm volatile("" : "+m"(v))
#endif

// The loop's operands: a small multiplier, so that over a run's million steps
// every sum grows by a thousandth or so (no overflow, no subnormal, the same
// cost every step), times a plain half.
constexpr double kPeakMultiplier = 1e-9;
constexpr double kPeakOperand = 0.5;

// How a step of the loop adds its product to a sum: the product rounded,
// then the sum, as the library's kernels do.
struct Separate {
    template <class Vec>
    static inline __attribute__((always_inline)) void add_product(Vec& acc, const Vec& x, const Vec& y) {
        acc = acc + x * y;
    }
};

template <int Bytes, int Chains, class Step = Separate>
inline __attribute__((always_inline)) double peak_body(long steps) {
    using Vec = typename VecOf<Bytes>::type;
    Vec acc[Chains];
#pragma GCC unroll 32
    for (int i = 0; i < Chains; ++i) acc[i] = Vec{} + i;
    const Vec x = Vec{} + kPeakMultiplier;
    Vec y = Vec{} + kPeakOperand;
    for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 32
        for (int i = 0; i < Chains; ++i) {
            ONDREL_HIDE_VALUE(y);
            Step::add_product(acc[i], x, y);
        }
    }
    double sum = 0.0;
    for (int i = 0; i < Chains; ++i) sum += acc[i][0];
    return sum;
}

// Each path's peak loop: the bytes of its vector and as many sums as its
// register file holds beside the two operands and the product. Every path
// built for this machine needs one: peak_<name>, below, fails to compile
// without it.
template <k::Isa>
struct PeakShape;
template <>
struct PeakShape<k::Isa::portable> {  // the baseline vector: two doubles on x86-64 and AArch64
    static constexpr int bytes = 16, chains = 12;
};
template <>
struct PeakShape<k::Isa::avx2> {  // 16 ymm registers
    static constexpr int bytes = 32, chains = 12;
};
template <>
struct PeakShape<k::Isa::avx512> {  // 32 zmm registers: room to spare
    static constexpr int bytes = 64, chains = 16;
};

// The fused loop at each vector width: the same sums, the same operands,
// each product and its addition in one fused multiply-add, rounded once, as a
// BLAS free to fuse runs them. The sums still wait only on their own
// additions (four cycles of latency on the cores met so far, two pipes), so
// the path's count of sums keeps the loop bound by throughput. The
// instruction is written out (vfmadd231pd: acc = x·y + acc), so that the
// compiler's -ffp-contract=off has nothing to say about it, and the function
// around the loop gives the vectors their width; x86 only (FMA3 at 16 and 32
// bytes, AVX-512F at 64): elsewhere the fused peak is not measured.
#if ONDREL_ARCH_x86
struct Fused {
    template <class Vec>
    static inline __attribute__((always_inline)) void add_product(Vec& acc, const Vec& x, const Vec& y) {
        Vec sum = acc;  // a value of its own, which stays in a register
        asm("vfmadd231pd %2, %1, %0" : "+v"(sum) : "v"(x), "v"(y));
        acc = sum;
    }
};

template <int Chains>
__attribute__((target("fma"))) double fused_peak_16(long steps) {
    return peak_body<16, Chains, Fused>(steps);
}
template <int Chains>
__attribute__((target("avx2,fma"))) double fused_peak_32(long steps) {
    return peak_body<32, Chains, Fused>(steps);
}
template <int Chains>
__attribute__((target("avx512f"))) double fused_peak_64(long steps) {
    return peak_body<64, Chains, Fused>(steps);
}
#endif

// The fused loop of a vector width and count of sums, or none.
template <int Bytes, int Chains>
struct FusedLoop {
    static constexpr double (*run)(long) = nullptr;
};
#if ONDREL_ARCH_x86
template <int Chains>
struct FusedLoop<16, Chains> {
    static constexpr double (*run)(long) = fused_peak_16<Chains>;
};
template <int Chains>
struct FusedLoop<32, Chains> {
    static constexpr double (*run)(long) = fused_peak_32<Chains>;
};
template <int Chains>
struct FusedLoop<64, Chains> {
    static constexpr double (*run)(long) = fused_peak_64<Chains>;
};
#endif

// Whether the CPU has FMA3, which the fused loops of every width need beside
// their path's own feature (every AVX-512F CPU has it).
bool cpu_fuses() {
#if ONDREL_ARCH_x86
    return ONDREL_CPU_HAS_x86("fma");
#else
    return false;
#endif
}

struct PeakLoop {
    double (*run)(long steps);
    double (*fused)(long steps);  // null where the fused peak is not measured
    int lanes, chains;
};

// peak_<name> for every path built for this machine (ONDREL_IF_ARCH_<arch>),
// under the path's target attribute.
#define ONDREL_PEAK_FUNCTION(name, arch, feature)                                                 \
    ONDREL_IF_ARCH_##arch(ONDREL_TARGET_##arch(feature) double peak_##name(long steps) {          \
        return peak_body<PeakShape<k::Isa::name>::bytes, PeakShape<k::Isa::name>::chains>(steps); \
    })
ONDREL_ISA_PATHS(ONDREL_PEAK_FUNCTION)
#undef ONDREL_PEAK_FUNCTION

// A path's loop, or none for a path not built for this machine.
PeakLoop peak_loop(k::Isa isa) {
    switch (isa) {
#define ONDREL_PEAK_CASE(name, arch, feature)                                                           \
    case k::Isa::name:                                                                                  \
        ONDREL_IF_ARCH_##arch({                                                                         \
            using Shape = PeakShape<k::Isa::name>;                                                      \
            return PeakLoop{peak_##name, FusedLoop<Shape::bytes, Shape::chains>::run, Shape::bytes / 8, \
                            Shape::chains};                                                             \
        }) return PeakLoop{nullptr, nullptr, 0, 0};
        ONDREL_ISA_PATHS(ONDREL_PEAK_CASE)
#undef ONDREL_PEAK_CASE
    }
    return {nullptr, nullptr, 0, 0};
}

// The best of many short runs (a few milliseconds each): on a shared machine
// a quiet moment is short, and only a short run fits into one.
constexpr long kPeakSteps = 1'000'000;
constexpr int kPeakRuns = 60;

}  // namespace

std::vector<k::Isa> available_paths() {
    std::vector<k::Isa> paths;
    for (auto it = std::rbegin(k::kAllIsas); it != std::rend(k::kAllIsas); ++it)
        if (k::isa_available(*it)) paths.push_back(*it);
    return paths;
}

// 2 flops per lane, sum and step. The two loops take turns, run by run, so
// that a quiet moment of the machine falls on both alike.
Peak peak_gflops(k::Isa isa) {
    const PeakLoop loop = peak_loop(isa);
    if (!k::isa_available(isa) || loop.run == nullptr) return {};
    const bool fused = loop.fused != nullptr && cpu_fuses();
    const long steps = kPeakSteps;
    double best = std::numeric_limits<double>::infinity(), best_fused = best, sink = 0.0;
    for (int rep = 0; rep < kPeakRuns; ++rep) {
        auto t0 = Clock::now();
        sink += loop.run(steps);
        best = std::min(best, seconds_since(t0));
        if (!fused) continue;
        t0 = Clock::now();
        sink += loop.fused(steps);
        best_fused = std::min(best_fused, seconds_since(t0));
    }
    keep(sink);
    const double flops = 2.0 * loop.chains * loop.lanes * static_cast<double>(steps);
    return {flops / best * kGiga, fused ? flops / best_fused * kGiga : 0.0};
}

}  // namespace ondrel::bench
