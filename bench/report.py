"""The report: Markdown tables of one run's figures, and the plot."""

from __future__ import annotations

import platform
from pathlib import Path

import numpy as np
from kernels import KERNEL_NAMES, KERNEL_SHAPES, REF_SHAPE, shape_key
from models import CONFIGS
from results import Results
from targets import TARGETS, kernel_target, verdict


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


def product_text(shape: tuple[int, int, int]) -> str:
    """MxK·N, as the tables show a product's shape."""
    return "{}x{}·{}".format(*shape)


def header(res: Results) -> list[str]:
    k = res.kernels
    pinned = f" (pinned to CPU {res.pinned_cpu})" if res.pinned_cpu is not None else ""
    torch = f"PyTorch {res.torch}" if res.torch else "PyTorch not installed (skipped)"
    return [
        f"CPU: {res.cpu} · flags: {' '.join(res.flags)}  ",
        f"Dispatch path: **{k.dispatch}** (available: {', '.join(k.available)}) · "
        f"one thread{pinned} · numpy {np.__version__} · {torch}",
        "",
    ]


def step_table(res: Results) -> list[str]:
    lines = ["Training step of the example model (vocabulary, embedding, block, hidden, batch):", ""]
    head, rule = "| config | ondrel | numpy | numpy / ondrel |", "|---|---|---|---|"
    if res.torch:
        head, rule = head + " PyTorch | PyTorch / ondrel |", rule + "---|---|"
    lines += [head, rule]
    for cfg in CONFIGS:
        s = res.steps[cfg.name]
        row = f"| {cfg.name} ({cfg.dims}) | {fmt_time(s.ondrel)} | {fmt_time(s.numpy)} | {s.numpy / s.ondrel:.2f}x |"
        if res.torch and s.torch is not None:
            row += f" {fmt_time(s.torch)} | {s.torch / s.ondrel:.2f}x |"
        lines.append(row)
    return lines + [""]


def kernel_table(res: Results) -> list[str]:
    k = res.kernels
    lines = [f"Matrix-product kernels, GFLOP/s (MxK·N), path {k.dispatch}, against numpy's one-thread matmul:", ""]
    lines += ["| kernel | shape | ondrel | numpy | ondrel / numpy | target | |", "|---|---|---|---|---|---|---|"]
    for name in KERNEL_NAMES:
        for shape in KERNEL_SHAPES:
            ours, theirs = k.gflops[k.dispatch][shape_key(name, shape)], k.numpy[shape_key(name, shape)]
            target, ratio = kernel_target(shape), ours / theirs
            lines.append(
                f"| {KERNEL_NAMES[name]} | {product_text(shape)} | {ours:.1f} | {theirs:.1f} | {ratio:.2f}x"
                f" | {target} | {verdict(target, ratio)} |"
            )
    lines.append("")
    target = TARGETS["plain loop"]
    lines += [f"Against the plain i-j-k loop at {product_text(REF_SHAPE)} (target {target}):", ""]
    lines += ["| kernel | plain loop | ondrel | speed-up | |", "|---|---|---|---|---|"]
    for name in KERNEL_NAMES:
        ref, ours = k.gflops["ref"][shape_key(name, REF_SHAPE)], k.gflops[k.dispatch][shape_key(name, REF_SHAPE)]
        lines.append(
            f"| {KERNEL_NAMES[name]} | {ref:.2f} | {ours:.1f} | {ours / ref:.0f}x | {verdict(target, ours / ref)} |"
        )
    return lines + [""]


def paths_table(res: Results) -> list[str]:
    k = res.kernels
    paths = [p for p in k.available if p != k.dispatch]
    if not paths:
        return []
    peaks = ", ".join(f"{name} {gflops:.1f}" for name, gflops in k.peak.items())
    lines = [f"The other paths, forced (GFLOP/s; multiply-then-add peak of the machine: {peaks}):", ""]
    lines += ["| kernel | shape | " + " | ".join([k.dispatch, *paths]) + " |", "|---|---|" + "---|" * (1 + len(paths))]
    for name in KERNEL_NAMES:
        for shape in KERNEL_SHAPES:
            vals = " | ".join(f"{k.gflops[p][shape_key(name, shape)]:.1f}" for p in [k.dispatch, *paths])
            lines.append(f"| {KERNEL_NAMES[name]} | {product_text(shape)} | {vals} |")
    return lines + [""]


def boundary_table(res: Results) -> list[str]:
    b = res.boundary
    assert b is not None
    target, ratio = TARGETS["add 1x1"], b.ondrel_add_1x1 / b.numpy_add_1x1
    lines = ["Boundary:", "", "| call | ondrel | peer | ratio | target | |", "|---|---|---|---|---|---|"]
    lines.append(
        f"| 1x1 add | {fmt_time(b.ondrel_add_1x1)} | numpy 1x1 a + b: {fmt_time(b.numpy_add_1x1)} | {ratio:.2f}x"
        f" | {target} | {verdict(target, ratio)} |"
    )
    for what, ours, peer, theirs in (
        ("read `data`, 10 000 values", b.ondrel_data_read_10k, "numpy tolist()", b.numpy_tolist_10k),
        ("assign `data`, 10 000 values", b.ondrel_data_write_10k, "numpy array(list)", b.numpy_from_list_10k),
    ):
        lines.append(f"| {what} | {fmt_time(ours)} | {peer}: {fmt_time(theirs)} | {ours / theirs:.2f}x | | |")
    return lines + [""]


def memory_table(res: Results) -> list[str]:
    lines = [
        "Memory of a training run, each in its own process. Peak: the process's peak resident set. "
        "Step memory: the peak during training less the resident set before the parameters existed. "
        "Live tensors: data and gradients of the parameters and of one step's graph. "
        "Fixed mmap: the same ondrel run with glibc's mmap threshold held at 128 KiB "
        "(MALLOC_MMAP_THRESHOLD_=131072), which keeps freed tensor buffers from lingering in the heap.",
        "",
    ]
    head = "| config | ondrel peak | step memory | live tensors | step / live | target | | fixed mmap: step / live | numpy peak |"
    rule = "|---|---|---|---|---|---|---|---|---|"
    if res.torch:
        head, rule = head + " PyTorch peak |", rule + "---|"
    lines += [head, rule]
    target = TARGETS["memory"]
    for cfg in CONFIGS:
        m = res.memory[cfg.name]
        live_kib = m.live_bytes / 1024
        ratio, ratio_fixed = m.ondrel.step_kib / live_kib, m.ondrel_fixed_mmap.step_kib / live_kib
        row = (
            f"| {cfg.name} | {m.ondrel.process_peak_kib / 1024:.1f} MiB | {m.ondrel.step_kib / 1024:.2f} MiB"
            f" | {live_kib / 1024:.2f} MiB | {ratio:.2f}x | {target} | {verdict(target, ratio)} | {ratio_fixed:.2f}x"
            f" | {m.numpy.process_peak_kib / 1024:.1f} MiB |"
        )
        if res.torch and m.torch is not None:
            row += f" {m.torch.process_peak_kib / 1024:.1f} MiB |"
        lines.append(row)
    return lines + [""]


def breakdown_table(res: Results) -> list[str]:
    bd = res.breakdown
    assert bd is not None
    p, cfg = bd.parts, CONFIGS[0]
    total = p.total + bd.boundary
    parts = [
        ("matmuls (2 forward, 4 gradient products)", p.matmul),
        (f"tanh, forward and backward ({cfg.batch * cfg.hidden} values)", p.tanh),
        ("cross-entropy loss, forward and backward", p.loss),
        ("adds, forward and backward", p.add),
        ("embedding lookup and scatter-add", p.embedding),
        ("zero_grad and sgd_step bodies", p.update),
        ("reverse pass outside the closures (the walk over the graph)", p.walk),
        ("boundary: Python calls, conversions, graph release", bd.boundary),
    ]
    lines = [
        f"Where the small configuration's step goes ({fmt_time(total)} per step; the whole step from Python"
        f" took {fmt_time(bd.python_step)} at best):",
        "",
        "| part | time | share |",
        "|---|---|---|",
    ]
    lines += [f"| {label} | {fmt_time(t)} | {100 * t / total:.0f}% |" for label, t in parts]
    lines += [
        "",
        f"libm's tanh: {p.tanh / (cfg.batch * cfg.hidden) * 1e9:.0f} ns a value, forward and backward together.",
    ]
    return lines


def write_report(res: Results, out: Path) -> str:
    lines = header(res) + step_table(res) + kernel_table(res) + paths_table(res)
    lines += boundary_table(res) + memory_table(res) + breakdown_table(res)
    text = "\n".join(lines) + "\n"
    (out / "benchmarks.md").write_text(text)
    return text


def plot(res: Results, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(14, 5), gridspec_kw={"width_ratios": [1, 2]})
    impls = ["ondrel", "numpy"] + (["torch"] if res.torch else [])
    labels = {"ondrel": "ondrel", "numpy": "numpy (hand-written)", "torch": "PyTorch float64"}
    width = 0.8 / len(impls)
    for i, impl in enumerate(impls):
        xs = [c + i * width for c in range(len(CONFIGS))]
        ax1.bar(xs, [getattr(res.steps[c.name], impl) * 1e3 for c in CONFIGS], width, label=labels[impl])
    ax1.set_xticks([c + 0.4 - width / 2 for c in range(len(CONFIGS))], [c.name for c in CONFIGS])
    ax1.set_yscale("log")
    ax1.set_ylabel("ms per training step (log)")
    ax1.set_title("Training step, one thread")
    ax1.legend()

    k = res.kernels
    keys = [(n, s) for s in KERNEL_SHAPES for n in KERNEL_NAMES]
    series = [(f"ondrel {p}", k.gflops[p]) for p in k.available] + [("numpy", k.numpy)]
    width = 0.8 / len(series)
    for i, (label, table) in enumerate(series):
        xs = [j + i * width for j in range(len(keys))]
        ax2.bar(xs, [table[shape_key(n, s)] for n, s in keys], width, label=label)
    ax2.set_xticks(
        [j + 0.4 - width / 2 for j in range(len(keys))],
        [f"{n}\n{s[0]}³" if s[0] == s[1] == s[2] else f"{n}\n{product_text(s)}" for n, s in keys],
        fontsize=7,
    )
    ax2.set_ylabel("GFLOP/s")
    ax2.set_title(f"Matrix-product kernels (dispatch: {k.dispatch})")
    ax2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "benchmarks.png", dpi=120)
