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
    # peak of the path it runs on, on the CPU's best path and on AVX2 forced:
    # near the peak where the shapes are wide, a little lower at the narrow
    # output layers (10 and 27 classes), where packing and tails weigh more.
    # The portable path is the fallback and has no bar.
    "share wide": Target("product / the path's peak, N, K and M at least 64", "≥", 0.9),
    "share narrow": Target("product / the path's peak, the 10- and 27-column shapes", "≥", 0.8),
    "plain loop": Target("kernel / plain i-j-k loop GFLOP/s at 512³", "≥", 10),
    "add 1x1": Target("1x1 add / numpy's 1x1 a + b", "≤", 1.5),
    "memory": Target("step memory / live tensors", "≤", 1.2),
    # The machine's floor: the step's matrix products at the path's peak, its
    # libm calls, its memory-bound passes at the machine's bandwidth. At the
    # small configuration the Python boundary is a larger share of the step.
    "floor small": Target("Python step / the machine's floor", "≤", 1.25),
    "floor medium": Target("Python step / the machine's floor", "≤", 1.1),
    "floor large": Target("Python step / the machine's floor", "≤", 1.1),
    "floor mlp-256": Target("Python step / the machine's floor", "≤", 1.1),
    "floor mlp-1024": Target("Python step / the machine's floor", "≤", 1.1),
    # Once its buffers are reused, a step after the warm-up faults no pages
    # in, at every configuration, whatever its exact sizes.
    "faults": Target("minor page faults per step after the warm-up", "=", 0, unit=""),
    # The buffer cache's release stays cheap however many sizes a program
    # meets: at most this much dearer after 8,000 sizes than after 200, for
    # a size never met and for one met before.
    "release new size": Target("release of a new size, 8,000 sizes met / 200", "≤", 4),
    "release cached size": Target("release of a size met before, 8,000 sizes met / 200", "≤", 4),
}


def kernel_target(shape: tuple[int, int, int], small_shapes: list[tuple[int, int, int]]) -> Target:
    """The larger shapes are held to a lower bar than the small model's: there
    numpy's BLAS runs near its fused multiply-add peak."""
    return TARGETS["kernel small shapes" if shape in small_shapes else "kernel large shapes"]


# Below this many rows, columns or depth a product is a narrow one: the
# output layers of 10 and 27 classes and their gradient products.
NARROW = 64


# The forced path on which every product is held to the same bars as on
# the CPU's best one: the vectors most CPUs have.
FORCED_PATH = "avx2"


def share_target(config: str, shape: tuple[int, int, int], path: str, best: str) -> Target | None:
    """The bar for one product of a step as a share of its path's peak; None
    for the small step's products, on paths other than the best one (`best`)
    and FORCED_PATH, and on the portable fallback."""
    if config == "small" or path == "portable" or path not in (best, FORCED_PATH):
        return None
    return TARGETS["share narrow" if min(shape) < NARROW else "share wide"]


def floor_target(config: str) -> Target | None:
    """The bar for the Python step over the machine's floor; None where there is none."""
    return TARGETS.get(f"floor {config}")


# The peers, by the ratio the run measures itself rather than by any flag or
# figure fixed for a kind of core. The floor-limited ratio, a peer's step
# time over ondrel's floor, is what a step that keeps the arithmetic contract
# could reach against that peer on this CPU: the floor's products run at the
# measured multiply-then-add peak, and the FMA / exact-order peak ratio
# printed beside it says how much a peer free to fuse gains on them (none
# on a core that runs the two at one rate, twice on one whose fused
# multiply-add runs at twice the rate). Where a peer is ahead of the floor by
# a margin (AHEAD_FROM) ondrel is to be ahead of the peer; everywhere, its
# measured ratio is to be at least FLOOR_SHARE of the floor-limited one.
# The second bar reads (peer / ondrel) / (peer / floor) = floor / ondrel's
# step, the same for every peer at a configuration, so it is one row there.
AHEAD_FROM = 1.05
FLOOR_SHARE = 0.9


def peer_ahead_target(label: str, floor_limited: float) -> Target | None:
    """The bar for a peer's step over ondrel's at one configuration, from the
    peer's floor-limited ratio; None where the peer is not ahead of the
    floor by AHEAD_FROM."""
    if floor_limited < AHEAD_FROM:
        return None
    return Target(f"{label} / ondrel step time, where {label} / ondrel's floor ≥ {AHEAD_FROM:g}", "≥", 1.0)


FLOOR_LIMITED = Target("peer / ondrel step time over peer / ondrel's floor, every peer", "≥", FLOOR_SHARE)


def verdict(target: Target, value: float) -> str:
    return "met" if target.met(value) else "**missed**"
