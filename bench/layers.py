"""The two layers both of the bench's models end in, four ways: from the
first layer's input x (a row of `width` values for each of `batch` rows),
x @ W1 + b1, tanh, @ W2 + b2 and cross-entropy against the labels, then
the gradients cleared, the reverse pass and the update. The example model
feeds them an embedding lookup (example_steps.py), the plain MLP a batch of
inputs from numpy (mlp_steps.py); each of those files adds its input to
the pieces here, so that the part of the step the two share is written once.
Each implementation's parameters are drawn in the order its steps always
drew them: the example model's table first, then W1 and W2."""

from __future__ import annotations

import itertools
from collections.abc import Callable, Sequence

import numpy as np
from configs import LOG_FLOOR, ROW_MAX_START, Config

import ondrel

Step = Callable[[], float]


def batch_cycle(data: list) -> Callable[[], object]:
    """The next prepared batch, each call, round and round."""
    return itertools.cycle(data).__next__


def ondrel_layers(cfg: Config) -> list[ondrel.Tensor]:
    """W1, b1, W2, b2."""
    return [
        ondrel.Tensor.randn(cfg.width, cfg.hidden),
        ondrel.Tensor.zeros(1, cfg.hidden),
        ondrel.Tensor.randn(cfg.hidden, cfg.classes),
        ondrel.Tensor.zeros(1, cfg.classes),
    ]


def ondrel_train(params: Sequence[ondrel.Tensor], x: ondrel.Tensor, labels, lr: float) -> float:
    """One step from the first layer's input: `params` ends in the layers'
    four and may start with the input's own (the example model's table),
    which `backward()` reaches through x."""
    W1, b1, W2, b2 = params[-4:]
    h = (x @ W1 + b1).tanh()
    loss = (h @ W2 + b2).cross_entropy(labels)
    for p in params:
        p.zero_grad()
    loss.backward()
    for p in params:
        p.sgd_step(lr)
    return loss.data[0]


class NumpyLayers:
    """The layers' forward and backward by hand, as a numpy user writes them:
    the same cross-entropy constants as the library's, the gradients of the
    four parameters and, where the input has parameters of its own, of the
    input; the update at the end."""

    def __init__(self, cfg: Config, rng: np.random.Generator) -> None:
        self.W1 = rng.standard_normal((cfg.width, cfg.hidden)) / np.sqrt(cfg.hidden)
        self.b1 = np.zeros(cfg.hidden)
        self.W2 = rng.standard_normal((cfg.hidden, cfg.classes)) / np.sqrt(cfg.classes)
        self.b2 = np.zeros(cfg.classes)
        self.rows = np.arange(cfg.batch)
        self.scale = 1.0 / cfg.batch

    def train(
        self, x: np.ndarray, labels: np.ndarray, lr: float, input_grad: bool = False
    ) -> tuple[float, np.ndarray | None]:
        """The loss, and the gradient of x when `input_grad` asks for it (taken
        before W1 moves); the parameters updated in place."""
        W1, W2, rows = self.W1, self.W2, self.rows
        h = np.tanh(x @ W1 + self.b1)
        logits = h @ W2 + self.b2
        m = np.maximum(logits.max(axis=1, keepdims=True), ROW_MAX_START)
        e = np.exp(logits - m)
        p = e / e.sum(axis=1, keepdims=True)
        loss = -np.log(p[rows, labels] + LOG_FLOOR).mean()
        dlogits = p
        dlogits[rows, labels] -= 1.0
        dlogits *= self.scale
        dW2 = h.T @ dlogits
        db2 = dlogits.sum(axis=0)
        dpre = (dlogits @ W2.T) * (1.0 - h * h)
        dW1 = x.T @ dpre
        db1 = dpre.sum(axis=0)
        dx = dpre @ W1.T if input_grad else None
        W1 -= lr * dW1
        self.b1 -= lr * db1
        W2 -= lr * dW2
        self.b2 -= lr * db2
        return float(loss), dx


def torch_param(torch, gen, *shape: int, scale: float | None) -> object:
    """A float64 parameter: normal values times `scale`, or zeros without one."""
    f64 = torch.float64
    t = torch.randn(*shape, generator=gen, dtype=f64) * scale if scale else torch.zeros(*shape, dtype=f64)
    return t.requires_grad_()


def torch_layers(torch, gen, cfg: Config) -> list:
    """W1, b1, W2, b2."""
    return [
        torch_param(torch, gen, cfg.width, cfg.hidden, scale=cfg.hidden**-0.5),
        torch_param(torch, gen, cfg.hidden, scale=None),
        torch_param(torch, gen, cfg.hidden, cfg.classes, scale=cfg.classes**-0.5),
        torch_param(torch, gen, cfg.classes, scale=None),
    ]


def torch_step(torch, params: list, inputs: Callable[[], tuple[object, object]], lr: float) -> Step:
    """The step as a PyTorch user writes it; `inputs` gives the next batch's
    first-layer input and labels, and `params` ends in the layers' four."""
    W1, b1, W2, b2 = params[-4:]
    cross_entropy = torch.nn.functional.cross_entropy

    def step() -> float:
        x, labels = inputs()
        h = torch.tanh(x @ W1 + b1)
        loss = cross_entropy(h @ W2 + b2, labels)
        for p in params:
            p.grad = None
        loss.backward()
        with torch.no_grad():
            for p in params:
                p -= lr * p.grad
        return loss.item()

    return step


def jax_layers(jax, keys, cfg: Config) -> tuple:
    """W1, b1, W2, b2, from two keys."""
    jnp, f64 = jax.numpy, jax.numpy.float64
    return (
        jax.random.normal(keys[0], (cfg.width, cfg.hidden), f64) * cfg.hidden**-0.5,
        jnp.zeros(cfg.hidden, f64),
        jax.random.normal(keys[1], (cfg.hidden, cfg.classes), f64) * cfg.classes**-0.5,
        jnp.zeros(cfg.classes, f64),
    )


def jax_step(jax, cfg: Config, params: tuple, first_input: Callable, batches: list, lr: float) -> Step:
    """The step as a JAX user writes it: value_and_grad of the loss and the
    update in one jitted function (compiled by the first call, which the
    warm-up steps take), float64 throughout. `params` ends in the layers'
    four; first_input(params, a) is the first layer's input from a batch's
    first array, and `batches` holds (that array, the labels) pairs."""
    jnp = jax.numpy
    rows = jnp.arange(cfg.batch)

    def loss_of(params, a, labels):
        W1, b1, W2, b2 = params[-4:]
        h = jnp.tanh(first_input(params, a) @ W1 + b1)
        logp = jax.nn.log_softmax(h @ W2 + b2)
        return -logp[rows, labels].mean()

    @jax.jit
    def update(params, a, labels, lr):
        loss, grads = jax.value_and_grad(loss_of)(params, a, labels)
        return tuple(p - lr * g for p, g in zip(params, grads)), loss

    rate = jnp.asarray(lr, jnp.float64)  # an argument, so the compiler cannot fold it
    state = {"params": params}
    batch = batch_cycle(batches)

    def step() -> float:
        a, labels = batch()
        state["params"], loss = update(state["params"], a, labels, rate)
        return float(loss)  # waits for the result

    return step
