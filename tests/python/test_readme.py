"""The README's training loop runs as printed and prints what its last comment says."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def test_training_loop_runs_and_prints_the_stated_loss() -> None:
    section = README.read_text(encoding="utf-8").split("\n## A training loop\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert block, "the section has no python block"
    code = block[1]
    stated = re.search(r"#\s*(.+?)\s*$", code.rstrip().splitlines()[-1])
    assert stated, "the last line should end in a comment showing what it prints"
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == stated[1]
