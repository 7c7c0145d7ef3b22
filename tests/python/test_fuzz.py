"""Random call sequences over the whole Python surface, in a child interpreter.

The state machine lives in children/fuzz_surface.py; it runs in its own
process, so that a crash (a signal, or a sanitizer's abort) fails this test
and shows the calls that led to it instead of ending the test session.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).parent / "children" / "fuzz_surface.py"


@pytest.mark.slow
def test_random_call_sequences_end_only_in_results_or_documented_errors(tmp_path: Path) -> None:
    log = tmp_path / "calls.py"
    proc = subprocess.run([sys.executable, str(CHILD), "--log", str(log)], capture_output=True, text=True, timeout=1800)
    if proc.returncode != 0:
        how = f"was killed by signal {-proc.returncode}" if proc.returncode < 0 else f"exited with {proc.returncode}"
        calls = log.read_text() if log.exists() else "(no log)"
        pytest.fail(
            f"the fuzzing child {how}\n"
            f"--- calls of the last example, the last one running when it ended ---\n{calls}\n"
            f"--- stdout ---\n{proc.stdout[-20000:]}\n--- stderr ---\n{proc.stderr[-20000:]}",
            pytrace=False,
        )
    print(proc.stdout)
