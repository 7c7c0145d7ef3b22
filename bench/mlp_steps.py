"""The plain MLP, four ways: ondrel, a hand-written numpy forward and
backward, and the optional peers PyTorch and JAX in float64. The step is the
first one a user writes: a batch of inputs (a float64 array) and its integer
labels (an int64 array) from numpy, converted by each library every step,
x @ W1 + b1, tanh, @ W2 + b2, cross-entropy; the gradients cleared, the
reverse pass, the update. The arrays are made before timing starts; their
conversion is the step's."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
from configs import LOG_FLOOR, ROW_MAX_START, Mlp

import ondrel

Batch = tuple[np.ndarray, np.ndarray]  # inputs (batch rows of inputs, float64), labels (batch, int64)
Step = Callable[[], float]

# Where the inputs lie: uniform in [-1, 1], as the C++ program's batches,
# so that libm's tanh, whose cost depends on its argument, meets the same
# range in the Python step and in the C++ parts it is compared with.
INPUT_RANGE = 1.0


def batches(cfg: Mlp, count: int, seed: int) -> list[Batch]:
    rng = np.random.default_rng(seed)
    return [
        (
            rng.uniform(-INPUT_RANGE, INPUT_RANGE, (cfg.batch, cfg.inputs)),
            rng.integers(0, cfg.classes, cfg.batch, dtype=np.int64),
        )
        for _ in range(count)
    ]


def make_ondrel_step(cfg: Mlp, data: list[Batch], lr: float) -> Step:
    W1 = ondrel.Tensor.randn(cfg.inputs, cfg.hidden)
    b1 = ondrel.Tensor.zeros(1, cfg.hidden)
    W2 = ondrel.Tensor.randn(cfg.hidden, cfg.classes)
    b2 = ondrel.Tensor.zeros(1, cfg.classes)
    params = [W1, b1, W2, b2]
    state = {"i": 0}

    def step() -> float:
        inputs, labels = data[state["i"] % len(data)]
        state["i"] += 1
        x = ondrel.Tensor.zeros(cfg.batch, cfg.inputs)
        x.data = inputs.ravel()  # the library takes a flat sequence
        h = (x @ W1 + b1).tanh()
        loss = (h @ W2 + b2).cross_entropy(labels)
        for p in params:
            p.zero_grad()
        loss.backward()
        for p in params:
            p.sgd_step(lr)
        return loss.data[0]

    return step


def make_numpy_step(cfg: Mlp, data: list[Batch], lr: float) -> Step:
    """Forward and backward by hand, as the example model's numpy step: the
    input's gradient, which nothing uses, is not computed."""
    rng = np.random.default_rng(1)
    W1 = rng.standard_normal((cfg.inputs, cfg.hidden)) / np.sqrt(cfg.hidden)
    b1 = np.zeros(cfg.hidden)
    W2 = rng.standard_normal((cfg.hidden, cfg.classes)) / np.sqrt(cfg.classes)
    b2 = np.zeros(cfg.classes)
    rows = np.arange(cfg.batch)
    state = {"i": 0}

    def step() -> float:
        nonlocal W1, b1, W2, b2
        x, labels = data[state["i"] % len(data)]
        state["i"] += 1
        h = np.tanh(x @ W1 + b1)
        logits = h @ W2 + b2
        m = np.maximum(logits.max(axis=1, keepdims=True), ROW_MAX_START)
        e = np.exp(logits - m)
        p = e / e.sum(axis=1, keepdims=True)
        loss = -np.log(p[rows, labels] + LOG_FLOOR).mean()
        dlogits = p
        dlogits[rows, labels] -= 1.0
        dlogits *= 1.0 / cfg.batch
        dW2 = h.T @ dlogits
        db2 = dlogits.sum(axis=0)
        dpre = (dlogits @ W2.T) * (1.0 - h * h)
        dW1 = x.T @ dpre
        db1 = dpre.sum(axis=0)
        W1 -= lr * dW1
        b1 -= lr * db1
        W2 -= lr * dW2
        b2 -= lr * db2
        return float(loss)

    return step


def make_torch_step(torch, cfg: Mlp, data: list[Batch], lr: float) -> Step:
    gen = torch.Generator().manual_seed(1)
    f64 = torch.float64

    def param(*shape: int, scale: float | None) -> object:
        t = torch.randn(*shape, generator=gen, dtype=f64) * scale if scale else torch.zeros(*shape, dtype=f64)
        return t.requires_grad_()

    W1 = param(cfg.inputs, cfg.hidden, scale=cfg.hidden**-0.5)
    b1 = param(cfg.hidden, scale=None)
    W2 = param(cfg.hidden, cfg.classes, scale=cfg.classes**-0.5)
    b2 = param(cfg.classes, scale=None)
    params = [W1, b1, W2, b2]
    cross_entropy = torch.nn.functional.cross_entropy
    state = {"i": 0}

    def step() -> float:
        inputs, labels = data[state["i"] % len(data)]
        state["i"] += 1
        x, y = torch.from_numpy(inputs), torch.from_numpy(labels)
        h = torch.tanh(x @ W1 + b1)
        loss = cross_entropy(h @ W2 + b2, y)
        for p in params:
            p.grad = None
        loss.backward()
        with torch.no_grad():
            for p in params:
                p -= lr * p.grad
        return loss.item()

    return step


def make_jax_step(jax, cfg: Mlp, data: list[Batch], lr: float) -> Step:
    """value_and_grad of the loss and the update in one jitted function, as
    the example model's JAX step; the numpy arrays go in as they are, and
    JAX converts them each call."""
    jnp = jax.numpy
    keys = jax.random.split(jax.random.PRNGKey(1), 2)
    f64 = jnp.float64
    params = (
        jax.random.normal(keys[0], (cfg.inputs, cfg.hidden), f64) * cfg.hidden**-0.5,
        jnp.zeros(cfg.hidden, f64),
        jax.random.normal(keys[1], (cfg.hidden, cfg.classes), f64) * cfg.classes**-0.5,
        jnp.zeros(cfg.classes, f64),
    )
    rows = jnp.arange(cfg.batch)

    def loss_of(params, x, labels):
        W1, b1, W2, b2 = params
        h = jnp.tanh(x @ W1 + b1)
        logp = jax.nn.log_softmax(h @ W2 + b2)
        return -logp[rows, labels].mean()

    @jax.jit
    def update(params, x, labels, lr):
        loss, grads = jax.value_and_grad(loss_of)(params, x, labels)
        return tuple(p - lr * g for p, g in zip(params, grads)), loss

    rate = jnp.asarray(lr, f64)  # an argument, so the compiler cannot fold it
    state = {"i": 0, "params": params}

    def step() -> float:
        inputs, labels = data[state["i"] % len(data)]
        state["i"] += 1
        state["params"], loss = update(state["params"], inputs, labels, rate)
        return float(loss)  # waits for the result

    return step


# The step makers, by implementation; the peers' take the peer's module first.
MAKERS = {"ondrel": make_ondrel_step, "numpy": make_numpy_step, "torch": make_torch_step, "jax": make_jax_step}
