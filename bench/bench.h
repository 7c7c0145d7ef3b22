// What the files of the kernel bench program (ondrel_kernels_bench) share:
// the shapes and operands it times, the timing helpers, and each job's entry
// point. The jobs, one file each: main.cpp (the arguments), peak.cpp (the
// paths and their multiply-then-add and fused peaks), products.cpp (each
// product's figures), step.cpp (a training step's parts), floor.cpp (the step's
// floor), release.cpp (the buffer cache's cost per release) and
// neighbour.cpp (a cache-thrashing neighbour process). Every figure is
// printed as one JSON object a line, for the bench script.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "kernels.h"
#include "tensor.h"

namespace ondrel::bench {

struct Shape {
    int M, K, N;
};

// Flops per second to GFLOP/s, as every rate is printed.
constexpr double kGiga = 1e-9;

// MxKxN, as the bench script passes shapes; false when `text` is not one.
bool parse_shape(const char* text, Shape& s);

// The bench's pseudo-random numbers: the classic linear congruential step
// (the C standard's sample rand()), with its low bits, which repeat soonest,
// dropped. Operands and indices with no pattern a kernel could exploit, the
// same on every run.
constexpr unsigned kLcgMultiplier = 1103515245u;
constexpr unsigned kLcgIncrement = 12345u;
constexpr int kLcgDroppedBits = 8;

// The next state, and from it a number in 0 … bound−1.
inline unsigned lcg_draw(unsigned& state, unsigned bound) {
    state = state * kLcgMultiplier + kLcgIncrement;
    return (state >> kLcgDroppedBits) % bound;
}

// n operands in [−1, 1] in steps of 1/1000 from the generator above started
// at `seed`: products of them neither overflow nor underflow. In a tensor's
// own kind of list, so that a product's operands lie as a step's do (from a
// page up, on a cache line's start).
Tensor::Values values(std::size_t n, unsigned seed);

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Makes a result the bench computes only to time it observable, so that the
// compiler keeps the loop that computes it: no sum of the bench's loops comes
// to this value, so nothing is ever printed.
constexpr double kNeverASum = 0.123;
inline void keep(double sink) {
    if (sink == kNeverASum) std::puts("");
}

// How best_of batches its calls: at least as many batches as the bench takes
// of numpy's matmul; each batch doubling its calls until it lasts a tenth of
// the time given; and a last bound for calls so short that min_time would
// take too many batches.
constexpr int kMinBatches = 5;
constexpr double kBatchShare = 10.0;
constexpr int kMaxBatches = 1000;

// Best time of one call of f: batches of calls, each batch at least
// min_time / kBatchShare long, until min_time has passed and at least
// kMinBatches batches ran. The first call, untimed, warms the caches and
// the pages.
template <class F>
double best_of(F&& f, double min_time) {
    f();
    long calls = 1;
    double best = std::numeric_limits<double>::infinity(), total = 0.0;
    for (int batch = 0; batch < kMinBatches || total < min_time; ++batch) {
        const auto t0 = Clock::now();
        for (long c = 0; c < calls; ++c) f();
        const double dt = seconds_since(t0);
        total += dt;
        best = std::min(best, dt / static_cast<double>(calls));
        if (dt < min_time / kBatchShare) calls *= 2;
        if (batch > kMaxBatches) break;
    }
    return best;
}

// peak.cpp: the paths the CPU has, the most preferred first, and GFLOP/s of
// the multiply-then-add peak loop on one of them and of the same loop with
// fused multiply-adds (0 for a path it lacks; `fused` 0 where the CPU or
// this program has no fused form at the path's width).
std::vector<kernels::Isa> available_paths();
struct Peak {
    double exact = 0, fused = 0;
};
Peak peak_gflops(kernels::Isa isa);

// products.cpp: a product kernel, as gemm_nn, gemm_nt and gemm_tn take
// their arguments, and the best seconds of one call on shape s.
using Kernel = void (*)(int, int, int, const double*, const double*, double*);
double best_seconds(Kernel f, const Shape& s, const double* x, const double* y, double* out, double min_time);

// products.cpp: the three products at shape s, on every path in `paths`
// (or, with `plain`, the plain reference loops), one record each.
void time_products(const Shape& s, bool plain, const std::vector<kernels::Isa>& paths, double min_time);

// step.cpp: --step's job. Times the parts of a training step as `config`
// gives it (the model and its dimensions, example,V,E,S,H,B or
// mlp,B,I,H,C, then BLOCKS,STEPS,WARMUP,LR), with its floor, and prints one
// record; false when `config` does not parse.
bool run_step(const char* config, double min_time);

// release.cpp: --release's job. The buffer cache's cost per release after
// `sizes` sizes met, one record; false for fewer than one size.
bool run_release(int sizes);

// neighbour.cpp: --thrash's job. Streams through `bytes` bytes on CPU `cpu`
// (where it runs now, when negative) until killed.
[[noreturn]] void thrash(std::size_t bytes, int cpu);

}  // namespace ondrel::bench
