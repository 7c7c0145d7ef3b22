"""scripts/test tells what its run did: a selection that matched no test fails
with a line that says so, and the sanitizer job that follows the plain suite
is announced with the way to skip it.

Each case runs a copy of the scripts in a stand-in repository, with a
stand-in environment (ONDREL_VENV) whose tools only log how they were called:
its `python` answers pytest with the exit status the case asks for, and the
sanitizer job is a stub that logs its arguments. Nothing is built.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"

# Every tool scripts/test starts from the environment. `python -m pytest`
# exits with $FAKE_PYTEST_STATUS; `python -c` (the version and install checks)
# succeeds; everything else (pip, the requirements reader, the build and lint
# tools) does nothing and succeeds.
FAKE_TOOL = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$(dirname "$0")/../calls.log"
if [ "$(basename "$0")" = python ] && [ "${1:-}" = -m ] && [ "${2:-}" = pytest ]; then exit "$FAKE_PYTEST_STATUS"; fi
exit 0
"""
TOOLS = ["python", "ruff", "clang-format", "cmake", "ctest"]
STUB = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$ONDREL_VENV/calls.log"
"""

NO_MATCH = "ondrel: no test matched the selection"
SANITIZER_NEXT = "ondrel: now the sanitizer job"


@pytest.fixture
def repo(tmp_path: Path) -> Path:
    root = tmp_path / "repo"
    shutil.copytree(SCRIPTS, root / "scripts")
    for stub in ("check_no_fma", "test-sanitize"):
        (root / "scripts" / stub).write_text(STUB)
    for d in ("core", "python", "ondrel-stubs"):
        (root / d).mkdir()
        (root / d / "x").write_text("x\n")
    for f in ("CMakeLists.txt", "pyproject.toml"):
        (root / f).write_text("x\n")
    bin_dir = tmp_path / "venv" / "bin"
    bin_dir.mkdir(parents=True)
    for tool in TOOLS:
        (bin_dir / tool).write_text(FAKE_TOOL)
        (bin_dir / tool).chmod(0o755)
    return root


def run_test_script(repo: Path, args: list[str], pytest_status: int, sanitize: str | None):
    env = {k: v for k, v in os.environ.items() if k not in ("ONDREL_VENV", "ONDREL_SANITIZE")}
    env.update(ONDREL_VENV=str(repo.parent / "venv"), FAKE_PYTEST_STATUS=str(pytest_status))
    if sanitize is not None:
        env["ONDREL_SANITIZE"] = sanitize
    proc = subprocess.run([str(repo / "scripts" / "test"), *args], env=env, capture_output=True, text=True, timeout=120)
    log = (repo.parent / "venv" / "calls.log").read_text().splitlines()
    return proc, [line for line in log if line.startswith("test-sanitize")]


@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(
    ("args", "pytest_status", "sanitize", "status", "says", "sanitizer_run"),
    [
        (["-k", "nothing_by_this_name"], 5, None, 5, [NO_MATCH], []),
        (["-k", "nothing_by_this_name"], 5, "0", 5, [NO_MATCH], []),
        (["-k", "env"], 0, None, 0, [SANITIZER_NEXT], ["test-sanitize -k env"]),
        (["-k", "env"], 0, "0", 0, [], []),
        ([], 1, None, 1, [], []),
    ],
    ids=["no-match", "no-match-without-sanitizer", "then-sanitizer", "sanitizer-skipped", "failure"],
)
def test_the_test_command_says_what_it_ran(
    repo: Path,
    args: list[str],
    pytest_status: int,
    sanitize: str | None,
    status: int,
    says: list[str],
    sanitizer_run: list[str],
) -> None:
    proc, sanitizer_calls = run_test_script(repo, args, pytest_status, sanitize)
    assert proc.returncode == status, proc.stdout + proc.stderr
    ours = [line for line in proc.stderr.splitlines() if line.startswith("ondrel: ")]
    assert len(ours) == len(says) and all(line.startswith(s) for line, s in zip(ours, says)), proc.stderr
    for line in ours:
        if line.startswith(NO_MATCH):
            assert " ".join(args) in line  # names the selection
        else:
            assert "(ONDREL_SANITIZE=0 skips it)" in line
    assert sanitizer_calls == sanitizer_run
