"""The bench's own arithmetic on its figures: pure functions, fed made-up
times, so nothing here is timed."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path
from types import ModuleType

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


def bench_module(name: str) -> ModuleType:
    """bench/<name>.py, loaded under a name of its own so that its short name
    (the bench's modules import one another as `results`, `kernels`, …) meets
    nothing of the tests'."""
    key = f"ondrel_bench_{name}"
    if key not in sys.modules:
        spec = importlib.util.spec_from_file_location(key, BENCH / f"{name}.py")
        assert spec and spec.loader
        module = importlib.util.module_from_spec(spec)
        sys.modules[key] = module
        spec.loader.exec_module(module)
    return sys.modules[key]


results = bench_module("results")


def parts(total: float) -> object:
    """C++ step parts adding up to `total` (all of it in the products)."""
    return results.StepParts(
        embedding=0.0, matmul=total, add=0.0, tanh=0.0, loss=0.0, update=0.0, walk=0.0, total=total
    )


def floor(products: float, tanh: float) -> object:
    memory = dict.fromkeys(("memory_add", "memory_tanh", "memory_loss", "memory_embedding", "memory_update"), 1.0)
    return results.Floor(products=products, tanh=tanh, exp=1.0, log=1.0, **memory)


# Paired turns (C++ step, Python step) of one configuration, in µs, as a noisy
# machine gives them: a slow spell hits one side of a pair and not the other.
BOUNDARY_CASES = [
    pytest.param([(100, 110)], 10, id="one-turn"),
    # Most pairs have the C++ run in a slow spell: the differences' median is
    # negative although the Python step is the slower at every quiet moment.
    pytest.param([(150, 112), (100, 130), (160, 125)], 12, id="slow-spells-on-the-cxx-side"),
    # Most pairs have the Python run in a slow spell: the median overstates.
    pytest.param([(100, 140), (130, 115), (100, 150)], 15, id="slow-spells-on-the-python-side"),
]


@pytest.mark.parametrize(("turns", "boundary"), BOUNDARY_CASES)
def test_boundary_is_the_python_step_less_the_cxx_parts(turns: list[tuple[int, int]], boundary: float) -> None:
    rounds = [(parts(cxx * 1e-6), floor(1e-6, 1e-6), py * 1e-6) for cxx, py in turns]
    bd = results.Breakdown.from_rounds(rounds, products_at_peak=1e-6, buffers=15, cxx_faults_per_step=0.0)
    assert bd.python_step == pytest.approx(min(py for _, py in turns) * 1e-6)
    assert bd.boundary == pytest.approx(boundary * 1e-6)
    # The breakdown's step row is the Python step beside the floor: one figure.
    assert bd.parts.total + bd.boundary == pytest.approx(bd.python_step)


def test_floor_takes_each_figure_from_its_best_turn() -> None:
    rounds = [
        (parts(100e-6), floor(5e-6, 9e-6), 110e-6),
        (parts(101e-6), floor(7e-6, 3e-6), 111e-6),
    ]
    bd = results.Breakdown.from_rounds(rounds, products_at_peak=1e-6, buffers=15, cxx_faults_per_step=0.0)
    assert (bd.floor.products, bd.floor.tanh) == (5e-6, 3e-6)
    assert bd.parts.total == 100e-6
