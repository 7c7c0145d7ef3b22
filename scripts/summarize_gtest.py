"""Summarizes the JSON reports GoogleTest wrote into a directory (one per
process that ran tests: GTEST_OUTPUT=json:DIR/) in two lines, for the test
commands' summary: the counts, and the kernel paths the tests ran on.

    503 passed, 2 skipped
    run: portable (150 tests), avx2 (150); skipped on this CPU: avx512 (150 tests)

The kernel paths are read from the names of the tests that run on every
path (instantiated as AllPaths/...): each one's parameter is a path's name,
alone or followed by "_" and the case, so a path's name is a parameter that
extends no other. A path whose every test skipped is one this CPU lacks.

    python scripts/summarize_gtest.py DIR
"""

from __future__ import annotations

import json
import sys
from collections import Counter
from pathlib import Path

# The instantiation prefix of the tests that run on every kernel path.
PER_PATH = "AllPaths/"


def results(directory: Path) -> list[tuple[str, str, str]]:
    """(suite, test, outcome) of every test that ran; outcome is passed,
    failed or skipped."""
    out = []
    for report in sorted(directory.glob("*.json")):
        for suite in json.loads(report.read_text()).get("testsuites", []):
            for test in suite.get("testsuite", []):
                if test.get("status") != "RUN":
                    continue
                if test.get("failures"):
                    outcome = "failed"
                elif test.get("result") == "SKIPPED":
                    outcome = "skipped"
                else:
                    outcome = "passed"
                out.append((suite["name"], test["name"], outcome))
    return out


def counts_line(tests: list[tuple[str, str, str]]) -> str:
    counts = Counter(outcome for _, _, outcome in tests)
    parts = [f"{counts[o]} {o}" for o in ("passed", "failed", "skipped") if counts[o] or o == "passed"]
    return ", ".join(parts)


def paths_line(tests: list[tuple[str, str, str]]) -> str:
    params = [(name.rpartition("/")[2], outcome) for suite, name, outcome in tests if suite.startswith(PER_PATH)]
    if not params:
        return "no test names a kernel path"
    names = {p for p, _ in params}
    paths = {p for p in names if not any(p.startswith(q + "_") for q in names)}
    ran: dict[str, int] = {}  # first appearance keeps the tests' order of paths
    skipped: dict[str, int] = {}
    for param, outcome in params:
        path = max((p for p in paths if param == p or param.startswith(p + "_")), key=len)
        ran.setdefault(path, 0)
        skipped.setdefault(path, 0)
        if outcome == "skipped":
            skipped[path] += 1
        else:
            ran[path] += 1

    def listed(table: dict[str, int]) -> str:
        items = [
            f"{p} ({n} test{'' if n == 1 else 's'})" if i == 0 else f"{p} ({n})"
            for i, (p, n) in enumerate(table.items())
        ]
        return ", ".join(items) or "none"

    run_paths = {p: n for p, n in ran.items() if n}
    skipped_paths = {p: n for p, n in skipped.items() if not ran[p]}
    return f"run: {listed(run_paths)}; skipped on this CPU: {listed(skipped_paths)}"


def main() -> int:
    tests = results(Path(sys.argv[1]))
    if not tests:
        print("the test binary wrote no report")
        return 0
    print(counts_line(tests))
    print(paths_line(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
