"""examples/train_words.py, run as a user runs it, on a tiny word list for a few steps."""

from __future__ import annotations

import gzip
import re
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "train_words.py"
WORDS = """ant bee cat dog eel fox gnu hen ibis jay kiwi lark mole newt owl pig quail rat seal toad"""
# The start of a PNG image: its first line, "\x89PNG", is not UTF-8, and the
# words the rest would read as (a garbled chunk name, say) must not be trained on.
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(13) + b"\nidat\niend\n"
FAST = ["--steps", "40", "--batch", "8", "--emb", "4", "--hidden", "16", "--seed", "3"]

# Runs the script with tqdm and matplotlib hidden, as if they were not installed.
WITHOUT_EXTRAS = """
import runpy, sys
sys.modules["tqdm"] = None
sys.modules["matplotlib"] = None
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run(*args: str | Path, without_extras: bool = False) -> subprocess.CompletedProcess[str]:
    prefix = ["-c", WITHOUT_EXTRAS] if without_extras else []
    return subprocess.run(
        [sys.executable, *prefix, str(SCRIPT), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


@pytest.fixture
def words(tmp_path: Path) -> Path:
    path = tmp_path / "words.txt"
    path.write_text("\n".join(WORDS.split()) + "\n")
    return path


def final_losses(stdout: str) -> tuple[float, float]:
    train = re.search(r"^final training loss +(\S+)", stdout, re.MULTILINE)
    val = re.search(r"^final validation loss +(\S+)", stdout, re.MULTILINE)
    assert train and val, stdout
    return float(train[1]), float(val[1])


def test_trains_plots_and_samples(words: Path, tmp_path: Path) -> None:
    pytest.importorskip("tqdm")
    pytest.importorskip("matplotlib")
    plot = tmp_path / "out" / "loss.png"
    res = run("--data", words, *FAST, "--plot", plot, "--samples", "7")
    assert res.returncode == 0, res.stderr
    assert "Traceback" not in res.stderr
    train, val = final_losses(res.stdout)
    assert 0.0 < train < 3.4 and 0.0 < val < 5.0  # finite and not far from the uniform guess, ln 27
    assert f"loss plot: {plot}" in res.stdout
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    sampled = res.stdout.split("7 sampled words", 1)[1].splitlines()[1].split()
    assert len(sampled) == 7 and all(re.fullmatch(r"[a-z]+|\(empty\)", w) for w in sampled), res.stdout
    assert "loss=" in res.stderr  # the progress bar shows the loss


def test_same_seed_same_run(words: Path, tmp_path: Path) -> None:
    first, second = (run("--data", words, *FAST, "--plot", tmp_path / f"{i}.png", without_extras=True) for i in (1, 2))
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr

    def strip_timing(out: str) -> str:
        return re.sub(r"done in .*", "", out)

    assert strip_timing(first.stdout) == strip_timing(second.stdout)


def test_runs_without_tqdm_and_matplotlib(words: Path, tmp_path: Path) -> None:
    plot = tmp_path / "loss.png"
    res = run("--data", words, *FAST, "--plot", plot, without_extras=True)
    assert res.returncode == 0, res.stderr
    assert re.search(r"^step +40/40 +loss \S+", res.stdout, re.MULTILINE), res.stdout
    assert "matplotlib is not installed" in res.stdout
    assert not plot.exists()
    final_losses(res.stdout)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda path: None, r"data file \S+ not found"),
        (lambda path: path.write_text(""), r"data file \S+ holds no words"),
        (lambda path: path.write_text("42\nit's\ncafé\n\n", encoding="utf-8"), r"data file \S+ holds no words"),
        (lambda path: path.write_text("one\n"), r"data file \S+ holds only one word"),
        (lambda path: path.mkdir(), r"cannot read data file \S+: Is a directory"),
        (lambda path: path.write_bytes(PNG), r"data file \S+ is not a text file: byte 0x89 at offset 0 is not UTF-8"),
        (
            lambda path: path.write_bytes(gzip.compress(b"ant\nbee\n", mtime=0)),
            r"data file \S+ is not a text file: byte 0x8b at offset 1 is not UTF-8",
        ),
        (
            lambda path: path.write_bytes(b"ant\nbee\x00\ncat\n"),
            r"data file \S+ is not a text file: it holds a NUL byte at offset 7",
        ),
        (
            lambda path: path.write_bytes("ant\ncafé\nbee\n".encode("latin-1")),
            r"data file \S+ is not a text file: byte 0xe9 at offset 7",
        ),
    ],
    ids=["missing", "empty", "no-a-z-words", "one-word", "directory", "png", "gzip", "nul-byte", "latin-1"],
)
def test_unusable_data_file_gets_one_line(tmp_path: Path, make: Callable[[Path], object], message: str) -> None:
    path = tmp_path / "words.txt"
    make(path)
    res = run("--data", path, *FAST, "--plot", tmp_path / "loss.png")
    assert res.returncode == 1
    lines = res.stderr.splitlines()
    assert len(lines) == 1 and re.fullmatch(r"train_words\.py: error: " + message + ".*", lines[0]), res.stderr
    assert res.stdout == ""


@pytest.mark.parametrize(
    "flag", [["--steps", "0"], ["--batch", "-1"], ["--lr", "0"], ["--hidden", "x"]], ids=lambda f: " ".join(f)
)
def test_bad_flag_is_refused_by_the_parser(flag: list[str], words: Path) -> None:
    res = run("--data", words, *flag)
    assert res.returncode == 2
    assert "Traceback" not in res.stderr and f"argument {flag[0]}" in res.stderr


# Runs the script with matplotlib's Agg backend and prints the legend of every
# figure it saves, so a test can read what the plot says.
SHOW_LEGEND = """
import runpy, sys
import matplotlib
matplotlib.use("Agg")
from matplotlib.figure import Figure
save = Figure.savefig
def savefig(self, *args, **kwargs):
    for ax in self.axes:
        print("legend:", " | ".join(t.get_text() for t in ax.get_legend().get_texts()))
    return save(self, *args, **kwargs)
Figure.savefig = savefig
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_plot_legend_states_the_real_validation_count(words: Path, tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    res = subprocess.run(
        [sys.executable, "-c", SHOW_LEGEND, str(SCRIPT), "--data", words, *FAST, "--plot", tmp_path / "loss.png"],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert res.returncode == 0, res.stderr
    examples = re.search(r"validation words \(([\d,]+) examples\)", res.stdout)
    assert examples, res.stdout
    legend = re.search(r"^legend: .*$", res.stdout, re.MULTILINE)
    assert legend and f"validation ({examples[1]} examples)" in legend[0], res.stdout


@pytest.mark.parametrize(
    ("lines", "flags", "expected"),
    [
        (["ant", "bee"], [], r"^split: 1 training word \(\d+ examples\), 1 validation word \("),
        (WORDS.split(), ["--samples", "1"], r"^1 sampled word \(\d not in the word list\):$"),
        (WORDS.split(), ["--lr", "100"], r", lr 100 then 10 from step "),
        (WORDS.split(), ["--lr", "0.5"], r", lr 0.5 then 0.05 from step "),
        (
            ["Café", *WORDS.split()[:5], "NAÏVE", "Über", "", "two words"],
            [],
            r"^skipped 4 lines that are not words of the letters a-z: line 1 'Café', line 7 'NAÏVE', line 8 'Über', …$",
        ),
        (["ant", "x1", "bee"], [], r"^skipped 1 line that is not a word of the letters a-z: line 2 'x1'$"),
        (
            ["ant", "x1", "bee", "y2"],
            [],
            r"^skipped 2 lines that are not words of the letters a-z: line 2 'x1', line 4 'y2'$",
        ),
    ],
    ids=[
        "one-training-word",
        "one-sample",
        "integral-rate",
        "fractional-rate",
        "skipped-lines",
        "one-skipped",
        "two-skipped",
    ],
)
def test_report_lines(tmp_path: Path, lines: list[str], flags: list[str], expected: str) -> None:
    path = tmp_path / "words.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    res = run("--data", path, *FAST, "--samples", "0", "--plot", tmp_path / "loss.png", *flags, without_extras=True)
    assert res.returncode == 0, res.stderr
    assert re.search(expected, res.stdout, re.MULTILINE), res.stdout


def test_help_says_which_words_are_kept() -> None:
    res = run("--help")
    assert res.returncode == 0, res.stderr
    text = " ".join(res.stdout.split())
    assert "lower-cased" in text and "only the letters a-z" in text, res.stdout
