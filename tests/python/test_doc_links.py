"""Every relative link in the project's Markdown pages leads somewhere: to a
file that exists and, with a #fragment, to a heading of that file."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = ["README.md", "CONTRIBUTING.md", "bench/README.md", "examples/data/README.md"] + sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md")
)
FENCED = re.compile(r"^```.*?^```", re.DOTALL | re.MULTILINE)
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.+?)\s*$", re.MULTILINE)


def prose(path: Path) -> str:
    return FENCED.sub("", path.read_text(encoding="utf-8"))


def anchor(heading: str) -> str:
    """The fragment GitHub gives a heading: lower case, punctuation dropped,
    spaces made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


@pytest.mark.parametrize("page", PAGES)
def test_relative_links_lead_to_a_file_and_heading(page: str) -> None:
    source = ROOT / page
    broken = []
    for link in LINK.findall(prose(source)):
        if re.match(r"[a-z]+:", link):
            continue
        path, _, fragment = link.partition("#")
        target = (source.parent / path) if path else source
        if not target.exists():
            broken.append(f"{link}: no such file")
        elif fragment and fragment not in {anchor(h) for h in HEADING.findall(prose(target))}:
            broken.append(f"{link}: no heading with that anchor")
    assert not broken, broken
