// The two steps around backward() in a training loop: clearing a parameter's
// gradient before the reverse pass and applying it after. Python has them as
// the methods zero_grad and sgd_step (each one call into these), and the
// bench times these same bodies in its C++ training step.
#pragma once

#include "tensor.h"

namespace ondrel {

// Sets every entry of t's gradient to +0.0 (all bits clear), whatever it
// held (a −0.0, a NaN or an infinity too): it sets t.grad_zero, which stands
// for those zeros until the next contribution writes them. Never resizes: an
// empty grad stays empty. Touches nothing else.
void zero_grad(Tensor& t);

// t.data[i] ← t.data[i] − lr·t.grad[i] for every entry of data, ascending,
// the product rounded before the difference (kernels::sgd_step); while
// t.grad_zero is set, t.grad[i] is the +0.0 it stands for, and the gradient
// stays unwritten. Entries of grad past data's length are not read. Throws
// std::invalid_argument, having changed nothing, when grad holds fewer
// entries than data (which only a replaced list can make). lr is used as it
// is, whatever its value.
void sgd_step(Tensor& t, double lr);

}  // namespace ondrel
