"""Which ondrel the suite tests. The report's header names the file Python
imports as ondrel. The project's scripts name the module they installed
(ONDREL_TESTED_MODULE), and a run that would import another file (a stray
build in a directory on the path, such as this one, which pytest puts
first) stops before any test runs, naming both: the tests would otherwise
pass or fail for a module that no script built."""

from __future__ import annotations

import importlib.util
import os

import pytest


def _imported_file() -> str | None:
    """The file `import ondrel` loads, with the path as the tests see it."""
    found = importlib.util.find_spec("ondrel")
    return found.origin if found is not None else None


def pytest_configure(config: pytest.Config) -> None:
    expected = os.environ.get("ONDREL_TESTED_MODULE", "")
    found = _imported_file()
    if expected and not (found is not None and os.path.exists(found) and os.path.samefile(found, expected)):
        raise pytest.UsageError(
            f"the tests would import ondrel from {found}, not from {expected}, the module these scripts installed;"
            " remove the other one (a build left in a directory on the path) and run again"
        )


def pytest_report_header(config: pytest.Config) -> str:
    installed = " (the module these scripts installed)" if os.environ.get("ONDREL_TESTED_MODULE") else ""
    return f"ondrel: {_imported_file()}{installed}"
