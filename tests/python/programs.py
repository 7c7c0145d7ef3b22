"""Run one program on ondrel and on the pure-Python model, compare every bit.

A program is a function of (ops, rng) that builds tensors through `ops` and
differentiates them with `ops.weighted_backward`. It runs twice, once per
backend, with identically seeded generators, so both see the same values.
Every tensor it creates is recorded; afterwards each one's values and
gradient must agree bit for bit.

`weighted_backward(x)` starts the reverse pass from r · (x · w) with random r
and w, so the gradient arriving at x is a random rank-one weighting rather
than all ones: a backward closure that ignores its incoming gradient fails.
"""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from typing import Any

import ondrel
from helpers import same_bits
from refmodel import RefTensor, ref_embedding_concat


class Ops:
    """The operations a program may use, over one backend."""

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng
        self.created: list[Any] = []

    def _keep(self, t: Any) -> Any:
        self.created.append(t)
        return t

    def values(self, n: int) -> list[float]:
        return [0.0 if self.rng.random() < 0.1 else self.rng.gauss(0.0, 1.5) for _ in range(n)]

    def leaf(self, rows: int, cols: int, values: list[float] | None = None) -> Any:
        vals = self.values(rows * cols) if values is None else values
        return self._keep(self._leaf(rows, cols, vals))

    def weighted_backward(self, x: Any) -> Any:
        rows, cols = self.shape(x)
        r = self.leaf(1, rows)
        w = self.leaf(cols, 1)
        s = self.matmul(r, self.matmul(x, w))
        self.backward(s)
        return s

    # Backend-specific pieces
    def _leaf(self, rows: int, cols: int, values: list[float]) -> Any:
        raise NotImplementedError

    def shape(self, x: Any) -> list[int]:
        return list(x.shape)

    def add(self, a: Any, b: Any) -> Any:
        return self._keep(a.add(b))

    def matmul(self, a: Any, b: Any) -> Any:
        return self._keep(a.matmul(b))

    def tanh(self, a: Any) -> Any:
        return self._keep(a.tanh())

    def cross_entropy(self, a: Any, targets: list[int]) -> Any:
        return self._keep(a.cross_entropy(targets))

    def embedding_concat(self, table: Any, indices: list[int], block_size: int) -> Any:
        raise NotImplementedError

    def backward(self, x: Any) -> None:
        x.backward()

    def zero_grad(self, x: Any) -> None:
        x.zero_grad()

    def sgd_step(self, x: Any, lr: float) -> None:
        x.sgd_step(lr)


class OndrelOps(Ops):
    def _leaf(self, rows: int, cols: int, values: list[float]) -> Any:
        t = ondrel.Tensor.zeros(rows, cols)
        t.data = values
        return t

    def embedding_concat(self, table: Any, indices: list[int], block_size: int) -> Any:
        return self._keep(ondrel.embedding_concat(table, indices, block_size))


def drop_nan_tensors(rows: int, cols: int, count: int = 2) -> None:
    """Makes `count` tensors of shape [rows, cols] whose data and gradient
    hold NaNs and drops them all at once, so that the next lists of their
    size reuse their memory (the buffer cache hands back the block freed
    last, as the allocator's free lists do for small ones)."""
    nans = [math.nan] * (rows * cols)
    held = [ondrel.Tensor.zeros(rows, cols) for _ in range(count)]
    for t in held:
        t.data = nans
        t.grad = nans


class OverDroppedOps(OndrelOps):
    """ondrel, each new tensor made right after tensors of its size whose
    data and gradient held NaNs were dropped: where its gradient holds
    nothing written, it holds their NaNs, and a read or an addition that
    meets them instead of the zeros the gradient stands for shows."""

    def _leaf(self, rows: int, cols: int, values: list[float]) -> Any:
        drop_nan_tensors(rows, cols)
        return super()._leaf(rows, cols, values)

    def add(self, a: Any, b: Any) -> Any:
        drop_nan_tensors(*self.shape(a))
        return super().add(a, b)

    def matmul(self, a: Any, b: Any) -> Any:
        drop_nan_tensors(self.shape(a)[0], self.shape(b)[1])
        return super().matmul(a, b)

    def tanh(self, a: Any) -> Any:
        drop_nan_tensors(*self.shape(a))
        return super().tanh(a)

    def cross_entropy(self, a: Any, targets: list[int]) -> Any:
        drop_nan_tensors(1, 1)
        return super().cross_entropy(a, targets)

    def embedding_concat(self, table: Any, indices: list[int], block_size: int) -> Any:
        drop_nan_tensors(len(indices) // block_size, block_size * self.shape(table)[1])
        return super().embedding_concat(table, indices, block_size)


class ModelOps(Ops):
    def _leaf(self, rows: int, cols: int, values: list[float]) -> Any:
        return RefTensor(rows, cols, values)

    def embedding_concat(self, table: Any, indices: list[int], block_size: int) -> Any:
        return self._keep(ref_embedding_concat(table, indices, block_size))


Program = Callable[[Ops, random.Random], object]


def assert_matches_model(program: Program, seed: int = 0, backend: type[Ops] = OndrelOps) -> None:
    """Runs `program` on `backend` (ondrel) and on the model and compares
    every tensor it made."""
    runs = []
    for cls in (backend, ModelOps):
        rng = random.Random(seed)
        ops = cls(rng)
        program(ops, rng)
        runs.append(ops.created)
    got, want = runs
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert list(g.shape) == w.shape, f"tensor #{i}: shape"
        assert same_bits(g.data, w.data), f"tensor #{i} {g!r}: data {g.data} != model {w.data}"
        assert same_bits(g.grad, w.grad), f"tensor #{i} {g!r}: grad {g.grad} != model {w.grad}"


# The seeds the random programs run with, against the model and wherever a
# test asks what they cover.
RANDOM_SEEDS = range(80)


def random_program(ops: Ops, rng: random.Random) -> None:
    """A random graph of every operation, with shared nodes, self-operands,
    row broadcasts and empty dimensions, differentiated once or twice."""

    def dim(lo: int = 0) -> int:
        return lo if rng.random() < 0.1 else rng.randint(max(lo, 1), 4)

    pool = [ops.leaf(dim(), dim()) for _ in range(2)]
    for _ in range(rng.randint(3, 9)):
        a = rng.choice(pool)
        m, k = ops.shape(a)
        op = rng.choice(["add", "add", "matmul", "matmul", "tanh", "ce", "emb"])
        if op == "add":
            same = [t for t in pool if ops.shape(t) == [m, k]]
            roll = rng.random()
            if roll < 0.3:
                b = ops.leaf(1, k)
            elif roll < 0.5:
                b = a
            else:
                b = rng.choice(same)
            out = ops.add(a, b)
        elif op == "matmul":
            if m == k and rng.random() < 0.3:
                out = ops.matmul(a, a)
            else:
                rows_k = [t for t in pool if ops.shape(t)[0] == k]
                b = rng.choice(rows_k) if rows_k and rng.random() < 0.5 else ops.leaf(k, dim())
                out = ops.matmul(a, b)
        elif op == "tanh":
            out = ops.tanh(a)
        elif op == "ce" and m >= 1 and k >= 1:
            out = ops.cross_entropy(a, [rng.randrange(k) for _ in range(m)])
        elif op == "emb":
            table = ops.leaf(rng.randint(1, 4), dim())
            block = rng.randint(1, 3)
            rows = ops.shape(table)[0]
            out = ops.embedding_concat(table, [rng.randrange(rows) for _ in range(block * dim())], block)
        else:
            continue
        pool.append(out)
    final = pool[-1]
    ops.weighted_backward(final)
    if rng.random() < 0.3:
        ops.weighted_backward(final)  # a second pass accumulates on top of the first
