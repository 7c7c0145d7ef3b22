"""scripts/test tells what its run did: a passing run prints a line per step
and a summary of what ran (counts per suite, the kernel paths run and
skipped), not the tools' own output; a failing step prints its output in
full and, last, a line naming the steps that did not run; ONDREL_VERBOSE=1
prints everything. A selection that matched no test fails with a line that
says so, and the sanitizer job that follows the plain suite is announced
with the way to skip it.

Each case runs a copy of the scripts in a stand-in repository, with a
stand-in environment (ONDREL_VENV) whose tools only log how they were
called: its `python` answers pytest with a report and the exit status the
case asks for, CTest prints a line per test and leaves GoogleTest's report
of a few tests on three paths, and the sanitizer job is a stub that logs its
arguments (or the real script, on the same tools). Nothing is built.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import load_file, script_environ

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"

# Every tool scripts/test starts from the environment; each logs its call.
# `python -m pytest` prints a report and exits with $FAKE_PYTEST_STATUS; a
# script of the repository's (scripts/summarize_gtest.py) runs in the real
# interpreter; `python -c` (the version and install checks) succeeds. cmake
# and pip print what a build prints. ctest prints a line per test, leaves
# $FAKE_REPORT where GTEST_OUTPUT says, and exits with $FAKE_CTEST_STATUS,
# naming a failed test if that is not 0. A call that matches the pattern
# $FAKE_FAILING ("ruff check*", say) fails. Everything else succeeds.
FAKE_TOOL = """#!/usr/bin/env bash
tool="$(basename "$0")"
echo "$tool $*" >>"$(dirname "$0")/../calls.log"
case "$tool $*" in ${FAKE_FAILING:-"-"}) echo "$tool: the failure in full"; exit 1 ;; esac
if [ "$tool" = python ]; then
    case "${1:-}" in *.py) exec "$REAL_PYTHON" "$@" ;; esac
    if [ "${1:-}" = -m ] && [ "${2:-}" = pytest ]; then
        echo "tests/python/test_a.py ...                              [100%]"
        if [ "$FAKE_PYTEST_STATUS" = 1 ]; then
            echo "___ test_a_fails ___"
            echo "E   assert 'the failure in full' == ''"
            echo "=== 1 failed, 2 passed in 0.01s ==="
        else
            echo "=== 3 passed in 0.01s ==="
        fi
        exit "$FAKE_PYTEST_STATUS"
    fi
    if [ "${1:-}" = -m ] && [ "${2:-}" = pip ]; then echo "pip chatter"; fi
fi
if [ "$tool" = cmake ]; then echo "[1/1] cmake and ninja chatter"; fi
if [ "$tool" = ctest ]; then
    for i in $(seq 1 600); do echo "  $i/600 Test #$i: Chatter.Case$i ...   Passed"; done
    cp "$FAKE_REPORT" "${GTEST_OUTPUT#json:}"
    if [ "$FAKE_CTEST_STATUS" != 0 ]; then
        echo "Kernels.Broken: Expected equality, the failure in full"
        echo "The following tests FAILED:"
        echo "    601 - Kernels.Broken (Failed)"
    fi
    exit "$FAKE_CTEST_STATUS"
fi
exit 0
"""
TOOLS = ["python", "ruff", "clang-format", "cmake", "ctest"]
STUB = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$ONDREL_VENV/calls.log"
"""


def _gtest_report() -> dict:
    """GoogleTest's JSON report of a few tests: two plain ones, one that
    skipped for a reason of its own, and three on each kernel path, the
    AVX-512 ones skipped as on a CPU without it."""

    def test(name: str, skipped: bool = False) -> dict:
        return {"name": name, "status": "RUN", "result": "SKIPPED" if skipped else "COMPLETED"}

    per_path = [
        test(f"{case}/{path}{suffix}", skipped=path == "avx512")
        for path in ("portable", "avx2", "avx512")
        for case, suffix in (("Matches", "_nn_square"), ("Matches", "_tn_tall"), ("Loops", ""))
    ]
    return {
        "testsuites": [
            {"name": "FromList", "testsuite": [test("Copies"), test("Falls"), test("Skips", skipped=True)]},
            {"name": "AllPaths/Gemm", "testsuite": per_path},
        ]
    }


NO_MATCH = "ondrel: no test matched the selection"
SANITIZER_NEXT = "ondrel: now the sanitizer job"
NOT_RUN = "ondrel: the run stopped "
# What the stand-in tools print that a passing run must not show.
CHATTER = ("Chatter.Case", "cmake and ninja chatter", "pip chatter")


@pytest.fixture
def repo(tmp_path: Path) -> Path:
    root = tmp_path / "repo"
    shutil.copytree(SCRIPTS, root / "scripts")
    for stub in ("check_no_fma", "test-sanitize"):
        (root / "scripts" / stub).write_text(STUB)
    (root / "scripts" / "check_no_fma").write_text(
        STUB + 'echo "check_no_fma: ondrel.so: 0 fused multiply-add instructions (9 AVX-512 multiplies)"\n'
    )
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
    (tmp_path / "report.json").write_text(json.dumps(_gtest_report()))
    return root


def run_test_script(
    repo: Path,
    args: list[str],
    pytest_status: int,
    sanitize: str | None,
    ctest_status: int = 0,
    verbose: bool = False,
    command: str = "test",
    failing: str = "",
):
    env = script_environ(
        ONDREL_VENV=str(repo.parent / "venv"),
        FAKE_PYTEST_STATUS=str(pytest_status),
        FAKE_CTEST_STATUS=str(ctest_status),
        FAKE_FAILING=failing,
        FAKE_REPORT=str(repo.parent / "report.json"),
        REAL_PYTHON=sys.executable,
        CXX="true",  # no sanitizer runtime to preload into the stand-in tools
    )
    if sanitize is not None:
        env["ONDREL_SANITIZE"] = sanitize
    if verbose:
        env["ONDREL_VERBOSE"] = "1"
    proc = subprocess.run(
        [str(repo / "scripts" / command), *args], env=env, capture_output=True, text=True, timeout=120
    )
    log = (repo.parent / "venv" / "calls.log").read_text().splitlines()
    return proc, [line for line in log if line.startswith("test-sanitize")]


def _messages(stderr: str) -> list[str]:
    """The scripts' own lines on stderr, but for those that say a step is
    starting (they end in "...")."""
    return [line for line in stderr.splitlines() if line.startswith("ondrel: ") and not line.endswith("...")]


@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(
    ("args", "pytest_status", "sanitize", "status", "says", "sanitizer_run"),
    [
        (["-k", "nothing_by_this_name"], 5, None, 5, [NO_MATCH, NOT_RUN], []),
        (["-k", "nothing_by_this_name"], 5, "0", 5, [NO_MATCH], []),
        (["-k", "env"], 0, None, 0, [SANITIZER_NEXT], ["test-sanitize -k env"]),
        (["-k", "env"], 0, "0", 0, [], []),
        ([], 1, None, 1, [NOT_RUN], []),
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
    ours = _messages(proc.stderr)
    assert len(ours) == len(says) and all(line.startswith(s) for line, s in zip(ours, says)), proc.stderr
    for line in ours:
        if line.startswith(NO_MATCH):
            assert " ".join(args) in line  # names the selection
        if line.startswith(SANITIZER_NEXT):
            assert "(ONDREL_SANITIZE=0 skips it)" in line
    assert sanitizer_calls == sanitizer_run


# The summary's lines, as scripts/test and scripts/test-sanitize print them
# at the end of a passing run (after its header line).
PLAIN_SUMMARY = [
    "lint ",
    "C++ tests  8 passed, 4 skipped (build/cpp, ",
    "kernel paths  run: portable (3 tests), avx2 (3); skipped on this CPU: avx512 (3 tests)",
    "FMA check  ondrel.so: 0 fused multiply-add instructions (9 AVX-512 multiplies)",
    "Python tests  3 passed in 0.01s",
]
SANITIZER_SUMMARY = [
    "C++ tests, ASan+UBSan  8 passed, 4 skipped (build/sanitize/cpp, ",
    "kernel paths, ASan+UBSan  run: portable (3 tests), avx2 (3); skipped on this CPU: avx512 (3 tests)",
    "C++ tests, TSan  8 passed, 4 skipped (build/sanitize/cpp-thread, ",
    "kernel paths, TSan  run: portable (3 tests), avx2 (3); skipped on this CPU: avx512 (3 tests)",
    "Python tests, ASan+UBSan  3 passed in 0.01s",
]


def _summary(stdout: str) -> list[str]:
    """The summary at the end of the output, with each run of spaces as one."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("ondrel: all passed."))
    return [" ".join(line.split()) for line in lines[start + 1 :]]


@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(
    ("sanitize", "expected"),
    [("0", PLAIN_SUMMARY), (None, PLAIN_SUMMARY + SANITIZER_SUMMARY)],
    ids=["without-sanitizer", "with-sanitizer"],
)
def test_a_passing_run_prints_what_ran_and_not_the_tools_output(
    repo: Path, sanitize: str | None, expected: list[str]
) -> None:
    shutil.copy(SCRIPTS / "test-sanitize", repo / "scripts" / "test-sanitize")
    proc, _ = run_test_script(repo, ["-k", "env"], 0, sanitize)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    output = proc.stdout + proc.stderr
    assert not [line for line in output.splitlines() if any(c in line for c in CHATTER)], output
    assert len(output.splitlines()) <= 60, output
    summary = _summary(proc.stdout)
    assert len(summary) == len(expected), proc.stdout
    for line, start in zip(summary, expected):
        assert line.startswith(" ".join(start.split())), proc.stdout
    calls = (repo.parent / "venv" / "calls.log").read_text().splitlines()
    pytest_calls = [c for c in calls if c.startswith("python -m pytest")]
    assert pytest_calls and all(c.endswith("-k env") for c in pytest_calls)  # passed through


@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(
    ("ctest_status", "pytest_status", "shown"),
    [
        (8, 0, ["Kernels.Broken: Expected equality, the failure in full", "600/600 Test #600: Chatter.Case600"]),
        (0, 1, ["E   assert 'the failure in full' == ''", "=== 1 failed, 2 passed in 0.01s ==="]),
    ],
    ids=["cpp-test", "python-test"],
)
def test_a_failure_is_printed_in_full(repo: Path, ctest_status: int, pytest_status: int, shown: list[str]) -> None:
    proc, _ = run_test_script(repo, [], pytest_status, "0", ctest_status=ctest_status)
    assert proc.returncode != 0
    for line in shown:
        assert line in proc.stdout, proc.stdout + proc.stderr
    assert "ondrel: all passed." not in proc.stdout


# A step that fails ends the run, and its last line names the steps that
# did not run: pytest's report used to be the last word, and said nothing of
# the sanitizer job after it. Each case fails one step (a stand-in call);
# a failure in the last step leaves nothing unsaid.
TEST_STEPS = ["the C++ tests", "the module's build", "the FMA check", "the Python tests", "the sanitizer job"]


@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(
    ("command", "sanitize", "failing", "not_run"),
    [
        ("test", None, "ruff check*", TEST_STEPS),
        ("test", None, "clang-format *", TEST_STEPS),
        ("test", None, "ctest *", TEST_STEPS[1:]),
        ("test", None, "python -m pip *", TEST_STEPS[2:]),
        ("test", None, "python -m pytest*", TEST_STEPS[4:]),
        ("test", "0", "ctest *", TEST_STEPS[1:4]),
        ("test", "0", "python -m pytest*", []),
        ("test-sanitize", None, "ctest *", ["the C++ tests under TSan", "the Python tests under ASan+UBSan"]),
        ("test-sanitize", None, "python -m pytest*", []),
    ],
    ids=[
        "lint",
        "clang-format",
        "cpp-tests",
        "module-build",
        "python-tests",
        "cpp-tests-without-sanitizer",
        "python-tests-without-sanitizer",
        "sanitizer-cpp-tests",
        "sanitizer-python-tests",
    ],
)
def test_a_failing_step_names_the_steps_it_did_not_run(
    repo: Path, command: str, sanitize: str | None, failing: str, not_run: list[str]
) -> None:
    shutil.copy(SCRIPTS / "test-sanitize", repo / "scripts" / "test-sanitize")
    proc, _ = run_test_script(repo, [], 0, sanitize, command=command, failing=failing)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    said = [line for line in proc.stderr.splitlines() if line.startswith(NOT_RUN)]
    if not not_run:
        assert said == [], proc.stderr
        return
    assert said == [proc.stderr.splitlines()[-1]], proc.stderr  # one line, the last
    assert said[0].endswith("; not run: " + ", ".join(not_run)), proc.stderr


def _cannot_run(repo: Path, tool: str) -> None:
    """The tool's script names an interpreter that is gone, as a moved
    environment's scripts do: the shell cannot start it (status 127)."""
    (repo.parent / "venv" / "bin" / tool).write_text("#!/nowhere/bin/python\n")


# The way to fix what lint found is shown when a linter found something,
# and only then: a linter that could not start at all once got the hint to
# run ruff.
@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(
    ("failing", "cannot_run", "status", "hint"),
    [
        ("ruff check*", "", 1, True),
        ("clang-format *", "", 1, True),
        ("", "clang-format", 127, False),
        ("", "ruff", 127, False),
    ],
    ids=["ruff-found-something", "clang-format-found-something", "clang-format-cannot-run", "ruff-cannot-run"],
)
def test_the_lint_hint_follows_what_lint_found(
    repo: Path, failing: str, cannot_run: str, status: int, hint: bool
) -> None:
    if cannot_run:
        _cannot_run(repo, cannot_run)
    proc, _ = run_test_script(repo, [], 0, "0", failing=failing)
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert f"failed (exit status {status})" in proc.stderr, proc.stderr
    assert ("ondrel: to fix, run: " in proc.stderr) == hint, proc.stderr


@pytest.mark.skipif(not Path("/usr/include/gtest/gtest.h").exists(), reason="scripts/test would install GoogleTest")
def test_verbose_prints_the_tools_output(repo: Path) -> None:
    proc, _ = run_test_script(repo, [], 0, "0", verbose=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for chatter in CHATTER:
        assert chatter in proc.stdout, proc.stdout


def _summarize_gtest():
    return load_file("summarize_gtest", SCRIPTS / "summarize_gtest.py")


@pytest.mark.parametrize(
    ("params", "line"),
    [
        (
            ["portable", "avx2", "avx512", "portable_nn_square", "avx2_nn_square", "avx512_nn_square"],
            "run: portable (2 tests), avx2 (2), avx512 (2); skipped on this CPU: none",
        ),
        (
            ["avx2", "emulated_avx2", "trial", "emulated_trial", "emulated_avx2_nn_square", "trial_nn_square"],
            "run: avx2 (1 test), emulated_avx2 (2), emulated_trial (1); skipped on this CPU: trial (2 tests)",
        ),
    ],
    ids=["paths", "paths-and-emulated-twins"],
)
def test_the_kernel_paths_are_read_from_the_test_names(params: list[str], line: str) -> None:
    # A path's tests are named by its name alone or its name, "_" and the
    # case; a twin's name contains its path's ("emulated_avx2"). Every test
    # of "trial" skips, as on a CPU without it.
    tests = [("AllPaths/Gemm", f"Matches/{p}", "skipped" if p.startswith("trial") else "passed") for p in params]
    tests.append(("FromList", "Copies", "passed"))
    assert _summarize_gtest().paths_line(tests) == line
