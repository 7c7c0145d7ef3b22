"""The plain MLP, four ways: ondrel, a hand-written numpy forward and
backward, and the optional peers PyTorch and JAX in float64. The step is the
first one a user writes: a batch of inputs (a float64 array) and its integer
labels (an int64 array) from numpy, converted by each library every step,
then the two layers of layers.py (x @ W1 + b1, tanh, @ W2 + b2,
cross-entropy; the gradients cleared, the reverse pass, the update). The
arrays are made before timing starts; their conversion is the step's."""

from __future__ import annotations

import layers
import numpy as np
from configs import Mlp
from layers import Step, batch_cycle

import ondrel

Batch = tuple[np.ndarray, np.ndarray]  # inputs (batch rows of inputs, float64), labels (batch, int64)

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
    params = layers.ondrel_layers(cfg)
    batch = batch_cycle(data)

    def step() -> float:
        inputs, labels = batch()
        x = ondrel.Tensor.zeros(cfg.batch, cfg.inputs)
        x.data = inputs.ravel()  # the library takes a flat sequence
        return layers.ondrel_train(params, x, labels, lr)

    return step


def make_numpy_step(cfg: Mlp, data: list[Batch], lr: float) -> Step:
    """The input's gradient, which nothing uses, is not computed."""
    net = layers.NumpyLayers(cfg, np.random.default_rng(1))
    batch = batch_cycle(data)

    def step() -> float:
        return net.train(*batch(), lr)[0]

    return step


def make_torch_step(torch, cfg: Mlp, data: list[Batch], lr: float) -> Step:
    params = layers.torch_layers(torch, torch.Generator().manual_seed(1), cfg)
    batch = batch_cycle(data)

    def inputs() -> tuple[object, object]:
        x, labels = batch()
        return torch.from_numpy(x), torch.from_numpy(labels)

    return layers.torch_step(torch, params, inputs, lr)


def make_jax_step(jax, cfg: Mlp, data: list[Batch], lr: float) -> Step:
    """The numpy arrays go in as they are, and JAX converts them each call."""
    params = layers.jax_layers(jax, jax.random.split(jax.random.PRNGKey(1), 2), cfg)
    return layers.jax_step(jax, cfg, params, lambda params, x: x, data, lr)


# The step makers, by implementation; the peers' take the peer's module first.
MAKERS = {"ondrel": make_ondrel_step, "numpy": make_numpy_step, "torch": make_torch_step, "jax": make_jax_step}
