"""The models the bench times, by configuration (configs.py): the example
model (example_steps.py) and the plain MLP (mlp_steps.py), each its own
input before the two layers both end in (layers.py), each four ways:
ondrel, a hand-written numpy forward and backward, and the optional peers
PyTorch and JAX in float64. Each step maker returns a function that runs one
training step on the next prepared batch and returns the loss; the batches
are made before timing starts, in the form each model's step takes."""

from __future__ import annotations

from collections.abc import Callable

import example_steps
import mlp_steps
from configs import Config

# The timed runs step with a learning rate of 0: each step still does all of
# its arithmetic, but the parameters keep their first values. Otherwise the
# model soon fits the bench's few batches, its hidden layer saturates, and
# the data-dependent cost of libm's tanh makes an ondrel step drift (by 15%
# within seconds at 0.1), which no turn-taking evens out. The memory runs
# train at 0.1.
TIMING_LR = 0.0
TRAINING_LR = 0.1

Step = Callable[[], float]

# Each kind of model's steps and batches, by Config.model.
STEPS = {"example": example_steps, "mlp": mlp_steps}


def load_torch():
    """PyTorch, or None when it is not installed (it is an optional peer)."""
    try:
        import torch
    except ImportError:
        return None
    torch.set_num_threads(1)
    return torch


def load_jax():
    """JAX with float64 arrays, or None when it is not installed (an optional
    peer, like PyTorch). run.py holds XLA to one thread before this import."""
    try:
        import jax
    except ImportError:
        return None
    jax.config.update("jax_enable_x64", True)
    return jax


# The optional peers, by the name the figures use: how to load each (None
# when it is not installed) and how the tables name it. No script installs
# them.
PEERS: dict[str, tuple[Callable[[], object], str]] = {"torch": (load_torch, "PyTorch"), "jax": (load_jax, "JAX")}


def load_peers() -> dict[str, object]:
    """The optional peers that are installed, by name."""
    loaded = {name: load() for name, (load, _) in PEERS.items()}
    return {name: module for name, module in loaded.items() if module is not None}


def batches(cfg: Config, count: int, seed: int = 1) -> list:
    """`count` batches of the configuration's model, in the form its steps take."""
    return STEPS[cfg.model].batches(cfg, count, seed)


def make_step(impl: str, cfg: Config, data: list, lr: float, peer=None) -> Step:
    """The step of one implementation: "ondrel", "numpy", "torch" or "jax";
    `peer` is the optional peer's module."""
    maker = STEPS[cfg.model].MAKERS[impl]
    return maker(peer, cfg, data, lr) if impl in PEERS else maker(cfg, data, lr)
