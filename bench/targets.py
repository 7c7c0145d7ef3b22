"""The bench's targets, in one table: the report checks every figure that has
a target against it here, and prints met or missed."""

from __future__ import annotations

import operator
from collections.abc import Callable
from dataclasses import dataclass

_COMPARE: dict[str, Callable[[float, float], bool]] = {
    "=": operator.eq,
    "≥": operator.ge,
    "≤": operator.le,
    ">": operator.gt,
    "<": operator.lt,
}


@dataclass(frozen=True)
class Target:
    what: str  # the figure, as the targets table names it
    relation: str  # one of _COMPARE's keys
    bound: float
    unit: str = "x"  # most figures are ratios

    def met(self, value: float) -> bool:
        return _COMPARE[self.relation](value, self.bound)

    def __str__(self) -> str:
        return f"{self.relation} {self.bound:g}{self.unit}"


TARGETS: dict[str, Target] = {
    "kernel small shapes": Target("ondrel / numpy GFLOP/s, the small model's shapes", "≥", 0.5),
    "kernel large shapes": Target("ondrel / numpy GFLOP/s, every other shape", "≥", 0.45),
    # Each product of the medium and large steps and of the plain MLP
    # (forward and both gradient products) against the multiply-then-add
    # peak of the path it runs on, on every vector path the CPU has: near the
    # peak where the shapes are wide, a little lower at the narrow output
    # layers (10 and 27 classes), where packing and tails weigh more. The
    # portable path is the fallback and has no bar.
    "share wide": Target("product / the path's peak, N, K and M at least 64", "≥", 0.9),
    "share narrow": Target("product / the path's peak, the 10- and 27-column shapes", "≥", 0.8),
    "plain loop": Target("kernel / plain i-j-k loop GFLOP/s at 512³", "≥", 10),
    "add 1x1": Target("1x1 add / numpy's 1x1 a + b", "≤", 1.5),
    "memory": Target("step memory / live tensors", "≤", 1.2),
    # The machine's floor: the step's matrix products at the path's peak, its
    # libm calls, its memory-bound passes at the machine's bandwidth. At the
    # small configuration the Python boundary is a larger share of the step.
    # The plain MLP has no bar yet.
    "floor small": Target("Python step / the machine's floor", "≤", 1.3),
    "floor medium": Target("Python step / the machine's floor", "≤", 1.15),
    "floor large": Target("Python step / the machine's floor", "≤", 1.15),
    # Once its buffers are reused, a step after the warm-up faults no pages
    # in, at every configuration, whatever its exact sizes.
    "faults": Target("minor page faults per step after the warm-up", "=", 0, unit=""),
    # The peers, step time over ondrel's, by configuration. On a core that
    # multiplies and adds in separate pipes (AMD Zen: no avx512f) a
    # multiply-then-add runs as fast as a fused multiply-add, so ondrel is to
    # be ahead of PyTorch on one thread by a margin at every size, and at
    # least even with JAX at the example model's. On an AVX-512 core a peer's
    # fused multiply-add runs at twice the exact-order rate, and the bars
    # allow for it (none for JAX there, none for JAX on the plain MLP).
    "torch small": Target("PyTorch / ondrel step time", "≥", 1.5),
    "torch medium": Target("PyTorch / ondrel step time", "≥", 1.2),
    "torch large": Target("PyTorch / ondrel step time", "≥", 1.2),
    "torch mlp-256": Target("PyTorch / ondrel step time", "≥", 1.2),
    "torch mlp-1024": Target("PyTorch / ondrel step time", "≥", 1.1),
    "torch small avx512": Target("PyTorch / ondrel step time", "≥", 1.0),
    "torch medium avx512": Target("PyTorch / ondrel step time", "≥", 0.7),
    "torch large avx512": Target("PyTorch / ondrel step time", "≥", 0.6),
    "torch mlp-256 avx512": Target("PyTorch / ondrel step time", "≥", 0.6),
    "torch mlp-1024 avx512": Target("PyTorch / ondrel step time", "≥", 0.6),
    "jax small": Target("JAX / ondrel step time", "≥", 1.0),
    "jax medium": Target("JAX / ondrel step time", "≥", 1.0),
    "jax large": Target("JAX / ondrel step time", "≥", 1.0),
    # The buffer cache's release stays cheap however many sizes it holds: at
    # most this much dearer with 8,000 sizes cached than with 200, for a
    # size it has not held and for one it holds.
    "release new size": Target("release of a new size, 8,000 sizes cached / 200", "≤", 4),
    "release cached size": Target("release of a cached size, 8,000 sizes cached / 200", "≤", 4),
}


def kernel_target(shape: tuple[int, int, int], small_shapes: list[tuple[int, int, int]]) -> Target:
    """The larger shapes are held to a lower bar than the small model's: there
    numpy's BLAS runs near its fused multiply-add peak."""
    return TARGETS["kernel small shapes" if shape in small_shapes else "kernel large shapes"]


# Below this many rows, columns or depth a product is a narrow one: the
# output layers of 10 and 27 classes and their gradient products.
NARROW = 64


def share_target(config: str, shape: tuple[int, int, int], path: str) -> Target | None:
    """The bar for one product of a step as a share of its path's peak; None
    for the small step's products and on the portable path."""
    if config == "small" or path == "portable":
        return None
    return TARGETS["share narrow" if min(shape) < NARROW else "share wide"]


def floor_target(config: str) -> Target | None:
    """The bar for the Python step over the machine's floor; None where there is none."""
    return TARGETS.get(f"floor {config}")


def peer_target(peer: str, config: str, avx512: bool) -> Target | None:
    """The bar for one peer's step at one configuration on this kind of core;
    None where there is none."""
    return TARGETS.get(f"{peer} {config}" + (" avx512" if avx512 else ""))


def verdict(target: Target, value: float) -> str:
    return "met" if target.met(value) else "**missed**"
