// The training helpers (training.h).
#include "training.h"

#include <cstdint>
#include <stdexcept>

#include "kernels.h"
#include "message.h"

namespace ondrel {

// No pass over the list: the flag stands for the zeros until the next
// contribution writes them.
void zero_grad(Tensor& t) { t.grad_zero = true; }

void sgd_step(Tensor& t, double lr) {
    const std::size_t n = t.data.size();
    if (t.grad.size() < n)
        throw std::invalid_argument("sgd_step: grad holds " + counted(t.grad.size(), "entry", "entries") +
                                    " but data holds " + counted(n, "value", "values"));
    if (t.grad_zero) {
        // lr·0.0 is not always 0.0 (lr infinite or NaN): the zeros the flag
        // stands for are used as values, and the gradient stays as it was.
        const Tensor::Values zeros = t.gradient();
        kernels::sgd_step(static_cast<std::int64_t>(n), lr, zeros.data(), t.data.data());
        return;
    }
    kernels::sgd_step(static_cast<std::int64_t>(n), lr, t.grad.data(), t.data.data());
}

}  // namespace ondrel
