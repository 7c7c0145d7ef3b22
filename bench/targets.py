"""The bench's targets, in one table: the report checks every figure that has
a target against it here, and prints met or missed."""

from __future__ import annotations

import operator
from collections.abc import Callable
from dataclasses import dataclass

_COMPARE: dict[str, Callable[[float, float], bool]] = {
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
    "kernel large shapes": Target("ondrel / numpy GFLOP/s, the medium and large steps' shapes and 512³", "≥", 0.45),
    # Each product of the medium and large steps (forward and both gradient
    # products) against the multiply-then-add peak of the path it runs on, on
    # every vector path the CPU has: near the peak where the shapes are wide,
    # a little lower at the narrow output layer, where packing and tails weigh
    # more. The portable path is the fallback and has no bar.
    "share wide": Target("product / the path's peak, the layer-1 and 512-1024 shapes", "≥", 0.9),
    "share narrow": Target("product / the path's peak, the 27-column shapes", "≥", 0.75),
    "plain loop": Target("kernel / plain i-j-k loop GFLOP/s at 512³", "≥", 10),
    "add 1x1": Target("1x1 add / numpy's 1x1 a + b", "≤", 1.5),
    "memory": Target("step memory / live tensors", "≤", 1.2),
    # The machine's floor: the step's matrix products at the path's peak, its
    # libm calls, its memory-bound passes at the machine's bandwidth. At the
    # small configuration the Python boundary is a larger share of the step.
    "floor small": Target("Python step / the machine's floor", "≤", 1.5),
    "floor medium": Target("Python step / the machine's floor", "≤", 1.15),
    "floor large": Target("Python step / the machine's floor", "≤", 1.15),
    # Once its buffers are reused, a step after the warm-up faults no pages in.
    "faults": Target("minor page faults per step / buffers a step allocates", "<", 0.01, unit=""),
    # The peers, step time over ondrel's. On a core that multiplies and adds in
    # separate pipes (AMD Zen: no avx512f) a multiply-then-add runs as fast as
    # a fused multiply-add, so ondrel stays ahead at every size. On an
    # AVX-512 core a peer's fused multiply-add runs at twice the exact-order
    # rate, and the bars at medium and large allow for it.
    "ahead of torch": Target("PyTorch / ondrel step time (ondrel ahead)", ">", 1.0),
    "torch medium avx512": Target("PyTorch / ondrel step time", "≥", 0.7),
    "torch large avx512": Target("PyTorch / ondrel step time", "≥", 0.6),
    "ahead of jax": Target("JAX / ondrel step time (ondrel ahead)", ">", 1.0),
    "even with jax": Target("JAX / ondrel step time (at least even)", "≥", 1.0),
}


def kernel_target(shape: tuple[int, int, int], small_shapes: list[tuple[int, int, int]]) -> Target:
    """The larger shapes are held to a lower bar than the small model's: there
    numpy's BLAS runs near its fused multiply-add peak."""
    return TARGETS["kernel small shapes" if shape in small_shapes else "kernel large shapes"]


# Below this many rows, columns or depth a product is a narrow one: the
# output layer of 27 classes and its two gradient products.
NARROW = 64


def share_target(config: str, shape: tuple[int, int, int], path: str) -> Target | None:
    """The bar for one product of a step as a share of its path's peak; None
    for the small step's products and on the portable path."""
    if config == "small" or path == "portable":
        return None
    return TARGETS["share narrow" if min(shape) < NARROW else "share wide"]


def peer_target(peer: str, config: str, avx512: bool) -> Target | None:
    """The bar for one peer's step at one configuration on this kind of core;
    None where there is none (JAX on an AVX-512 core)."""
    if peer == "torch":
        if avx512 and config != "small":
            return TARGETS[f"torch {config} avx512"]
        return TARGETS["ahead of torch"]
    if avx512:
        return None
    return TARGETS["even with jax" if config == "medium" else "ahead of jax"]


def verdict(target: Target, value: float) -> str:
    return "met" if target.met(value) else "**missed**"
