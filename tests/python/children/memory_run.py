"""Resident-memory measurements for test_reliability.py, in a child interpreter.

Run once with glibc's mmap threshold fixed (MALLOC_MMAP_THRESHOLD_, which
also stops glibc from moving the threshold as the program runs), so that
every large buffer of Python's own lives in its own mapping and goes back to
the system when freed, and once with glibc's defaults, as users run.

    memory_run.py training STEPS WARMUP [--leak]
        trains a small model for STEPS steps and prints, as JSON, the
        resident size after WARMUP steps and every 1000 steps after that.
        --leak keeps one 1x1 tensor per step alive, to show that the bound
        the test applies catches a leak of that size.
    memory_run.py release
        builds graphs of large tensors on a worker thread, runs backward,
        drops the last reference, ends the thread, and prints the resident
        size before, with and after each graph, and in between, after the
        drop while the thread's buffer cache still holds the graph.
    memory_run.py loader threaded|single
        makes 400 batches of varying sizes and drops them, either made on a
        loader thread and dropped on the main thread (handed over through a
        queue) or made and dropped on the main thread, and prints the
        resident size before and after, while the thread that made them
        (and its buffer cache) still runs.
    memory_run.py idle-threads
        six threads each make 40 tensors of 512 x 1024 (4 MiB lists, every
        page written), drop them and wait; prints the resident size before
        the threads started and while all six sit idle with their caches.
    memory_run.py models
        drops a model of 1 GiB on the main thread, then one of 640 MiB on
        each of four threads, and prints the resident size at the start,
        after the first drop, while the four threads sit idle, after they
        ended, and after a model of other sizes on a thread of its own.
    memory_run.py mlp BATCH INPUTS HIDDEN CLASSES STEPS WARMUP
        trains a plain two-layer MLP, its input batch and labels converted
        from numpy arrays in every step, and prints the minor page faults of
        each step after WARMUP steps.
"""

from __future__ import annotations

import gc
import json
import os
import queue
import resource
import sys
import threading
import time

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


def on_worker_thread(body) -> None:
    """Runs body on a thread of its own and waits for the thread to end.

    ondrel keeps freed buffers in a per-thread cache for reuse and returns
    them to the system when the thread ends; so does the matrix product with
    its packing space. A graph built and dropped on a worker thread is
    therefore gone completely once that thread has ended."""
    failure = []

    def run() -> None:
        try:
            body()
        except BaseException as e:  # pragma: no cover - reported by the parent
            failure.append(e)

    t = threading.Thread(target=run)
    t.start()
    join_until_gone(t)
    if failure:
        raise failure[0]


def join_until_gone(t: threading.Thread) -> None:
    """Waits for t to end. join() returns once the Python side of the thread
    is done; the system thread runs its thread-local destructors (the
    cache's release) after that, so this waits until it is gone."""
    t.join()
    task = f"/proc/self/task/{t.native_id}"
    deadline = time.monotonic() + 10
    while os.path.exists(task) and time.monotonic() < deadline:
        time.sleep(0.01)


def release() -> dict:
    """For each graph: the resident size before it, while it lives, after
    its last reference is dropped (its buffers wait in the thread's cache),
    and after the thread that built it has ended."""
    n, width = 1000, 128  # 1000 x 1000 doubles: 8 MB per list
    out = {}

    # Every operation, on large operands; the leaves stay, the rest must go.
    table = Tensor.randn(n, width)
    w1, b1 = Tensor.randn(3 * width, n), Tensor.randn(1, n)
    w2 = Tensor.randn(n, n)
    indices = [(7 * i) % n for i in range(3 * n)]
    targets = [i % n for i in range(n)]

    def operations(m: dict) -> None:
        h = (embedding_concat(table, indices, 3) @ w1 + b1).tanh()
        loss = (h @ w2 + h).tanh().cross_entropy(targets)
        loss.backward()
        m["with"] = rss()
        del h, loss
        gc.collect()
        m["dropped"] = rss()

    # A chain of 200 additions of 1000 x 128 tensors (1 MB per list).
    c = Tensor.randn(n, width)

    def chain(m: dict) -> None:
        y = c
        for _ in range(200):
            y = y + c
        y.backward()
        m["with"] = rss()
        del y
        gc.collect()
        m["dropped"] = rss()

    # The leaves stay, and their gradients are written by the passes (a new
    # tensor's gradient is not, until its first contribution): write them
    # here, so that the first figure already counts them.
    for leaf in (table, w1, b1, w2, c):
        leaf.grad = [0.0] * len(leaf.grad)

    for name, graph in [("operations", operations), ("chain", chain)]:
        gc.collect()
        m = {"before": rss()}
        on_worker_thread(lambda graph=graph, m=m: graph(m))
        gc.collect()
        m["after"] = rss()
        out[name] = m
    return out


def batches():
    """Batches of 16 to 415 rows, each row count once, their data replaced as
    a loader would."""
    for i in range(400):
        rows, cols = 16 + (i * 37) % 400, 256
        x = Tensor.zeros(rows, cols)
        x.data = [0.5] * (rows * cols)
        yield x


def loader(threaded: bool) -> dict:
    out = {"before": rss()}
    if not threaded:
        for x in batches():
            del x
        out["after"] = rss()
        return out
    handed: queue.Queue = queue.Queue(maxsize=2)
    measured = threading.Event()

    def load() -> None:
        for x in batches():
            handed.put(x)
        handed.put(None)
        measured.wait()  # the loader's cache stays until the parent has measured

    t = threading.Thread(target=load)
    t.start()
    while (x := handed.get()) is not None:
        del x
    out["after"] = rss()
    measured.set()
    t.join()
    return out


def idle_threads() -> dict:
    threads, tensors, rows, cols = 6, 40, 512, 1024
    out = {"before": rss()}
    dropped = threading.Barrier(threads + 1)
    measured = threading.Event()

    def touched() -> Tensor:
        t = Tensor.randn(rows, cols)  # writes every value
        t.zero_grad()  # and every gradient entry
        return t

    def work() -> None:
        made = [touched() for _ in range(tensors)]
        del made
        dropped.wait()
        measured.wait()  # idle, its cache kept, until the parent has measured

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    dropped.wait()
    out["idle"] = rss()
    measured.set()
    for t in pool:
        t.join()
    return out


def model(mib: int, width: int, batch: int) -> None:
    """Layers tanh(h @ w + b) on a batch x width input, as many as hold about
    `mib` MiB of lists with their gradients, and the reverse pass; nothing of
    it is alive on return."""
    per_layer = 2 * 8 * (width * width + 3 * batch * width)
    h = Tensor.randn(batch, width)
    layers = [(Tensor.randn(width, width), Tensor.randn(1, width)) for _ in range(mib * 2**20 // per_layer)]
    for w, b in layers:
        h = (h @ w + b).tanh()
    h.cross_entropy([0] * batch).backward()
    del h, layers
    gc.collect()


def models() -> dict:
    out = {"start": rss()}
    model(1024, 512, 512)
    out["main"] = rss()
    threads = 4
    idle = threading.Barrier(threads + 1)
    measured = threading.Event()

    def work(i: int) -> None:
        model(640, 384 + 64 * i, 256)  # each thread its own sizes
        idle.wait()
        measured.wait()  # idle, its cache kept, until the parent has measured

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    idle.wait()
    out["idle"] = rss()
    measured.set()
    for t in pool:
        join_until_gone(t)
    out["ended"] = rss()
    on_worker_thread(lambda: model(640, 700, 300))
    out["second"] = rss()
    return out


def mlp(batch: int, inputs: int, hidden: int, classes: int, steps: int, warmup: int) -> dict:
    """x @ W1 + b1, tanh, @ W2 + b2, cross-entropy, zero_grad, backward,
    sgd_step: the first model a user writes."""
    import numpy as np

    rng = np.random.default_rng(0)
    xs = [rng.standard_normal(batch * inputs) for _ in range(4)]
    labels = [rng.integers(0, classes, batch) for _ in range(4)]
    w1, b1 = Tensor.randn(inputs, hidden), Tensor.zeros(1, hidden)
    w2, b2 = Tensor.randn(hidden, classes), Tensor.zeros(1, classes)
    params = [w1, b1, w2, b2]

    def step(i: int) -> float:
        x = Tensor.zeros(batch, inputs)
        x.data = xs[i % len(xs)]
        loss = ((x @ w1 + b1).tanh() @ w2 + b2).cross_entropy(labels[i % len(labels)])
        for p in params:
            p.zero_grad()
        loss.backward()
        for p in params:
            p.sgd_step(0.01)
        return loss.data[0]

    faults = []
    for i in range(steps):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        step(i)
        if i >= warmup:
            faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    return {"faults": faults}


def main() -> int:
    if sys.argv[1] == "training":
        result = training(int(sys.argv[2]), int(sys.argv[3]), "--leak" in sys.argv)
    elif sys.argv[1] == "loader":
        result = loader(sys.argv[2] == "threaded")
    elif sys.argv[1] == "idle-threads":
        result = idle_threads()
    elif sys.argv[1] == "models":
        result = models()
    elif sys.argv[1] == "mlp":
        result = mlp(*map(int, sys.argv[2:8]))
    else:
        result = release()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
