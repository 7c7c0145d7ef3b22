"""Daemon threads that are converting list arguments when the interpreter
exits, for test_conversions.py.

Python 3.12 ends a daemon thread that asks for the interpreter lock back
during finalisation with pthread_exit, whose unwinding runs the destructors
of every C++ frame above it without the lock. Each thread assigns, over and
over, a list whose entries run Python code to convert (so the lock changes
hands in the middle of a conversion); the main thread returns once each has
finished one. A clean exit ends with status 0; a conversion that releases
a Python reference in a destructor crashes the process.

    daemon_exit.py list       600 Fractions in a list (converted by __float__)
    daemon_exit.py sequence   a collections.abc.Sequence whose __getitem__ is Python code
"""

from __future__ import annotations

import collections.abc
import sys
import threading
from fractions import Fraction

from ondrel import Tensor

ENTRIES = 600
THREADS = 6


class Entries(collections.abc.Sequence):
    def __len__(self) -> int:
        return ENTRIES

    def __getitem__(self, i):
        if not 0 <= i < ENTRIES:
            raise IndexError(i)
        return 0.5 * i


def main() -> None:
    values = {"list": [Fraction(1, 3)] * ENTRIES, "sequence": Entries()}[sys.argv[1]]

    # The main thread returns once every thread has finished an assignment:
    # from then on each is converting all but the moment between two, on a
    # CPU of any speed.
    converting = threading.Semaphore(0)

    def assign_forever() -> None:
        t = Tensor.zeros(1, 1)
        t.data = values
        converting.release()
        while True:
            t.data = values

    for _ in range(THREADS):
        threading.Thread(target=assign_forever, daemon=True).start()
    for _ in range(THREADS):
        converting.acquire()


if __name__ == "__main__":
    main()
