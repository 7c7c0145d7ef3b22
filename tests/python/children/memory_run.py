"""Resident-memory measurements for test_reliability.py, in a child interpreter.

Run with glibc's mmap threshold fixed (MALLOC_MMAP_THRESHOLD_, which also
stops glibc from moving the threshold as the program runs) so that every
large buffer lives in its own mapping and goes back to the system when freed,
and the measurement does not depend on the allocation history.

    memory_run.py training STEPS WARMUP [--leak]
        trains a small model for STEPS steps and prints, as JSON, the
        resident size after WARMUP steps and every 1000 steps after that.
        --leak keeps one 1x1 tensor per step alive, to show that the bound
        the test applies catches a leak of that size.
    memory_run.py release
        builds graphs of large tensors, runs backward, drops the last
        reference, and prints the resident size before, with and after
        each graph.
"""

from __future__ import annotations

import gc
import json
import os
import sys

from ondrel import Tensor, embedding_concat

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Lcg:
    """Deterministic token source; the values do not matter, only the work."""

    def __init__(self) -> None:
        self.x = 1

    def below(self, n: int) -> int:
        self.x = (self.x * 1103515245 + 12345) % 2**31
        return self.x % n


def training(steps: int, warmup: int, leak: bool) -> dict:
    vocab, width, block, hidden, batch = 27, 10, 3, 64, 32
    table = Tensor.randn(vocab, width)
    w1, b1 = Tensor.randn(block * width, hidden), Tensor.zeros(1, hidden)
    w2, b2 = Tensor.randn(hidden, vocab), Tensor.zeros(1, vocab)
    params = [table, w1, b1, w2, b2]
    rng = Lcg()
    kept = []
    samples = []
    for step in range(1, steps + 1):
        tokens = [rng.below(vocab) for _ in range(batch * block)]
        targets = [rng.below(vocab) for _ in range(batch)]
        x = embedding_concat(table, tokens, block)
        loss = ((x @ w1 + b1).tanh() @ w2 + b2).cross_entropy(targets)
        for p in params:
            p.zero_grad()
        loss.backward()
        for p in params:
            p.sgd_step(0.1)
        last_loss = loss.data[0]  # the property reads build Python lists every step too
        _ = b2.grad
        if leak:
            kept.append(Tensor.zeros(1, 1))
        if (step >= warmup and step % 1000 == 0) or step == warmup:
            samples.append((step, rss()))
    return {"samples": samples, "loss": last_loss}


def release() -> dict:
    n, width = 1000, 128  # 1000 x 1000 doubles: 8 MB per list
    out = {}

    # Every operation, on large operands; the leaves stay, the rest must go.
    table = Tensor.randn(n, width)
    w1, b1 = Tensor.randn(3 * width, n), Tensor.randn(1, n)
    w2 = Tensor.randn(n, n)
    indices = [(7 * i) % n for i in range(3 * n)]
    targets = [i % n for i in range(n)]

    def graph() -> Tensor:
        h = (embedding_concat(table, indices, 3) @ w1 + b1).tanh()
        loss = (h @ w2 + h).tanh().cross_entropy(targets)
        loss.backward()
        return loss

    # Once before measuring: the matrix product keeps its packing space (a
    # few MB per thread) from one call to the next, by design.
    graph()
    gc.collect()
    before = rss()
    loss = graph()
    with_graph = rss()
    del loss
    gc.collect()
    out["operations"] = {"before": before, "with": with_graph, "after": rss()}

    # A chain of 200 additions of 1000 x 128 tensors (1 MB per list).
    c = Tensor.randn(n, width)
    before = rss()
    y = c
    for _ in range(200):
        y = y + c
    y.backward()
    with_graph = rss()
    del y
    gc.collect()
    out["chain"] = {"before": before, "with": with_graph, "after": rss()}
    return out


def main() -> int:
    if sys.argv[1] == "training":
        result = training(int(sys.argv[2]), int(sys.argv[3]), "--leak" in sys.argv)
    else:
        result = release()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
