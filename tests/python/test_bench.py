"""The bench's own arithmetic: on its figures (pure functions, fed made-up
times) and in its hand-written numpy step. Nothing here is timed."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ondrel

# The bench's modules import one another by their short names (results,
# kernels, models, …), none of which a test module uses.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

import configs
import layers
import neighbour
import report
import results
import targets

BENCH = Path(__file__).resolve().parents[2] / "bench"


def parts(total: float) -> object:
    """C++ step parts adding up to `total` (all of it in the products)."""
    return results.StepParts(input=0.0, matmul=total, add=0.0, tanh=0.0, loss=0.0, update=0.0, walk=0.0, total=total)


def floor(products: float, tanh: float) -> object:
    memory = dict.fromkeys(("memory_add", "memory_tanh", "memory_loss", "memory_input", "memory_update"), 1.0)
    return results.Floor(products=products, tanh=tanh, exp=1.0, log=1.0, **memory)


# Paired turns (C++ step, Python step) of one configuration, in µs, as a noisy
# machine gives them: a quiet moment or a slow spell can meet one run of a
# turn and not the other.
BOUNDARY_CASES = [
    pytest.param([(100, 110)], 10, id="one-turn"),
    # The C++ side met a quiet moment in one turn: the fastest figures' difference is 20.
    pytest.param([(100, 110), (101, 111), (90, 112)], 10, id="quiet-moment-on-the-cxx-side"),
    # The Python side met one: the fastest figures' difference is -5.
    pytest.param([(100, 110), (101, 111), (102, 95)], 10, id="quiet-moment-on-the-python-side"),
    # Slow spells on either side in single turns.
    pytest.param([(150, 112), (100, 110), (101, 160), (102, 112)], 10, id="slow-spells"),
    # Noise beyond the boundary in most turns: shown with its sign, not as 0.
    pytest.param([(100, 99), (101, 99), (100, 101)], -1, id="noise-exceeds-it"),
]


@pytest.mark.parametrize(("turns", "boundary"), BOUNDARY_CASES)
def test_boundary_is_the_median_of_the_turns_differences(turns: list[tuple[int, int]], boundary: float) -> None:
    rounds = [(parts(cxx * 1e-6), floor(1e-6, 1e-6), py * 1e-6) for cxx, py in turns]
    bd = results.Breakdown.from_rounds(rounds, products_at_peak=1e-6, buffers=15, cxx_faults_per_step=0.0)
    assert bd.python_step == pytest.approx(min(py for _, py in turns) * 1e-6)
    assert bd.parts.total == pytest.approx(min(cxx for cxx, _ in turns) * 1e-6)
    assert bd.boundary == pytest.approx(boundary * 1e-6)


def test_floor_takes_each_figure_from_its_best_turn() -> None:
    rounds = [
        (parts(100e-6), floor(5e-6, 9e-6), 110e-6),
        (parts(101e-6), floor(7e-6, 3e-6), 111e-6),
    ]
    bd = results.Breakdown.from_rounds(rounds, products_at_peak=1e-6, buffers=15, cxx_faults_per_step=0.0)
    assert (bd.floor.products, bd.floor.tanh) == (5e-6, 3e-6)
    assert bd.parts.total == 100e-6


# (peer / ondrel in the step phase, ondrel's step / floor in the breakdown,
# the peer's floor-limited ratio, the bar of being ahead of it): the bar
# holds only where the peer is ahead of ondrel's floor by 1.05 or more.
PEER_CASES = [
    pytest.param(0.8, 1.1, 0.88, None, id="peer-below-the-floor"),
    pytest.param(0.98, 1.06, 1.0388, None, id="just-short-of-the-margin"),
    pytest.param(1.0, 1.05, 1.05, 1.0, id="at-the-margin"),
    pytest.param(1.5, 1.1, 1.65, 1.0, id="well-ahead"),
]


@pytest.mark.parametrize(("measured", "step_over_floor", "limited", "ahead"), PEER_CASES)
def test_peer_bars_follow_the_floor_limited_ratio(
    measured: float, step_over_floor: float, limited: float, ahead: float | None
) -> None:
    step = 100e-6 * step_over_floor
    nothing_but_products = results.Floor(*[0.0] * len(results.Floor.__dataclass_fields__))
    bd = results.Breakdown.from_rounds(
        [(parts(step), nothing_but_products, step)], products_at_peak=100e-6, buffers=15, cxx_faults_per_step=0.0
    )
    assert bd.floor_limited(measured) == pytest.approx(limited)
    target = targets.peer_ahead_target("PyTorch", bd.floor_limited(measured))
    assert (target.bound if target else None) == ahead
    # The other bar, measured over floor-limited, is floor / step whatever the peer.
    assert measured / bd.floor_limited(measured) == pytest.approx(1 / step_over_floor)


# (the path, the CPU's best path, whether a wide product there has a bar):
# the best path and AVX2 forced, never the portable fallback, even alone.
SHARE_PATH_CASES = [
    pytest.param("avx512", "avx512", True, id="best"),
    pytest.param("avx2", "avx512", True, id="avx2-forced"),
    pytest.param("avx2", "avx2", True, id="avx2-best"),
    pytest.param("portable", "avx512", False, id="portable"),
    pytest.param("portable", "portable", False, id="portable-the-only-path"),
]


@pytest.mark.parametrize(("path", "best", "held"), SHARE_PATH_CASES)
def test_products_are_held_to_the_peak_on_the_best_path_and_avx2(path: str, best: str, held: bool) -> None:
    assert (targets.share_target("large", (512, 512, 1024), path, best) is not None) == held
    assert targets.share_target("small", (32, 30, 200), path, best) is None


@pytest.mark.parametrize(
    ("seconds", "text"),
    [
        pytest.param(0.1234, "123.40 ms", id="ms"),
        pytest.param(2.5e-5, "25.0 µs", id="us"),
        pytest.param(4e-7, "400 ns", id="ns"),
        pytest.param(0.0, "0 ns", id="zero"),
        # A boundary below zero: its own unit, not hundreds of thousands of ns.
        pytest.param(-6.154e-4, "-615.4 µs", id="negative-us"),
        pytest.param(-0.0119, "-11.90 ms", id="negative-ms"),
    ],
)
def test_times_read_in_the_unit_of_their_size(seconds: float, text: str) -> None:
    assert report.fmt_time(seconds) == text


def fake_cpus(root: Path, llc: dict[int, str], siblings: dict[int, str]) -> None:
    """A sysfs cpu tree: each CPU's level-1 cache its own, its last-level cache
    shared as `llc` lists it (no cache directory for a CPU not in it), its
    core's hardware threads as `siblings` lists them."""
    for cpu in set(llc) | set(siblings):
        if cpu in llc:
            for index, (level, size, shared) in enumerate([(1, "32K", str(cpu)), (3, "36608K", llc[cpu])]):
                d = root / f"cpu{cpu}" / "cache" / f"index{index}"
                d.mkdir(parents=True)
                (d / "level").write_text(f"{level}\n")
                (d / "size").write_text(f"{size}\n")
                (d / "shared_cpu_list").write_text(f"{shared}\n")
        topology = root / f"cpu{cpu}" / "topology"
        topology.mkdir(parents=True, exist_ok=True)
        (topology / "thread_siblings_list").write_text(f"{siblings.get(cpu, cpu)}\n")


# (last-level cache lists, thread sibling lists, the CPUs the bench may use,
# the CPU it is pinned to, the neighbour's CPU): never the pinned core, a
# CPU that shares its last-level cache where one does.
NEIGHBOUR_CASES = [
    pytest.param({0: "0-3"}, {0: "0"}, {0, 1, 2, 3}, 0, 1, id="next-core"),
    pytest.param({0: "0-3"}, {0: "0-1"}, {0, 1, 2, 3}, 0, 2, id="not-the-pinned-core's-other-thread"),
    pytest.param({0: "0,3"}, {0: "0"}, {0, 2, 3}, 0, 3, id="the-core-that-shares-the-cache"),
    pytest.param({0: "0-3"}, {0: "0"}, {0, 5, 6}, 0, 5, id="another-core-when-none-shares-it"),
    pytest.param({}, {}, {4, 5}, 4, 5, id="no-cache-in-sysfs"),
    pytest.param({0: "0-3"}, {0: "0"}, {0}, 0, None, id="alone"),
]


@pytest.mark.parametrize(("llc", "siblings", "allowed", "pinned", "expected"), NEIGHBOUR_CASES)
def test_neighbour_runs_on_another_core(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, llc, siblings, allowed, pinned, expected
) -> None:
    fake_cpus(tmp_path, llc, siblings)
    monkeypatch.setattr(neighbour, "CPU_SYSFS", tmp_path)
    assert neighbour.neighbour_cpu(pinned, allowed) == expected


def test_neighbour_streams_through_several_times_the_last_level_cache(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    fake_cpus(tmp_path, {0: "0-3"}, {})
    monkeypatch.setattr(neighbour, "CPU_SYSFS", tmp_path)
    assert neighbour.neighbour_bytes(0) == (36608 << 10, neighbour.CACHE_MULTIPLE * (36608 << 10))
    assert neighbour.neighbour_bytes(7) == (0, neighbour.MIN_BYTES)  # nothing in sysfs for CPU 7


def test_numpy_layers_take_the_gradients_ondrel_takes() -> None:
    """The hand-written numpy step does the work ondrel's does: at a learning
    rate of 1 each parameter moves by its gradient, and the input's gradient
    is taken before W1 moves."""
    cfg = configs.Mlp("tiny", batch=5, inputs=3, hidden=4, classes=3)
    rng = np.random.default_rng(2)
    net = layers.NumpyLayers(cfg, rng)
    x, labels = rng.uniform(-1.0, 1.0, (cfg.batch, cfg.inputs)), np.array([0, 2, 1, 1, 0])
    names = ("W1", "b1", "W2", "b2")
    before = {n: getattr(net, n).copy() for n in names}

    def tensor(values: np.ndarray) -> ondrel.Tensor:
        t = ondrel.Tensor.zeros(*np.atleast_2d(values).shape)
        t.data = values.ravel()
        return t

    xt, params = tensor(x), {n: tensor(v) for n, v in before.items()}
    loss = ((xt @ params["W1"] + params["b1"]).tanh() @ params["W2"] + params["b2"]).cross_entropy(labels)
    loss.backward()

    numpy_loss, dx = net.train(x, labels, lr=1.0, input_grad=True)
    assert numpy_loss == pytest.approx(loss.data[0], rel=1e-12)
    for n in names:
        moved = before[n] - getattr(net, n)
        np.testing.assert_allclose(moved.ravel(), params[n].grad, rtol=1e-9, atol=1e-12, err_msg=n)
    np.testing.assert_allclose(dx.ravel(), xt.grad, rtol=1e-9, atol=1e-12)


def test_numpy_chooses_its_own_kernels_in_the_bench() -> None:
    """A machine whose environment fixes OpenBLAS's choice of kernels does not
    hold numpy to it in the bench, nor in the bench's child processes."""
    names = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
    env = os.environ | {"OPENBLAS_CORETYPE": "Haswell", "OPENBLAS_L2_SIZE": "512", "PYTHONPATH": str(BENCH)}
    code = f"import os, run; print([n for n in {names!r} if n in os.environ])"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
