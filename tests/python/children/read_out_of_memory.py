"""Reads of data, grad and shape that run out of address space, for
test_reliability.py.

For each property it makes a tensor whose field holds ENTRIES entries (a
shape assigned from a range, so that its list is as long), reads it once
without a limit, then again under three address-space limits above what the
process already uses (RLIMIT_AS, as out_of_memory.py sets it): too little
for the new list's array of pointers, room for that array and half of its
entries, and room for twice the whole list. With the limit lifted it reads
the field once more. It prints, as JSON, how each read ended: "result" when
it gave the field's entries, else the exception's type and message; a crash
ends the process with a signal.

    read_out_of_memory.py
"""

from __future__ import annotations

import json
import resource
import sys
from pathlib import Path

from ondrel import Tensor

# The helpers of the other out-of-memory child, beside this one (the tests
# run children with PYTHONSAFEPATH=1, so the script's own directory is not
# on the path; it comes last, after the installed module).
sys.path.append(str(Path(__file__).resolve().parent))
from out_of_memory import address_space

# Entries of each field: a list of them takes 32 MiB of pointers and about
# 100 MiB of Python floats or ints, well above the interpreter's own
# allocations while a read runs.
ENTRIES = 1 << 22
POINTER = 8
# The bytes of one entry's object: a float, and an int below 2**30 as
# Python's allocator rounds it.
OBJECT = {"data": 24, "grad": 24, "shape": 32}
ARRAY = ENTRIES * POINTER
HEADROOMS = {
    "array": lambda obj: ARRAY * 3 // 4,
    "entries": lambda obj: ARRAY + ENTRIES * obj // 2,
    "all": lambda obj: 2 * (ARRAY + ENTRIES * obj),
}


def outcome(t: Tensor, field: str, expected: list, headroom: int) -> str:
    old = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, old[1]))
    try:
        value = getattr(t, field)
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)
    return "result" if value == expected else "wrong result"


def main() -> None:
    t = Tensor.randn(ENTRIES, 1)
    t.grad = [-v for v in t.data]
    t.shape = range(ENTRIES)
    report: dict[str, dict[str, str]] = {}
    for field in ("data", "grad", "shape"):
        expected = getattr(t, field)
        report[field] = {stage: outcome(t, field, expected, room(OBJECT[field])) for stage, room in HEADROOMS.items()}
        report[field]["after"] = "result" if getattr(t, field) == expected else "wrong result"
        del expected
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
