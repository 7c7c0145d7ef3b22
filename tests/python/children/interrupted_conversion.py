"""A long conversion that Ctrl-C interrupts, for test_conversions.py.

The list's first entry is a Herald: converting it prints "converting", so
the test sends SIGINT when it finds that line, while the conversion is
certainly running, on a CPU of any speed. The other entries are the row's
own, and there are as many as this machine converts in about
CONVERSION_SECONDS (measured here first), so that the conversion is still
running when the signal lands however fast the CPU and however slow the
test's reply. Prints, as JSON, how the conversion ended: "caught" (the
monotonic time at which KeyboardInterrupt reached this program, comparable
with the sender's, and whether the tensor kept what it held), or
"completed" (the conversion ran to its end, and how long it took).

    interrupted_conversion.py ROW    ROW is a key of ROWS below
"""

from __future__ import annotations

import contextlib
import json
import os
import signal
import sys
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np

from ondrel import Tensor, embedding_concat

# How long the conversion would run to its end: far beyond the moment the
# signal lands, which is the time it takes the test to read a line and send
# a signal, even on a loaded machine.
CONVERSION_SECONDS = 0.5
# The entries the conversion's length is measured on, and the most it may
# have: at most 50 M entries of 8 bytes, and as many converted, bound the
# memory to under a gigabyte on the fastest CPU, which still takes far
# longer to convert them than the test takes to reply.
SAMPLE_ENTRIES = 100_000
MAX_ENTRIES = 50_000_000
# A signal that comes while the Herald's own code runs (a reply that lands
# before the Herald has returned into the conversion) is seen by that code,
# not by the conversion's checks: the conversion is then run again,
# announced again, up to this many times.
ATTEMPTS = 5


class Herald:
    """The first entry: says that the conversion has started, and converts
    to 1.5 as a value or 1 as an index."""

    def __float__(self) -> float:
        os.write(sys.stdout.fileno(), b"converting\n")
        return 1.5

    def __index__(self) -> int:
        self.__float__()
        return 1


def in_herald(error: BaseException) -> bool:
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code in (Herald.__float__.__code__, Herald.__index__.__code__):
            return True
        tb = tb.tb_next
    return False


def main() -> None:
    t = Tensor.zeros(1, 2)
    table = Tensor.zeros(2, 1)
    # Each row: the values from a list of entries (a map takes them through
    # float(), and is consumed whole before its entries are read, so the
    # signal comes while it is consumed), one entry, and the call that
    # converts them. All but the Fractions convert in C without running any
    # Python code, so only the conversion's own checks can see the signal;
    # Fraction's __float__ is Python code.
    rows = {
        "data-decimal": (list, Decimal("1.5"), lambda v: setattr(t, "data", v)),
        "data-numpy-float32": (list, np.float32(1.5), lambda v: setattr(t, "data", v)),
        "shape-numpy-int64": (list, np.int64(1), lambda v: setattr(t, "shape", v)),
        "indices-numpy-int64": (list, np.int64(1), lambda v: embedding_concat(table, v, 1)),
        "data-fraction": (list, Fraction(3, 2), lambda v: setattr(t, "data", v)),
        "data-map": (lambda entries: map(float, entries), Decimal("1.5"), lambda v: setattr(t, "data", v)),
    }
    wrap, entry, call = rows[sys.argv[1]]

    # How many entries last CONVERSION_SECONDS here: the quickest of three
    # conversions of a sample.
    seconds = []
    for _ in range(3):
        sample = wrap([entry] * SAMPLE_ENTRIES)
        start = time.monotonic()
        call(sample)
        seconds.append(time.monotonic() - start)
    entries = min(MAX_ENTRIES, max(SAMPLE_ENTRIES, int(SAMPLE_ENTRIES * CONVERSION_SECONDS / min(seconds))))
    t.data, t.shape = [0.0, 0.0], [1, 2]

    # Ctrl-C raises KeyboardInterrupt here whatever the test was started
    # from: a process started in the background by a shell (`scripts/test &`,
    # nohup) inherits SIGINT ignored, and Python then leaves it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    before = (t.data, t.shape)
    entries_list = [Herald()] + [entry] * entries
    for _ in range(ATTEMPTS):
        values = wrap(entries_list)
        start = time.monotonic()
        try:
            call(values)
        except KeyboardInterrupt as e:
            caught = time.monotonic()
            if in_herald(e):
                continue
            result = {"caught": caught, "unchanged": (t.data, t.shape) == before, "entries": entries}
            break
        result = {"completed": time.monotonic() - start, "entries": entries}
        # The signal is on its way: let it land here rather than in the
        # printing below.
        with contextlib.suppress(KeyboardInterrupt):
            time.sleep(10)
        break
    else:
        result = {"early": ATTEMPTS}
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
