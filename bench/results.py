"""The figures of one bench run, as typed records; results.json is their
dataclasses.asdict form."""

from __future__ import annotations

import statistics
from dataclasses import astuple, dataclass, field


@dataclass
class KernelFigures:
    """GFLOP/s of the matrix products, each the best of the run's rounds."""

    dispatch: str = ""  # the path the library chose on this machine
    blocks: str = ""  # the block record it runs with ("derived": from the caches)
    available: list[str] = field(default_factory=list)
    peak: dict[str, float] = field(default_factory=dict)  # the multiply-then-add peak per path
    # The same loop with fused multiply-adds, per path where the CPU and the
    # program have them: what a peer that fuses can reach.
    fused_peak: dict[str, float] = field(default_factory=dict)
    gflops: dict[str, dict[str, float]] = field(
        default_factory=dict
    )  # path ("ref": plain loops) -> shape key -> GFLOP/s
    numpy: dict[str, float] = field(default_factory=dict)  # shape key -> GFLOP/s of numpy's matmul

    def keep_best(self, table: dict[str, float], key: str, value: float) -> None:
        table[key] = max(value, table.get(key, 0.0))

    def fused_over_exact(self, path: str) -> float | None:
        """The fused multiply-add peak over the multiply-then-add one on a
        path: what the exact order costs there (None where not measured)."""
        fused, exact = self.fused_peak.get(path), self.peak.get(path)
        return fused / exact if fused and exact else None


@dataclass
class StepTimes:
    """Seconds per training step of each implementation."""

    ondrel: float
    numpy: float
    torch: float | None = None
    jax: float | None = None


@dataclass
class Boundary:
    """Seconds per call across the Python boundary, next to numpy's."""

    ondrel_add_1x1: float
    numpy_add_1x1: float
    ondrel_data_read_10k: float
    numpy_tolist_10k: float
    ondrel_data_write_10k: float
    numpy_from_list_10k: float


@dataclass
class StepParts:
    """Seconds per step of each part of a training step, timed from C++."""

    input: float  # the first layer's input: the embedding lookup and scatter-add, or the batch's tensor
    matmul: float
    add: float
    tanh: float
    loss: float
    update: float
    walk: float  # the reverse pass outside the closures: its walk over the graph
    total: float


@dataclass
class Floor:
    """Seconds per step of what the arithmetic contract and the machine fix,
    timed alone from C++ on the step's own operands. The matrix products'
    share of the floor is set at the path's peak (Breakdown.products_at_peak);
    their time through the kernels is kept beside it, to show how far below
    the peak they run."""

    products: float  # the six matrix products through the dispatched kernels
    tanh: float  # libm's tanh on the forward pass's arguments
    exp: float  # libm's exp in the loss
    log: float  # libm's log in the loss
    # The memory-bound passes of each part, streamed at the machine's bandwidth
    # for their sizes: the same bytes read and written as the step's loops.
    memory_add: float
    memory_tanh: float  # tanh's backward pass (its forward loop is in `tanh`)
    memory_loss: float  # the loss beyond exp and log
    memory_input: float  # the input's copy into its tensor, and the embedding's scatter-add
    memory_update: float  # zero_grad and sgd_step

    @property
    def libm(self) -> float:
        return self.tanh + self.exp + self.log

    @property
    def memory(self) -> float:
        return self.memory_add + self.memory_tanh + self.memory_loss + self.memory_input + self.memory_update


@dataclass
class Breakdown:
    """One configuration's step: its parts and its floor. (The page faults of
    the Python step come from the memory runs, each a fresh process.)"""

    parts: StepParts  # the best of the C++ runs
    floor: Floor  # the best of the C++ runs, figure by figure
    products_at_peak: float  # the six products' 2·M·K·N flops each at the path's peak
    python_step: float  # the whole step from Python, at best
    boundary: float  # what the Python step adds to the C++ parts (see from_rounds)
    buffers: int  # buffers one step allocates: data, grad and probability buffers of its graph
    cxx_faults_per_step: float  # minor page faults per C++ step after the warm-up

    @property
    def machine_floor(self) -> float:
        """The products at the peak, libm's calls, the memory-bound passes at
        the machine's bandwidth: no step that keeps the arithmetic contract
        can be faster on this machine."""
        return self.products_at_peak + self.floor.libm + self.floor.memory

    @property
    def step_over_floor(self) -> float:
        return self.python_step / self.machine_floor

    def floor_limited(self, peer_over_ondrel: float) -> float:
        """A peer's step time over ondrel's floor, from the peer's time over
        ondrel's step: the training-step phase's ratio times this phase's
        step / floor, each ratio taken within its own phase."""
        return peer_over_ondrel * self.step_over_floor

    @property
    def step(self) -> float:
        """The step as the breakdown adds it up: the C++ parts and the boundary."""
        return self.parts.total + self.boundary

    @classmethod
    def from_rounds(
        cls,
        rounds: list[tuple[StepParts, Floor, float]],
        products_at_peak: float,
        buffers: int,
        cxx_faults_per_step: float,
    ) -> Breakdown:
        """One configuration's breakdown from its paired turns, each (the C++
        run's parts, its floor, the Python step right after it, both timed to
        the same plan): the parts of the fastest C++ run, the floor figure by
        figure from the best of the runs, the fastest Python step, and the
        boundary as the median of the turns' differences. A slow spell falls
        on both runs of a turn or on one turn alone, which the median passes
        over; the two fastest figures may come from quiet moments that only
        one side met, so their difference can miss the boundary either way.
        A negative median would mean that the noise exceeds the boundary,
        and is shown as it is."""
        parts = min((p for p, _, _ in rounds), key=lambda p: p.total)
        floor = Floor(*(min(figures) for figures in zip(*(astuple(f) for _, f, _ in rounds))))
        python_step = min(t for _, _, t in rounds)
        boundary = statistics.median(t - p.total for p, _, t in rounds)
        return cls(parts, floor, products_at_peak, python_step, boundary, buffers, cxx_faults_per_step)


@dataclass
class MemoryRun:
    """Resident set of one training run in its own process, KiB."""

    baseline_kib: int  # before the model existed
    run_peak_kib: int  # peak during the run
    process_peak_kib: int  # peak of the whole process
    faults_per_step: float  # minor page faults per step after the warm-up

    @property
    def step_kib(self) -> int:
        return self.run_peak_kib - self.baseline_kib


@dataclass
class MemoryRow:
    live_bytes: int  # data and gradients of the parameters and one step's graph
    ondrel: MemoryRun
    numpy: MemoryRun
    ondrel_fixed_mmap: MemoryRun  # ondrel with glibc's mmap threshold held fixed
    torch: MemoryRun | None = None
    jax: MemoryRun | None = None


@dataclass
class NeighbourRun:
    """One comparison's steps, quiet and beside the bench's cache-thrashing
    neighbour on another core, in turns (timing.interleaved_best_by_state)."""

    config: str  # the configuration compared
    cpu: int  # the neighbour's CPU
    cache_bytes: int  # the last-level cache's size (0: unknown)
    buffer_bytes: int  # what the neighbour streams through
    quiet: StepTimes  # the neighbour paused
    loaded: StepTimes  # the neighbour streaming


@dataclass
class ReleaseRow:
    """The buffer cache's cost per release after `sizes` sizes met."""

    sizes: int
    new_size_ns: float  # a release of a size never met
    cached_size_ns: float  # a release of a size among those met


@dataclass
class ZerosRow:
    """Seconds of a zeros() fresh from the system, `nbytes` bytes of data."""

    nbytes: int
    ondrel: float  # Tensor.zeros (data and its gradient)
    numpy: float  # numpy.zeros


@dataclass
class Results:
    cpu: str
    flags: list[str]
    pinned_cpu: int | None
    torch: str | None  # PyTorch's version, None when it is not installed
    kernels: KernelFigures
    jax: str | None = None  # JAX's version, None when it is not installed
    steps: dict[str, StepTimes] = field(default_factory=dict)  # by configuration name
    boundary: Boundary | None = None
    breakdown: dict[str, Breakdown] = field(default_factory=dict)  # by configuration name
    memory: dict[str, MemoryRow] = field(default_factory=dict)  # by configuration name
    neighbour: NeighbourRun | None = None  # the comparison beside a neighbour, when it ran
    release: list[ReleaseRow] = field(default_factory=list)
    zeros: list[ZerosRow] = field(default_factory=list)
