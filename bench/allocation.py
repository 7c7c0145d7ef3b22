"""What allocation costs: the buffer cache's release after many sizes
(the C++ program's --release, each count in a fresh process) and a large
Tensor.zeros() next to numpy.zeros() (each call the first of its process,
so that its block comes fresh from the system)."""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

from kernels import run_kernel_bench

RUN_PY = Path(__file__).resolve().with_name("run.py")

# How many sizes the program has met when its releases are timed: a
# training loop's handful of sizes lies below the first; a program whose
# batch or sequence lengths vary reaches the others.
RELEASE_SIZES = [200, 2_000, 8_000]

# The zeros() sizes, in bytes of data (the tensor's gradient is as large
# again): one the buffer cache could keep, one past its bound.
ZEROS_BYTES = [64 << 20, 1 << 30]
# Columns of the zeros() tensors; the rows make up the size.
ZEROS_COLS = 1024
ZEROS_IMPLS = ("ondrel", "numpy")


def release_phase(exe: Path, rounds: int) -> dict[int, tuple[float, float]]:
    """Nanoseconds per release of a new size and of a cached size, by the
    number of sizes met: the counts take turns, each in a fresh process,
    and each keeps its best figures."""
    best: dict[int, tuple[float, float]] = {}
    for _ in range(rounds):
        for sizes in RELEASE_SIZES:
            (rec,) = run_kernel_bench(exe, ["--release", str(sizes)])
            new, cached = best.get(sizes, (float("inf"), float("inf")))
            best[sizes] = (min(new, rec["new_size_ns"]), min(cached, rec["cached_size_ns"]))
    return best


def child_zeros(impl: str, nbytes: str) -> int:
    """Runs in the child: seconds of one zeros() of `nbytes` bytes of data,
    the first of this process, after both libraries are imported."""
    import numpy as np

    import ondrel

    rows = int(nbytes) // 8 // ZEROS_COLS
    t0 = time.perf_counter()
    made = ondrel.Tensor.zeros(rows, ZEROS_COLS) if impl == "ondrel" else np.zeros((rows, ZEROS_COLS))
    print(time.perf_counter() - t0)
    del made
    return 0


def zeros_phase(rounds: int) -> dict[int, dict[str, float]]:
    """Seconds of a fresh zeros() of each size, by size and implementation:
    the two take turns, each call in its own process, best of `rounds`."""
    best = {n: dict.fromkeys(ZEROS_IMPLS, float("inf")) for n in ZEROS_BYTES}
    for _ in range(rounds):
        for nbytes in ZEROS_BYTES:
            for impl in ZEROS_IMPLS:
                args = [sys.executable, str(RUN_PY), "--child-zeros", impl, str(nbytes)]
                out = subprocess.run(args, check=True, capture_output=True, text=True)
                best[nbytes][impl] = min(best[nbytes][impl], float(out.stdout.strip().splitlines()[-1]))
    return best
