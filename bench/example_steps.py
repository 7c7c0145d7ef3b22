"""The example model, four ways: ondrel, a hand-written numpy forward and
backward, and the optional peers PyTorch and JAX in float64. Each maker
returns a function that runs one training step on the next prepared batch
and returns the loss; the batches (indices and targets) are made before
timing starts, in the form each library takes."""

from __future__ import annotations

import random
from collections.abc import Callable

import numpy as np
from configs import LOG_FLOOR, ROW_MAX_START, Example

import ondrel

Batch = tuple[list[int], list[int]]
Step = Callable[[], float]


def batches(cfg: Example, count: int, seed: int) -> list[Batch]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        idx = [rng.randrange(cfg.vocab) for _ in range(cfg.batch * cfg.block)]
        targets = [rng.randrange(cfg.vocab) for _ in range(cfg.batch)]
        out.append((idx, targets))
    return out


def ondrel_params(cfg: Example) -> list[ondrel.Tensor]:
    T = ondrel.Tensor.randn(cfg.vocab, cfg.emb)
    W1 = ondrel.Tensor.randn(cfg.block * cfg.emb, cfg.hidden)
    b1 = ondrel.Tensor.zeros(1, cfg.hidden)
    W2 = ondrel.Tensor.randn(cfg.hidden, cfg.vocab)
    b2 = ondrel.Tensor.zeros(1, cfg.vocab)
    return [T, W1, b1, W2, b2]


def make_ondrel_step(cfg: Example, data: list[Batch], lr: float) -> Step:
    params = ondrel_params(cfg)
    T, W1, b1, W2, b2 = params
    block = cfg.block
    state = {"i": 0}

    def step() -> float:
        idx, targets = data[state["i"] % len(data)]
        state["i"] += 1
        h = (ondrel.embedding_concat(T, idx, block) @ W1 + b1).tanh()
        loss = (h @ W2 + b2).cross_entropy(targets)
        for p in params:
            p.zero_grad()
        loss.backward()
        for p in params:
            p.sgd_step(lr)
        return loss.data[0]

    return step


def make_numpy_step(cfg: Example, data: list[Batch], lr: float) -> Step:
    rng = np.random.default_rng(1)
    T = rng.standard_normal((cfg.vocab, cfg.emb)) / np.sqrt(cfg.emb)
    W1 = rng.standard_normal((cfg.block * cfg.emb, cfg.hidden)) / np.sqrt(cfg.hidden)
    b1 = np.zeros(cfg.hidden)
    W2 = rng.standard_normal((cfg.hidden, cfg.vocab)) / np.sqrt(cfg.vocab)
    b2 = np.zeros(cfg.vocab)
    prepared = [(np.array(i, dtype=np.intp), np.array(t, dtype=np.intp)) for i, t in data]
    rows = np.arange(cfg.batch)
    width = cfg.block * cfg.emb
    state = {"i": 0}

    def step() -> float:
        nonlocal T, W1, b1, W2, b2
        idx, targets = prepared[state["i"] % len(prepared)]
        state["i"] += 1
        emb = T[idx].reshape(cfg.batch, width)
        h = np.tanh(emb @ W1 + b1)
        logits = h @ W2 + b2
        m = np.maximum(logits.max(axis=1, keepdims=True), ROW_MAX_START)
        e = np.exp(logits - m)
        p = e / e.sum(axis=1, keepdims=True)
        loss = -np.log(p[rows, targets] + LOG_FLOOR).mean()
        dlogits = p
        dlogits[rows, targets] -= 1.0
        dlogits *= 1.0 / cfg.batch
        dW2 = h.T @ dlogits
        db2 = dlogits.sum(axis=0)
        dpre = (dlogits @ W2.T) * (1.0 - h * h)
        dW1 = emb.T @ dpre
        db1 = dpre.sum(axis=0)
        dT = np.zeros_like(T)
        np.add.at(dT, idx, (dpre @ W1.T).reshape(-1, cfg.emb))
        T -= lr * dT
        W1 -= lr * dW1
        b1 -= lr * db1
        W2 -= lr * dW2
        b2 -= lr * db2
        return float(loss)

    return step


def make_torch_step(torch, cfg: Example, data: list[Batch], lr: float) -> Step:
    gen = torch.Generator().manual_seed(1)
    f64 = torch.float64

    def param(*shape: int, scale: float | None) -> object:
        t = torch.randn(*shape, generator=gen, dtype=f64) * scale if scale else torch.zeros(*shape, dtype=f64)
        return t.requires_grad_()

    T = param(cfg.vocab, cfg.emb, scale=cfg.emb**-0.5)
    W1 = param(cfg.block * cfg.emb, cfg.hidden, scale=cfg.hidden**-0.5)
    b1 = param(cfg.hidden, scale=None)
    W2 = param(cfg.hidden, cfg.vocab, scale=cfg.vocab**-0.5)
    b2 = param(cfg.vocab, scale=None)
    params = [T, W1, b1, W2, b2]
    prepared = [(torch.tensor(i), torch.tensor(t)) for i, t in data]
    cross_entropy = torch.nn.functional.cross_entropy
    state = {"i": 0}

    def step() -> float:
        idx, targets = prepared[state["i"] % len(prepared)]
        state["i"] += 1
        h = torch.tanh(T[idx].view(cfg.batch, -1) @ W1 + b1)
        loss = cross_entropy(h @ W2 + b2, targets)
        for p in params:
            p.grad = None
        loss.backward()
        with torch.no_grad():
            for p in params:
                p -= lr * p.grad
        return loss.item()

    return step


def make_jax_step(jax, cfg: Example, data: list[Batch], lr: float) -> Step:
    """The step as a JAX user writes it: value_and_grad of the loss and the
    update in one jitted function (compiled by the first call, which the
    warm-up steps take), float64 throughout."""
    jnp = jax.numpy
    keys = jax.random.split(jax.random.PRNGKey(1), 3)
    f64 = jnp.float64
    params = (
        jax.random.normal(keys[0], (cfg.vocab, cfg.emb), f64) * cfg.emb**-0.5,
        jax.random.normal(keys[1], (cfg.block * cfg.emb, cfg.hidden), f64) * cfg.hidden**-0.5,
        jnp.zeros(cfg.hidden, f64),
        jax.random.normal(keys[2], (cfg.hidden, cfg.vocab), f64) * cfg.vocab**-0.5,
        jnp.zeros(cfg.vocab, f64),
    )
    rows = jnp.arange(cfg.batch)

    def loss_of(params, idx, targets):
        T, W1, b1, W2, b2 = params
        h = jnp.tanh(T[idx].reshape(cfg.batch, -1) @ W1 + b1)
        logp = jax.nn.log_softmax(h @ W2 + b2)
        return -logp[rows, targets].mean()

    @jax.jit
    def update(params, idx, targets, lr):
        loss, grads = jax.value_and_grad(loss_of)(params, idx, targets)
        return tuple(p - lr * g for p, g in zip(params, grads)), loss

    prepared = [(jnp.array(i), jnp.array(t)) for i, t in data]
    rate = jnp.asarray(lr, f64)  # an argument, so the compiler cannot fold it
    state = {"i": 0, "params": params}

    def step() -> float:
        idx, targets = prepared[state["i"] % len(prepared)]
        state["i"] += 1
        state["params"], loss = update(state["params"], idx, targets, rate)
        return float(loss)  # waits for the result

    return step


# The step makers, by implementation; the peers' take the peer's module first.
MAKERS = {"ondrel": make_ondrel_step, "numpy": make_numpy_step, "torch": make_torch_step, "jax": make_jax_step}
