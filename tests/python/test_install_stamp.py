"""scripts/env.sh's install step: the module is rebuilt exactly when what the
build reads has changed since the last install.

Each case runs install_ondrel twice in a copy of the script, beside a small
tree of stand-in sources and a stand-in environment whose `python` only logs
how it was called, so a call to pip shows in the log and nothing is built.
"""

from __future__ import annotations

import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

ENV_SH = Path(__file__).resolve().parents[2] / "scripts" / "env.sh"

# Logs every call; `-c` (the check that the module is installed) fails once
# the file `gone` exists, and pip fails once the file `broken` exists.
FAKE_PYTHON = """#!/usr/bin/env bash
here="$(dirname "$0")/.."
echo "$*" >>"$here/calls.log"
if [ "$1" = -c ]; then [ ! -e "$here/gone" ]; exit; fi
[ ! -e "$here/broken" ]
"""


class Tree:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.repo = root / "repo"
        self.venv = root / "venv"
        for rel, text in {
            "scripts/env.sh": ENV_SH.read_text(),
            "core/tensor.cpp": "// core\n",
            "core/tensor.h": "// header\n",
            "python/module.cpp": "// binding\n",
            "ondrel-stubs/__init__.pyi": "# stubs\n",
            "CMakeLists.txt": "# cmake\n",
            "pyproject.toml": "# project\n",
            "tests/python/test_x.py": "# a test\n",
            "README.md": "# readme\n",
        }.items():
            self.write(rel, text)
        python = self.venv / "bin" / "python"
        python.parent.mkdir(parents=True)
        python.write_text(FAKE_PYTHON)
        python.chmod(0o755)

    def write(self, rel: str, text: str) -> None:
        path = self.repo / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def install(self) -> int:
        """Runs install_ondrel; returns how many times it started pip."""
        log = self.venv / "calls.log"
        log.unlink(missing_ok=True)
        script = f'set -euo pipefail; source "{self.repo}/scripts/env.sh"; VENV="{self.venv}"; install_ondrel'
        subprocess.run(["bash", "-c", script], check=False, timeout=60)
        calls = log.read_text().splitlines() if log.exists() else []
        return sum(call.startswith("-m pip install") for call in calls)


@pytest.fixture
def tree(tmp_path: Path) -> Tree:
    t = Tree(tmp_path)
    assert t.install() == 1  # the first install always builds
    return t


@pytest.mark.parametrize(
    ("change", "builds"),
    [
        (lambda t: None, 0),
        (lambda t: t.write("core/tensor.cpp", "// core, edited\n"), 1),
        (lambda t: t.write("core/kernels_new.h", "// a new header\n"), 1),
        (lambda t: (t.repo / "core/tensor.h").rename(t.repo / "core/tensor2.h"), 1),
        (lambda t: t.write("python/module.cpp", "// binding, edited\n"), 1),
        (lambda t: t.write("ondrel-stubs/__init__.pyi", "# stubs, edited\n"), 1),
        (lambda t: t.write("CMakeLists.txt", "# cmake, edited\n"), 1),
        (lambda t: t.write("pyproject.toml", "# project, edited\n"), 1),
        (lambda t: t.write("tests/python/test_x.py", "# a test, edited\n"), 0),
        (lambda t: t.write("README.md", "# readme, edited\n"), 0),
        (lambda t: (t.venv / "gone").touch(), 1),
    ],
    ids=[
        "unchanged",
        "source-edited",
        "header-added",
        "header-renamed",
        "binding-edited",
        "stubs-edited",
        "cmake-edited",
        "pyproject-edited",
        "test-edited",
        "readme-edited",
        "module-missing",
    ],
)
def test_rebuilds_only_when_the_build_inputs_changed(tree: Tree, change: Callable[[Tree], object], builds: int) -> None:
    change(tree)
    assert tree.install() == builds


def test_a_failed_install_is_retried(tree: Tree) -> None:
    tree.write("core/tensor.cpp", "// core, edited\n")
    (tree.venv / "broken").touch()
    assert tree.install() == 1
    (tree.venv / "broken").unlink()
    assert tree.install() == 1  # the failed build left no stamp
    assert tree.install() == 0
