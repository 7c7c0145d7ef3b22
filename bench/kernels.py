"""The matrix-product kernels: the C++ bench program (built here), and
numpy's matmul on the same shapes."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
from configs import CONFIGS
from timing import best_per_call

ROOT = Path(__file__).resolve().parent.parent

Shape = tuple[int, int, int]
# The plain loops run only at REF_SHAPE, where they take seconds already.
REF_SHAPE: Shape = (512, 512, 512)
# Every layer of the three configurations' steps, as M, K, N, and the plain
# loops' shape: each product is timed at each of them.
KERNEL_SHAPES: list[Shape] = list(dict.fromkeys([s for cfg in CONFIGS for s in cfg.layers] + [REF_SHAPE]))
KERNEL_NAMES = {"nn": "forward C += A·B", "nt": "dA += G·Bᵀ", "tn": "dB += Aᵀ·G"}


def shape_text(shape: Shape) -> str:
    """MxKxN, as the C++ program takes and prints shapes."""
    return "{}x{}x{}".format(*shape)


def shape_key(kernel: str, shape: Shape) -> str:
    """The key of one product's figure in the result tables, e.g. "nn 32x30x200"."""
    return f"{kernel} {shape_text(shape)}"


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
    """The program's records, one JSON object a line."""
    out = subprocess.run([str(exe), *args], check=True, capture_output=True, text=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def numpy_kernels(shape: Shape, min_time: float) -> dict[str, float]:
    """GFLOP/s of numpy's matmul for the three products on one shape, by shape key."""
    rng = np.random.default_rng(2)
    M, K, N = shape
    A, B, G = rng.standard_normal((M, K)), rng.standard_normal((K, N)), rng.standard_normal((M, N))
    flops = 2.0 * M * K * N
    products = (
        ("nn", lambda: A @ B),
        ("nt", lambda: G @ B.T),
        ("tn", lambda: A.T @ G),
    )
    return {shape_key(name, shape): flops / best_per_call(fn, min_time) * 1e-9 for name, fn in products}
