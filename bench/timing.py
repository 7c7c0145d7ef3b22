"""Timing on a shared machine: best-of batches, and turns in short rounds so
that the peers see the same moments of the machine's load."""

from __future__ import annotations

import os
import time
import timeit
from collections.abc import Callable


def best_per_call(fn: Callable[[], object], min_time: float, repeats: int = 5) -> float:
    """Seconds per call: the best of `repeats` batches, each about min_time / repeats long."""
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    per_batch = max(min_time / repeats, 1e-3)
    number = max(1, int(number * per_batch / max(elapsed, 1e-9)))
    return min(timer.repeat(repeat=repeats, number=number)) / number


def interleaved_best(calls: dict[str, Callable[[], object]], min_time: float, rounds: int = 40) -> dict[str, float]:
    """Seconds per call of each function: many short rounds in which each runs a
    batch in turn, best batch each. On a shared machine the load comes and
    goes; short turns let the peers see the same moments, and each catch the
    quiet ones."""
    return interleaved_best_by_state(calls, {"": lambda: None}, min_time, rounds)[""]


def interleaved_best_by_state(
    calls: dict[str, Callable[[], object]],
    states: dict[str, Callable[[], None]],
    min_time: float,
    rounds: int = 40,
    settle: float = 0.0,
) -> dict[str, dict[str, float]]:
    """interleaved_best in each of several states of the machine, by state:
    every round enters each state in turn (the function that sets it up,
    then `settle` seconds for it to take hold, spent busy: an idle core
    would sleep, and wake slower in one state than in another) and runs a
    batch of every function in it, so that the states meet the same moments
    of the machine's own load; the order of the states alternates from round
    to round. Each state is given about min_time in all."""
    number = {}
    for name, fn in calls.items():
        n, elapsed = timeit.Timer(fn).autorange()
        number[name] = max(1, int(n * (min_time / rounds / len(calls)) / max(elapsed, 1e-9)))
    best = {state: dict.fromkeys(calls, float("inf")) for state in states}
    timers = {name: timeit.Timer(fn) for name, fn in calls.items()}
    order = list(states)
    for r in range(rounds):
        for state in order if r % 2 == 0 else order[::-1]:
            states[state]()
            spin(settle)
            for name, timer in timers.items():
                best[state][name] = min(best[state][name], timer.timeit(number[name]) / number[name])
    return best


def spin(seconds: float) -> None:
    """Waits `seconds` without letting the core go idle."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def time_steps(steps: dict[str, Callable[[], float]], min_time: float, rounds: int = 20) -> dict[str, float]:
    """Seconds per training step of each implementation, after a few warm-up
    steps: the implementations take turns (see interleaved_best), each given
    about min_time in all."""
    for step in steps.values():
        for _ in range(3):
            step()
    return interleaved_best(steps, min_time * len(steps), rounds)


def best_block(step: Callable[[], object], blocks: int, block_steps: int, warmup: int) -> float:
    """Seconds per step of the fastest of `blocks` blocks of `block_steps`
    consecutive steps, after `warmup` steps: the C++ bench program times its
    step to the same plan, so that the two figures compare."""
    for _ in range(warmup):
        step()
    best = float("inf")
    for _ in range(blocks):
        t0 = time.perf_counter()
        for _ in range(block_steps):
            step()
        best = min(best, (time.perf_counter() - t0) / block_steps)
    return best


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
