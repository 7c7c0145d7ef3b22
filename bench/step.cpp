// The parts of a training step (--step), of either model the bench times:
// the step runs from C++ with a clock around every forward call and every
// backward closure, and the record gives each part's mean seconds per step
// beside the step's floor (floor.h), the minor page faults per step after
// the warm-up and the buffers a step allocates, and then each product node
// of the step on its own: its forward product and its closure (the two
// gradients) inside the step, beside the same three products timed alone
// on the same operands (the floor's), so that what the step adds to a
// product (operands gone cold, say) shows apart from what the product
// costs anyway:
//
//   {"step": "example,27,10,3,200,32", "isa": "avx512", "input": ..., "matmul": ...,
//    "floor_products": ..., ..., "buffers": 15, "faults_per_step": 0,
//    "products": [{"M": 32, "K": 30, "N": 200, "forward": ..., "backward": ...,
//                  "alone_nn": ..., "alone_nt": ..., "alone_tn": ...}, ...]}
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include <sys/resource.h>

#include "floor.h"
#include "training.h"

namespace ondrel::bench {

namespace k = ondrel::kernels;

namespace {

// One training step (the first layer's input; matmul, add, tanh, matmul,
// add, cross-entropy; zero_grad, backward, sgd_step) run from C++, with a
// clock around every forward call and every backward closure. The reverse
// pass is the library's own backward(): each closure is wrapped in a timer
// for its part before the pass, so the pass runs them in its order, whatever
// the graph; what the pass spends outside the closures (the walk over the
// graph) is a part of its own. The Python bench subtracts the sum from its
// own step time to get the cost of the boundary. `input` is the first
// layer's input: the embedding lookup and its scatter-add, or the tensor
// made from a batch of inputs. `matmul` is the sum of the product nodes'
// parts, each kept on its own too: its forward call and its closure.
struct StepTimes {
    static constexpr int kProducts = 2;  // the step's product nodes: the two layers
    double input = 0, matmul = 0, add = 0, tanh = 0, loss = 0, update = 0, walk = 0, total = 0;
    double forward[kProducts] = {}, backward[kProducts] = {};

    void add_block(const StepTimes& s) {
        input += s.input, matmul += s.matmul, add += s.add, tanh += s.tanh;
        loss += s.loss, update += s.update, walk += s.walk, total += s.total;
        for (int i = 0; i < kProducts; ++i) forward[i] += s.forward[i], backward[i] += s.backward[i];
    }
    double closures() const {
        double products = 0;
        for (int i = 0; i < kProducts; ++i) products += backward[i];
        return input + products + add + tanh + loss;
    }
    void scale(double n) {
        for (double* x : {&input, &matmul, &add, &tanh, &loss, &update, &walk, &total}) *x /= n;
        for (int i = 0; i < kProducts; ++i) forward[i] /= n, backward[i] /= n;
    }
};

// Makes `node`'s closure add the seconds it runs to `slot`.
void time_closure(Tensor& node, double& slot) {
    node.backward_fn = [inner = std::move(node.backward_fn), &slot] {
        const auto t0 = Clock::now();
        inner();
        slot += seconds_since(t0);
    };
}

FloorArgs::Product product_args(const Tensor& out) {
    const Tensor &a = *out.parents[0], &b = *out.parents[1];
    return {{a.shape[0], a.shape[1], b.shape[1]}, a.data, b.data, out.grad};
}

// The buffers one step allocates, counted from its graph: data and grad of
// every node the step made (every node but the parameters), and the
// probability buffer each cross-entropy node keeps for its closure.
int step_buffers(const Tensor::Ref& loss, const std::vector<Tensor::Ref>& params, int cross_entropy_nodes) {
    std::unordered_set<const Tensor*> seen;
    for (const auto& p : params) seen.insert(p.get());
    std::vector<const Tensor*> todo = {loss.get()};
    int made = 0;
    while (!todo.empty()) {
        const Tensor* t = todo.back();
        todo.pop_back();
        if (!seen.insert(t).second) continue;
        ++made;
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
    Shape products[StepTimes::kProducts];
    int buffers = 0;
    double faults_per_step = 0;
};

// The seed of the step's indices and targets, and of its input batches.
constexpr unsigned kStepSeed = 7;
// The plain MLP's input batches, made before the steps and taken in turn, as
// the Python step takes its numpy arrays.
constexpr int kInputBatches = 4;

// A model of one of the two kinds, one code path: the example model
// (embedded: an embedding lookup of S indices a row from a table of V rows
// of E values feeds the first product, and V is also the class count) or the
// plain MLP (a batch of I inputs a row does). H hidden units, C classes, B
// rows a batch.
struct Model {
    bool embedded = false;
    int V = 0, E = 0, S = 0;
    int I = 0;
    int H = 0, C = 0, B = 0;

    int width() const { return embedded ? S * E : I; }  // columns of the first layer's input
};

StepReport time_step(const Model& m, int blocks, int steps, int warmup, double lr, double min_time) {
    const int B = m.B, H = m.H, C = m.C, W = m.width();
    Tensor::Ref T;  // the example model's table
    if (m.embedded) T = Tensor::randn(m.V, m.E);
    auto W1 = Tensor::randn(W, H), b1 = Tensor::zeros(1, H), W2 = Tensor::randn(H, C), b2 = Tensor::zeros(1, C);
    std::vector<Tensor::Ref> params = {W1, b1, W2, b2};
    if (m.embedded) params.insert(params.begin(), T);
    Tensor::Indices idx(m.embedded ? static_cast<std::size_t>(B) * m.S : 0), targets(static_cast<std::size_t>(B));
    std::vector<Tensor::Values> inputs;
    for (int i = 0; i < (m.embedded ? 0 : kInputBatches); ++i) {
        inputs.push_back(values(static_cast<std::size_t>(B) * W, kStepSeed + 1 + i));
    }
    unsigned seed = kStepSeed;
    auto next = [&seed](int mod) { return static_cast<int>(lcg_draw(seed, static_cast<unsigned>(mod))); };
    // `blocks` blocks of `steps` steps after the warm-up steps; the block with
    // the shortest total is reported, which keeps other processes' noise out.
    // The Python step it is compared with is timed to the same plan. The
    // steps after the blocks, untimed, give the floor's libm loops their
    // arguments (floor.h).
    const int timed = blocks * steps;
    const int libm = libm_steps(static_cast<std::int64_t>(B) * std::max(H, C));
    StepReport r;
    FloorArgs args;
    StepTimes sum;
    r.times.total = std::numeric_limits<double>::infinity();
    long faults = 0;
    for (int step = -warmup; step < timed + libm; ++step) {
        if (step == 0) faults = minor_faults();
        for (auto& i : idx) i = next(m.V);
        for (auto& t : targets) t = next(C);
        const Tensor::Values* batch = m.embedded ? nullptr : &inputs[(step + warmup) % kInputBatches];
        StepTimes st;
        auto t0 = Clock::now();
        auto lap = [&](double& slot) {
            const auto t1 = Clock::now();
            slot += std::chrono::duration<double>(t1 - t0).count();
            t0 = t1;
        };
        const auto start = t0;
        auto x = m.embedded ? embedding_concat(T, idx, m.S) : Tensor::from_list(B, W, *batch);
        lap(st.input);
        auto z1 = x->matmul(W1);
        lap(st.forward[0]);
        auto a1 = z1->add(b1);
        lap(st.add);
        auto h = a1->tanh();
        lap(st.tanh);
        auto z2 = h->matmul(W2);
        lap(st.forward[1]);
        auto logits = z2->add(b2);
        lap(st.add);
        auto loss = logits->cross_entropy_loss(targets);
        lap(st.loss);
        for (auto& p : params) zero_grad(*p);
        lap(st.update);
        const std::pair<Tensor*, double*> parts[] = {
            {x.get(), &st.input},        {z1.get(), &st.backward[0]}, {a1.get(), &st.add},   {h.get(), &st.tanh},
            {z2.get(), &st.backward[1]}, {logits.get(), &st.add},     {loss.get(), &st.loss}};
        for (const auto& [node, slot] : parts) time_closure(*node, *slot);
        const double before = st.closures();
        t0 = Clock::now();
        loss->backward();
        st.walk = seconds_since(t0) - (st.closures() - before);
        t0 = Clock::now();
        for (auto& p : params) sgd_step(*p, lr);
        lap(st.update);
        st.total = seconds_since(start);
        for (int i = 0; i < StepTimes::kProducts; ++i) st.matmul += st.forward[i] + st.backward[i];
        if (step < 0) continue;
        if (step >= timed) {  // after the blocks: the libm calls' arguments
            args.tanh_args.push_back(a1->data);
            loss_args(*logits, targets, args);
            continue;
        }
        sum.add_block(st);
        if ((step + 1) % steps == 0) {
            if (sum.total < r.times.total) r.times = sum;
            sum = StepTimes{};
        }
        if (step + 1 == timed) {  // the last timed step: its operands for the floor
            r.faults_per_step = static_cast<double>(minor_faults() - faults) / static_cast<double>(timed);
            r.buffers = step_buffers(loss, params, 1);
            args.products = {product_args(*z1), product_args(*z2)};
            for (int i = 0; i < StepTimes::kProducts; ++i) r.products[i] = args.products[i].s;
            std::vector<std::int64_t> sizes;
            for (const auto& p : params) sizes.push_back(static_cast<std::int64_t>(p->data.size()));
            args.passes = step_passes(m.embedded, B, W, H, C, sizes);
        }
    }
    r.times.scale(steps);
    r.floor = time_floor(args, min_time);
    return r;
}

void print_step(const char* model, const StepReport& r) {
    const StepTimes& t = r.times;
    const Floor& f = r.floor;
    std::printf(
        "{\"step\": \"%s\", \"isa\": \"%s\", \"input\": %.9g, \"matmul\": %.9g, \"add\": %.9g, "
        "\"tanh\": %.9g, \"loss\": %.9g, \"update\": %.9g, \"walk\": %.9g, \"total\": %.9g, "
        "\"floor_products\": %.9g, \"floor_tanh\": %.9g, \"floor_exp\": %.9g, \"floor_log\": %.9g, "
        "\"floor_memory_add\": %.9g, \"floor_memory_tanh\": %.9g, \"floor_memory_loss\": %.9g, "
        "\"floor_memory_input\": %.9g, \"floor_memory_update\": %.9g, "
        "\"buffers\": %d, \"faults_per_step\": %.9g, \"products\": [",
        model, k::isa_name(k::active_isa()), t.input, t.matmul, t.add, t.tanh, t.loss, t.update, t.walk, t.total,
        f.products, f.tanh, f.exp, f.log, f.memory_add, f.memory_tanh, f.memory_loss, f.memory_input, f.memory_update,
        r.buffers, r.faults_per_step);
    for (int i = 0; i < StepTimes::kProducts; ++i) {
        const Shape& s = r.products[i];
        const Floor::Alone& a = f.alone[static_cast<std::size_t>(i)];
        std::printf(
            "%s{\"M\": %d, \"K\": %d, \"N\": %d, \"forward\": %.9g, \"backward\": %.9g, \"alone_nn\": %.9g, "
            "\"alone_nt\": %.9g, \"alone_tn\": %.9g}",
            i ? ", " : "", s.M, s.K, s.N, t.forward[i], t.backward[i], a.nn, a.nt, a.tn);
    }
    std::printf("]}\n");
}

// The model's dimensions from the front of --step's text (the kind, then its
// dimensions: example,V,E,S,H,B or mlp,B,I,H,C), with `rest` at what follows
// them; false when they do not parse.
bool parse_model(const char* text, Model& m, const char*& rest) {
    constexpr char kExample[] = "example,";
    int used = 0;
    if (!std::strncmp(text, kExample, sizeof kExample - 1)) {
        m.embedded = true;
        if (std::sscanf(text, "example,%d,%d,%d,%d,%d,%n", &m.V, &m.E, &m.S, &m.H, &m.B, &used) != 5 || !used)
            return false;
        m.C = m.V;
    } else if (std::sscanf(text, "mlp,%d,%d,%d,%d,%n", &m.B, &m.I, &m.H, &m.C, &used) != 4 || !used) {
        return false;
    }
    rest = text + used;
    return true;
}

}  // namespace

bool run_step(const char* config, double min_time) {
    Model m;
    const char* rest = nullptr;
    int blocks, steps, warmup;
    double lr;
    if (!parse_model(config, m, rest) || std::sscanf(rest, "%d,%d,%d,%lf", &blocks, &steps, &warmup, &lr) != 4 ||
        blocks < 1 || steps < 1)
        return false;
    const std::string model(config, static_cast<std::size_t>(rest - 1 - config));
    print_step(model.c_str(), time_step(m, blocks, steps, warmup, lr, min_time));
    return true;
}

}  // namespace ondrel::bench
