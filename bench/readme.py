"""Writes a run's figures into the Markdown pages that show them, between
marker comments, so that no figure there is ever pasted by hand."""

from __future__ import annotations

from pathlib import Path


def markers(name: str) -> tuple[str, str]:
    return f"<!-- {name}:begin -->", f"<!-- {name}:end -->"


def replace_between(text: str, name: str, body: str) -> str | None:
    """`text` with everything between the two markers of `name` replaced by
    `body`; None when the markers are missing or out of order."""
    begin, end = markers(name)
    start, stop = text.find(begin), text.find(end)
    if start < 0 or stop < start:
        return None
    return text[: start + len(begin)] + "\n" + body.rstrip("\n") + "\n" + text[stop:]


def write_section(path: Path, name: str, body: str) -> bool:
    """Replaces the marked section `name` of the page at `path`; False (and
    the page untouched) when the page or its markers are missing."""
    if not path.exists():
        return False
    text = replace_between(path.read_text(), name, body)
    if text is None:
        return False
    path.write_text(text)
    return True
