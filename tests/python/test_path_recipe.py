"""CONTRIBUTING's recipe for adding an instruction-set path says what the
code does. Its worked example, the `trial` shape, was added by following
steps 1 and 2 literally; the C++ path tests build and run it (emulated_trial).
Here: every piece of code the recipe shows stands in the file it names, the
example as written and the patterns with a real path's names filled in, and
every file it names exists. A recipe that drifts from the code fails here."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def recipe() -> str:
    text = (ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8")
    start = text.index("### Adding an instruction-set path")
    return text[start : text.index("\n## ", start)]


def code_blocks(text: str) -> list[str]:
    return [block.strip() for block in re.findall(r"```cpp\n(.*?)```", text, re.DOTALL)]


def flat(code: str) -> str:
    """Code with its whitespace runs made single spaces, so that layout (the
    formatter's line breaks) does not count."""
    return re.sub(r"\s+", " ", code).strip()


# The worked example's blocks, each in the file the step names; and the
# patterns with avx2's names in the places of the placeholders.
EXAMPLE_FILES = {"PathShape trial": "core/kernels_shapes.h", "X(trial, none": "core/kernels.h"}
PATTERN_FILLS = {"<name>": "avx2", "Traits": "Avx2"}


@pytest.mark.parametrize("block", code_blocks(recipe()), ids=lambda b: b.split("\n")[0][:40])
def test_every_code_block_of_the_recipe_is_in_the_code(block: str) -> None:
    if "<" in block and "<name>" in block:
        filled = block
        for placeholder, value in PATTERN_FILLS.items():
            filled = filled.replace(placeholder, value)
        source = (ROOT / "core/kernels_avx2.cpp").read_text(encoding="utf-8")
        assert flat(filled) in flat(source), filled
        return
    (path,) = [path for key, path in EXAMPLE_FILES.items() if key in block]
    assert flat(block) in flat((ROOT / path).read_text(encoding="utf-8")), (path, block)


def test_every_file_the_recipe_names_exists() -> None:
    named = set(re.findall(r"`((?:core|bench|scripts|tests)/[\w./]+)`", recipe()))
    named |= {"core/" + name for name in re.findall(r"`(kernels_\w+\.(?:h|cpp))`", recipe())}
    assert named, "the recipe names no files"
    missing = sorted(p for p in named if not (ROOT / p).exists())
    assert not missing, missing
