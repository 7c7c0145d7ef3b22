"""scripts/env.sh's install step: the module is rebuilt exactly when what the
build reads has changed since the last install.

Each case runs install_ondrel twice in a copy of the script, beside a small
tree of stand-in sources and a stand-in environment whose `python` only logs
how it was called, so a call to pip shows in the log and nothing is built.
Its pip stands in for the build as ninja decides it: it copies each source
into `built/` when the source is newer than its copy there, so a source
whose change the build would miss shows as a stale copy.
"""

from __future__ import annotations

import os
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

import pytest

ENV_SH = Path(__file__).resolve().parents[2] / "scripts" / "env.sh"

# Logs every call; `-c` (the check that the module is installed) fails once
# the file `gone` exists. pip "compiles" (copies) every source newer than its
# copy in built/, and then fails if the file `broken` exists.
FAKE_PYTHON = """#!/usr/bin/env bash
here="$(dirname "$0")/.."
echo "$*" >>"$here/calls.log"
if [ "$1" = -c ]; then [ ! -e "$here/gone" ]; exit; fi
if [ "$1 $2 $3" = "-m pip install" ]; then
    src="${@: -1}"
    while IFS= read -r rel; do
        out="$here/built/$rel"
        if [ ! -e "$out" ] || [ "$src/$rel" -nt "$out" ]; then
            mkdir -p "$(dirname "$out")"
            cp "$src/$rel" "$out"
        fi
    done < <(cd "$src" && find core python -type f)
fi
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

    def write(self, rel: str, text: str, mtime: float | None = None) -> None:
        """Writes a file; with `mtime`, gives it that modification time, as a
        copy that keeps its times would."""
        path = self.repo / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if mtime is not None:
            os.utime(path, (mtime, mtime))

    def built(self, rel: str) -> str:
        return (self.venv / "built" / rel).read_text()

    def mtimes(self) -> dict[str, int]:
        """The modification time of every file in the tree but the build's own."""
        files = (p for p in self.repo.rglob("*") if p.is_file() and p.relative_to(self.repo).parts[0] != "build")
        return {str(p.relative_to(self.repo)): p.stat().st_mtime_ns for p in files}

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


# A source whose new content carries a modification time older than the last
# build (restored from a copy that kept its times: cp -p, rsync -a, tar x, a
# backup moved back) used to be left out of the rebuild, and the new stamp
# then kept the stale module for good. Each case ends with core/tensor.cpp
# holding `final` and a modification time before the first build.
AN_HOUR_AGO = time.time() - 3600


def _restored_after_an_edit(t: Tree) -> str:
    t.write("core/tensor.cpp", "// core, edited\n")
    assert t.install() == 1 and t.built("core/tensor.cpp") == "// core, edited\n"
    t.write("core/tensor.cpp", "// core\n", mtime=AN_HOUR_AGO)
    return "// core\n"


def _replaced_by_an_older_copy(t: Tree) -> str:
    t.write("core/tensor.cpp", "// core, from a backup\n", mtime=AN_HOUR_AGO)
    return "// core, from a backup\n"


def _restored_after_a_failed_build(t: Tree) -> str:
    # The failed build compiled the edit before it stopped.
    t.write("core/tensor.cpp", "// core, edited\n")
    (t.venv / "broken").touch()
    assert t.install() == 1 and t.built("core/tensor.cpp") == "// core, edited\n"
    (t.venv / "broken").unlink()
    t.write("core/tensor.cpp", "// core\n", mtime=AN_HOUR_AGO)
    return "// core\n"


@pytest.mark.parametrize(
    "change",
    [_restored_after_an_edit, _replaced_by_an_older_copy, _restored_after_a_failed_build],
    ids=["restored-after-an-edit", "replaced-by-an-older-copy", "restored-after-a-failed-build"],
)
def test_a_changed_source_is_rebuilt_whatever_its_modification_time(tree: Tree, change: Callable[[Tree], str]) -> None:
    final = change(tree)
    before = tree.mtimes()
    assert tree.install() == 1
    assert tree.built("core/tensor.cpp") == final
    after = tree.mtimes()
    # Only the changed source is made to look new; the others keep their times.
    assert {rel for rel in before if before[rel] != after[rel]} == {"core/tensor.cpp"}
    assert tree.install() == 0
