"""The report: Markdown tables of one run's figures, and the plot."""

from __future__ import annotations

import platform
from collections.abc import Callable
from pathlib import Path

import numpy as np
from configs import CONFIGS, MODELS, configs_of
from kernels import KERNEL_NAMES, KERNEL_SHAPES, REF_SHAPE, shape_key
from models import PEERS
from results import Breakdown, Results
from targets import (
    FLOOR_LIMITED,
    TARGETS,
    Target,
    floor_target,
    kernel_target,
    peer_ahead_target,
    share_target,
    verdict,
)


def cpu_description() -> tuple[str, list[str]]:
    """The CPU's model name, with its family and model numbers where
    /proc/cpuinfo has them (a virtual machine may show a bare "AMD EPYC"),
    and the instruction-set flags that matter to the kernels."""
    fields: dict[str, str] = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break  # the first processor's block is enough
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    model = fields.get("model name") or platform.processor() or "unknown CPU"
    if "cpu family" in fields and "model" in fields:
        model += f" (family {fields['cpu family']}, model {fields['model']})"
    wanted = ("sse2", "avx", "avx2", "fma", "avx512")
    return model, [f for f in fields.get("flags", "").split() if f.startswith(wanted)]


def measured_on(res: Results, path: str | None = None) -> str:
    """Where a table's figures were measured: the CPU and the path."""
    return f"{res.cpu}, {path or res.kernels.dispatch} path"


def fmt_time(seconds: float) -> str:
    """A time in the unit that suits its size; a negative one (a boundary
    that the machine's noise exceeded) keeps its sign and the unit of its size."""
    if seconds < 0:
        return "-" + fmt_time(-seconds)
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1e9:.0f} ns"


def product_text(shape: tuple[int, int, int]) -> str:
    """MxK·N, as the tables show a product's shape."""
    return "{}x{}·{}".format(*shape)


def peers(res: Results) -> list[str]:
    """The optional peers this run had, by name ("torch", "jax")."""
    return [name for name in PEERS if getattr(res, name)]


def header(res: Results) -> list[str]:
    k = res.kernels
    pinned = f" (pinned to CPU {res.pinned_cpu})" if res.pinned_cpu is not None else ""
    versions = " · ".join(
        f"{label} {getattr(res, name)}" if getattr(res, name) else f"{label} not installed (skipped)"
        for name, (_, label) in PEERS.items()
    )
    return [
        f"CPU: {res.cpu} · flags: {' '.join(res.flags)}  ",
        f"Dispatch path: **{k.dispatch}** (available: {', '.join(k.available)}) · blocks: {k.blocks} · "
        f"one thread{pinned} · numpy {np.__version__} · {versions}  ",
        f"What the exact order costs on this CPU: {contract_cost(res)}",
        "",
    ]


def contract_cost(res: Results) -> str:
    """The fused multiply-add peak over the multiply-then-add peak, path by
    path, as the header and the step tables give it."""
    k = res.kernels
    ratios = [(p, k.fused_over_exact(p)) for p in k.available if p in k.peak]
    shown = ", ".join(f"{r:.2f} ({p})" for p, r in ratios if r is not None)
    return f"FMA / exact-order peak {shown}" if shown else "FMA / exact-order peak not measured (no fused form here)"


def step_table(res: Results) -> list[str]:
    """The training step of every implementation, one table for each kind of
    model: each peer's time over ondrel's step (measured) and over ondrel's
    floor (floor-limited: what a step that keeps the contract could reach)."""
    lines = []
    labels = {"numpy": "numpy"} | {name: PEERS[name][1] for name in peers(res)}
    for model, described in MODELS.items():
        lines += [
            f"Training step of {described}, {measured_on(res)}; {contract_cost(res)}. / ondrel: the peer's time over"
            " ondrel's step; / floor: over ondrel's floor (the training-step table's ratio times the floor table's"
            " step / floor, each taken within its phase).",
            "",
        ]
        head, rule = "| config | ondrel |", "|---|---|"
        for label in labels.values():
            head, rule = head + f" {label} | {label} / ondrel | {label} / floor |", rule + "---|---|---|"
        lines += [head, rule]
        for cfg in configs_of(model):
            s, bd = res.steps[cfg.name], res.breakdown.get(cfg.name)
            row = f"| {cfg.name} ({cfg.dims}) | {fmt_time(s.ondrel)} |"
            for name in labels:
                t = getattr(s, name)
                if t is None:
                    row += " | | |"
                    continue
                limited = f"{bd.floor_limited(t / s.ondrel):.2f}x" if bd else ""
                row += f" {fmt_time(t)} | {t / s.ondrel:.2f}x | {limited} |"
            lines.append(row)
        lines.append("")
    return lines


def kernel_table(res: Results) -> list[str]:
    k = res.kernels
    lines = [
        f"Matrix-product kernels, GFLOP/s (MxK·N), {measured_on(res)}, against numpy's one-thread matmul:",
        "",
    ]
    lines += ["| kernel | shape | ondrel | numpy | ondrel / numpy | target | |", "|---|---|---|---|---|---|---|"]
    for name in KERNEL_NAMES:
        for shape in KERNEL_SHAPES:
            ours, theirs = k.gflops[k.dispatch][shape_key(name, shape)], k.numpy[shape_key(name, shape)]
            target, ratio = kernel_target(shape, CONFIGS[0].layers), ours / theirs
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
    lines = [f"The other paths, forced (GFLOP/s, {res.cpu}):", ""]
    lines += ["| kernel | shape | " + " | ".join([k.dispatch, *paths]) + " |", "|---|---|" + "---|" * (1 + len(paths))]
    peaks = " | ".join(f"{k.peak[p]:.1f}" if p in k.peak else "" for p in [k.dispatch, *paths])
    lines.append(f"| multiply-then-add peak | | {peaks} |")
    fused = " | ".join(f"{k.fused_peak[p]:.1f}" if p in k.fused_peak else "" for p in [k.dispatch, *paths])
    lines.append(f"| fused multiply-add peak (not the library's) | | {fused} |")
    for name in KERNEL_NAMES:
        for shape in KERNEL_SHAPES:
            vals = " | ".join(f"{k.gflops[p][shape_key(name, shape)]:.1f}" for p in [k.dispatch, *paths])
            lines.append(f"| {KERNEL_NAMES[name]} | {product_text(shape)} | {vals} |")
    return lines + [""]


def step_products() -> list[tuple[str, str, tuple[int, int, int], str]]:
    """(config, layer, shape, kernel) of every product the configurations' steps run."""
    return [
        (cfg.name, f"layer {i + 1}", shape, name)
        for cfg in CONFIGS
        for i, shape in enumerate(cfg.layers)
        for name in KERNEL_NAMES
    ]


def share(res: Results, path: str, name: str, shape: tuple[int, int, int]) -> float:
    """One product's GFLOP/s on `path` as a share of that path's peak."""
    k = res.kernels
    return k.gflops[path][shape_key(name, shape)] / k.peak[path]


def share_table(res: Results) -> list[str]:
    """Every product of the configurations' steps as a share of its path's
    peak, on every path the CPU has, with the bars of all but the small
    step."""
    k = res.kernels
    paths = [p for p in k.available if p in k.peak]
    peaks = ", ".join(f"{p} {k.peak[p]:.1f} GFLOP/s" for p in paths)
    lines = [
        f"Each product of every configuration's step as a share of its path's multiply-then-add peak ({peaks};"
        f" {res.cpu}),"
        " every path the CPU has forced in turn. MxK·N: the product of an MxK and a KxN matrix, 2·M·K·N flops;"
        " the gradient products of a layer run on the same M, K and N.",
        "",
    ]
    lines += [
        "| config | layer | MxK·N | product | " + " | ".join(f"{p} | target | " for p in paths) + "|",
        "|---|---|---|---|" + "---|---|---|" * len(paths),
    ]
    for config, layer, shape, name in step_products():
        cells = []
        for p in paths:
            value, target = share(res, p, name, shape), share_target(config, shape, p, k.dispatch)
            cells.append(f"{100 * value:.0f}% | {target or ''} | {verdict(target, value) if target else ''}")
        lines.append(f"| {config} | {layer} | {product_text(shape)} | {KERNEL_NAMES[name]} | {' | '.join(cells)} |")
    return lines + [""]


def boundary_table(res: Results) -> list[str]:
    b = res.boundary
    assert b is not None
    target, ratio = TARGETS["add 1x1"], b.ondrel_add_1x1 / b.numpy_add_1x1
    lines = [
        f"Boundary ({measured_on(res)}):",
        "",
        "| call | ondrel | peer | ratio | target | |",
        "|---|---|---|---|---|---|",
    ]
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
        f"Memory of a training run ({measured_on(res)}), each in its own process. Peak: the process's peak resident set. "
        "Step memory: the peak during training less the resident set before the parameters existed (after malloc_trim). "
        "Live tensors: data and gradients of the parameters and of one step's graph. "
        "Fixed mmap: the same ondrel run with glibc's mmap threshold held at 128 KiB "
        "(MALLOC_MMAP_THRESHOLD_=131072), which keeps freed tensor buffers from lingering in the heap.",
        "",
    ]
    head = "| config | ondrel peak | step memory | live tensors | step / live | target | | fixed mmap: step / live | numpy peak |"
    rule = "|---|---|---|---|---|---|---|---|---|"
    for name in peers(res):
        head, rule = head + f" {PEERS[name][1]} peak |", rule + "---|"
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
        for name in peers(res):
            run = getattr(m, name)
            row += f" {run.process_peak_kib / 1024:.1f} MiB |" if run is not None else " |"
        lines.append(row)
    return lines + [""]


# The parts of the step, as the breakdown shows them: label, the part's time
# from C++ and its share of the machine's floor. The first layer's input is
# named by the kind of model (INPUT_PARTS).
PARTS: list[tuple[str, Callable[[Breakdown], float], Callable[[Breakdown], float]]] = [
    ("matmuls (2 forward, 4 gradient products)", lambda bd: bd.parts.matmul, lambda bd: bd.products_at_peak),
    ("tanh, forward and backward", lambda bd: bd.parts.tanh, lambda bd: bd.floor.tanh + bd.floor.memory_tanh),
    (
        "cross-entropy loss, forward and backward",
        lambda bd: bd.parts.loss,
        lambda bd: bd.floor.exp + bd.floor.log + bd.floor.memory_loss,
    ),
    ("adds, forward and backward", lambda bd: bd.parts.add, lambda bd: bd.floor.memory_add),
    ("input", lambda bd: bd.parts.input, lambda bd: bd.floor.memory_input),
    ("zero_grad and sgd_step bodies", lambda bd: bd.parts.update, lambda bd: bd.floor.memory_update),
    ("reverse pass outside the closures (the walk over the graph)", lambda bd: bd.parts.walk, lambda bd: 0.0),
    ("boundary: Python calls, conversions, graph release", lambda bd: bd.boundary, lambda bd: 0.0),
]
INPUT_PARTS = {
    "example": "embedding lookup and scatter-add",
    "mlp": "the input batch's tensor (its values copied in)",
}


def breakdown_table(res: Results) -> list[str]:
    """Where each configuration's step goes: the parts timed from C++, the
    boundary as what the Python step adds to them, each beside its share of
    the machine's floor; one table for each kind of model."""
    lines = [
        "Where the step goes: the parts timed from C++, one clock around each forward call and each closure of the"
        " library's own reverse pass, from the fastest C++ run; the boundary is what the Python step adds to their"
        " sum, the median over paired turns of a C++ run and a Python run timed alike (for the plain MLP it holds"
        " the conversion of the numpy arrays). The step row is their sum: the same step as the floor table's Python"
        " step (its fastest turn), estimated from other turns, so the two differ by the machine's noise. Floor: the"
        f" part's share of the machine's floor. {measured_on(res)}.",
        "",
    ]
    for model, described in MODELS.items():
        configs = configs_of(model)
        heads = " | ".join(f"{cfg.name} | share | floor" for cfg in configs)
        lines += [f"The step of {described}:", ""]
        lines += [f"| part | {heads} |", "|---|" + "---|---|---|" * len(configs)]
        for label, part, floor in PARTS:
            cells = []
            for cfg in configs:
                bd = res.breakdown[cfg.name]
                cells.append(f"{fmt_time(part(bd))} | {100 * part(bd) / bd.step:.0f}% | {fmt_time(floor(bd))}")
            lines.append(f"| {INPUT_PARTS[model] if label == 'input' else label} | {' | '.join(cells)} |")
        totals = " | ".join(
            f"{fmt_time(res.breakdown[c.name].step)} | | {fmt_time(res.breakdown[c.name].machine_floor)}"
            for c in configs
        )
        lines += [f"| **step** | {totals} |", ""]
    return lines


def floor_table(res: Results) -> list[str]:
    """Each configuration's step against the machine's floor, and its page faults."""
    lines = [
        "The Python step, timed in a fresh interpreter, against the machine's floor: the six matrix products at"
        f" the {res.kernels.dispatch} path's multiply-then-add peak (2·M·K·N flops each), libm's tanh (the forward"
        " loop), exp and log at their cost per call on the steps' own arguments (a new step's each call), and the"
        " step's memory-bound passes"
        " (adds, tanh's backward, the loss beyond exp and log, the input's copy into its tensor and the embedding's"
        " scatter-add, zero_grad and sgd_step) streamed at the bandwidth the machine reaches for their sizes, each"
        " timed alone from C++. No step that keeps the arithmetic contract can be faster on this machine. Beside"
        " it, the same six products through the kernels, timed on the step's operands: the gap between the two is"
        f" the products running below the peak. {measured_on(res)}.",
        "",
        "| config | products at peak | products, kernels | tanh | exp + log | memory passes | floor | Python step"
        " | step / floor | target | |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for cfg in CONFIGS:
        bd = res.breakdown[cfg.name]
        f, target, ratio = bd.floor, floor_target(cfg.name), bd.step_over_floor
        lines.append(
            f"| {cfg.name} | {fmt_time(bd.products_at_peak)} | {fmt_time(f.products)} | {fmt_time(f.tanh)}"
            f" | {fmt_time(f.exp + f.log)} | {fmt_time(f.memory)} | {fmt_time(bd.machine_floor)}"
            f" | {fmt_time(bd.python_step)} | {ratio:.2f}x | {target or ''} | {verdict(target, ratio) if target else ''} |"
        )
    faults = TARGETS["faults"]
    lines += [
        "",
        "Page faults: minor faults per Python step after the first three (getrusage) in the memory runs, each a"
        " fresh process, beside the buffers a step allocates (data and grad of each node of its graph, and the"
        " loss's probabilities).",
        "",
        "| config | page faults a step | buffers a step | target | |",
        "|---|---|---|---|---|",
    ]
    for cfg in CONFIGS:
        bd = res.breakdown[cfg.name]
        faults_per_step = res.memory[cfg.name].ondrel.faults_per_step
        lines.append(
            f"| {cfg.name} | {faults_per_step:,.1f} | {bd.buffers} | {faults} | {verdict(faults, faults_per_step)} |"
        )
    small = CONFIGS[0]
    tanh = res.breakdown[small.name].parts.tanh / (small.batch * small.hidden)
    return lines + ["", f"libm's tanh: {tanh * 1e9:.0f} ns a value, forward and backward together (small).", ""]


def target_figures(res: Results) -> list[tuple[Target, str, float | None]]:
    """Every target with where it applies and the run's figure (None when not
    measured): the lowest of a table where one bar holds for several rows."""
    k = res.kernels
    out: list[tuple[Target, str, float | None]] = []
    small_shapes = CONFIGS[0].layers
    for label, small in (("the small model's shapes", True), ("the other shapes", False)):
        shapes = [s for s in KERNEL_SHAPES if (s in small_shapes) == small]
        keys = [shape_key(n, s) for n in KERNEL_NAMES for s in shapes]
        out.append(
            (
                kernel_target(shapes[0], small_shapes),
                f"lowest, {label}",
                min(k.gflops[k.dispatch][x] / k.numpy[x] for x in keys),
            )
        )
    # The products' shares of the peak: the lowest under each bar, path by path.
    for path in (p for p in k.available if p in k.peak):
        by_target: dict[Target, list[float]] = {}
        for config, _, shape, name in step_products():
            target = share_target(config, shape, path, k.dispatch)
            if target is not None:
                by_target.setdefault(target, []).append(share(res, path, name, shape))
        for target, values in by_target.items():
            out.append((target, f"lowest, every step but the small one, {path}", min(values)))
    ref = [shape_key(n, REF_SHAPE) for n in KERNEL_NAMES]
    out.append(
        (TARGETS["plain loop"], "lowest of three", min(k.gflops[k.dispatch][x] / k.gflops["ref"][x] for x in ref))
    )
    b = res.boundary
    assert b is not None
    out.append((TARGETS["add 1x1"], "", b.ondrel_add_1x1 / b.numpy_add_1x1))
    labels = {"numpy": "numpy"} | {name: label for name, (_, label) in PEERS.items()}
    for cfg in CONFIGS:
        s, bd, m = res.steps[cfg.name], res.breakdown[cfg.name], res.memory[cfg.name]
        floor = floor_target(cfg.name)
        if floor is not None:
            out.append((floor, cfg.name, bd.step_over_floor))
        out.append((TARGETS["faults"], cfg.name, m.ondrel.faults_per_step))
        for name, label in labels.items():
            t = getattr(s, name)
            if t is None:
                continue
            measured = t / s.ondrel
            target = peer_ahead_target(label, bd.floor_limited(measured))
            if target is not None:
                out.append((target, f"{cfg.name} ({label} / floor {bd.floor_limited(measured):.2f})", measured))
        # (peer / ondrel) / (peer / floor) is floor / ondrel's step, whichever the peer.
        out.append((FLOOR_LIMITED, cfg.name, 1.0 / bd.step_over_floor))
        out.append((TARGETS["memory"], cfg.name, m.ondrel.step_kib * 1024 / m.live_bytes))
    if res.release:
        first, last = res.release[0], res.release[-1]
        where = f"{last.sizes:,} / {first.sizes:,} sizes"
        out.append((TARGETS["release new size"], where, last.new_size_ns / first.new_size_ns))
        out.append((TARGETS["release cached size"], where, last.cached_size_ns / first.cached_size_ns))
    return out


def targets_table(res: Results) -> list[str]:
    lines = [
        f"Targets, all from this run ({measured_on(res)}; {contract_cost(res)}):",
        "",
        "| figure | where | target | this run | |",
        "|---|---|---|---|---|",
    ]
    for target, where, value in target_figures(res):
        shown, met = ("not measured", "") if value is None else (f"{value:.2f}", verdict(target, value))
        lines.append(f"| {target.what} | {where} | {target} | {shown} | {met} |")
    return lines + [""]


def headline(res: Results) -> str:
    """Three lines for the project's front page: the step against every peer
    at every configuration, saying plainly where a peer is ahead; the step
    against the machine's floor and the products against the peak; the
    targets met."""
    names = [c.name for c in CONFIGS]

    def versus(name: str, label: str) -> str:
        ratios = {
            c.name: t / res.steps[c.name].ondrel for c in CONFIGS if (t := getattr(res.steps[c.name], name)) is not None
        }
        text = f"{label} " + ", ".join(f"{r:.2f}" for r in ratios.values())
        behind = [c for c, r in ratios.items() if r < 1.0]
        where = "every size" if len(behind) == len(names) else ", ".join(behind)
        return text + (f" (ahead at {where})" if behind else "")

    cmp = "; ".join([versus("numpy", "numpy"), *(versus(name, f"{PEERS[name][1]} float64") for name in peers(res))])
    floors = ", ".join(f"{res.breakdown[c].step_over_floor:.2f}" for c in names)
    k = res.kernels
    shares = [
        share(res, k.dispatch, name, shape)
        for config, _, shape, name in step_products()
        if config != "small" and k.dispatch in k.peak
    ]
    kernels = (
        f"; the products of all but the small step at {100 * min(shares):.0f} to {100 * max(shares):.0f}%"
        " of the multiply-then-add peak"
        if shares
        else ""
    )
    figures = [(t, v) for t, _, v in target_figures(res) if v is not None]
    met = sum(t.met(v) for t, v in figures)
    return (
        f"Training step on {measured_on(res)}, one thread, a peer's time / ondrel's (below 1: the peer is ahead)"
        f" at {', '.join(names)}: {cmp}.  \n"
        f"ondrel's step / the machine's floor, same order: {floors}{kernels}; {contract_cost(res)}.  \n"
        f"Targets met: {met} of {len(figures)}; the tables and how they are measured: [bench/README.md](bench/README.md).\n"
    )


def neighbour_table(res: Results) -> list[str]:
    """The comparison beside the neighbour: each implementation's step quiet
    and loaded, and how much slower the neighbour makes it."""
    n = res.neighbour
    if n is None:
        return []
    cache = (
        f" ({n.buffer_bytes / n.cache_bytes:.0f}x the {n.cache_bytes / 2**20:.1f} MiB last-level cache)"
        if n.cache_bytes
        else ""
    )
    lines = [
        f"Beside a neighbour: the {n.config} step of each implementation, quiet and while a process of the bench's own"
        f" streams through {n.buffer_bytes / 2**20:.0f} MiB{cache} on CPU {n.cpu}, in turns (the neighbour paused for"
        f" the quiet ones); loaded / quiet: how much slower the neighbour makes each step. {measured_on(res)}.",
        "",
        "| implementation | quiet | beside the neighbour | loaded / quiet | / ondrel, quiet | / ondrel, loaded |",
        "|---|---|---|---|---|---|",
    ]
    labels = {"ondrel": "ondrel", "numpy": "numpy"} | {name: label for name, (_, label) in PEERS.items()}
    for impl, label in labels.items():
        quiet, loaded = getattr(n.quiet, impl), getattr(n.loaded, impl)
        if quiet is None or loaded is None:
            continue
        lines.append(
            f"| {label} | {fmt_time(quiet)} | {fmt_time(loaded)} | {loaded / quiet:.2f}x"
            f" | {quiet / n.quiet.ondrel:.2f}x | {loaded / n.loaded.ondrel:.2f}x |"
        )
    return lines + [""]


def release_table(res: Results) -> list[str]:
    """The buffer cache's cost per release by the number of sizes the program has met."""
    if not res.release:
        return []
    first = res.release[0]
    new, cached = TARGETS["release new size"], TARGETS["release cached size"]
    lines = [
        "The buffer cache's release, by the number of sizes the program has met: the C++ program acquires that"
        " many distinct sizes of 4 KiB and more through the cache's public interface and releases them (the cache"
        " keeps the 64 sizes used last), then times releases of sizes it has never met and of sizes among those, in"
        f" batches of 16, each count in a fresh process, in turns, best batch of each. {measured_on(res)}.",
        "",
        f"| sizes met | release of a new size | / at {first.sizes:,} | target | | release of a size met before"
        f" | / at {first.sizes:,} | target | |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for row in res.release:
        r_new, r_cached = row.new_size_ns / first.new_size_ns, row.cached_size_ns / first.cached_size_ns
        last = row is res.release[-1]
        lines.append(
            f"| {row.sizes:,} | {fmt_time(row.new_size_ns * 1e-9)} | {r_new:.2f}x"
            f" | {new if last else ''} | {verdict(new, r_new) if last else ''}"
            f" | {fmt_time(row.cached_size_ns * 1e-9)} | {r_cached:.2f}x"
            f" | {cached if last else ''} | {verdict(cached, r_cached) if last else ''} |"
        )
    return lines + [""]


def zeros_table(res: Results) -> list[str]:
    """A large zeros(), fresh from the system, next to numpy's."""
    if not res.zeros:
        return []
    lines = [
        "A large zeros(): `Tensor.zeros(rows, 1024)` (its data and its gradient, each of the size shown) next to"
        " `numpy.zeros` of the same shape, each the first call of a fresh process, so that its memory comes fresh"
        f" from the system; in turns, best of each. {measured_on(res)}.",
        "",
        "| data | ondrel | numpy | ondrel / numpy |",
        "|---|---|---|---|",
    ]
    for row in res.zeros:
        size = f"{row.nbytes / 2**30:g} GiB" if row.nbytes >= 2**30 else f"{row.nbytes / 2**20:g} MiB"
        lines.append(f"| {size} | {fmt_time(row.ondrel)} | {fmt_time(row.numpy)} | {row.ondrel / row.numpy:.1f}x |")
    return lines + [""]


def write_report(res: Results, out: Path) -> str:
    lines = header(res) + targets_table(res) + step_table(res) + floor_table(res) + breakdown_table(res)
    lines += neighbour_table(res) + share_table(res) + kernel_table(res) + paths_table(res) + boundary_table(res)
    lines += memory_table(res) + release_table(res) + zeros_table(res)
    text = "\n".join(lines) + "\n"
    (out / "benchmarks.md").write_text(text)
    return text


def plot(res: Results, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(18, 6), gridspec_kw={"width_ratios": [1, 3]})
    impls = ["ondrel", "numpy", *peers(res)]
    labels = {"ondrel": "ondrel", "numpy": "numpy (hand-written)"} | {
        n: f"{label} float64" for n, (_, label) in PEERS.items()
    }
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
        bars = ax2.bar(xs, [table[shape_key(n, s)] for n, s in keys], width, label=label)
        path = label.removeprefix("ondrel ")
        if path in k.peak:  # each path's peak, in its bars' colour
            ax2.axhline(k.peak[path], color=bars.patches[0].get_facecolor(), linestyle="--", linewidth=1)
    ax2.set_xticks(
        [j + 0.4 - width / 2 for j in range(len(keys))],
        [f"{n} {s[0]}³" if s[0] == s[1] == s[2] else f"{n} {product_text(s)}" for n, s in keys],
        fontsize=7,
        rotation=90,
    )
    ax2.set_ylabel("GFLOP/s (dashed: each path's multiply-then-add peak)")
    ax2.set_title(f"Matrix-product kernels on {res.cpu} (dispatch: {k.dispatch})")
    ax2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "benchmarks.png", dpi=120)
