"""Helpers shared by the Python tests and the programs they run in child
interpreters (children/ puts this directory on its path to import them)."""

from __future__ import annotations

import struct

from ondrel import Tensor


def tensor(rows: int, cols: int, values: list[float]) -> Tensor:
    """A tensor of shape [rows, cols] holding `values` (of any length: the field stores what it is given)."""
    t = Tensor.zeros(rows, cols)
    t.data = values
    return t


def same_bits(xs: list[float], ys: list[float]) -> bool:
    """Equal lengths and, entry by entry, the same bits (signed zeros differ);
    any two NaNs count as equal, since their sign and payload are not part of
    the arithmetic."""
    if len(xs) != len(ys):
        return False
    for x, y in zip(xs, ys):
        if x != x and y != y:
            continue
        if struct.pack("<d", x) != struct.pack("<d", y):
            return False
    return True
