// The floor of a training step: its products through the kernels, its libm
// calls on its own arguments and its memory-bound passes as streaming loops
// over arrays of their sizes, each timed alone (floor.h).
#include "floor.h"
#include "kernels_isa.h"

#include <cmath>

namespace ondrel::bench {

namespace k = ondrel::kernels;

namespace {

// The streaming loops that time the passes: plain loops over independent
// elements, which the compiler vectorises, compiled for every instruction
// set the machine may have and picked for this CPU when the program loads,
// so that they run at what the machine can stream rather than at what the
// library's loops reach. They compute nothing the floor keeps. The clones
// are one for each x86 path of the kernels' list (GCC's target_clones is for
// x86 only), and the default.
#define ONDREL_STREAM_CLONE(name, arch, feature) ONDREL_STREAM_CLONE_##arch(feature)
#define ONDREL_STREAM_CLONE_x86(feature) feature,
#define ONDREL_STREAM_CLONE_any(feature)
#define ONDREL_STREAM_CLONE_arm(feature)
#define ONDREL_STREAM_CLONE_none(feature)
#if ONDREL_ARCH_x86 && defined(__GNUC__) && !defined(__clang__)
#define ONDREL_STREAM __attribute__((target_clones(ONDREL_ISA_PATHS(ONDREL_STREAM_CLONE) "default"), noinline))
#else
#define ONDREL_STREAM __attribute__((noinline))
#endif

// The sums stream_read keeps: enough independent ones that the loop is bound
// by its loads, not by the latency of one addition after another (so no sum
// is reassociated either).
constexpr int kReadSums = 16;
// What the streams fill their buffers with and add: any plain value does.
constexpr double kStreamFill = 0.25;
constexpr double kStreamWrite = 0.5;
constexpr double kStreamAdd = 1.0;

// Reads a[0 … n−1] into kReadSums independent sums.
ONDREL_STREAM double stream_read(std::int64_t n, const double* __restrict a) {
    double acc[kReadSums] = {};
    std::int64_t i = 0;
    for (; i + kReadSums <= n; i += kReadSums)
        for (int j = 0; j < kReadSums; ++j) acc[j] = acc[j] + a[i + j];
    for (; i < n; ++i) acc[0] = acc[0] + a[i];
    double sum = 0.0;
    for (double x : acc) sum = sum + x;
    return sum;
}
ONDREL_STREAM void stream_write(std::int64_t n, double* __restrict out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = kStreamWrite;
}
ONDREL_STREAM void stream_1(std::int64_t n, const double* __restrict a, double* __restrict out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] + kStreamAdd;
}
ONDREL_STREAM void stream_2(std::int64_t n, const double* __restrict a, const double* __restrict b,
                            double* __restrict out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}
ONDREL_STREAM void stream_1_in_place(std::int64_t n, double* __restrict d) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + kStreamAdd;
}
ONDREL_STREAM void stream_2_in_place(std::int64_t n, double* __restrict d, const double* __restrict b) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + b[i];
}
ONDREL_STREAM void stream_3_in_place(std::int64_t n, double* __restrict d, const double* __restrict b,
                                     const double* __restrict c) {
    for (std::int64_t i = 0; i < n; ++i) d[i] = d[i] + b[i] + c[i];
}

// Best seconds of one step's calls of fn, each call on the next step's
// arguments in turn (kLibmValues). A template, so that the loop calls libm
// straight, as the step's own loops do, not through a pointer.
template <class Fn>
double time_libm(Fn fn, const std::vector<Tensor::Values>& steps, double min_time) {
    if (steps.empty()) return 0.0;
    std::vector<double> out(steps.front().size());
    std::size_t next = 0;
    return best_of(
        [&] {
            const Tensor::Values& args = steps[next];
            next = (next + 1) % steps.size();
            for (std::size_t i = 0; i < args.size(); ++i) out[i] = fn(args[i]);
        },
        min_time);
}

// Best seconds of one pass's stream, on buffers of its own size.
double time_pass(const Pass& p, double min_time) {
    const std::size_t n = static_cast<std::size_t>(p.n);
    std::vector<double> a(n, kStreamFill), b(n, kStreamFill), c(n, kStreamFill);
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
            } else if (p.reads == 2 && !p.in_place) {
                stream_2(p.n, b.data(), c.data(), a.data());
            } else if (p.reads == 2) {
                stream_2_in_place(p.n, a.data(), b.data());
            } else {
                stream_3_in_place(p.n, a.data(), b.data(), c.data());
            }
        },
        min_time);
    keep(sink);
    return t;
}

}  // namespace

// The arguments as cross_entropy_loss makes them: exp(x − m) for every
// logit, m the row's maximum (from the library's start value), and
// log(floor + p) for each row's target probability.
void loss_args(const Tensor& logits, const Tensor::Indices& targets, FloorArgs& f) {
    const int N = logits.shape[0], K = logits.shape[1];
    Tensor::Values& e = f.exp_args.emplace_back();
    Tensor::Values& l = f.log_args.emplace_back();
    for (int i = 0; i < N; ++i) {
        const double* x = logits.data.data() + static_cast<std::size_t>(i) * K;
        double m = cross_entropy::kRowMaxStart, s = 0.0;
        for (int j = 0; j < K; ++j) m = x[j] > m ? x[j] : m;
        for (int j = 0; j < K; ++j) {
            e.push_back(x[j] - m);
            s = s + std::exp(x[j] - m);
        }
        l.push_back(cross_entropy::kLogFloor + std::exp(x[targets[i]] - m) / s);
    }
}

int libm_steps(std::int64_t per_step) {
    if (per_step < 1) return 1;
    return static_cast<int>(std::min<std::int64_t>(kLibmSteps, (kLibmValues + per_step - 1) / per_step));
}

// Each a pass the step's own loops make over arrays of these sizes. The row
// vectors each pass also reads (a bias, a row of column sums) stay in the
// first cache level and are left out, and so do the embedding table and its
// grad, which the lookup and the scatter meet a row at a time (at most
// 256 KB in every configuration, held in the second level): the lookup
// streams only the rows it writes, the scatter only the g it reads. Every gradient the step's closures add
// into holds no values yet (zero_grad only sets the flag, and every other
// node is new), so its first contribution writes it without reading it; only
// the embedding table's grad, which the scatter adds into row by row, is
// zeroed first.
std::vector<Pass> step_passes(bool embedded, std::int64_t B, std::int64_t W, std::int64_t H, std::int64_t C,
                              const std::vector<std::int64_t>& params) {
    std::vector<Pass> p = {
        // the input: the copy of the looked-up rows, or of the batch, into a new tensor
        {&Floor::memory_input, B * W, embedded ? 0 : 1, true, false},
        // adds: the two forward sums; backward, each input's grad written from
        // g, the bias's column sums taken in the same pass
        {&Floor::memory_add, B * H, 1, true, false},
        {&Floor::memory_add, B * C, 1, true, false},
        {&Floor::memory_add, B * H, 1, true, false},
        {&Floor::memory_add, B * C, 1, true, false},
        // tanh backward: d = (1 − t·t)·g (the forward loop is timed with libm's tanh)
        {&Floor::memory_tanh, B * H, 2, true, false},
        // the loss beyond exp and log: each row's maximum, the division by the
        // row's sum, and the backward d = (p − [j = t])·g
        {&Floor::memory_loss, B * C, 1, false, false},
        {&Floor::memory_loss, B * C, 1, true, true},
        {&Floor::memory_loss, B * C, 1, true, false},
    };
    // the embedding's scatter-add into the table's grad, zeroed first (the
    // table is the first parameter), d += g; a batch of inputs is a leaf, and
    // its gradient is the first product's own
    if (embedded) {
        p.push_back({&Floor::memory_input, params.front(), 0, true, false});
        p.push_back({&Floor::memory_input, B * W, 1, false, false});
    }
    // sgd_step of every parameter (zero_grad makes no pass)
    for (std::int64_t n : params) p.push_back({&Floor::memory_update, n, 2, true, true});
    return p;
}

Floor time_floor(FloorArgs& f, double min_time) {
    Floor t;
    for (const Pass& p : f.passes) t.*p.part += time_pass(p, min_time);
    for (FloorArgs::Product& p : f.products) {
        // The results in tensors' own lists, on a cache line's start as the step's are.
        Tensor::Values C(p.G.size(), 0.0), dA(p.A.size(), 0.0), dB(p.B.size(), 0.0);
        Floor::Alone a;
        a.nn = best_seconds(k::gemm_nn_into, p.s, p.A.data(), p.B.data(), C.data(), min_time);
        a.nt = best_seconds(k::gemm_nt_into, p.s, p.G.data(), p.B.data(), dA.data(), min_time);
        a.tn = best_seconds(k::gemm_tn_into, p.s, p.A.data(), p.G.data(), dB.data(), min_time);
        t.products += a.nn + a.nt + a.tn;
        t.alone.push_back(a);
    }
    t.tanh = time_libm([](double x) { return std::tanh(x); }, f.tanh_args, min_time);
    t.exp = time_libm([](double x) { return std::exp(x); }, f.exp_args, min_time);
    t.log = time_libm([](double x) { return std::log(x); }, f.log_args, min_time);
    return t;
}

}  // namespace ondrel::bench
