"""scripts/env.sh deletes and recreates only an environment the scripts made.

Every command sources env.sh and calls ensure_venv on .venv, or on
ONDREL_VENV in the sanitizer job; a mistaken path must never cost a user an
environment or a directory of their own.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

ENV_SH = Path(__file__).resolve().parents[2] / "scripts" / "env.sh"


def _foreign_environment(path: Path) -> None:
    """A virtual environment of another Python: its interpreter is not 3.12."""
    (path / "bin").mkdir(parents=True)
    python = path / "bin" / "python"
    python.write_text("#!/bin/sh\nexit 1\n")
    python.chmod(0o755)
    (path / "lib").mkdir()
    (path / "lib" / "decoy.txt").write_text("someone's work\n")


def _plain_directory(path: Path) -> None:
    path.mkdir()
    (path / "decoy.txt").write_text("someone's work\n")


def _file(path: Path) -> None:
    path.write_text("someone's work\n")


FOREIGN = {"other-python-environment": _foreign_environment, "plain-directory": _plain_directory, "file": _file}


def _contents(path: Path) -> dict[str, bytes]:
    if path.is_file():
        return {".": path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("kind", list(FOREIGN))
def test_ensure_venv_refuses_a_path_it_did_not_create_and_leaves_it_alone(tmp_path: Path, kind: str) -> None:
    venv = tmp_path / "env"
    FOREIGN[kind](venv)
    before = _contents(venv)
    proc = subprocess.run(
        ["bash", "-c", 'source "$1"; VENV="$2"; ensure_venv', "ensure_venv", str(ENV_SH), str(venv)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert _contents(venv) == before
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stderr.startswith(f"ondrel: {venv} ") and proc.stderr.count("\n") == 1, proc.stderr
