// Times the matrix-product kernels on every available instruction-set path,
// and the plain reference loops, and prints one JSON object per line:
//
//   {"kernel": "nn", "isa": "avx512", "M": 512, "K": 512, "N": 512,
//    "seconds": 0.0123, "gflops": 21.8}
//
// "nn" is the forward product C += A·B, "nt" the left gradient dA += G·Bᵀ,
// "tn" the right gradient dB += Aᵀ·G; "isa" is "ref" for the plain loops.
// Each figure is the best of several timed batches, one thread. The bench
// script runs this next to numpy's matmul on the same shapes.
//
// Usage: ondrel_kernels_bench [--shape MxKxN]... [--ref MxKxN]... [--isa NAME] [--min-time S] [--no-peak]
//        ondrel_kernels_bench --step V,E,S,H,B,BLOCKS,STEPS,WARMUP,LR [--min-time S]
// The shapes come from the bench script, which keeps the one list of them.
// --step times the parts of a training step of the example model instead,
// with the floor of its arithmetic (mean seconds per step: {"step": ...,
// "embedding": ..., "matmul": ..., "floor_products": ..., ...}), the minor
// page faults per step after the warm-up and the buffers a step allocates.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/resource.h>

#include "kernels.h"
#include "tensor.h"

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

template <int Bytes, int Chains>
inline __attribute__((always_inline)) double peak_body(long steps) {
    using Vec = typename VecOf<Bytes>::type;
    Vec acc[Chains];
#pragma GCC unroll 32
    for (int i = 0; i < Chains; ++i) acc[i] = Vec{} + i;
    const Vec x = Vec{} + 1e-9;
    Vec y = Vec{} + 0.5;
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
        case k::Isa::trial:  // a shape with no instructions of its own: it runs only emulated
            return {nullptr, 0, 0};
    }
    return {nullptr, 0, 0};
}
#pragma GCC diagnostic pop

// GFLOP/s of the peak loop on one path (2 flops per lane, sum and step), the
// best of many short runs (a few milliseconds each): on a shared machine a
// quiet moment is short, and only a short run fits into one. 0 for a path
// the CPU lacks.
constexpr long kPeakSteps = 1'000'000;
constexpr int kPeakRuns = 60;

double peak_gflops(k::Isa isa) {
    const PeakLoop loop = peak_loop(isa);
    if (!k::isa_available(isa) || loop.run == nullptr) return 0.0;
    const long steps = kPeakSteps;
    double best = 1e300, sink = 0.0;
    for (int rep = 0; rep < kPeakRuns; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        sink += loop.run(steps);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (sink == 0.123) std::puts("");  // keeps the loop alive
    return 2.0 * loop.chains * loop.lanes * static_cast<double>(steps) / best * 1e-9;
}

struct Shape {
    int M, K, N;
};

bool parse_shape(const char* text, Shape& s) { return std::sscanf(text, "%dx%dx%d", &s.M, &s.K, &s.N) == 3; }

std::vector<double> values(std::size_t n, unsigned seed) {
    std::vector<double> v(n);
    unsigned s = seed;
    for (double& x : v) {
        s = s * 1103515245u + 12345u;
        x = static_cast<double>((s >> 8) % 2001) / 1000.0 - 1.0;
    }
    return v;
}

using Kernel = void (*)(int, int, int, const double*, const double*, double*);

// Best time of one call of f: batches of calls, each batch at least a tenth
// of min_time long, until min_time has passed and at least five batches ran
// (as many as the bench takes of numpy's matmul).
template <class F>
double best_of(F&& f, double min_time) {
    using clock = std::chrono::steady_clock;
    f();  // warm the caches and the pages
    long calls = 1;
    double best = 1e300, total = 0.0;
    for (int batch = 0; batch < 5 || total < min_time; ++batch) {
        const auto t0 = clock::now();
        for (long c = 0; c < calls; ++c) f();
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        total += dt;
        best = std::min(best, dt / static_cast<double>(calls));
        if (dt < min_time / 10.0) calls *= 2;
        if (batch > 1000) break;
    }
    return best;
}

double best_seconds(Kernel f, const Shape& s, const double* x, const double* y, double* out, double min_time) {
    return best_of([&] { f(s.M, s.K, s.N, x, y, out); }, min_time);
}

void report(const char* kernel, const char* isa, const Shape& s, double seconds) {
    const double flops = 2.0 * s.M * static_cast<double>(s.K) * s.N;
    std::printf(
        "{\"kernel\": \"%s\", \"isa\": \"%s\", \"M\": %d, \"K\": %d, \"N\": %d, \"seconds\": %.9g, \"gflops\": "
        "%.4g}\n",
        kernel, isa, s.M, s.K, s.N, seconds, flops / seconds * 1e-9);
    std::fflush(stdout);
}

// One training step of the example model (embedding, matmul, add, tanh,
// matmul, add, cross-entropy; zero_grad, backward, sgd_step) run from C++,
// with a clock around every forward call and every backward closure. The
// reverse pass is the library's own backward(): each closure is wrapped in a
// timer for its part before the pass, so the pass runs them in its order,
// whatever the graph; what the pass spends outside the closures (the walk
// over the graph) is a part of its own. The Python bench subtracts the sum
// from its own step time to get the cost of the boundary.
struct StepTimes {
    double embedding = 0, matmul = 0, add = 0, tanh = 0, loss = 0, update = 0, walk = 0, total = 0;

    void add_block(const StepTimes& s) {
        embedding += s.embedding, matmul += s.matmul, add += s.add, tanh += s.tanh;
        loss += s.loss, update += s.update, walk += s.walk, total += s.total;
    }
    double closures() const { return embedding + matmul + add + tanh + loss; }
};

// What the arithmetic contract and the machine fix of a step, timed alone on
// the step's own operands: every matrix product of the graph (forward and
// both gradients) through the dispatched kernels (the bench script sets the
// products at the path's peak beside them), the libm calls (tanh in the
// forward pass; exp and log in the loss) on the step's own arguments, each
// loop writing its results as the step does, and the memory-bound passes
// streamed at the machine's bandwidth for their sizes, by the part of the
// step they belong to.
struct Floor {
    double products = 0, tanh = 0, exp = 0, log = 0;
    double memory_add = 0, memory_tanh = 0, memory_loss = 0, memory_embedding = 0, memory_update = 0;
};

// One memory-bound pass of the step: `reads` arrays of n doubles read and,
// with `writes`, one array of n doubles written: the first array read when
// the pass updates it in place. Which pass of the step it stands for is the
// caller's business; only its bytes and its footprint matter here.
struct Pass {
    double Floor::* part;
    std::int64_t n;
    int reads;  // 0 … 3
    bool writes, in_place;
};

// The streaming loops that time the passes: plain loops over independent
// elements, which the compiler vectorises, compiled for every instruction
// set the machine may have and picked for this CPU when the program loads,
// so that they run at what the machine can stream rather than at what the
// library's loops reach. They compute nothing the floor keeps.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ONDREL_STREAM __attribute__((target_clones("avx512f", "avx2", "default"), noinline))
#else
#define ONDREL_STREAM __attribute__((noinline))
#endif

// Reads a[0 … n−1] into 16 independent sums (no reassociation needed).
ONDREL_STREAM double stream_read(std::int64_t n, const double* __restrict a) {
    double acc[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) acc[j] = acc[j] + a[i + j];
    for (; i < n; ++i) acc[0] = acc[0] + a[i];
    double sum = 0.0;
    for (double x : acc) sum = sum + x;
    return sum;
}
ONDREL_STREAM void stream_write(std::int64_t n, double* __restrict out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = 0.5;
}
ONDREL_STREAM void stream_1(std::int64_t n, const double* __restrict a, double* __restrict out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] + 1.0;
}
ONDREL_STREAM void stream_1_in_place(std::int64_t n, double* __restrict d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + 1.0;
}
ONDREL_STREAM void stream_2_in_place(std::int64_t n, double* __restrict d, const double* __restrict b) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + b[i];
}
ONDREL_STREAM void stream_3_in_place(std::int64_t n, double* __restrict d, const double* __restrict b,
                                     const double* __restrict c) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + b[i] + c[i];
}

// The operands of one step that the floor is timed on.
struct FloorArgs {
    struct Product {
        Shape s;
        ondrel::Tensor::Values A, B, G;  // the operands and the result's gradient
    };
    std::vector<Product> products;
    ondrel::Tensor::Values tanh_args, exp_args, log_args;
    std::vector<Pass> passes;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Makes `node`'s closure add the seconds it runs to `slot`.
void time_closure(ondrel::Tensor& node, double& slot) {
    node.backward_fn = [inner = std::move(node.backward_fn), &slot] {
        const auto t0 = Clock::now();
        inner();
        slot += seconds_since(t0);
    };
}

FloorArgs::Product product_args(const ondrel::Tensor& out) {
    const ondrel::Tensor &a = *out.parents[0], &b = *out.parents[1];
    return {{a.shape[0], a.shape[1], b.shape[1]}, a.data, b.data, out.grad};
}

// The arguments of the loss's libm calls, as cross_entropy_loss makes them:
// exp(x − m) for every logit, m the row's maximum (from −1e9), and
// log(1e−7 + p) for each row's target probability.
void loss_args(const ondrel::Tensor& logits, const ondrel::Tensor::Indices& targets, FloorArgs& f) {
    const int N = logits.shape[0], K = logits.shape[1];
    f.exp_args.clear(), f.log_args.clear();
    for (int i = 0; i < N; ++i) {
        const double* x = logits.data.data() + static_cast<std::size_t>(i) * K;
        double m = -1e9, s = 0.0;
        for (int j = 0; j < K; ++j) m = x[j] > m ? x[j] : m;
        for (int j = 0; j < K; ++j) {
            f.exp_args.push_back(x[j] - m);
            s = s + std::exp(x[j] - m);
        }
        f.log_args.push_back(1e-7 + std::exp(x[targets[i]] - m) / s);
    }
}

double time_libm(double (*fn)(double), const ondrel::Tensor::Values& args, double min_time) {
    std::vector<double> out(args.size());
    return best_of(
        [&] {
            for (std::size_t i = 0; i < args.size(); ++i) out[i] = fn(args[i]);
        },
        min_time);
}

// Best seconds of one pass's stream, on buffers of its own size.
double time_pass(const Pass& p, double min_time) {
    const std::size_t n = static_cast<std::size_t>(p.n);
    std::vector<double> a(n, 0.25), b(n, 0.25), c(n, 0.25);
    double sink = 0.0;
    const double t = best_of(
        [&] {
            if (!p.writes) {
                sink = sink + stream_read(p.n, a.data());
            } else if (p.reads == 0) {
                stream_write(p.n, a.data());
            } else if (p.reads == 1 && !p.in_place) {
                stream_1(p.n, b.data(), a.data());
            } else if (p.reads == 1) {
                stream_1_in_place(p.n, a.data());
            } else if (p.reads == 2) {
                stream_2_in_place(p.n, a.data(), b.data());
            } else {
                stream_3_in_place(p.n, a.data(), b.data(), c.data());
            }
        },
        min_time);
    if (sink == 0.123) std::puts("");  // keeps the reads alive
    return t;
}

// The memory-bound passes of one step of the example model, from its shapes
// (B rows of S·E embedded inputs, H hidden units, V classes; `params` the
// parameters' sizes): each a pass the step's own loops make over arrays of
// these sizes. The row vectors each pass also reads (a bias, a row of
// column sums) stay in the first cache level and are left out.
std::vector<Pass> step_passes(std::int64_t B, std::int64_t W, std::int64_t H, std::int64_t V,
                              const std::vector<std::int64_t>& params) {
    std::vector<Pass> p = {
        // embedding: the copy of the looked-up rows; the scatter-add d += g
        {&Floor::memory_embedding, B * W, 1, true, false},
        {&Floor::memory_embedding, B * W, 2, true, true},
        // adds: the two forward sums; backward, each input's grad += g and the
        // bias's column sums of g
        {&Floor::memory_add, B * H, 1, true, false},
        {&Floor::memory_add, B * V, 1, true, false},
        {&Floor::memory_add, B * H, 2, true, true},
        {&Floor::memory_add, B * H, 1, false, false},
        {&Floor::memory_add, B * V, 2, true, true},
        {&Floor::memory_add, B * V, 1, false, false},
        // tanh backward: d += (1 − t·t)·g (the forward loop is timed with libm's tanh)
        {&Floor::memory_tanh, B * H, 3, true, true},
        // the loss beyond exp and log: each row's maximum, the division by the
        // row's sum, and the backward d += (p − [j = t])·g
        {&Floor::memory_loss, B * V, 1, false, false},
        {&Floor::memory_loss, B * V, 1, true, true},
        {&Floor::memory_loss, B * V, 2, true, true},
    };
    // zero_grad and sgd_step of every parameter
    for (std::int64_t n : params) {
        p.push_back({&Floor::memory_update, n, 0, true, false});
        p.push_back({&Floor::memory_update, n, 2, true, true});
    }
    return p;
}

Floor time_floor(FloorArgs& f, double min_time) {
    Floor t;
    for (const Pass& p : f.passes) t.*p.part += time_pass(p, min_time);
    for (FloorArgs::Product& p : f.products) {
        std::vector<double> C(p.G.size(), 0.0), dA(p.A.size(), 0.0), dB(p.B.size(), 0.0);
        t.products += best_seconds(k::gemm_nn, p.s, p.A.data(), p.B.data(), C.data(), min_time);
        t.products += best_seconds(k::gemm_nt, p.s, p.G.data(), p.B.data(), dA.data(), min_time);
        t.products += best_seconds(k::gemm_tn, p.s, p.A.data(), p.G.data(), dB.data(), min_time);
    }
    t.tanh = time_libm([](double x) { return std::tanh(x); }, f.tanh_args, min_time);
    t.exp = time_libm([](double x) { return std::exp(x); }, f.exp_args, min_time);
    t.log = time_libm([](double x) { return std::log(x); }, f.log_args, min_time);
    return t;
}

// The buffers one step allocates, counted from its graph: data and grad of
// every node the step made (those with parents), and the probability buffer
// each cross-entropy node keeps for its closure.
int step_buffers(const ondrel::Tensor::Ref& loss, int cross_entropy_nodes) {
    std::unordered_set<const ondrel::Tensor*> seen;
    std::vector<const ondrel::Tensor*> todo = {loss.get()};
    int made = 0;
    while (!todo.empty()) {
        const ondrel::Tensor* t = todo.back();
        todo.pop_back();
        if (!seen.insert(t).second) continue;
        if (!t->parents.empty()) ++made;
        for (const auto& p : t->parents) todo.push_back(p.get());
    }
    return 2 * made + cross_entropy_nodes;
}

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

struct StepReport {
    StepTimes times;
    Floor floor;
    int buffers = 0;
    double faults_per_step = 0;
};

StepReport time_step(int V, int E, int S, int H, int B, int blocks, int steps, int warmup, double lr, double min_time) {
    using ondrel::Tensor;
    auto T = Tensor::randn(V, E), W1 = Tensor::randn(S * E, H), b1 = Tensor::zeros(1, H), W2 = Tensor::randn(H, V),
         b2 = Tensor::zeros(1, V);
    const std::vector<Tensor::Ref> params = {T, W1, b1, W2, b2};
    Tensor::Indices idx(static_cast<std::size_t>(B) * S), targets(static_cast<std::size_t>(B));
    unsigned seed = 7;
    auto next = [&seed](int mod) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 8) % static_cast<unsigned>(mod));
    };
    // `blocks` blocks of `steps` steps after the warm-up steps; the block with
    // the shortest total is reported, which keeps other processes' noise out.
    // The Python step it is compared with is timed to the same plan.
    StepReport r;
    FloorArgs args;
    StepTimes sum;
    r.times.total = 1e300;
    long faults = 0;
    for (int step = -warmup; step < blocks * steps; ++step) {
        if (step == 0) faults = minor_faults();
        for (auto& i : idx) i = next(V);
        for (auto& t : targets) t = next(V);
        StepTimes st;
        auto t0 = Clock::now();
        auto lap = [&](double& slot) {
            const auto t1 = Clock::now();
            slot += std::chrono::duration<double>(t1 - t0).count();
            t0 = t1;
        };
        const auto start = t0;
        auto emb = ondrel::embedding_concat(T, idx, S);
        lap(st.embedding);
        auto z1 = emb->matmul(W1);
        lap(st.matmul);
        auto a1 = z1->add(b1);
        lap(st.add);
        auto h = a1->tanh();
        lap(st.tanh);
        auto z2 = h->matmul(W2);
        lap(st.matmul);
        auto logits = z2->add(b2);
        lap(st.add);
        auto loss = logits->cross_entropy_loss(targets);
        lap(st.loss);
        for (auto& p : params) k::zero_fill(static_cast<std::int64_t>(p->grad.size()), p->grad.data());
        lap(st.update);
        const std::pair<Tensor*, double*> parts[] = {
            {emb.get(), &st.embedding}, {z1.get(), &st.matmul},  {a1.get(), &st.add},   {h.get(), &st.tanh},
            {z2.get(), &st.matmul},     {logits.get(), &st.add}, {loss.get(), &st.loss}};
        for (const auto& [node, slot] : parts) time_closure(*node, *slot);
        const double before = st.closures();
        t0 = Clock::now();
        loss->backward();
        st.walk = seconds_since(t0) - (st.closures() - before);
        t0 = Clock::now();
        for (auto& p : params)
            k::sgd_step(static_cast<std::int64_t>(p->data.size()), lr, p->grad.data(), p->data.data());
        lap(st.update);
        st.total = seconds_since(start);
        if (step < 0) continue;
        sum.add_block(st);
        if ((step + 1) % steps == 0) {
            if (sum.total < r.times.total) r.times = sum;
            sum = StepTimes{};
        }
        if (step + 1 == blocks * steps) {  // the last step: its operands for the floor
            r.faults_per_step = static_cast<double>(minor_faults() - faults) / (static_cast<double>(blocks) * steps);
            r.buffers = step_buffers(loss, 1);
            args.products = {product_args(*z1), product_args(*z2)};
            std::vector<std::int64_t> sizes;
            for (const auto& p : params) sizes.push_back(static_cast<std::int64_t>(p->data.size()));
            args.passes = step_passes(B, static_cast<std::int64_t>(S) * E, H, V, sizes);
            args.tanh_args = a1->data;
            loss_args(*logits, targets, args);
        }
    }
    const double n = steps;
    StepTimes& t = r.times;
    t = {t.embedding / n, t.matmul / n, t.add / n, t.tanh / n, t.loss / n, t.update / n, t.walk / n, t.total / n};
    r.floor = time_floor(args, min_time);
    return r;
}

void print_step(int V, int E, int S, int H, int B, const StepReport& r) {
    const StepTimes& t = r.times;
    const Floor& f = r.floor;
    std::printf(
        "{\"step\": \"%d,%d,%d,%d,%d\", \"isa\": \"%s\", \"embedding\": %.9g, \"matmul\": %.9g, \"add\": %.9g, "
        "\"tanh\": %.9g, \"loss\": %.9g, \"update\": %.9g, \"walk\": %.9g, \"total\": %.9g, "
        "\"floor_products\": %.9g, \"floor_tanh\": %.9g, \"floor_exp\": %.9g, \"floor_log\": %.9g, "
        "\"floor_memory_add\": %.9g, \"floor_memory_tanh\": %.9g, \"floor_memory_loss\": %.9g, "
        "\"floor_memory_embedding\": %.9g, \"floor_memory_update\": %.9g, "
        "\"buffers\": %d, \"faults_per_step\": %.9g}\n",
        V, E, S, H, B, k::isa_name(k::active_isa()), t.embedding, t.matmul, t.add, t.tanh, t.loss, t.update, t.walk,
        t.total, f.products, f.tanh, f.exp, f.log, f.memory_add, f.memory_tanh, f.memory_loss, f.memory_embedding,
        f.memory_update, r.buffers, r.faults_per_step);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Shape> shapes, ref_shapes;
    double min_time = 0.3;
    bool peak = true;
    const char* only = nullptr;         // --isa NAME: time that path alone
    const char* step_config = nullptr;  // --step V,E,S,H,B,BLOCKS,STEPS,WARMUP,LR
    for (int i = 1; i < argc; ++i) {
        Shape s{};
        if (!std::strcmp(argv[i], "--shape") && i + 1 < argc && parse_shape(argv[i + 1], s)) {
            shapes.push_back(s);
            ++i;
        } else if (!std::strcmp(argv[i], "--ref") && i + 1 < argc && parse_shape(argv[i + 1], s)) {
            ref_shapes.push_back(s);
            ++i;
        } else if (!std::strcmp(argv[i], "--step") && i + 1 < argc) {
            step_config = argv[++i];
        } else if (!std::strcmp(argv[i], "--isa") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-peak")) {
            peak = false;
        } else if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) {
            min_time = std::atof(argv[++i]);
        } else {
            std::fprintf(
                stderr, "usage: %s [--shape MxKxN]... [--ref MxKxN]... [--isa NAME] [--min-time SECONDS] [--no-peak]\n",
                argv[0]);
            return 2;
        }
    }
    if (step_config) {
        int V, E, S, H, B, blocks, steps, warmup;
        double lr;
        if (std::sscanf(step_config, "%d,%d,%d,%d,%d,%d,%d,%d,%lf", &V, &E, &S, &H, &B, &blocks, &steps, &warmup,
                        &lr) != 9 ||
            blocks < 1 || steps < 1)
            return 2;
        print_step(V, E, S, H, B, time_step(V, E, S, H, B, blocks, steps, warmup, lr, min_time));
        return 0;
    }
    if (shapes.empty() && ref_shapes.empty()) {
        std::fprintf(stderr, "%s: no shapes given; the bench script passes them (--shape, --ref)\n", argv[0]);
        return 2;
    }

    // The paths the CPU has, the most preferred first.
    std::vector<k::Isa> paths;
    for (auto it = std::rbegin(k::kAllIsas); it != std::rend(k::kAllIsas); ++it)
        if (k::isa_available(*it)) paths.push_back(*it);
    const k::Isa chosen = k::active_isa();
    std::printf("{\"dispatch\": \"%s\", \"available\": [", k::isa_name(chosen));
    for (std::size_t i = 0; i < paths.size(); ++i) std::printf("%s\"%s\"", i ? ", " : "", k::isa_name(paths[i]));
    std::printf("]}\n");
    for (k::Isa isa : paths)
        if (peak && (!only || !std::strcmp(only, k::isa_name(isa))))
            std::printf("{\"peak\": \"%s\", \"gflops\": %.4g}\n", k::isa_name(isa), peak_gflops(isa));

    auto run = [&](const Shape& s, bool ref) {
        const std::size_t mk = static_cast<std::size_t>(s.M) * s.K, kn = static_cast<std::size_t>(s.K) * s.N,
                          mn = static_cast<std::size_t>(s.M) * s.N;
        const std::vector<double> A = values(mk, 1), B = values(kn, 2), G = values(mn, 3);
        std::vector<double> C(mn, 0.0), dA(mk, 0.0), dB(kn, 0.0);
        struct Run {
            const char* name;
            Kernel fast, plain;
            const double *x, *y;
            double* out;
        };
        const Run runs[] = {{"nn", k::gemm_nn, k::gemm_nn_ref, A.data(), B.data(), C.data()},
                            {"nt", k::gemm_nt, k::gemm_nt_ref, G.data(), B.data(), dA.data()},
                            {"tn", k::gemm_tn, k::gemm_tn_ref, A.data(), G.data(), dB.data()}};
        for (const Run& r : runs) {
            if (ref) {
                report(r.name, "ref", s, best_seconds(r.plain, s, r.x, r.y, r.out, min_time));
                continue;
            }
            for (k::Isa isa : paths) {
                if ((only && std::strcmp(only, k::isa_name(isa))) || !k::set_isa(isa)) continue;
                report(r.name, k::isa_name(isa), s, best_seconds(r.fast, s, r.x, r.y, r.out, min_time));
            }
            k::set_isa(chosen);
        }
    };
    for (const Shape& s : shapes) run(s, false);
    for (const Shape& s : ref_shapes) run(s, true);
    return 0;
}
