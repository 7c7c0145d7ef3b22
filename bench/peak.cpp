// The instruction-set paths the CPU has, and the machine's multiply-then-add
// peak on each: the rate no product kernel can pass without fused
// multiply-add, against which the bench gives every product's share.
#include <iterator>
#include <limits>

#include "bench.h"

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

#if defined(__x86_64__) || defined(__i386__)
#define ONDREL_HIDE_VALUE(v) asm volatile("" : "+x"(v))
#elif defined(__aarch64__)
#define ONDREL_HIDE_VALUE(v) asm volatile("" : "+w"(v))
#else
#define ONDREL_HIDE_VALUE(v) asm volatile("" : "+m"(v))
#endif

// The loop's operands: a small multiplier, so that over a run's million steps
// every sum grows by a thousandth or so (no overflow, no subnormal, the same
// cost every step), times a plain half.
constexpr double kPeakMultiplier = 1e-9;
constexpr double kPeakOperand = 0.5;

template <int Bytes, int Chains>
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
            acc[i] = acc[i] + x * y;
        }
    }
    double sum = 0.0;
    for (int i = 0; i < Chains; ++i) sum += acc[i][0];
    return sum;
}

// One loop per path: the path's vector width (Bytes) under its target
// attribute, and as many sums (Chains) as its register file holds beside the
// two operands and the product. Each entry of kernels::kAllIsas needs one; the
// switch in peak_loop() fails to compile without it.
struct PeakLoop {
    double (*run)(long steps);
    int lanes, chains;
};

template <int Bytes, int Chains>
double peak_portable(long steps) {
    return peak_body<Bytes, Chains>(steps);
}
#if defined(__x86_64__) || defined(__i386__)
template <int Bytes, int Chains>
__attribute__((target("avx2"))) double peak_avx2(long steps) {
    return peak_body<Bytes, Chains>(steps);
}
template <int Bytes, int Chains>
__attribute__((target("avx512f"))) double peak_avx512(long steps) {
    return peak_body<Bytes, Chains>(steps);
}
#endif

#define ONDREL_PEAK_LOOP(FN, BYTES, CHAINS) \
    PeakLoop { FN<BYTES, CHAINS>, BYTES / static_cast<int>(sizeof(double)), CHAINS }

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
PeakLoop peak_loop(k::Isa isa) {
    switch (isa) {
        case k::Isa::portable:  // the baseline vector: two doubles on x86-64 and AArch64
            return ONDREL_PEAK_LOOP(peak_portable, 16, 12);
#if defined(__x86_64__) || defined(__i386__)
        case k::Isa::avx2:  // 16 ymm registers
            return ONDREL_PEAK_LOOP(peak_avx2, 32, 12);
        case k::Isa::avx512:  // 32 zmm registers: room to spare
            return ONDREL_PEAK_LOOP(peak_avx512, 64, 16);
#else
        case k::Isa::avx2:
        case k::Isa::avx512:
            return {nullptr, 0, 0};
#endif
    }
    return {nullptr, 0, 0};
}
#pragma GCC diagnostic pop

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

// 2 flops per lane, sum and step.
double peak_gflops(k::Isa isa) {
    const PeakLoop loop = peak_loop(isa);
    if (!k::isa_available(isa) || loop.run == nullptr) return 0.0;
    const long steps = kPeakSteps;
    double best = std::numeric_limits<double>::infinity(), sink = 0.0;
    for (int rep = 0; rep < kPeakRuns; ++rep) {
        const auto t0 = Clock::now();
        sink += loop.run(steps);
        best = std::min(best, seconds_since(t0));
    }
    keep(sink);
    return 2.0 * loop.chains * loop.lanes * static_cast<double>(steps) / best * kGiga;
}

}  // namespace ondrel::bench
