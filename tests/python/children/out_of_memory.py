"""Matrix products and zeros that run out of address space, for
test_reliability.py.

Each product mode warms the kernels' packing room with small products, builds
the operands of a product that needs far more room, then lowers the
address-space limit (RLIMIT_AS, which stands for any `ulimit -v` or container
limit) to a little above what the process already uses and runs that
product. With the limit lifted again it repeats the small products and the
large one. It prints, as JSON, how the limited call ended and digests of
every result, for the test to compare with those of a run without the limit;
a crash ends the process with a signal.

    out_of_memory.py forward [--no-limit]    a product whose result does not fit,
                                             A (1024x1) @ B (1x1024): 8 MB of data
    out_of_memory.py backward [--no-limit]   the reverse pass of self (256x1025) @ other (1025x4080),
                                             whose first gradient product fits the headroom
                                             and whose second, dB += Aᵀ·G, does not: its
                                             transposed a is packed (1025 rows, one more than
                                             AVX-512 copies whole on a Zen 5 at a depth block
                                             of 256), and b in 8 MB of panels on every path
    out_of_memory.py zeros                   Tensor.zeros under three limits: 2^31 - 1 entries
                                             (two lists of 16 GiB) far beyond the limit, 2^27
                                             entries (two lists of 1 GiB) of which one list fits
                                             and the other does not, and 2^27 well within it.
                                             For each it prints how the call ended and by how
                                             much the peak resident size grew during it.
"""

from __future__ import annotations

import hashlib
import json
import resource
import struct
import sys

from ondrel import Tensor

# Room for the interpreter to raise and report MemoryError, and for the
# first gradient product's packing (1.2 MB on a path without AVX-512's cut),
# below the 8 MB of the forward product's result and of the second gradient
# product's panels. (A forward product packs far less on a path that reads a
# in place and cuts b's blocks to its second-level cache, as AVX-512's does:
# at most 480 KB.)
HEADROOM = 4 << 20


def digest(values: list[float]) -> str:
    return hashlib.sha256(struct.pack(f"<{len(values)}d", *values)).hexdigest()


def address_space() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def limited(call, limit: bool, headroom: int = HEADROOM) -> str:
    """Runs call() with the address space capped `headroom` above its present size."""
    if not limit:
        call()
        return "result"
    old = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, old[1]))
    try:
        call()
        return "result"
    except MemoryError:
        return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)


def small_products() -> list[str]:
    """A packed and an unpacked product, with their gradients."""
    found = []
    for a, b in [(Tensor.randn(64, 64), Tensor.randn(64, 64)), (Tensor.randn(3, 5), Tensor.randn(5, 2))]:
        out = a @ b
        out.backward()
        found += [digest(out.data), digest(a.grad), digest(b.grad)]
    return found


def peak_resident() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def zeros_outcome(entries: int, headroom: int) -> dict:
    """How Tensor.zeros(entries, 1) ends with `headroom` bytes of address
    space left, and by how much the peak resident size grew meanwhile."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the present size
    before = peak_resident()
    outcome = limited(lambda: Tensor.zeros(entries, 1), True, headroom)
    return {"outcome": outcome, "peak_growth": peak_resident() - before}


ZERO_LIST = 2**27  # entries: 1 GiB a list


def main(mode: str, limit: bool) -> None:
    report: dict[str, object] = {"small_before": small_products()}
    if mode == "zeros":
        report["beyond"] = zeros_outcome(2**31 - 1, HEADROOM)
        report["one_list_fits"] = zeros_outcome(ZERO_LIST, ZERO_LIST * 8 * 3 // 2)
        report["within"] = zeros_outcome(ZERO_LIST, ZERO_LIST * 8 * 5 // 2)
        report["small_after"] = small_products()
    elif mode == "forward":
        a, b = Tensor.randn(1024, 1), Tensor.randn(1, 1024)
        report["outcome"] = limited(lambda: a @ b, limit)
        report["small_after"] = small_products()
        report["large"] = [digest((a @ b).data)]
    else:
        a, b = Tensor.randn(256, 1025), Tensor.randn(1025, 4080)
        out = a @ b
        report["outcome"] = limited(out.backward, limit)
        # What the failed pass left in the operands' gradients.
        report["untouched"] = {"self": all(g == 0.0 for g in a.grad), "other": all(g == 0.0 for g in b.grad)}
        print(json.dumps(report), flush=True)  # seen by the test even if what follows crashes
        report["small_after"] = small_products()
        a.zero_grad()
        b.zero_grad()
        out.backward()
        report["large"] = [digest(a.grad), digest(b.grad)]
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], "--no-limit" not in sys.argv[2:])
