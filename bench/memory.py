"""Memory of a training run: one child process per implementation and
configuration, so that each starts from a fresh interpreter."""

from __future__ import annotations

import ctypes
import json
import os
import resource
import subprocess
import sys
from dataclasses import asdict
from pathlib import Path

from configs import Config, config_named
from models import PEERS, TRAINING_LR, batches, make_step
from results import MemoryRun

RUN_PY = Path(__file__).resolve().with_name("run.py")
# Steps before the page faults are counted: the first steps fault their
# buffers in, and glibc settles its mmap and trim thresholds on them.
FAULT_WARMUP = 3


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def child_memory(impl: str, cfg: Config, steps: int) -> MemoryRun:
    """Runs in the child: a training run, with the resident set measured
    before the model exists and at its peak during the run, and the minor
    page faults of the steps after the warm-up: a fresh process, as a
    training script starts."""
    peer = PEERS[impl][0]() if impl in PEERS else None
    data = batches(cfg, 8)
    # Free heap pages that the imports left resident would take the first
    # step's buffers without growing the resident set: hand them back first.
    ctypes.CDLL(None).malloc_trim(0)
    baseline = rss_kib("VmRSS")
    before = rss_kib("VmHWM")
    # Reset the high-water mark, so that VmHWM covers the run alone.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    step = make_step(impl, cfg, data, TRAINING_LR, peer)
    faults = 0
    for i in range(steps):
        if i == FAULT_WARMUP:
            faults = minor_faults()
        step()
    faults_per_step = (minor_faults() - faults) / (steps - FAULT_WARMUP)
    run_peak = rss_kib("VmHWM")
    return MemoryRun(baseline, run_peak, max(before, run_peak), faults_per_step)


def child_main(impl: str, name: str, steps: str) -> int:
    print(json.dumps(asdict(child_memory(impl, config_named(name), int(steps)))))
    return 0


def measure_memory(impl: str, cfg: Config, steps: int, env: dict[str, str] | None = None) -> MemoryRun:
    """The run with the smallest step memory of three: at the small
    configuration a step needs half a megabyte, and a few pages more or less
    that the interpreter touches on the side would show as several percent."""
    runs = []
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, str(RUN_PY), "--child-memory", impl, cfg.name, str(steps)],
            check=True,
            capture_output=True,
            text=True,
            env={**os.environ, **(env or {})},
        )
        runs.append(MemoryRun(**json.loads(out.stdout.strip().splitlines()[-1])))
    return min(runs, key=lambda r: r.step_kib)
