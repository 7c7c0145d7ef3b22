"""The example model, four ways: ondrel, a hand-written numpy forward and
backward, and the optional peers PyTorch and JAX in float64. Each maker
returns a function that runs one training step on the next prepared batch
and returns the loss; the batches (indices and targets) are made before
timing starts, in the form each library takes. The model's own part is its
input, an embedding lookup of `block` rows a batch row (and, backward, the
scatter-add into the table's gradient); the two layers after it are
layers.py's."""

from __future__ import annotations

import random

import layers
import numpy as np
from configs import Example
from layers import Step, batch_cycle

import ondrel

Batch = tuple[list[int], list[int]]


def batches(cfg: Example, count: int, seed: int) -> list[Batch]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        idx = [rng.randrange(cfg.vocab) for _ in range(cfg.batch * cfg.block)]
        targets = [rng.randrange(cfg.vocab) for _ in range(cfg.batch)]
        out.append((idx, targets))
    return out


def make_ondrel_step(cfg: Example, data: list[Batch], lr: float) -> Step:
    T = ondrel.Tensor.randn(cfg.vocab, cfg.emb)
    params = [T, *layers.ondrel_layers(cfg)]
    block, batch = cfg.block, batch_cycle(data)

    def step() -> float:
        idx, targets = batch()
        return layers.ondrel_train(params, ondrel.embedding_concat(T, idx, block), targets, lr)

    return step


def make_numpy_step(cfg: Example, data: list[Batch], lr: float) -> Step:
    rng = np.random.default_rng(1)
    T = rng.standard_normal((cfg.vocab, cfg.emb)) / np.sqrt(cfg.emb)
    net = layers.NumpyLayers(cfg, rng)
    batch = batch_cycle([(np.array(i, dtype=np.intp), np.array(t, dtype=np.intp)) for i, t in data])
    shape = (cfg.batch, cfg.width)

    def step() -> float:
        idx, targets = batch()
        loss, demb = net.train(T[idx].reshape(shape), targets, lr, input_grad=True)
        dT = np.zeros_like(T)
        np.add.at(dT, idx, demb.reshape(-1, cfg.emb))
        T[...] -= lr * dT
        return loss

    return step


def make_torch_step(torch, cfg: Example, data: list[Batch], lr: float) -> Step:
    gen = torch.Generator().manual_seed(1)
    T = layers.torch_param(torch, gen, cfg.vocab, cfg.emb, scale=cfg.emb**-0.5)
    params = [T, *layers.torch_layers(torch, gen, cfg)]
    batch = batch_cycle([(torch.tensor(i), torch.tensor(t)) for i, t in data])

    def inputs() -> tuple[object, object]:
        idx, targets = batch()
        return T[idx].view(cfg.batch, -1), targets

    return layers.torch_step(torch, params, inputs, lr)


def make_jax_step(jax, cfg: Example, data: list[Batch], lr: float) -> Step:
    """The table is the first of the jitted function's parameters, and its
    lookup the first layer's input."""
    jnp = jax.numpy
    keys = jax.random.split(jax.random.PRNGKey(1), 3)
    T = jax.random.normal(keys[0], (cfg.vocab, cfg.emb), jnp.float64) * cfg.emb**-0.5
    params = (T, *layers.jax_layers(jax, keys[1:], cfg))

    def lookup(params, idx):
        return params[0][idx].reshape(cfg.batch, -1)

    prepared = [(jnp.array(i), jnp.array(t)) for i, t in data]
    return layers.jax_step(jax, cfg, params, lookup, prepared, lr)


# The step makers, by implementation; the peers' take the peer's module first.
MAKERS = {"ondrel": make_ondrel_step, "numpy": make_numpy_step, "torch": make_torch_step, "jax": make_jax_step}
