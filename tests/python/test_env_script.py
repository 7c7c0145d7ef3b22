"""scripts/env.sh: which environment the commands use, and that they delete
and recreate only an environment the scripts made.

Every command sources env.sh and calls ensure_venv on .venv, or on the path in
ONDREL_VENV; a mistaken path must never cost a user an environment or a
directory of their own, and a relative one means the same directory for every
command, wherever the command changes directory later.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
ENV_SH = SCRIPTS / "env.sh"
# The commands a user runs; each sets up its environment first.
COMMANDS = ["test", "test-sanitize", "bench", "demo"]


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


def _moved_environment(path: Path) -> None:
    """A 3.12 environment made elsewhere and moved here: its interpreter
    runs, but its commands start the one of the place it was made in."""
    (path / "bin").mkdir(parents=True)
    (path / "bin" / "python").symlink_to(sys.executable)
    (path / "bin" / "pip").write_text(f"#!{path.parent / 'elsewhere'}/bin/python\n")
    (path / "lib").mkdir()
    (path / "lib" / "decoy.txt").write_text("someone's work\n")


FOREIGN = {
    "other-python-environment": _foreign_environment,
    "plain-directory": _plain_directory,
    "file": _file,
    "moved-environment": _moved_environment,
}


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


def _environ(venv: str | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "ONDREL_VENV"}
    if venv is not None:
        env["ONDREL_VENV"] = venv
    return env


@pytest.mark.parametrize(
    ("setting", "expected"),
    [
        (None, "{root}/.venv"),
        ("", "{root}/.venv"),
        ("envs/a", "{cwd}/envs/a"),
        ("../b", "{cwd}/../b"),
        ("{tmp}/abs", "{tmp}/abs"),
    ],
    ids=["unset", "empty", "relative", "relative-up", "absolute"],
)
def test_the_environment_path_is_resolved_against_the_callers_directory(
    tmp_path: Path, setting: str | None, expected: str
) -> None:
    # Sourced once, then again after a change of directory, as a command that
    # starts another after its `cd` does: both see the same absolute path.
    cwd = tmp_path / "work"
    cwd.mkdir()
    names = {"root": str(ENV_SH.parents[1]), "cwd": str(cwd), "tmp": str(tmp_path)}
    venv = None if setting is None else setting.format(**names)
    proc = subprocess.run(
        ["bash", "-c", 'source "$1"; echo "$VENV"; cd /; source "$1"; echo "$VENV"', "resolve", str(ENV_SH)],
        cwd=cwd,
        env=_environ(venv),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [expected.format(**names)] * 2


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_uses_a_relative_ondrel_venv_from_the_callers_directory(tmp_path: Path, command: str) -> None:
    # A copy of the scripts in a stand-in repository whose .venv, and whose
    # folder of the same relative name, are someone's directories: the command
    # must pick the caller's path and refuse it by its absolute name, before
    # it builds anything.
    repo, cwd = tmp_path / "repo", tmp_path / "caller"
    shutil.copytree(SCRIPTS, repo / "scripts")
    for path in (repo / ".venv", repo / "envs" / "mine", cwd / "envs" / "mine"):
        path.parent.mkdir(parents=True, exist_ok=True)
        _plain_directory(path)
    proc = subprocess.run(
        [str(repo / "scripts" / command)],
        cwd=cwd,
        env=_environ("envs/mine"),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stderr.startswith(f"ondrel: {cwd}/envs/mine is not a Python 3.12 environment"), proc.stderr


# A stand-in for Python 3.12 on PATH: `-c` (the version check) succeeds;
# `-m venv DIR` makes an environment as venv does, its interpreter a link
# to this one and its pip naming DIR's interpreter on its #! line; pip does
# nothing.
FAKE_PYTHON312 = """#!/usr/bin/env bash
if [ "$1 $2" = "-m venv" ]; then
    mkdir -p "$3/bin"
    ln -sf "$(readlink -f "$0")" "$3/bin/python"
    printf '#!%s/bin/python\\n' "$3" >"$3/bin/pip"
fi
exit 0
"""


def test_a_moved_environment_that_the_scripts_made_is_made_again(tmp_path: Path) -> None:
    # After a move of the checkout, .venv's interpreter (a link to the base
    # installation) still ran, so the environment was taken as it was, and
    # its commands, which name the old place, could not start (exit 127).
    scripts, tools = tmp_path / "scripts", tmp_path / "tools"
    shutil.copytree(SCRIPTS, scripts)
    tools.mkdir()
    (tools / "python3.12").write_text(FAKE_PYTHON312)
    (tools / "python3.12").chmod(0o755)
    env = {**_environ(None), "PATH": f"{tools}:{os.environ['PATH']}"}

    def ensure_venv(venv: Path) -> subprocess.CompletedProcess[str]:
        script = 'source "$1"; VENV="$2"; ensure_venv'
        return subprocess.run(
            ["bash", "-c", script, "ensure_venv", str(scripts / "env.sh"), str(venv)],
            env=env,
            capture_output=True,
            text=True,
            timeout=60,
        )

    before, after = tmp_path / "before" / ".venv", tmp_path / "after" / ".venv"
    assert ensure_venv(before).returncode == 0
    (before / "installed-before").write_text("a package\n")
    before.parent.rename(after.parent)
    proc = ensure_venv(after)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.startswith(f"ondrel: {after} was made in {before} and has been moved or copied since"), (
        proc.stderr
    )
    assert (after / "bin" / "pip").read_text() == f"#!{after}/bin/python\n"
    assert not (after / "installed-before").exists()
    assert ensure_venv(after).stderr == ""  # taken as it is from now on
