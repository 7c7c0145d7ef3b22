// The floor of a training step (floor.cpp), as the step's timing (step.cpp)
// hands it the step's operands.
#pragma once

#include <cstdint>
#include <vector>

#include "bench.h"
#include "tensor.h"

namespace ondrel::bench {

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
    double memory_add = 0, memory_tanh = 0, memory_loss = 0, memory_input = 0, memory_update = 0;
    // Each product node's three products (`products` is their sum), in the
    // step's order: the forward product and the two gradients, each alone.
    struct Alone {
        double nn = 0, nt = 0, tn = 0;
    };
    std::vector<Alone> alone;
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

// The libm loops of the floor take the arguments of several steps in turn,
// one step's each call, as the steps meet them. Run on one step's arguments
// over and over, a loop lets the CPU's branch predictor learn where libm's
// branches go for those values, which no step meets, since every step brings
// new ones: on a Zen 5 (AMD EPYC, family 26 model 2) the small step's 6,400
// tanh took 40 µs a call on one step's values again and again, 50 on the
// steps' values in turn, as long as the step's own loop takes; on random
// values of that spread, 65,536 a call took as long repeated as new. So the
// floor takes the arguments of as many steps as give its largest loop
// kLibmValues values, and of no more than kLibmSteps steps, which a step of
// a few values would otherwise need by the thousand.
constexpr std::int64_t kLibmValues = std::int64_t{1} << 17;
constexpr int kLibmSteps = 64;

// How many steps' arguments the libm loops take, for a largest loop of
// `per_step` values a step.
int libm_steps(std::int64_t per_step);

// The operands of one step that the floor is timed on, and the libm calls'
// arguments of libm_steps steps, a list per step. The products run in
// the forms the step's own calls take: each result and gradient written
// from +0.0, as a new result and a gradient that holds nothing yet are
// (gemm_nn_into, gemm_nt_into, gemm_tn_into).
struct FloorArgs {
    struct Product {
        Shape s;
        Tensor::Values A, B, G;  // the operands and the result's gradient
    };
    std::vector<Product> products;
    std::vector<Tensor::Values> tanh_args, exp_args, log_args;
    std::vector<Pass> passes;
};

// The memory-bound passes of one step, from its shapes: B rows of W inputs
// to the first layer (with `embedded`, the S·E values of an embedding
// lookup; without, a batch of inputs), H hidden units, C classes; `params`
// the parameters' sizes, the embedding table's first when `embedded`.
std::vector<Pass> step_passes(bool embedded, std::int64_t B, std::int64_t W, std::int64_t H, std::int64_t C,
                              const std::vector<std::int64_t>& params);

// The arguments of the loss's libm calls on these logits and targets, one
// more list in each of f.exp_args and f.log_args.
void loss_args(const Tensor& logits, const Tensor::Indices& targets, FloorArgs& f);

// Each part of the floor, timed on f's operands.
Floor time_floor(FloorArgs& f, double min_time);

}  // namespace ondrel::bench
