"""Benchmarks of ondrel against numpy and PyTorch, one thread each.

Writes bench/results/benchmarks.md (the tables), benchmarks.png (the plot) and
results.json (every raw figure). Run it through scripts/bench, which sets up
the environment; run directly, it needs ondrel, numpy and matplotlib
installed, cmake and ninja on PATH, and takes:

    python bench/run.py [--quick] [--out DIR]

What it measures, all in one run so that the ratios compare like with like:

- the time of one training step of the example model (embedding lookup,
  matmul, add, tanh, matmul, add, cross-entropy, zero_grad, backward,
  sgd_step) for three configurations, with ondrel, a hand-written numpy
  forward and backward, and PyTorch float64 when it is installed;
- the GFLOP/s of each matrix-product kernel (forward C += A·B, dA += G·Bᵀ,
  dB += Aᵀ·G) on every instruction-set path, from a small C++ program built
  here, next to numpy's matmul on the same shapes, and the plain loops;
- the cost of one call across the boundary (a 1x1 add) next to numpy's 1x1
  a + b;
- the peak resident memory of a training run per configuration, each in its
  own child process, and the memory one step needs against the bytes of the
  tensors it holds;
- at the small configuration, how the step time divides between the parts.
"""

from __future__ import annotations

import os

# One thread for every library: set before numpy (and its BLAS) is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import ctypes  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import timeit  # noqa: E402
from collections.abc import Callable  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import ondrel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "bench" / "results"
# The timed runs step with a learning rate of 0: each step still does all of
# its arithmetic, but the parameters keep their first values. Otherwise the
# model soon fits the bench's few batches, its hidden layer saturates, and
# the data-dependent cost of libm's tanh makes an ondrel step drift (by 15%
# within seconds at 0.1), which no turn-taking evens out. The memory runs
# train at 0.1.
TIMING_LR = 0.0
TRAINING_LR = 0.1


@dataclass(frozen=True)
class Config:
    name: str
    vocab: int
    emb: int
    block: int
    hidden: int
    batch: int

    @property
    def dims(self) -> str:
        return f"{self.vocab}, {self.emb}, {self.block}, {self.hidden}, {self.batch}"


CONFIGS = [
    Config("small", 27, 10, 3, 200, 32),
    Config("medium", 27, 24, 8, 512, 256),
    Config("large", 512, 64, 8, 1024, 512),
]
KERNEL_SHAPES = [(32, 30, 200), (32, 200, 27), (512, 512, 512), (1024, 1024, 1024)]
REF_SHAPE = (512, 512, 512)
KERNEL_NAMES = {"nn": "forward C += A·B", "nt": "dA += G·Bᵀ", "tn": "dB += Aᵀ·G"}


def load_torch():
    """PyTorch, or None when it is not installed (it is an optional extra)."""
    try:
        import torch
    except ImportError:
        return None
    torch.set_num_threads(1)
    return torch


# ---------------------------------------------------------------------------
# Timing


def best_per_call(fn: Callable[[], object], min_time: float, repeats: int = 5) -> float:
    """Seconds per call: the best of `repeats` batches, each about min_time / repeats long."""
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    per_batch = max(min_time / repeats, 1e-3)
    number = max(1, int(number * per_batch / max(elapsed, 1e-9)))
    return min(timer.repeat(repeat=repeats, number=number)) / number


# ---------------------------------------------------------------------------
# The model, three ways. Each maker returns a function that runs one step on
# the next prepared batch and returns the loss; the batches are made before
# timing starts, in the form each library takes.


def batches(cfg: Config, count: int, seed: int = 1) -> list[tuple[list[int], list[int]]]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        idx = [rng.randrange(cfg.vocab) for _ in range(cfg.batch * cfg.block)]
        targets = [rng.randrange(cfg.vocab) for _ in range(cfg.batch)]
        out.append((idx, targets))
    return out


def ondrel_params(cfg: Config) -> list[ondrel.Tensor]:
    T = ondrel.Tensor.randn(cfg.vocab, cfg.emb)
    W1 = ondrel.Tensor.randn(cfg.block * cfg.emb, cfg.hidden)
    b1 = ondrel.Tensor.zeros(1, cfg.hidden)
    W2 = ondrel.Tensor.randn(cfg.hidden, cfg.vocab)
    b2 = ondrel.Tensor.zeros(1, cfg.vocab)
    return [T, W1, b1, W2, b2]


def make_ondrel_step(cfg: Config, data: list[tuple[list[int], list[int]]], lr: float) -> Callable[[], float]:
    params = ondrel_params(cfg)
    T, W1, b1, W2, b2 = params
    block = cfg.block
    state = {"i": 0}

    def step() -> float:
        idx, targets = data[state["i"] % len(data)]
        state["i"] += 1
        h = (ondrel.embedding_concat(T, idx, block) @ W1 + b1).tanh()
        loss = (h @ W2 + b2).cross_entropy(targets)
        for p in params:
            p.zero_grad()
        loss.backward()
        for p in params:
            p.sgd_step(lr)
        return loss.data[0]

    return step


def make_numpy_step(cfg: Config, data: list[tuple[list[int], list[int]]], lr: float) -> Callable[[], float]:
    rng = np.random.default_rng(1)
    T = rng.standard_normal((cfg.vocab, cfg.emb)) / np.sqrt(cfg.emb)
    W1 = rng.standard_normal((cfg.block * cfg.emb, cfg.hidden)) / np.sqrt(cfg.hidden)
    b1 = np.zeros(cfg.hidden)
    W2 = rng.standard_normal((cfg.hidden, cfg.vocab)) / np.sqrt(cfg.vocab)
    b2 = np.zeros(cfg.vocab)
    prepared = [(np.array(i, dtype=np.intp), np.array(t, dtype=np.intp)) for i, t in data]
    rows = np.arange(cfg.batch)
    width = cfg.block * cfg.emb
    state = {"i": 0}

    def step() -> float:
        nonlocal T, W1, b1, W2, b2
        idx, targets = prepared[state["i"] % len(prepared)]
        state["i"] += 1
        emb = T[idx].reshape(cfg.batch, width)
        h = np.tanh(emb @ W1 + b1)
        logits = h @ W2 + b2
        m = np.maximum(logits.max(axis=1, keepdims=True), -1e9)
        e = np.exp(logits - m)
        p = e / e.sum(axis=1, keepdims=True)
        loss = -np.log(p[rows, targets] + 1e-7).mean()
        dlogits = p
        dlogits[rows, targets] -= 1.0
        dlogits *= 1.0 / cfg.batch
        dW2 = h.T @ dlogits
        db2 = dlogits.sum(axis=0)
        dpre = (dlogits @ W2.T) * (1.0 - h * h)
        dW1 = emb.T @ dpre
        db1 = dpre.sum(axis=0)
        dT = np.zeros_like(T)
        np.add.at(dT, idx, (dpre @ W1.T).reshape(-1, cfg.emb))
        T -= lr * dT
        W1 -= lr * dW1
        b1 -= lr * db1
        W2 -= lr * dW2
        b2 -= lr * db2
        return float(loss)

    return step


def make_torch_step(torch, cfg: Config, data: list[tuple[list[int], list[int]]], lr: float) -> Callable[[], float]:
    gen = torch.Generator().manual_seed(1)
    f64 = torch.float64

    def param(*shape: int, scale: float | None) -> object:
        t = torch.randn(*shape, generator=gen, dtype=f64) * scale if scale else torch.zeros(*shape, dtype=f64)
        return t.requires_grad_()

    T = param(cfg.vocab, cfg.emb, scale=cfg.emb**-0.5)
    W1 = param(cfg.block * cfg.emb, cfg.hidden, scale=cfg.hidden**-0.5)
    b1 = param(cfg.hidden, scale=None)
    W2 = param(cfg.hidden, cfg.vocab, scale=cfg.vocab**-0.5)
    b2 = param(cfg.vocab, scale=None)
    params = [T, W1, b1, W2, b2]
    prepared = [(torch.tensor(i), torch.tensor(t)) for i, t in data]
    cross_entropy = torch.nn.functional.cross_entropy
    state = {"i": 0}

    def step() -> float:
        idx, targets = prepared[state["i"] % len(prepared)]
        state["i"] += 1
        h = torch.tanh(T[idx].view(cfg.batch, -1) @ W1 + b1)
        loss = cross_entropy(h @ W2 + b2, targets)
        for p in params:
            p.grad = None
        loss.backward()
        with torch.no_grad():
            for p in params:
                p -= lr * p.grad
        return loss.item()

    return step


def interleaved_best(calls: dict[str, Callable[[], object]], min_time: float, rounds: int = 40) -> dict[str, float]:
    """Seconds per call of each function: many short rounds in which each runs a
    batch in turn, best batch each. On a shared machine the load comes and
    goes; short turns let the peers see the same moments, and each catch the
    quiet ones."""
    number = {}
    for name, fn in calls.items():
        n, elapsed = timeit.Timer(fn).autorange()
        number[name] = max(1, int(n * (min_time / rounds / len(calls)) / max(elapsed, 1e-9)))
    best = dict.fromkeys(calls, float("inf"))
    timers = {name: timeit.Timer(fn) for name, fn in calls.items()}
    for _ in range(rounds):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(number[name]) / number[name])
    return best


def time_steps(steps: dict[str, Callable[[], float]], min_time: float, rounds: int = 20) -> dict[str, float]:
    """Seconds per training step of each implementation, after a few warm-up
    steps: the implementations take turns (see interleaved_best), each given
    about min_time in all."""
    for step in steps.values():
        for _ in range(3):
            step()
    return interleaved_best(steps, min_time * len(steps), rounds)


# ---------------------------------------------------------------------------
# Memory: one child process per implementation and configuration.


def live_tensor_bytes(cfg: Config) -> int:
    """Data and gradient bytes of every tensor a step holds at once: the five
    parameters and the seven nodes of the step's graph."""
    B, V, E, S, H = cfg.batch, cfg.vocab, cfg.emb, cfg.block, cfg.hidden
    params = V * E + S * E * H + H + H * V + V
    graph = B * S * E + 3 * B * H + 2 * B * V + 1
    return 2 * 8 * (params + graph)


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def child_memory(impl: str, cfg: Config, steps: int) -> dict:
    """Runs in the child: a training run, with the resident set measured
    before the model exists and at its peak during the run."""
    torch = load_torch() if impl == "torch" else None
    data = batches(cfg, 8)
    # Free heap pages that the imports left resident would take the first
    # step's buffers without growing the resident set: hand them back first.
    ctypes.CDLL(None).malloc_trim(0)
    baseline = rss_kib("VmRSS")
    before = rss_kib("VmHWM")
    # Reset the high-water mark, so that VmHWM covers the run alone.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    if impl == "ondrel":
        step = make_ondrel_step(cfg, data, TRAINING_LR)
    elif impl == "numpy":
        step = make_numpy_step(cfg, data, TRAINING_LR)
    else:
        step = make_torch_step(torch, cfg, data, TRAINING_LR)
    for _ in range(steps):
        step()
    run_peak = rss_kib("VmHWM")
    return {"baseline_kib": baseline, "run_peak_kib": run_peak, "process_peak_kib": max(before, run_peak)}


def measure_memory(impl: str, cfg: Config, steps: int, env: dict[str, str] | None = None) -> dict:
    """The run with the smallest step memory of three: at the small
    configuration a step needs half a megabyte, and a few pages more or less
    that the interpreter touches on the side would show as several percent."""
    runs = []
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, __file__, "--child-memory", impl, cfg.name, str(steps)],
            check=True,
            capture_output=True,
            text=True,
            env={**os.environ, **(env or {})},
        )
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    return min(runs, key=lambda r: r["run_peak_kib"] - r["baseline_kib"])


# ---------------------------------------------------------------------------
# Kernels: the C++ bench program and numpy's matmul on the same shapes.


def build_kernel_bench() -> Path:
    build = ROOT / "build" / "bench"
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("bench: cmake is not on PATH (scripts/bench installs it into .venv)")
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(build), *gen, "-DCMAKE_BUILD_TYPE=Release"]
        + ["-DONDREL_BUILD_PYTHON=OFF", "-DONDREL_BUILD_TESTS=OFF", "-DONDREL_BUILD_BENCH=ON"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        [cmake, "--build", str(build), "--target", "ondrel_kernels_bench"], check=True, stdout=subprocess.DEVNULL
    )
    return build / "ondrel_kernels_bench"


def run_kernel_bench(exe: Path, args: list[str]) -> list[dict]:
    out = subprocess.run([str(exe), *args], check=True, capture_output=True, text=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def numpy_kernels(shapes: list[tuple[int, int, int]], min_time: float) -> dict[tuple[str, int, int, int], float]:
    """GFLOP/s of numpy's matmul for the three products on each shape."""
    rng = np.random.default_rng(2)
    out = {}
    for M, K, N in shapes:
        A, B, G = rng.standard_normal((M, K)), rng.standard_normal((K, N)), rng.standard_normal((M, N))
        flops = 2.0 * M * K * N
        products = (
            ("nn", lambda A=A, B=B: A @ B),
            ("nt", lambda G=G, B=B: G @ B.T),
            ("tn", lambda A=A, G=G: A.T @ G),
        )
        for name, fn in products:
            out[(name, M, K, N)] = flops / best_per_call(fn, min_time) * 1e-9
    return out


# ---------------------------------------------------------------------------
# Boundary


def boundary_costs(min_time: float) -> dict[str, float]:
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
    return out


def pin_to_one_cpu() -> int | None:
    """Keeps this process and every child (the kernel program, the memory
    runs) on the CPU it started on. On a shared machine some cores are busier
    than others; measuring every implementation on the same one keeps that
    out of the ratios."""
    try:
        with open("/proc/self/stat") as f:
            cpu = int(f.read().rsplit(")", 1)[1].split()[36])
        os.sched_setaffinity(0, {cpu})
    except (OSError, ValueError, IndexError, AttributeError):
        return None
    return cpu


# ---------------------------------------------------------------------------
# Report


def cpu_description() -> tuple[str, list[str]]:
    model, flags = platform.processor() or "unknown", []
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model in ("", "unknown", platform.processor()):
                    model = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = line.split(":", 1)[1].split()
                    break
    except OSError:
        pass
    wanted = ("sse2", "avx", "avx2", "fma", "avx512")
    return model, [f for f in flags if f.startswith(wanted)]


def fmt_time(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1e9:.0f} ns"


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


def write_report(res: dict, out: Path) -> str:
    lines: list[str] = []
    add = lines.append
    add(f"CPU: {res['cpu']} · flags: {' '.join(res['flags'])}  ")
    add(
        f"Dispatch path: **{res['dispatch']}** (available: {', '.join(res['available'])}) · "
        "one thread"
        + (f" (pinned to CPU {res['pinned_cpu']})" if res.get("pinned_cpu") is not None else "")
        + f" · numpy {np.__version__} · "
        + (f"PyTorch {res['torch']}" if res["torch"] else "PyTorch not installed (skipped)")
    )
    add("")
    add("Training step of the example model (vocabulary, embedding, block, hidden, batch):")
    add("")
    head = "| config | ondrel | numpy | numpy / ondrel |"
    rule = "|---|---|---|---|"
    if res["torch"]:
        head += " PyTorch | PyTorch / ondrel |"
        rule += "---|---|"
    add(head)
    add(rule)
    for cfg in CONFIGS:
        s = res["steps"][cfg.name]
        row = f"| {cfg.name} ({cfg.dims}) | {fmt_time(s['ondrel'])} | {fmt_time(s['numpy'])} | {s['numpy'] / s['ondrel']:.2f}x |"
        if res["torch"]:
            row += f" {fmt_time(s['torch'])} | {s['torch'] / s['ondrel']:.2f}x |"
        add(row)
    add("")

    add(f"Matrix-product kernels, GFLOP/s (MxK·N), path {res['dispatch']}, against numpy's one-thread matmul:")
    add("")
    add("| kernel | shape | ondrel | numpy | ondrel / numpy | target | |")
    add("|---|---|---|---|---|---|---|")
    for name in ("nn", "nt", "tn"):
        for M, K, N in KERNEL_SHAPES:
            ours = res["kernels"][res["dispatch"]][f"{name} {M}x{K}x{N}"]
            theirs = res["numpy_kernels"][f"{name} {M}x{K}x{N}"]
            target = 0.45 if M >= 512 else 0.5
            ratio = ours / theirs
            add(
                f"| {KERNEL_NAMES[name]} | {M}x{K}·{N} | {ours:.1f} | {theirs:.1f} | {ratio:.2f}x | ≥ {target}x | {verdict(ratio >= target)} |"
            )
    add("")
    M, K, N = REF_SHAPE
    add(f"Against the plain i-j-k loop at {M}x{K}·{N} (target ≥ 10x):")
    add("")
    add("| kernel | plain loop | ondrel | speed-up | |")
    add("|---|---|---|---|---|")
    for name in ("nn", "nt", "tn"):
        ref = res["kernels"]["ref"][f"{name} {M}x{K}x{N}"]
        ours = res["kernels"][res["dispatch"]][f"{name} {M}x{K}x{N}"]
        add(f"| {KERNEL_NAMES[name]} | {ref:.2f} | {ours:.1f} | {ours / ref:.0f}x | {verdict(ours / ref >= 10)} |")
    add("")
    paths = [p for p in res["available"] if p != res["dispatch"]]
    if paths:
        add(
            "The other paths, forced (GFLOP/s; multiply-then-add peak of the machine: "
            + ", ".join(f"{k} {v:.1f}" for k, v in res["peak"].items())
            + "):"
        )
        add("")
        add("| kernel | shape | " + " | ".join([res["dispatch"], *paths]) + " |")
        add("|---|---|" + "---|" * (1 + len(paths)))
        for name in ("nn", "nt", "tn"):
            for M, K, N in KERNEL_SHAPES:
                key = f"{name} {M}x{K}x{N}"
                vals = " | ".join(f"{res['kernels'][p][key]:.1f}" for p in [res["dispatch"], *paths])
                add(f"| {KERNEL_NAMES[name]} | {M}x{K}·{N} | {vals} |")
        add("")

    b = res["boundary"]
    ratio = b["ondrel_add_1x1"] / b["numpy_add_1x1"]
    add("Boundary:")
    add("")
    add("| call | ondrel | peer | ratio | target | |")
    add("|---|---|---|---|---|---|")
    add(
        f"| 1x1 add | {fmt_time(b['ondrel_add_1x1'])} | numpy 1x1 a + b: {fmt_time(b['numpy_add_1x1'])} | {ratio:.2f}x | ≤ 1.5x | {verdict(ratio <= 1.5)} |"
    )
    for what, ours, peer, theirs in (
        ("read `data`, 10 000 values", "ondrel_data_read_10k", "numpy tolist()", "numpy_tolist_10k"),
        ("assign `data`, 10 000 values", "ondrel_data_write_10k", "numpy array(list)", "numpy_from_list_10k"),
    ):
        add(f"| {what} | {fmt_time(b[ours])} | {peer}: {fmt_time(b[theirs])} | {b[ours] / b[theirs]:.2f}x | | |")
    add("")

    add(
        "Memory of a training run, each in its own process. Peak: the process's peak resident set. "
        "Step memory: the peak during training less the resident set before the parameters existed. "
        "Live tensors: data and gradients of the parameters and of one step's graph. "
        "Fixed mmap: the same ondrel run with glibc's mmap threshold held at 128 KiB "
        "(MALLOC_MMAP_THRESHOLD_=131072), which keeps freed tensor buffers from lingering in the heap."
    )
    add("")
    head = (
        "| config | ondrel peak | step memory | live tensors | step / live | target | |"
        " fixed mmap: step / live | numpy peak |"
    )
    rule = "|---|---|---|---|---|---|---|---|---|"
    if res["torch"]:
        head += " PyTorch peak |"
        rule += "---|"
    add(head)
    add(rule)
    for cfg in CONFIGS:
        m = res["memory"][cfg.name]
        o = m["ondrel"]
        step_kib = o["run_peak_kib"] - o["baseline_kib"]
        live_kib = m["live_bytes"] / 1024
        r = step_kib / live_kib
        f = m["ondrel_fixed_mmap"]
        r_fixed = (f["run_peak_kib"] - f["baseline_kib"]) / live_kib
        row = (
            f"| {cfg.name} | {o['process_peak_kib'] / 1024:.1f} MiB | {step_kib / 1024:.2f} MiB | {live_kib / 1024:.2f} MiB |"
            f" {r:.2f}x | ≤ 1.2x | {verdict(r <= 1.2)} | {r_fixed:.2f}x | {m['numpy']['process_peak_kib'] / 1024:.1f} MiB |"
        )
        if res["torch"]:
            row += f" {m['torch']['process_peak_kib'] / 1024:.1f} MiB |"
        add(row)
    add("")

    bd = res["breakdown"]
    boundary = res["breakdown_boundary"]
    total = bd["total"] + boundary
    cfg = CONFIGS[0]
    parts = [
        ("matmuls (2 forward, 4 gradient products)", bd["matmul"]),
        (f"tanh, forward and backward ({cfg.batch * cfg.hidden} values)", bd["tanh"]),
        ("cross-entropy loss, forward and backward", bd["loss"]),
        ("adds, forward and backward", bd["add"]),
        ("embedding lookup and scatter-add", bd["embedding"]),
        ("zero_grad and sgd_step bodies", bd["update"]),
        ("boundary: Python calls, conversions, graph release", boundary),
    ]
    add(
        f"Where the small configuration's step goes ({fmt_time(total)} per step; the whole step from Python"
        f" took {fmt_time(res['breakdown_python_step'])} at best):"
    )
    add("")
    add("| part | time | share |")
    add("|---|---|---|")
    for label, t in parts:
        add(f"| {label} | {fmt_time(t)} | {100 * t / total:.0f}% |")
    add("")
    add(f"libm's tanh: {bd['tanh'] / (cfg.batch * cfg.hidden) * 1e9:.0f} ns a value, forward and backward together.")
    text = "\n".join(lines) + "\n"
    (out / "benchmarks.md").write_text(text)
    return text


def plot(res: dict, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(14, 5), gridspec_kw={"width_ratios": [1, 2]})
    impls = ["ondrel", "numpy"] + (["torch"] if res["torch"] else [])
    labels = {"ondrel": "ondrel", "numpy": "numpy (hand-written)", "torch": "PyTorch float64"}
    width = 0.8 / len(impls)
    for i, impl in enumerate(impls):
        xs = [c + i * width for c in range(len(CONFIGS))]
        ax1.bar(xs, [res["steps"][c.name][impl] * 1e3 for c in CONFIGS], width, label=labels[impl])
    ax1.set_xticks([c + 0.4 - width / 2 for c in range(len(CONFIGS))], [c.name for c in CONFIGS])
    ax1.set_yscale("log")
    ax1.set_ylabel("ms per training step (log)")
    ax1.set_title("Training step, one thread")
    ax1.legend()

    keys = [(n, s) for s in KERNEL_SHAPES for n in ("nn", "nt", "tn")]
    series = [(f"ondrel {p}", res["kernels"][p]) for p in res["available"]] + [("numpy", res["numpy_kernels"])]
    width = 0.8 / len(series)
    for i, (label, table) in enumerate(series):
        xs = [k + i * width for k in range(len(keys))]
        ax2.bar(xs, [table[f"{n} {M}x{K}x{N}"] for n, (M, K, N) in keys], width, label=label)
    ax2.set_xticks(
        [k + 0.4 - width / 2 for k in range(len(keys))],
        [f"{n}\n{M}³" if M == K == N else f"{n}\n{M}x{K}·{N}" for n, (M, K, N) in keys],
        fontsize=7,
    )
    ax2.set_ylabel("GFLOP/s")
    ax2.set_title(f"Matrix-product kernels (dispatch: {res['dispatch']})")
    ax2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "benchmarks.png", dpi=120)


# ---------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="shorter timings (noisier), for a smoke run")
    p.add_argument("--out", type=Path, default=DEFAULT_OUT, help="directory for the results")
    p.add_argument("--child-memory", nargs=3, metavar=("IMPL", "CONFIG", "STEPS"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)

    if args.child_memory:
        impl, name, steps = args.child_memory
        cfg = next(c for c in CONFIGS if c.name == name)
        print(json.dumps(child_memory(impl, cfg, int(steps))))
        return 0

    min_time = 0.2 if args.quick else 1.0
    args.out.mkdir(parents=True, exist_ok=True)
    torch = load_torch()
    if torch is None:
        print("bench: PyTorch is not installed; its columns are skipped (pip install '.[bench]' adds it)")

    print("bench: building the kernel bench program")
    exe = build_kernel_bench()
    cpu = pin_to_one_cpu()
    res: dict = {"torch": torch.__version__ if torch else None, "pinned_cpu": cpu}
    res["cpu"], res["flags"] = cpu_description()

    print("bench: kernels")
    # Shape by shape, ondrel's kernels and numpy's matmul take turns, five
    # rounds, and each keeps its best figure: the load from elsewhere on the
    # machine comes and goes, and turns at this grain spread it over both.
    kernels: dict[str, dict[str, float]] = {}
    res["peak"], res["numpy_kernels"] = {}, {}
    per_call = ["--min-time", str(min_time / 4)]
    jobs = [["--shape", f"{M}x{K}x{N}"] for M, K, N in KERNEL_SHAPES] + [["--ref", "{}x{}x{}".format(*REF_SHAPE)]]
    for rnd in range(5):
        for job, shape in zip(jobs, KERNEL_SHAPES + [REF_SHAPE]):
            extra = [] if rnd == 0 and job is jobs[0] else ["--no-peak"]
            for rec in run_kernel_bench(exe, per_call + extra + job):
                if "dispatch" in rec:
                    res["dispatch"], res["available"] = rec["dispatch"], rec["available"]
                elif "peak" in rec:
                    res["peak"][rec["peak"]] = rec["gflops"]
                else:
                    table = kernels.setdefault(rec["isa"], {})
                    key = f"{rec['kernel']} {rec['M']}x{rec['K']}x{rec['N']}"
                    table[key] = max(rec["gflops"], table.get(key, 0.0))
            if job[0] == "--shape":
                for (n, M, K, N), g in numpy_kernels([shape], min_time / 4).items():
                    key = f"{n} {M}x{K}x{N}"
                    res["numpy_kernels"][key] = max(g, res["numpy_kernels"].get(key, 0.0))
    res["kernels"] = kernels

    print("bench: training steps")
    res["steps"] = {}
    for cfg in CONFIGS:
        data = batches(cfg, 16)
        makers = {
            "ondrel": make_ondrel_step(cfg, data, TIMING_LR),
            "numpy": make_numpy_step(cfg, data, TIMING_LR),
        }
        if torch:
            makers["torch"] = make_torch_step(torch, cfg, data, TIMING_LR)
        row = time_steps(makers, min_time)
        res["steps"][cfg.name] = row
        print(f"  {cfg.name}: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in row.items()))

    print("bench: boundary")
    res["boundary"] = boundary_costs(min_time)

    print("bench: step breakdown")
    # The parts from C++, and the whole step from Python, in short turns: the
    # parts from the best of twenty C++ runs; the boundary, what the Python
    # step adds, as the median of the twenty differences between a C++ run
    # and the Python run right after it, which a slow spell on the machine
    # shifts for both alike.
    c = CONFIGS[0]
    steps = 20 if args.quick else 60
    python_step = make_ondrel_step(c, batches(c, 16), TIMING_LR)
    res["breakdown"], res["breakdown_python_step"] = None, float("inf")
    differences = []
    for _ in range(20):
        step_config = f"{c.vocab},{c.emb},{c.block},{c.hidden},{c.batch},{steps},{TIMING_LR}"
        (bd,) = run_kernel_bench(exe, ["--step", step_config])
        if res["breakdown"] is None or bd["total"] < res["breakdown"]["total"]:
            res["breakdown"] = bd
        t = time_steps({"ondrel": python_step}, min_time / 10)["ondrel"]
        res["breakdown_python_step"] = min(res["breakdown_python_step"], t)
        differences.append(t - bd["total"])
    res["breakdown_boundary"] = max(sorted(differences)[len(differences) // 2], 0.0)

    print("bench: memory")
    res["memory"] = {}
    for cfg in CONFIGS:
        steps = 5 if cfg.name == "large" else 20
        m = {"live_bytes": live_tensor_bytes(cfg)}
        for impl in ["ondrel", "numpy"] + (["torch"] if torch else []):
            m[impl] = measure_memory(impl, cfg, steps)
        # glibc raises its mmap threshold as large blocks are freed, after which
        # freed tensor buffers stay in the heap; a fixed threshold shows how
        # much of the step memory that accounts for.
        m["ondrel_fixed_mmap"] = measure_memory("ondrel", cfg, steps, {"MALLOC_MMAP_THRESHOLD_": "131072"})
        res["memory"][cfg.name] = m

    (args.out / "results.json").write_text(json.dumps(res, indent=2))
    text = write_report(res, args.out)
    plot(res, args.out)
    print()
    print(text)
    print(f"bench: wrote {args.out / 'benchmarks.md'}, {args.out / 'benchmarks.png'} and {args.out / 'results.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
