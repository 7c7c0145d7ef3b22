"""Derive words.txt from Debian's wamerican word list.

Keeps the entries made only of the lower-case letters a-z (no capitals, no
apostrophes, no accented letters), drops duplicates and writes them sorted,
one per line. Also copies the list's copyright file beside it, as its licence
asks. Run it again after the package changes:

    apt-get install wamerican
    python examples/data/make_words.py
"""

from __future__ import annotations

import argparse
import re
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path("/usr/share/dict/american-english")
COPYRIGHT = Path("/usr/share/doc/wamerican/copyright")
WORD = re.compile(r"[a-z]+")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, default=SOURCE, help=f"word list to read (default: {SOURCE})")
    parser.add_argument("--out", type=Path, default=HERE / "words.txt", help="file to write (default: words.txt here)")
    args = parser.parse_args()

    try:
        lines = args.source.read_text(encoding="utf-8").splitlines()
    except OSError as e:
        print(f"make_words.py: cannot read {args.source}: {e.strerror} (apt-get install wamerican)", file=sys.stderr)
        return 1
    words = sorted({w for w in (line.strip() for line in lines) if WORD.fullmatch(w)})
    args.out.write_text("".join(w + "\n" for w in words), encoding="ascii")
    if COPYRIGHT.is_file():
        shutil.copyfile(COPYRIGHT, args.out.parent / "COPYRIGHT.wamerican")
    print(f"{len(words)} words of {len(lines)} lines -> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
