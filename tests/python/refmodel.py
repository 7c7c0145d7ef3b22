"""An independent pure-Python model of ondrel's arithmetic.

Each operation is written as the plain loops that define it, in the same
order, so Python floats (IEEE doubles, no fused multiply-add, the same libm)
reproduce ondrel's values and gradients bit for bit. The model keeps its own
graph and its own recursive reverse pass; it shares no code with the library.
"""

from __future__ import annotations

import math


def fdiv(a: float, b: float) -> float:
    """IEEE division: Python raises where C gives an infinity or a NaN."""
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0.0:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


class RefTensor:
    def __init__(self, rows: int, cols: int, values: list[float] | None = None) -> None:
        n = rows * cols
        self.shape = [rows, cols]
        self.data = [0.0] * n if values is None else [float(v) for v in values]
        self.grad = [0.0] * n
        self.parents: list[RefTensor] = []
        self.backward_fn = lambda: None

    # -- operations -------------------------------------------------------

    def add(self, other: RefTensor) -> RefTensor:
        m, n = self.shape
        out = RefTensor(m, n)
        broadcast = other.shape[0] == 1
        for i in range(m * n):
            j = i % n if broadcast else i
            out.data[i] = self.data[i] + other.data[j]
        out.parents = [self, other]

        def backward() -> None:
            for i in range(m * n):
                self.grad[i] = self.grad[i] + out.grad[i]
                j = i % n if broadcast else i
                other.grad[j] = other.grad[j] + out.grad[i]

        out.backward_fn = backward
        return out

    def matmul(self, other: RefTensor) -> RefTensor:
        m, k_ = self.shape
        n = other.shape[1]
        out = RefTensor(m, n)
        for i in range(m):
            for j in range(n):
                for k in range(k_):
                    out.data[i * n + j] = out.data[i * n + j] + self.data[i * k_ + k] * other.data[k * n + j]
        out.parents = [self, other]

        def backward() -> None:
            for i in range(m):
                for j in range(n):
                    g = out.grad[i * n + j]
                    for k in range(k_):
                        self.grad[i * k_ + k] = self.grad[i * k_ + k] + g * other.data[k * n + j]
                        other.grad[k * n + j] = other.grad[k * n + j] + self.data[i * k_ + k] * g

        out.backward_fn = backward
        return out

    def tanh(self) -> RefTensor:
        m, n = self.shape
        out = RefTensor(m, n)
        for i in range(m * n):
            out.data[i] = math.tanh(self.data[i])
        out.parents = [self]

        def backward() -> None:
            for i in range(m * n):
                t = out.data[i]
                self.grad[i] = self.grad[i] + (1.0 - t * t) * out.grad[i]

        out.backward_fn = backward
        return out

    def cross_entropy(self, targets: list[int]) -> RefTensor:
        n, k_ = self.shape
        out = RefTensor(1, 1)
        probs = [0.0] * len(self.data)
        total = 0.0
        for i in range(n):
            base = i * k_
            m = -1e9
            for j in range(k_):
                if self.data[base + j] > m:
                    m = self.data[base + j]
            s = 0.0
            for j in range(k_):
                e = math.exp(self.data[base + j] - m)
                probs[base + j] = e
                s = s + e
            for j in range(k_):
                probs[base + j] = fdiv(probs[base + j], s)
            total = total - math.log(1e-7 + probs[base + targets[i]])
        out.data[0] = fdiv(total, n)
        out.parents = [self]
        targets = list(targets)

        def backward() -> None:
            if n <= 0 or k_ <= 0:
                return
            g = out.grad[0] / n
            for i in range(n):
                for j in range(k_):
                    d = probs[i * k_ + j]
                    if j == targets[i]:
                        d = d - 1.0
                    self.grad[i * k_ + j] = self.grad[i * k_ + j] + d * g

        out.backward_fn = backward
        return out

    # -- reverse pass and training helpers --------------------------------

    def backward(self) -> None:
        order: list[RefTensor] = []
        seen: set[int] = set()

        def visit(v: RefTensor) -> None:
            if id(v) in seen:
                return
            seen.add(id(v))
            for p in v.parents:
                visit(p)
            order.append(v)

        visit(self)
        self.grad = [1.0] * len(self.grad)
        for v in reversed(order):
            v.backward_fn()

    def zero_grad(self) -> None:
        self.grad = [0.0] * len(self.grad)

    def sgd_step(self, lr: float) -> None:
        for i in range(len(self.data)):
            self.data[i] = self.data[i] - lr * self.grad[i]


def ref_embedding_concat(table: RefTensor, indices: list[int], block_size: int) -> RefTensor:
    e_ = table.shape[1]
    b_ = len(indices) // block_size
    w = block_size * e_
    out = RefTensor(b_, w)
    for b in range(b_):
        for k in range(block_size):
            r = indices[b * block_size + k]
            for e in range(e_):
                out.data[b * w + k * e_ + e] = table.data[r * e_ + e]
    out.parents = [table]
    indices = list(indices)

    def backward() -> None:
        for b in range(b_):
            for k in range(block_size):
                r = indices[b * block_size + k]
                for e in range(e_):
                    table.grad[r * e_ + e] = table.grad[r * e_ + e] + out.grad[b * w + k * e_ + e]

    out.backward_fn = backward
    return out
