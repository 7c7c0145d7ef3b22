"""ondrel is for CPython 3.12 only: the build refuses another interpreter,
and the built module refuses to load in one.

Another interpreter would not look for a file tagged for 3.12, so each child
loads the built file explicitly, with lazy symbol binding so that the loader
reaches the module's own version check instead of failing on a missing
symbol first.
"""

from __future__ import annotations

import glob
import os
import subprocess
import tomllib
from pathlib import Path

import pytest

import ondrel

ROOT = Path(__file__).resolve().parents[2]

CHILD = r"""
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
path = sys.argv[1]
module_spec = importlib.util.spec_from_file_location("ondrel", path, loader=importlib.machinery.ExtensionFileLoader("ondrel", path))
try:
    importlib.util.module_from_spec(module_spec)
except ImportError as e:
    expected = ("Python version mismatch: module was compiled for Python 3.12, "
                "but the interpreter version is incompatible: " + sys.version + ".")
    sys.exit(0 if str(e) == expected else "wrong message: " + str(e))
sys.exit("the module loaded")
"""


def _other_interpreters() -> list[str]:
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for python in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
        version = os.path.basename(os.path.dirname(os.path.dirname(python)))
        if not version.startswith("3.12"):
            found.append(python)
    return found


OTHERS = _other_interpreters()


@pytest.mark.skipif(not OTHERS, reason="no other Python interpreter is installed through pyenv")
@pytest.mark.parametrize("python", OTHERS, ids=lambda p: p.split(os.sep)[-3])
def test_other_interpreters_are_refused_with_the_version_message(python: str) -> None:
    result = subprocess.run([python, "-c", CHILD, ondrel.__file__], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def _version(python: str) -> tuple[int, ...]:
    return tuple(int(p) for p in python.split(os.sep)[-3].split("."))


# The nearest version on each side of 3.12, the likeliest to be tried.
NEIGHBOURS = [
    *sorted((p for p in OTHERS if _version(p) < (3, 12)), key=_version)[-1:],
    *sorted((p for p in OTHERS if _version(p) >= (3, 13)), key=_version)[:1],
]

# What the build needs (pyproject.toml: the build backend's requirements and
# the build extra, cmake and ninja), as scripts/env.sh installs it.
with open(ROOT / "pyproject.toml", "rb") as f:
    _meta = tomllib.load(f)
BUILD_REQUIREMENTS = [*_meta["build-system"]["requires"], *_meta["project"]["optional-dependencies"]["build"]]

# The sanitizer job's settings are for the 3.12 interpreter under test, not
# for the other interpreter, pip or the compiler it starts.
NOT_INHERITED = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "PYTHONPATH")


def _environ() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in NOT_INHERITED}


def _build_environment(python: str) -> Path:
    """A virtual environment of `python` with the build requirements in it.
    Kept under build/ from one run to the next (installing takes about a
    quarter of a minute), and made again when the requirements change."""
    venv = ROOT / "build" / "other-pythons" / ".".join(map(str, _version(python)))
    record = venv / "ondrel-build-requirements.txt"
    wanted = "\n".join(BUILD_REQUIREMENTS) + "\n"
    if record.exists() and record.read_text() == wanted:
        return venv
    for cmd in (
        [python, "-m", "venv", "--clear", str(venv)],
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet", *BUILD_REQUIREMENTS],
    ):
        done = subprocess.run(cmd, env=_environ(), capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{' '.join(cmd)}:\n{done.stdout}{done.stderr}"
    record.write_text(wanted)
    return venv


@pytest.mark.skipif(not NEIGHBOURS, reason="no other Python interpreter is installed through pyenv")
@pytest.mark.parametrize("python", NEIGHBOURS, ids=lambda p: p.split(os.sep)[-3])
def test_a_build_for_another_interpreter_is_refused_with_a_message(python: str, tmp_path: Path) -> None:
    # What `pip install --ignore-requires-python .` does under that Python,
    # with the build requirements already in place instead of in an isolated
    # environment of their own.
    venv = _build_environment(python)
    other = str(venv / "bin" / "python")
    site = tmp_path / "site"  # where pip would install the module
    build = subprocess.run(
        [other, "-m", "pip", "install", "--no-build-isolation", "--ignore-requires-python", "--no-deps"]
        + ["--target", str(site), "-C", f"build-dir={tmp_path / 'build'}", str(ROOT)],
        cwd=tmp_path,
        env=_environ(),
        capture_output=True,
        text=True,
        timeout=900,
    )
    output = " ".join((build.stdout + build.stderr).split())  # CMake wraps its messages
    version = ".".join(map(str, _version(python)))
    assert build.returncode != 0, output[-2000:]
    assert f"ondrel builds only for CPython 3.12 (found {version}, {other});" in output, output[-2000:]
    assert not list(site.glob("ondrel*")), "a module was installed"
