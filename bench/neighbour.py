"""A cache-thrashing neighbour of the bench's own: the C++ program's
--thrash, on another core that shares the last-level cache, streaming
through a buffer several times that cache's size. On a busy host other
tenants do the same; running one comparison beside it shows how each
implementation's step degrades when what it keeps in the shared cache is
evicted."""

from __future__ import annotations

import os
import signal
import subprocess
from pathlib import Path

# The neighbour's buffer: this many times the last-level cache, so that
# every pass evicts the whole cache; and at least MIN_BYTES where sysfs
# names no cache.
CACHE_MULTIPLE = 4
MIN_BYTES = 64 << 20

CPU_SYSFS = Path("/sys/devices/system/cpu")


def cpu_list(text: str) -> set[int]:
    """The CPUs of a sysfs list such as "0-3,8"."""
    cpus: set[int] = set()
    for part in text.strip().split(","):
        if part:
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def last_level_cache(cpu: int) -> tuple[int, set[int]]:
    """Bytes of `cpu`'s last-level cache and the CPUs that share it; (0, set())
    where sysfs does not say."""
    best: tuple[int, int, set[int]] = (0, 0, set())
    for index in sorted((CPU_SYSFS / f"cpu{cpu}" / "cache").glob("index*")):
        try:
            level = int((index / "level").read_text())
            size = (index / "size").read_text().strip()
            shared = cpu_list((index / "shared_cpu_list").read_text())
        except (OSError, ValueError):
            continue
        units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
        size_bytes = int(size[:-1]) * units[size[-1]] if size[-1] in units else int(size)
        if level > best[0]:
            best = (level, size_bytes, shared)
    return best[1], best[2]


def siblings(cpu: int) -> set[int]:
    """The hardware threads of `cpu`'s core, itself included."""
    try:
        return cpu_list((CPU_SYSFS / f"cpu{cpu}" / "topology" / "thread_siblings_list").read_text())
    except OSError:
        return {cpu}


def neighbour_cpu(pinned: int, allowed: set[int]) -> int | None:
    """A CPU of another core than `pinned`'s, among `allowed`, one that shares
    its last-level cache where one does; None when there is no other core."""
    others = sorted(allowed - siblings(pinned))
    _, sharing = last_level_cache(pinned)
    near = [c for c in others if c in sharing]
    return (near or others or [None])[0]


class Neighbour:
    """The neighbour process, started paused: resume() lets it stream,
    pause() stops it (SIGSTOP, so that it holds its buffer and needs no new
    start), close() ends it."""

    def __init__(self, exe: Path, cpu: int, nbytes: int) -> None:
        self.cpu, self.nbytes = cpu, nbytes
        # The program moves itself to its CPU: a function run in the child
        # before the program starts would make the interpreter fork, which
        # a peer's threads (JAX's) do not survive safely.
        self.proc = subprocess.Popen([str(exe), "--thrash", str(nbytes), "--cpu", str(cpu)])
        self.pause()

    def pause(self) -> None:
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self) -> None:
        os.kill(self.proc.pid, signal.SIGCONT)

    def close(self) -> None:
        self.proc.kill()
        self.proc.wait()

    def __enter__(self) -> Neighbour:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def neighbour_bytes(pinned: int) -> tuple[int, int]:
    """The last-level cache's bytes (0 when unknown) and the neighbour's buffer."""
    llc, _ = last_level_cache(pinned)
    return llc, max(CACHE_MULTIPLE * llc, MIN_BYTES)
