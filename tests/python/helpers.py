"""Helpers shared by the Python tests and the programs they run in child
interpreters (children/ puts this directory on its path to import them)."""

from __future__ import annotations

import importlib.util
import os
import struct
from pathlib import Path
from types import ModuleType

from ondrel import Tensor

# The sanitizer job's settings for the interpreter (scripts/test-sanitize).
SANITIZER_SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC")


def tensor(rows: int, cols: int, values: list[float]) -> Tensor:
    """A tensor of shape [rows, cols] holding `values` (of any length: the field stores what it is given)."""
    t = Tensor.zeros(rows, cols)
    t.data = values
    return t


def load_file(name: str, path: Path) -> ModuleType:
    """The Python file at `path`, imported as a module named `name`: for
    files outside any package (children/, scripts/)."""
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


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


def script_environ(**settings: str) -> dict[str, str]:
    """The environment for running one of the project's scripts on stand-in
    tools: this one without the settings the scripts read or set (ONDREL_*,
    CXX, PYTHONSAFEPATH), and without the sanitizer job's settings for the
    interpreter, whose preloaded runtime would otherwise start in every tool
    the script runs (ten times slower, and nothing of the library's under
    test); then `settings`."""
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("ONDREL_") and k not in ("CXX", "PYTHONSAFEPATH") and k not in SANITIZER_SETTINGS
    }
    env.update(settings)
    return env
