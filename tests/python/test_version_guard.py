"""The built module refuses every interpreter other than 3.12.

Another interpreter would not look for a file tagged for 3.12, so each child
loads the built file explicitly, with lazy symbol binding so that the loader
reaches the module's own version check instead of failing on a missing
symbol first.
"""

from __future__ import annotations

import glob
import os
import subprocess

import pytest

import ondrel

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
