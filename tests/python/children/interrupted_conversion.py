"""A long conversion that Ctrl-C interrupts, for test_conversions.py.

Builds a list argument of ten million entries, prints "ready" and converts
it; the test sends SIGINT once it has read that line. Prints, as JSON, how
the conversion ended: "caught" (the monotonic time at which
KeyboardInterrupt reached this program, comparable with the sender's, and
whether the tensor kept what it held), or "completed" (the conversion ran to
its end, and how long it took).

    interrupted_conversion.py ROW    ROW is a key of ROWS below
"""

from __future__ import annotations

import json
import signal
import sys
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np

from ondrel import Tensor, embedding_concat

ENTRIES = 10_000_000


def main() -> None:
    t = Tensor.zeros(1, 2)
    table = Tensor.zeros(2, 1)
    # Each row: the values (built before the conversion starts, and kept, so
    # that neither their making nor their release is timed) and the call
    # that converts them. All but the Fractions convert in C without running
    # any Python code, so only the conversion's own checks can see the
    # signal; Fraction's __float__ is Python code. A map is consumed whole
    # before its entries are read, here by float() of a Decimal each (the
    # signal comes while it is consumed).
    rows = {
        "data-decimal": (lambda: [Decimal("1.5")] * ENTRIES, lambda v: setattr(t, "data", v)),
        "data-numpy-float32": (lambda: [np.float32(1.5)] * ENTRIES, lambda v: setattr(t, "data", v)),
        "shape-numpy-int64": (lambda: [np.int64(1)] * ENTRIES, lambda v: setattr(t, "shape", v)),
        "indices-numpy-int64": (lambda: [np.int64(1)] * ENTRIES, lambda v: embedding_concat(table, v, 1)),
        "data-fraction": (lambda: [Fraction(3, 2)] * ENTRIES, lambda v: setattr(t, "data", v)),
        "data-map": (lambda: map(float, [Decimal("1.5")] * ENTRIES), lambda v: setattr(t, "data", v)),
    }
    make, call = rows[sys.argv[1]]
    # Ctrl-C raises KeyboardInterrupt here whatever the test was started
    # from: a process started in the background by a shell (`scripts/test &`,
    # nohup) inherits SIGINT ignored, and Python then leaves it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    values = make()
    before = (t.data, t.shape)
    print("ready", flush=True)
    start = time.monotonic()
    try:
        call(values)
        result = {"completed": time.monotonic() - start}
    except KeyboardInterrupt:
        caught = time.monotonic()
        result = {"caught": caught, "unchanged": (t.data, t.shape) == before}
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
