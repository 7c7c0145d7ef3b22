"""Train a character-level model on a word list with ondrel, then make up new words.

The model reads the previous `--block-size` characters of a word and predicts
the next one: each character is looked up in an embedding table, the looked-up
rows are laid side by side, a tanh hidden layer follows, and a softmax over the
27 symbols (a-z and "." for the end of a word) gives the loss. ondrel builds the
graph and computes the gradients; everything else (data, batching, the loop,
reporting, sampling) is plain Python.

    python examples/train_words.py                 # the defaults: 7 s on a Zen 5, 15 on a Skylake-SP
    python examples/train_words.py --steps 2000    # a quick look

tqdm (progress bar) and matplotlib (loss plot) are optional: without them the
script prints its progress and skips the plot.
"""

from __future__ import annotations

import argparse
import math
import random
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path

import ondrel

try:
    from tqdm import tqdm
except ImportError:  # plain prints instead of a progress bar
    tqdm = None

HERE = Path(__file__).resolve().parent
DEFAULT_DATA = HERE / "data" / "words.txt"
DEFAULT_PLOT = HERE.parent / "build" / "train_words_loss.png"

END = "."  # stands before the first letter (as padding) and after the last
ALPHABET = END + "abcdefghijklmnopqrstuvwxyz"
VOCAB = len(ALPHABET)
CODE = {ch: i for i, ch in enumerate(ALPHABET)}

VAL_FRACTION = 0.1  # of the words, held out for validation
TRAIN_SAMPLE = 20_000  # training examples scored at the end (the whole set would take long)
CURVE_SAMPLE = 1_000  # validation examples scored for each point of the curve
CURVE_POINTS = 50  # validation points on the curve
EVAL_CHUNK = 4_096  # rows per forward pass when scoring
MAX_WORD = 30  # longest word the sampler makes


class DataError(Exception):
    """A data file that cannot be used; the message is shown as it is."""


def at_least(low: int) -> Callable[[str], int]:
    """An argparse type: an integer not below `low`."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value

    return parse


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0.0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each flag's default, except where the help text explains it."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        return action.help if action.default is None else super()._get_help_string(action)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Train a character-level model on a word list and sample new words.",
        formatter_class=HelpFormatter,
    )
    p.add_argument(
        "--data",
        type=Path,
        default=DEFAULT_DATA,
        metavar="PATH",
        help="word list, UTF-8 text with one word per line; each line is lower-cased and kept if it then holds only the letters a-z "
        "(blank lines are ignored, other lines are skipped and counted)",
    )
    p.add_argument("--steps", type=at_least(1), default=30_000, metavar="N", help="training steps")
    p.add_argument("--block-size", type=at_least(1), default=4, metavar="N", help="characters of context")
    p.add_argument("--emb", type=at_least(1), default=16, metavar="N", help="embedding width per character")
    p.add_argument("--hidden", type=at_least(1), default=256, metavar="N", help="hidden layer width")
    p.add_argument("--batch", type=at_least(1), default=32, metavar="N", help="examples per step")
    p.add_argument("--lr", type=positive_float, default=0.1, metavar="LR", help="learning rate")
    p.add_argument(
        "--lr-decay-step",
        type=at_least(1),
        default=None,
        metavar="N",
        help="step from which the learning rate is a tenth of --lr (default: three quarters of --steps)",
    )
    p.add_argument("--seed", type=int, default=42, help="seed for the split, initial weights, batches and samples")
    p.add_argument("--plot", type=Path, default=DEFAULT_PLOT, metavar="PATH", help="where the loss plot (PNG) goes")
    p.add_argument("--samples", type=at_least(0), default=20, metavar="N", help="words to sample at the end")
    args = p.parse_args(argv)
    if args.lr_decay_step is None:
        args.lr_decay_step = max(1, args.steps * 3 // 4)
    return args


# How many skipped lines a report quotes.
SKIPPED_SHOWN = 3


def load_words(path: Path) -> tuple[list[str], list[tuple[int, str]]]:
    """The words of a file, one per line, lower-cased, and the lines skipped.

    A line is kept when, stripped and lower-cased, it is made only of the
    letters a-z; blank lines are ignored. Every other line is skipped and
    returned as (line number, text), so the caller can say what went.
    """
    try:
        raw = path.read_bytes()
    except FileNotFoundError:
        raise DataError(f"data file {path} not found") from None
    except OSError as e:
        raise DataError(f"cannot read data file {path}: {e.strerror}") from None
    text = as_text(path, raw)
    letters = set(ALPHABET[1:])
    words: list[str] = []
    skipped: list[tuple[int, str]] = []
    for number, line in enumerate(text.splitlines(), 1):
        word = line.strip().lower()
        if word and set(word) <= letters:
            words.append(word)
        elif word:
            skipped.append((number, line.strip()))
    if not words:
        detail = f"; {describe_skipped(skipped)}" if skipped else ""
        raise DataError(f"data file {path} holds no words (expected one a-z word per line{detail})")
    if len(words) < 2:
        raise DataError(f"data file {path} holds only one word; training and validation need at least two")
    return words, skipped


def as_text(path: Path, raw: bytes) -> str:
    """The file's contents as text, refused unless they are UTF-8 without NUL
    bytes. A compressed or image file passed by mistake would otherwise be
    read as a few garbled lines, some of which pass for words, and trained on."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise DataError(
            f"data file {path} is not a text file: byte 0x{raw[e.start]:02x} at offset {e.start:,} is not UTF-8"
        ) from None
    nul = raw.find(b"\0")
    if nul >= 0:
        raise DataError(f"data file {path} is not a text file: it holds a NUL byte at offset {nul:,}")
    return text


def describe_skipped(skipped: Sequence[tuple[int, str]]) -> str:
    """Why and how many lines were skipped, with the first few of them."""
    shown = ", ".join(f"line {n} {text!r}" for n, text in skipped[:SKIPPED_SHOWN])
    more = ", …" if len(skipped) > SKIPPED_SHOWN else ""
    what = "that is not a word" if len(skipped) == 1 else "that are not words"
    return f"skipped {count(len(skipped), 'line')} {what} of the letters a-z: {shown}{more}"


def examples(words: Sequence[str], block: int) -> tuple[list[tuple[int, ...]], list[int]]:
    """Every (context, next character) pair of the words: `block` codes in, one code out."""
    xs: list[tuple[int, ...]] = []
    ys: list[int] = []
    for word in words:
        context = (0,) * block
        for ch in word + END:
            xs.append(context)
            ys.append(CODE[ch])
            context = context[1:] + (CODE[ch],)
    return xs, ys


class Model:
    """Embedding, tanh hidden layer, linear output: logits over the 27 symbols."""

    def __init__(self, block: int, emb: int, hidden: int, rng: random.Random) -> None:
        self.block = block
        # Tensor.randn has no seed (every call returns the same values), so the
        # initial weights are drawn here, from the seeded generator.
        self.table = normal(VOCAB, emb, 1.0, rng)
        self.w1 = normal(block * emb, hidden, (5 / 3) / math.sqrt(block * emb), rng)  # tanh gain
        self.b1 = normal(1, hidden, 0.01, rng)
        self.w2 = normal(hidden, VOCAB, 0.01, rng)  # small: the first guesses are close to uniform
        self.b2 = ondrel.Tensor.zeros(1, VOCAB)
        self.params = [self.table, self.w1, self.b1, self.w2, self.b2]

    def logits(self, contexts: Sequence[tuple[int, ...]]) -> ondrel.Tensor:
        x = ondrel.embedding_concat(self.table, [c for ctx in contexts for c in ctx], self.block)
        return ((x @ self.w1 + self.b1).tanh() @ self.w2) + self.b2

    def loss(self, contexts: Sequence[tuple[int, ...]], targets: list[int]) -> ondrel.Tensor:
        return self.logits(contexts).cross_entropy(targets)

    def mean_loss(self, xs: Sequence[tuple[int, ...]], ys: Sequence[int]) -> float:
        """Mean loss over many examples, scored in chunks."""
        total = 0.0
        for i in range(0, len(xs), EVAL_CHUNK):
            chunk = xs[i : i + EVAL_CHUNK]
            total += self.loss(chunk, list(ys[i : i + EVAL_CHUNK])).data[0] * len(chunk)
        return total / len(xs)

    def sample(self, rng: random.Random) -> str:
        """One made-up word: draw each character from the softmax of the logits."""
        context = (0,) * self.block
        word = []
        while len(word) < MAX_WORD:
            logits = self.logits([context]).data
            top = max(logits)
            weights = [math.exp(v - top) for v in logits]
            total = sum(weights)
            code = rng.choices(range(VOCAB), weights=[w / total for w in weights])[0]
            if code == 0:
                break
            word.append(ALPHABET[code])
            context = context[1:] + (code,)
        return "".join(word)


def normal(rows: int, cols: int, scale: float, rng: random.Random) -> ondrel.Tensor:
    t = ondrel.Tensor.zeros(rows, cols)
    t.data = [rng.gauss(0.0, 1.0) * scale for _ in range(rows * cols)]
    return t


def count(n: int, noun: str) -> str:
    """`n` and the noun, plural unless n is 1: "1 training word", "2 training words"."""
    return f"{n:,} {noun}" if n == 1 else f"{n:,} {noun}s"


def save_plot(
    path: Path, steps: list[int], train: list[float], val_steps: list[int], val: list[float], val_label: str
) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot (pip install matplotlib)")
        return False
    path.parent.mkdir(parents=True, exist_ok=True)
    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(steps, train, label="training (mean over each stretch of steps)")
    ax.plot(val_steps, val, marker=".", label=f"validation ({val_label})")
    ax.axhline(math.log(VOCAB), color="grey", linestyle=":", label=f"uniform guess, ln {VOCAB}")
    ax.set_xlabel("step")
    ax.set_ylabel("cross-entropy loss")
    ax.set_title("train_words.py: character-level model on a word list")
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def run(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    words, skipped = load_words(args.data)
    rng = random.Random(args.seed)
    rng.shuffle(words)
    n_val = max(1, round(len(words) * VAL_FRACTION))
    train_words, val_words = words[n_val:], words[:n_val]
    xtr, ytr = examples(train_words, args.block_size)
    xval, yval = examples(val_words, args.block_size)
    curve_ix = rng.sample(range(len(xval)), min(CURVE_SAMPLE, len(xval)))
    xcurve, ycurve = [xval[i] for i in curve_ix], [yval[i] for i in curve_ix]
    print(f"data: {len(words):,} words from {args.data}")
    if skipped:
        print(describe_skipped(skipped))
    print(
        f"split: {count(len(train_words), 'training word')} ({len(xtr):,} examples), "
        f"{count(len(val_words), 'validation word')} ({len(xval):,} examples)"
    )

    model = Model(args.block_size, args.emb, args.hidden, rng)
    n_params = sum(len(p.data) for p in model.params)
    print(
        f"model: block {args.block_size}, embedding {args.emb}, hidden {args.hidden}, {n_params:,} parameters; "
        f"{args.steps:,} steps of {args.batch}, lr {args.lr:g} then {args.lr / 10:g} from step {args.lr_decay_step:,}"
    )

    eval_every = max(1, args.steps // CURVE_POINTS)
    curve_steps: list[int] = []
    curve_train: list[float] = []
    val_steps = [0]
    val_curve = [model.mean_loss(xcurve, ycurve)]
    report_every = max(1, args.steps // 10)
    bar = tqdm(range(args.steps), desc="training", unit="step", mininterval=0.25) if tqdm else None
    stretch = 0.0
    n_train = len(xtr)
    for step in bar if bar is not None else range(args.steps):
        lr = args.lr if step < args.lr_decay_step else args.lr / 10
        ix = [rng.randrange(n_train) for _ in range(args.batch)]
        loss = model.loss([xtr[i] for i in ix], [ytr[i] for i in ix])
        for p in model.params:
            p.zero_grad()
        loss.backward()
        for p in model.params:
            p.sgd_step(lr)
        value = loss.data[0]
        stretch += value

        done = step + 1
        if done % eval_every == 0 or done == args.steps:
            curve_steps.append(done)
            curve_train.append(stretch / (done - (curve_steps[-2] if len(curve_steps) > 1 else 0)))
            stretch = 0.0
            val_steps.append(done)
            val_curve.append(model.mean_loss(xcurve, ycurve))
        if bar is not None:
            if done % 25 == 0 or done == args.steps:
                bar.set_postfix(loss=f"{value:.3f}", val=f"{val_curve[-1]:.3f}", lr=f"{lr:g}", refresh=False)
        elif done % report_every == 0 or done == 1:
            print(f"step {done:>7,}/{args.steps:,}  loss {value:.4f}  val {val_curve[-1]:.4f}  lr {lr:g}")
    if bar is not None:
        bar.close()

    train_ix = rng.sample(range(n_train), min(TRAIN_SAMPLE, n_train))
    train_loss = model.mean_loss([xtr[i] for i in train_ix], [ytr[i] for i in train_ix])
    val_loss = model.mean_loss(xval, yval)
    print(f"final training loss   {train_loss:.4f}  ({len(train_ix):,} training examples)")
    print(
        f"final validation loss {val_loss:.4f}  "
        f"(all {len(xval):,} validation examples; uniform guess is {math.log(VOCAB):.4f})"
    )

    # The curve scores a sample of the validation set, or all of a small one.
    n_curve = len(xcurve)
    val_label = count(n_curve, "example") if n_curve == len(xval) else f"{n_curve:,} of {len(xval):,} examples"
    if save_plot(args.plot, curve_steps, curve_train, val_steps, val_curve, val_label):
        print(f"loss plot: {args.plot}")

    if args.samples > 0:
        known = set(words)
        made = [model.sample(rng) for _ in range(args.samples)]
        print(f"{count(len(made), 'sampled word')} ({sum(w not in known for w in made)} not in the word list):")
        print("  " + " ".join(w or "(empty)" for w in made))
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return run(args)
    except DataError as e:
        print(f"train_words.py: error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
