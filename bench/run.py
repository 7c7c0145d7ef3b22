"""Benchmarks of ondrel against numpy, PyTorch and JAX, one thread each.

Writes bench/results/benchmarks.md (the tables), benchmarks.png (the plot) and
results.json (every raw figure). Run it through scripts/bench, which sets up
the environment; run directly, it needs ondrel, numpy and matplotlib
installed, cmake and ninja on PATH, and takes:

    python bench/run.py [--quick] [--neighbour] [--out DIR] [--readme | --no-readme]

What it measures, all in one run so that the ratios compare like with like:

- the time of one training step of the example model (embedding lookup,
  matmul, add, tanh, matmul, add, cross-entropy, zero_grad, backward,
  sgd_step) for three configurations, and of the plain MLP (a batch of
  inputs and labels from numpy arrays, matmul, add, tanh, matmul, add,
  cross-entropy, the same three steps) for two, with ondrel, a hand-written
  numpy forward and backward, and PyTorch and JAX in float64 when they are
  installed;
- with --neighbour, the medium step of each beside a cache-thrashing
  process of the bench's own on another core, in turns with it paused;
- the GFLOP/s of each matrix-product kernel (forward C += A·B, dA += G·Bᵀ,
  dB += Aᵀ·G) at every layer of every configuration's step, on every
  instruction-set path the CPU has, from a small C++ program built here,
  against each path's multiply-then-add peak (beside its fused multiply-add
  peak: their ratio is what the exact order costs on this CPU) and next to
  numpy's matmul on the same shapes, and the plain loops;
- the cost of one call across the boundary (a 1x1 add) next to numpy's 1x1
  a + b;
- the peak resident memory of a training run per configuration, each in its
  own child process, and the memory one step needs against the bytes of the
  tensors it holds;
- for each configuration, how the step time divides between the parts, the
  floor that the arithmetic contract and the machine set (the step's matrix
  products at the peak, its libm calls, its memory-bound passes at the
  machine's bandwidth, timed alone on its own operands) and the step's
  ratio to it,
  and the minor page faults a step takes after the warm-up;
- the buffer cache's cost per release with 200, 2,000 and 8,000 sizes
  cached, and a large Tensor.zeros() next to numpy.zeros().

The modules beside this one: configs (the one list of configurations),
models (the steps of each, from example_steps and mlp_steps, which share
layers, and the peers), timing (turn-taking), kernels (the C++ program and numpy's matmul),
memory (the child runs), neighbour (the cache-thrashing neighbour),
allocation (the cache's release and zeros()), results (the typed figures),
targets (the one table of targets), report (the tables and the plot) and
readme (the marked sections of the pages that show the figures).
"""

from __future__ import annotations

import os

# One thread for every library: set before numpy (and its BLAS) is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
# This machine's environment may fix OpenBLAS's choice of kernels
# (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE), to an older core than the one it
# runs on: on an AMD EPYC Zen 5 (family 26, model 2) held to Haswell's
# kernels, numpy's matmul at 512³ ran at 0.6x its own choice. numpy's
# OpenBLAS is the only library here that reads them, and as a peer numpy
# runs as a user's would, on the kernels it picks for the CPU; the child
# processes inherit the environment without them.
OPENBLAS_CHOICES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
for _var in OPENBLAS_CHOICES:
    os.environ.pop(_var, None)
# And for JAX's compiler, before JAX is imported: no Eigen thread pool, one
# thread within each operation.
os.environ["XLA_FLAGS"] = (
    os.environ.get("XLA_FLAGS", "") + " --xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"
).strip()

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
from dataclasses import asdict, dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from allocation import child_zeros, release_phase, zeros_phase  # noqa: E402
from configs import CONFIGS, Config, config_named  # noqa: E402
from kernels import (  # noqa: E402
    KERNEL_SHAPES,
    REF_SHAPE,
    Shape,
    build_kernel_bench,
    numpy_kernels,
    run_kernel_bench,
    shape_key,
    shape_text,
)
from memory import child_main, measure_memory  # noqa: E402
from models import PEERS, TIMING_LR, batches, load_peers, make_step  # noqa: E402
from neighbour import Neighbour, neighbour_bytes, neighbour_cpu  # noqa: E402
from readme import write_section  # noqa: E402
from report import cpu_description, fmt_time, headline, plot, write_report  # noqa: E402
from results import (  # noqa: E402
    Boundary,
    Breakdown,
    Floor,
    KernelFigures,
    MemoryRow,
    NeighbourRun,
    ReleaseRow,
    Results,
    StepParts,
    StepTimes,
    ZerosRow,
)
from timing import (  # noqa: E402
    best_block,
    interleaved_best,
    interleaved_best_by_state,
    pin_to_one_cpu,
    time_steps,
)

import ondrel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "bench" / "results"
BENCH_README = ROOT / "bench" / "README.md"


def kernel_phase(exe: Path, min_time: float) -> KernelFigures:
    """Shape by shape, ondrel's kernels and numpy's matmul take turns, five
    rounds, and each keeps its best figure: the load from elsewhere on the
    machine comes and goes, and turns at this grain spread it over both."""
    figures = KernelFigures()
    per_call = ["--min-time", str(min_time / 4)]
    jobs: list[tuple[list[str], Shape]] = [(["--shape", shape_text(s)], s) for s in KERNEL_SHAPES]
    jobs.append((["--ref", shape_text(REF_SHAPE)], REF_SHAPE))
    for _ in range(5):
        for i, (job, shape) in enumerate(jobs):
            # The peak loops (multiply-then-add and fused) once a round,
            # before the round's first shape: the best of the five, like
            # every product's figure.
            extra = [] if i == 0 else ["--no-peak"]
            for rec in run_kernel_bench(exe, per_call + extra + job):
                if "dispatch" in rec:
                    figures.dispatch, figures.available = rec["dispatch"], rec["available"]
                    figures.blocks = rec["blocks"]
                elif "peak" in rec:
                    figures.keep_best(figures.peak, rec["peak"], rec["gflops"])
                    if rec["fused_gflops"] > 0:  # 0: no fused form on this path
                        figures.keep_best(figures.fused_peak, rec["peak"], rec["fused_gflops"])
                else:
                    table = figures.gflops.setdefault(rec["isa"], {})
                    figures.keep_best(table, shape_key(rec["kernel"], (rec["M"], rec["K"], rec["N"])), rec["gflops"])
            if job[0] == "--shape":
                for key, gflops in numpy_kernels(shape, min_time / 4).items():
                    figures.keep_best(figures.numpy, key, gflops)
    return figures


def config_steps(cfg: Config, peers: dict[str, object]) -> dict[str, object]:
    """Every implementation's step of one configuration, on the same batches."""
    data = batches(cfg, 16)
    return {impl: make_step(impl, cfg, data, TIMING_LR, peers.get(impl)) for impl in ["ondrel", "numpy", *peers]}


def step_phase(peers: dict[str, object], min_time: float) -> dict[str, StepTimes]:
    steps = {}
    for cfg in CONFIGS:
        row = time_steps(config_steps(cfg, peers), min_time)
        steps[cfg.name] = StepTimes(**row)
        print(f"  {cfg.name}: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in row.items()))
    return steps


# The comparison run beside the neighbour, and how long the neighbour runs
# before each of its turns: about one pass through its buffer, which fills
# the last-level cache with its lines.
NEIGHBOUR_CONFIG = "medium"
NEIGHBOUR_SETTLE = 0.02


def neighbour_phase(
    exe: Path, peers: dict[str, object], min_time: float, pinned: int | None, allowed: set[int]
) -> NeighbourRun | None:
    """The medium step of every implementation, quiet and beside the bench's
    cache-thrashing neighbour on another core, in turns: the neighbour is
    paused for the quiet turns and streams for the loaded ones."""
    cpu = neighbour_cpu(pinned, allowed) if pinned is not None else None
    if cpu is None:
        print("bench: no other core for the neighbour; its comparison is skipped")
        return None
    cache, nbytes = neighbour_bytes(pinned)
    steps = config_steps(config_named(NEIGHBOUR_CONFIG), peers)
    for step in steps.values():
        for _ in range(3):
            step()
    with Neighbour(exe, cpu, nbytes) as n:
        best = interleaved_best_by_state(
            steps, {"quiet": n.pause, "loaded": n.resume}, min_time * len(steps), rounds=20, settle=NEIGHBOUR_SETTLE
        )
    quiet, loaded = StepTimes(**best["quiet"]), StepTimes(**best["loaded"])
    print("  " + ", ".join(f"{k} {fmt_time(best['quiet'][k])} / {fmt_time(best['loaded'][k])}" for k in steps))
    return NeighbourRun(NEIGHBOUR_CONFIG, cpu, cache, nbytes, quiet, loaded)


def boundary_phase(min_time: float) -> Boundary:
    a, b = ondrel.Tensor.zeros(1, 1), ondrel.Tensor.zeros(1, 1)
    x, y = np.zeros((1, 1)), np.zeros((1, 1))
    big = ondrel.Tensor.zeros(100, 100)
    values = [0.5] * 10_000
    array = np.full(10_000, 0.5)
    out = interleaved_best({"ondrel_add_1x1": lambda: a + b, "numpy_add_1x1": lambda: x + y}, 2 * min_time)
    out |= interleaved_best(
        {
            "ondrel_data_read_10k": lambda: big.data,
            "numpy_tolist_10k": array.tolist,
            "ondrel_data_write_10k": lambda: setattr(big, "data", values),
            "numpy_from_list_10k": lambda: np.array(values),
        },
        min_time,
    )
    return Boundary(**out)


@dataclass(frozen=True)
class BreakdownPlan:
    """How long each turn of one configuration's breakdown runs, scaled from
    the step time the step phase measured: about the same seconds a turn at
    every configuration, so a large step is not run hundreds of times. The
    C++ run and the Python step run the same plan: the warm-up steps, then
    `blocks` blocks of `block_steps` steps, each figure the best block's mean.
    Timed alike, their difference is the boundary, not the difference between
    two ways of timing on a noisy machine."""

    blocks: int  # timed blocks of each run
    block_steps: int  # steps in each timed block
    warmup: int  # steps before the timed blocks
    rounds: int  # paired turns of the C++ run and the Python steps

    @classmethod
    def for_step(cls, seconds: float, quick: bool) -> BreakdownPlan:
        def fit(budget: float, low: int, high: int) -> int:
            """As many steps as fill `budget` seconds, within low … high."""
            return max(low, min(high, int(budget / seconds)))

        block = 0.007 if quick else 0.02
        return cls(
            blocks=5,
            block_steps=fit(block, 1, 60),
            warmup=fit(0.04, 3, 100),
            rounds=fit(0.2 if quick else 1.0, 3, 20),
        )

    @property
    def step_config(self) -> str:
        """BLOCKS,STEPS,WARMUP, as the C++ program's --step takes them after the shape."""
        return f"{self.blocks},{self.block_steps},{self.warmup}"


def python_step_in_child(cfg: Config, plan: BreakdownPlan) -> float:
    """Seconds per ondrel step from Python, timed in a fresh interpreter as
    the C++ steps are: this process's allocator has served the other
    phases' large arrays, and its raised mmap and trim thresholds would keep
    from the ondrel step the page faults that a training script takes."""
    args = [sys.executable, __file__, "--child-step", cfg.name, plan.step_config]
    out = subprocess.run(args, check=True, capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def child_step(name: str, plan: str) -> int:
    cfg = config_named(name)
    blocks, block_steps, warmup = map(int, plan.split(","))
    step = make_step("ondrel", cfg, batches(cfg, 16), TIMING_LR)
    print(best_block(step, blocks, block_steps, warmup))
    return 0


def breakdown_config(exe: Path, cfg: Config, plan: BreakdownPlan, min_time: float, peak: float) -> Breakdown:
    """The parts and the floor from C++, and the whole step from Python, in
    short turns, each a fresh process timed to the same plan; each side's
    figures from its best turn (see Breakdown.from_rounds)."""
    step_config = f"{cfg.cxx_model},{plan.step_config},{TIMING_LR}"
    rounds: list[tuple[StepParts, Floor, float]] = []
    for _ in range(plan.rounds):
        (rec,) = run_kernel_bench(exe, ["--min-time", str(min_time / 100), "--step", step_config])
        parts = StepParts(**{f: rec[f] for f in StepParts.__dataclass_fields__})
        floor = Floor(*(rec[f"floor_{f}"] for f in Floor.__dataclass_fields__))
        rounds.append((parts, floor, python_step_in_child(cfg, plan)))
    return Breakdown.from_rounds(rounds, cfg.product_flops / (peak * 1e9), rec["buffers"], rec["faults_per_step"])


def breakdown_phase(
    exe: Path, steps: dict[str, StepTimes], min_time: float, quick: bool, peak: float
) -> dict[str, Breakdown]:
    """Each configuration's parts, floor and boundary; `peak` is the
    dispatched path's multiply-then-add peak, GFLOP/s, which sets the
    products' share of the floor."""
    out = {}
    for cfg in CONFIGS:
        plan = BreakdownPlan.for_step(steps[cfg.name].ondrel, quick)
        bd = out[cfg.name] = breakdown_config(exe, cfg, plan, min_time, peak)
        print(f"  {cfg.name}: step / floor {bd.step_over_floor:.2f}, C++ step {bd.cxx_faults_per_step:.0f} page faults")
    return out


def memory_phase(peers: dict[str, object]) -> dict[str, MemoryRow]:
    memory = {}
    for cfg in CONFIGS:
        steps = 5 if cfg.name == "large" else 20
        runs = {impl: measure_memory(impl, cfg, steps) for impl in ["ondrel", "numpy", *peers]}
        # glibc raises its mmap threshold as large blocks are freed, after which
        # freed tensor buffers stay in the heap; a fixed threshold shows how
        # much of the step memory that accounts for.
        fixed = measure_memory("ondrel", cfg, steps, {"MALLOC_MMAP_THRESHOLD_": "131072"})
        memory[cfg.name] = MemoryRow(cfg.live_tensor_bytes, ondrel_fixed_mmap=fixed, **runs)
    return memory


def publish(res: Results, tables: str) -> None:
    """The run's tables into bench/README.md, and its headline into the
    project's README.md when that has the markers for it."""
    for path, name, body in ((BENCH_README, "bench", tables), (ROOT / "README.md", "bench-headline", headline(res))):
        where = path.relative_to(ROOT)
        print(
            f"bench: wrote the figures into {where}"
            if write_section(path, name, body)
            else f"bench: {where} has no {name} markers"
        )


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="shorter timings (noisier), for a smoke run")
    p.add_argument("--out", type=Path, default=DEFAULT_OUT, help="directory for the results")
    p.add_argument(
        "--neighbour",
        action="store_true",
        help=f"also run the {NEIGHBOUR_CONFIG} step's comparison beside a cache-thrashing process on another core",
    )
    p.add_argument(
        "--readme",
        action=argparse.BooleanOptionalAction,
        help="write the tables into bench/README.md (and the headline into README.md, where it has the markers);"
        " the default for a full run, not for --quick",
    )
    p.add_argument("--child-memory", nargs=3, metavar=("IMPL", "CONFIG", "STEPS"), help=argparse.SUPPRESS)
    p.add_argument("--child-step", nargs=2, metavar=("CONFIG", "PLAN"), help=argparse.SUPPRESS)
    p.add_argument("--child-zeros", nargs=2, metavar=("IMPL", "BYTES"), help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if args.child_memory:
        return child_main(*args.child_memory)
    if args.child_step:
        return child_step(*args.child_step)
    if args.child_zeros:
        return child_zeros(*args.child_zeros)
    min_time = 0.2 if args.quick else 1.0
    args.out.mkdir(parents=True, exist_ok=True)
    peers = load_peers()
    for name, (_, label) in PEERS.items():
        if name not in peers:
            print(
                f"bench: {label} is not installed; its columns are skipped"
                f" (pip install {name}, or the '.[{name}]' extra, adds it)"
            )
    print("bench: building the kernel bench program")
    exe = build_kernel_bench()
    allowed = os.sched_getaffinity(0)  # before the pinning: the neighbour runs on another of these
    pinned = pin_to_one_cpu()
    cpu, flags = cpu_description()
    print("bench: kernels")
    versions = {name: module.__version__ for name, module in peers.items()}
    res = Results(cpu, flags, pinned, versions.get("torch"), kernel_phase(exe, min_time), versions.get("jax"))
    print("bench: training steps")
    res.steps = step_phase(peers, min_time)
    print("bench: boundary")
    res.boundary = boundary_phase(min_time)
    print("bench: step breakdown")
    res.breakdown = breakdown_phase(exe, res.steps, min_time, args.quick, res.kernels.peak[res.kernels.dispatch])
    print("bench: memory")
    res.memory = memory_phase(peers)
    print("bench: the buffer cache's release, and zeros()")
    rounds = 3 if args.quick else 5
    res.release = [ReleaseRow(n, new, cached) for n, (new, cached) in release_phase(exe, rounds).items()]
    res.zeros = [ZerosRow(n, t["ondrel"], t["numpy"]) for n, t in zeros_phase(rounds).items()]
    if args.neighbour:
        print(f"bench: the {NEIGHBOUR_CONFIG} step beside a cache-thrashing neighbour")
        res.neighbour = neighbour_phase(exe, peers, min_time, pinned, allowed)
    (args.out / "results.json").write_text(json.dumps(asdict(res), indent=2))
    text = write_report(res, args.out)
    plot(res, args.out)
    print()
    print(text)
    if args.readme if args.readme is not None else not args.quick:
        publish(res, text)
    print(f"bench: wrote {args.out / 'benchmarks.md'}, {args.out / 'benchmarks.png'} and {args.out / 'results.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
