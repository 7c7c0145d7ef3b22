// The training helpers (training.h).
#include "training.h"

#include <cstdint>
#include <stdexcept>

#include "kernels.h"
#include "message.h"

namespace ondrel {

void zero_grad(Tensor& t) { kernels::zero_fill(static_cast<std::int64_t>(t.grad.size()), t.grad.data()); }

void sgd_step(Tensor& t, double lr) {
    const std::size_t n = t.data.size();
    if (t.grad.size() < n)
        throw std::invalid_argument("sgd_step: grad holds " + counted(t.grad.size(), "entry", "entries") +
                                    " but data holds " + counted(n, "value", "values"));
    kernels::sgd_step(static_cast<std::int64_t>(n), lr, t.grad.data(), t.data.data());
}

}  // namespace ondrel
